/*
 * Turns the portal's colour-scheme answer into a ColorScheme, and that into the engine's start-up
 * flags and the name for the page. The functions share no state.
 */
#include "platform/desktop_scheme.h"

namespace platform {

ColorScheme color_scheme_from_portal(std::optional<std::uint32_t> value)
{
    if (value == 1u) return ColorScheme::dark;
    if (value == 2u) return ColorScheme::light;
    return ColorScheme::no_preference;
}

namespace {
// Finds the flag as a whole word: a match inside a longer one, such as "--force-dark-mode-x", is
// passed over and the search resumes one character later. A flag followed by "=" and a value
// counts too.
bool has_flag(std::string_view flags, std::string_view flag)
{
    for (std::size_t at = flags.find(flag); at != std::string_view::npos; at = flags.find(flag, at + 1)) {
        const bool starts = at == 0 || flags[at - 1] == ' ';
        const std::size_t end = at + flag.size();
        const bool ends = end == flags.size() || flags[end] == ' ' || flags[end] == '=';
        if (starts && ends) return true;
    }
    return false;
}
} // namespace

std::string engine_flags_for(std::string_view existing, ColorScheme scheme)
{
    std::string flags(existing);
    if (scheme != ColorScheme::dark || has_flag(existing, kForceDarkFlag)) return flags;
    if (!flags.empty() && flags.back() != ' ') flags += ' ';
    return flags + kForceDarkFlag;
}

std::string_view page_scheme_name(ColorScheme scheme)
{
    switch (scheme) {
    case ColorScheme::dark:
        return "dark";
    case ColorScheme::light:
        return "light";
    case ColorScheme::no_preference:
        break;
    }
    return "no-preference";
}

} // namespace platform
