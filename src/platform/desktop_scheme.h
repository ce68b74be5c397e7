#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The desktop's colour scheme as the freedesktop appearance setting states it.
enum class ColorScheme { no_preference, dark, light };

// The portal's "color-scheme" value: 1 prefers dark, 2 prefers light; 0, any
// other number and no answer at all mean no preference.
ColorScheme color_scheme_from_portal(std::optional<std::uint32_t> value);

// The web engine's start-up flags for the scheme: a dark desktop adds the flag
// that makes the page's prefers-color-scheme report dark, once.
std::string engine_flags_for(std::string_view existing, ColorScheme scheme);

// The payload the page receives when the scheme changes: "dark", "light" or "no-preference".
std::string_view page_scheme_name(ColorScheme scheme);

inline constexpr char kForceDarkFlag[] = "--force-dark-mode";
inline constexpr char kDesktopSchemeEvent[] = "korvel:desktop-color-scheme";

} // namespace platform
