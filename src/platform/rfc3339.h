#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// An instant on the UTC time line: seconds from 1970-01-01T00:00:00Z and the
// nanoseconds past them (0 to 999,999,999).
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    bool operator==(const Instant&) const = default;
};

// Reads an RFC 3339 date-time ("2026-01-02T03:04:05.678+01:00"; "T" and "Z"
// in either case) with its offset applied. Fractions beyond nanoseconds are
// cut. None for anything else, such as a day the month does not have.
std::optional<Instant> read_rfc3339(std::string_view text);

// later - earlier in seconds, exact to the nanosecond before the conversion.
double seconds_between(const Instant& earlier, const Instant& later);

} // namespace platform
