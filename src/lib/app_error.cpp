/*
 * Converts error kinds to and from their wire names and writes an error as the JSON object the
 * page receives, with one name table serving both directions.
 */
#include "lib/app_error.h"

#include <array>

namespace lib {

namespace {
// Indexed by the enum's numeric value, so "io", value 3, must stay at index 3.
constexpr std::array<std::string_view, 22> kNames = {
    "notConfigured",
    "timeout",
    "http",
    "io",
    "parse",
    "blocked",
    "cancelled",
    "unauthorized",
    "forbidden",
    "syncDisabled",
    "conflict",
    "rateLimited",
    "dailyLimitReached",
    "notFound",
    "secretStore",
    "locked",
    "revisionConflict",
    "quotaExceeded",
    "payloadTooLarge",
    "providerRateLimited",
    "updateRejected",
    "voiceDisabled",
};
} // namespace

// Throws std::out_of_range for a value past the table's end.
std::string_view error_kind_name(ErrorKind kind) { return kNames.at(static_cast<std::size_t>(kind)); }

std::optional<ErrorKind> error_kind_from_name(std::string_view name)
{
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<ErrorKind>(i);
    return std::nullopt;
}

nlohmann::ordered_json AppError::to_wire() const
{
    nlohmann::ordered_json wire;
    wire["code"] = error_kind_name(code);
    // With evidence the members stand in byte order of their keys.
    if (evidence) wire["evidence"] = *evidence;
    wire["message"] = message;
    return wire;
}

} // namespace lib
