#include <gtest/gtest.h>

#include "platform/engine_flags.h"

namespace engine_flags_test {

TEST(EngineFlags, TheScriptEnginesSizesAreAddedUnlessScriptEngineFlagsAreGiven)
{
    struct Case {
        std::string_view existing;
        std::string_view flags;
    } cases[] = {
        {"", "--js-flags=--min-semi-space-size=8"},
        {"--no-sandbox", "--no-sandbox --js-flags=--min-semi-space-size=8"},
        {"--no-sandbox ", "--no-sandbox --js-flags=--min-semi-space-size=8"},
        // The engine reads one --js-flags: the one given stays, alone.
        {"--js-flags=--no-compilation-cache", "--js-flags=--no-compilation-cache"},
        {"--no-sandbox --js-flags=--expose-gc --force-dark-mode",
            "--no-sandbox --js-flags=--expose-gc --force-dark-mode"},
        // Another flag that merely contains the name is not it.
        {"--no-js-flags-x", "--no-js-flags-x --js-flags=--min-semi-space-size=8"},
        {"--js-flags-other=1", "--js-flags-other=1 --js-flags=--min-semi-space-size=8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::engine_flags_with_script_sizes(c.existing), c.flags) << c.existing;
}

} // namespace engine_flags_test
