/*
 * Checks how the desktop's colour preference is turned into a scheme, into the name given to the
 * page, and into the engine's command-line flags. Values other than 1 and 2 in the table, the
 * missing one included, count as no preference.
 */
#include <gtest/gtest.h>

#include "platform/desktop_scheme.h"

namespace desktop_scheme_test {

using platform::ColorScheme;

TEST(DesktopScheme, ThePortalsValueNamesTheScheme)
{
    struct Case {
        std::optional<std::uint32_t> value;
        ColorScheme scheme;
        std::string_view page;
    } cases[] = {
        {1u, ColorScheme::dark, "dark"},
        {2u, ColorScheme::light, "light"},
        {0u, ColorScheme::no_preference, "no-preference"},
        {3u, ColorScheme::no_preference, "no-preference"},
        {std::nullopt, ColorScheme::no_preference, "no-preference"},
    };
    for (const auto& c : cases) {
        const ColorScheme scheme = platform::color_scheme_from_portal(c.value);
        // The 99 only labels a missing value in the failure message.
        EXPECT_EQ(scheme, c.scheme) << c.value.value_or(99);
        EXPECT_EQ(platform::page_scheme_name(scheme), c.page);
    }
}

TEST(DesktopScheme, OnlyADarkDesktopAddsTheDarkFlagToTheEnginesFlagsOnce)
{
    // Flags are compared as whole words, so an existing dark flag is not added twice. A trailing
    // space does not become a double one: "--no-sandbox " still gives a single space before the
    // new flag. The light and no-preference rows return the existing text unchanged.
    struct Case {
        std::string_view existing;
        ColorScheme scheme;
        std::string_view flags;
    } cases[] = {
        {"", ColorScheme::dark, "--force-dark-mode"},
        {"--no-sandbox", ColorScheme::dark, "--no-sandbox --force-dark-mode"},
        {"--no-sandbox ", ColorScheme::dark, "--no-sandbox --force-dark-mode"},
        {"--force-dark-mode", ColorScheme::dark, "--force-dark-mode"},
        {"--no-sandbox --force-dark-mode", ColorScheme::dark, "--no-sandbox --force-dark-mode"},
        // A longer flag that starts with the same letters is another flag.
        {"--force-dark-mode-x", ColorScheme::dark, "--force-dark-mode-x --force-dark-mode"},
        {"--no-sandbox", ColorScheme::light, "--no-sandbox"},
        {"", ColorScheme::no_preference, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::engine_flags_for(c.existing, c.scheme), c.flags) << c.existing;
}

} // namespace desktop_scheme_test
