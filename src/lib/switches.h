#pragma once

#include <string_view>

namespace lib {

// The two build feature switches, each a small JSON text fixed at build time.
// A text that does not parse, lacks its key or holds a non-boolean means off.
bool switch_value(std::string_view embedded_text, std::string_view key);

bool cloud_sync_enabled();
bool voice_editing_enabled();

// The texts this executable was built with (shipped: both off; korvel-dev: both on).
std::string_view cloud_sync_switch_text();
std::string_view voice_editing_switch_text();

// The harness may replace both texts from a file ({"cloud_sync_enabled": b, "voice_editing_enabled": b}).
void override_switch_texts(std::string cloud_sync_text, std::string voice_text);

inline constexpr std::string_view kSyncDisabledMessage = "Cloud Sync is not available in this version of Korvel.";
inline constexpr std::string_view kVoiceDisabledMessage = "Voice editing is not available in this version of Korvel.";

} // namespace lib
