#pragma once

#include <string>
#include <string_view>

namespace platform {

// The script engine's young generation starts at this size (MB per half): the
// window's start allocates some tens of MB, and from the engine's default of
// 1 MB it collected the young generation several times on the page's main
// thread before the editor was ready.
inline constexpr char kYoungGenerationFlag[] = "--js-flags=--min-semi-space-size=8";

// The web engine's flags with the script engine's start-up sizes added, unless
// script engine flags are given already: the engine takes one --js-flags, and
// a user's own wins.
std::string engine_flags_with_script_sizes(std::string_view existing);

} // namespace platform
