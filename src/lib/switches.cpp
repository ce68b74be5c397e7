#include "lib/switches.h"

#include <mutex>
#include <optional>
#include <string>

#include "lib/record_reader.h"

namespace lib {

namespace {
// The shipped build's texts, byte for byte: three CRLF lines, the middle one indented.
constexpr std::string_view kShippedCloudSync = "{\r\n  \"cloud_sync_enabled\": false\r\n}\r\n";
constexpr std::string_view kShippedVoice = "{\r\n  \"voice_editing_enabled\": false\r\n}\r\n";
static_assert(kShippedCloudSync.size() == 37 && kShippedVoice.size() == 40);

// Set once at process entry by korvel-dev and the harness, before anything reads it.
std::mutex override_mutex;
std::optional<std::pair<std::string, std::string>> overridden;
} // namespace

bool switch_value(std::string_view embedded_text, std::string_view key)
{
    auto value = records::read_value(embedded_text);
    if (!value || !value->is_object()) return false;
    auto found = value->find(std::string(key));
    if (found == value->end() || !found->is_boolean()) return false;
    return found->get<bool>();
}

std::string_view cloud_sync_switch_text()
{
    std::lock_guard lock(override_mutex);
    return overridden ? std::string_view(overridden->first) : kShippedCloudSync;
}

std::string_view voice_editing_switch_text()
{
    std::lock_guard lock(override_mutex);
    return overridden ? std::string_view(overridden->second) : kShippedVoice;
}

void override_switch_texts(std::string cloud_sync_text, std::string voice_text)
{
    std::lock_guard lock(override_mutex);
    overridden.emplace(std::move(cloud_sync_text), std::move(voice_text));
}

// Parsed again on every call, as the texts are configuration, not state.
bool cloud_sync_enabled() { return switch_value(cloud_sync_switch_text(), "cloud_sync_enabled"); }
bool voice_editing_enabled() { return switch_value(voice_editing_switch_text(), "voice_editing_enabled"); }

} // namespace lib
