#pragma once

// The records of "What's new": the service's items and status replies (read
// from the parsed body, where the later of two equal members counts), the
// item, mark and cache file as the host keeps them (read straight from the
// file's bytes, where a repeated member makes the file unreadable), and the
// answer of announcements_fetch. The writers put every member in a fixed
// order and write an absent value as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "lib/dispatcher.h"
#include "lib/record_reader.h"

namespace announcements {

using lib::Json;

enum class MarkStatus { seen, dismissed };
enum class AnnouncementKind { appRelease, serverFeature };
enum class AnnouncementSource { network, cache, unavailable, signedOut };

std::string_view status_name(MarkStatus status);
std::optional<MarkStatus> status_from_name(std::string_view name);
std::string_view kind_name(AnnouncementKind kind);
std::string_view source_name(AnnouncementSource source);

// What an item holds wherever it is: the service's record and the host's.
struct AnnouncementFields {
    std::string id;
    std::optional<std::string> app_version;
    std::uint32_t revision = 0;
    std::string published_at;
    std::string title;
    std::string summary;
    std::vector<std::string> how_to_try;
    std::optional<std::string> learn_more_url;
    std::optional<std::string> seen_at;
    std::optional<std::string> dismissed_at;
    bool auto_present = false;

    bool operator==(const AnnouncementFields&) const = default;
};

struct Announcement : AnnouncementFields {
    AnnouncementKind kind = AnnouncementKind::serverFeature;

    Json serialize() const;
    bool operator==(const Announcement&) const = default;
};

struct PendingMark {
    std::string id;
    MarkStatus status = MarkStatus::seen;
    std::string at;
    std::int64_t queued_at_ms = 0;
    bool sent = false;

    Json serialize() const;
    bool operator==(const PendingMark&) const = default;
};

struct CacheFile {
    std::uint32_t version = 1;
    std::optional<std::int64_t> fetched_at;
    std::vector<Announcement> items;
    std::vector<PendingMark> pending;

    // Compact JSON with the members in their order.
    std::string serialize() const;
    bool operator==(const CacheFile&) const = default;
};

// The cache file's bytes as written, before any item rule: a repeated member,
// a missing required member or a wrong type fails the whole file.
std::expected<CacheFile, std::string> deserialize_cache_file(std::string_view bytes);

// One element of the service's "announcements" array, `kind` as received.
struct WireAnnouncement : AnnouncementFields {
    std::string kind;

    static std::optional<WireAnnouncement> from_value(const lib::records::Value& value);
};

struct WireStatusUpdate {
    std::string id;
    MarkStatus status = MarkStatus::seen;
    bool operator==(const WireStatusUpdate&) const = default;
};

struct WireStatus {
    std::string id;
    std::optional<std::string> seen_at;
    std::optional<std::string> dismissed_at;
    bool auto_present = false;
};

struct WireStatusReply {
    std::string user_id;
    std::vector<WireStatus> statuses;
    std::vector<std::string> ignored;

    // An unreadable element of `statuses` makes the whole reply unreadable.
    static std::optional<WireStatusReply> from_value(const lib::records::Value& value);
};

struct AnnouncementsReply {
    std::optional<std::string> account;
    AnnouncementSource source = AnnouncementSource::signedOut;
    std::vector<Announcement> items;
    std::optional<std::int64_t> fetched_at;
    std::optional<lib::ErrorKind> failure;

    Json serialize() const;
    static AnnouncementsReply signed_out() { return {}; }
};

// {"id", "status"} per update, in order.
Json update_values(const std::vector<WireStatusUpdate>& updates);

} // namespace announcements
