#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_update/failures.h"

namespace app_update {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;
    bool operator==(const SemVer&) const = default;
};

// Strict major.minor.patch[-pre][+build]; every leading "v" is dropped first.
std::optional<SemVer> parse_version(std::string_view text);
std::string version_text(const SemVer& version);

// Semantic-version order, then build metadata when all else is equal (none
// ranks below any), so a rebuild of the same version is offered too.
int compare_versions(const SemVer& a, const SemVer& b);
bool is_newer_release(const SemVer& running, const SemVer& release);

// The platform keys this build asks the feed for, in order.
std::vector<std::string> platform_keys();

struct ReleaseRecord {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> date; // re-written in RFC 3339 form
    std::string url; // of this machine's package
    std::string signature;
};

// Reads the feed's record and picks this machine's package; the failure is
// the feed-format failure the updater reports.
std::expected<ReleaseRecord, UpdaterFailure> read_release_record(const nlohmann::json& body);

// RFC 3339 text re-written: fraction without trailing zeros, "Z" for a zero
// offset. None when the text is no RFC 3339 date-time.
std::optional<std::string> normalise_date(std::string_view text);

} // namespace app_update
