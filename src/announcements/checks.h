#pragma once

// The rules every announcement must meet before it reaches the page or the
// cache, and the decoding of the service's answer. Pure functions: no I/O,
// no locks, no clock. Texts that pass are plain data for the page: no markup
// characters, no addresses, no invisible or direction-changing characters.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "announcements/records.h"
#include "lib/app_error.h"

namespace announcements {

inline constexpr std::size_t kMaxItems = 50;
inline constexpr std::string_view kEpochTime = "1970-01-01T00:00:00Z";
inline constexpr std::string_view kInvalidResponse = "Invalid announcements response";
inline constexpr std::string_view kOtherAccount = "The announcements answer was for a different account";

// 1 to 64 bytes of a-z, 0-9, ".", "_", "-", starting with a letter or digit.
bool is_valid_id(std::string_view id);
// Between 1 and `max_code_points` code points, no blank or line feed at either
// end, no "<", ">" or "://", and no refused code point (line feeds only when
// `multi_line`).
bool check_text(std::string_view text, std::size_t max_code_points, bool multi_line);
// An RFC 3339 date-time (section 5.6).
bool is_rfc3339(std::string_view text);
// A Semantic Versioning 2.0.0 version without build metadata.
bool is_semver(std::string_view text);
// Absent stays absent; an RFC 3339 text is kept as given; anything else is the epoch.
std::optional<std::string> normalize_time(const std::optional<std::string>& time);

// The link when it is `site_origin` ("https://" + host) alone or followed by
// "/"-separated segments of ASCII letters, digits, "-", ".", "_", "~", with at
// most one trailing "/", in at most 200 bytes; none otherwise.
std::optional<std::string> validate_learn_more_url(const std::optional<std::string>& url, std::string_view site_origin);

// The item rules on an item whose kind is known, with the derived fields filled.
std::optional<Announcement> validate_announcement(
    const AnnouncementFields& item, AnnouncementKind kind, std::string_view site_origin);
// The kind text ("app_release", "server_feature", exactly), then the item rules.
std::optional<Announcement> from_wire(const WireAnnouncement& item, std::string_view site_origin);
// The same rules again for an item read back from a cache file.
std::optional<Announcement> revalidate(const Announcement& item, std::string_view site_origin);

// Later publication first; equal instants by id in byte order.
bool newest_first(const Announcement& a, const Announcement& b);

// The answer of GET /v1/announcements for `user_id`: at most 50 items that
// passed the rules, newest first, the first of two equal ids kept.
lib::Result<std::vector<Announcement>> decode_answer(
    const lib::records::Value& body, std::string_view user_id, std::string_view site_origin);

// Equal length, byte by byte with A-Z folded to a-z.
bool same_user_ignoring_ascii_case(std::string_view a, std::string_view b);
// SHA-256 of the user id with A-Z lower-cased, 64 hexadecimal digits.
std::string cache_key(std::string_view user_id);

} // namespace announcements
