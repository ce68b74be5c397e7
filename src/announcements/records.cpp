/*
 * Converts announcements, marks and status replies between JSON and typed structs. Reading has two
 * steps: the record reader checks a value against a shape that lists its members and their types,
 * and only then are the members copied out, without a second type check. The cache file uses
 * camelCase names and the service snake_case ones, so each side has its own shapes. The cache
 * writers must use the same names and words as the cache shapes, because their output is read back
 * through them.
 */
#include "announcements/records.h"

namespace announcements {

namespace rr = lib::records;

namespace {

using rr::member;
using rr::required_member;
using rr::Value;

Json nullable_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A missing member and an explicit null both count as absent. The conversion to text relies on the
// shape having allowed nothing but text or null for that member.
std::optional<std::string> optional_text(const Value& record, const char* name)
{
    auto found = record.find(name);
    if (found == record.end() || found->is_null()) return std::nullopt;
    return found->get<std::string>();
}

// Missing, null and false all give false, so auto_present is set only when the service sends true.
bool optional_flag(const Value& record, const char* name)
{
    auto found = record.find(name);
    return found != record.end() && found->is_boolean() && found->get<bool>();
}

std::vector<std::string> texts(const Value& list)
{
    std::vector<std::string> out;
    for (const auto& entry : list)
        out.push_back(entry.get<std::string>());
    return out;
}

// Built once, on the first call, then shared by reference. autoPresent is required here because
// the writer puts it in every item, while the service may leave its counterpart out.
const rr::Shape& announcement_shape()
{
    static const rr::Shape shape = rr::record("Announcement",
        {
            required_member("id", rr::text()),
            required_member("kind", rr::word({"appRelease", "serverFeature"})),
            member("appVersion", rr::nullable(rr::text())),
            required_member("revision", rr::integer(rr::IntegerWidth::u32)),
            required_member("publishedAt", rr::text()),
            required_member("title", rr::text()),
            required_member("summary", rr::text()),
            required_member("howToTry", rr::list_of(rr::text())),
            member("learnMoreUrl", rr::nullable(rr::text())),
            member("seenAt", rr::nullable(rr::text())),
            member("dismissedAt", rr::nullable(rr::text())),
            required_member("autoPresent", rr::boolean()),
        });
    return shape;
}

// at and queuedAtMs serve different ends: at is the text shown as an item's seen or dismissed
// time, queuedAtMs is the clock reading that expiry and the size cap compare.
const rr::Shape& mark_shape()
{
    static const rr::Shape shape = rr::record("PendingMark",
        {
            required_member("id", rr::text()),
            required_member("status", rr::word({"seen", "dismissed"})),
            required_member("at", rr::text()),
            required_member("queuedAtMs", rr::integer(rr::IntegerWidth::i64)),
            required_member("sent", rr::boolean()),
        });
    return shape;
}

// Nests the two shapes above, so one malformed item or mark fails the whole file. fetchedAt may be
// null because an entry can be written with marks alone, before any fetch has filled it.
const rr::Shape& cache_shape()
{
    static const rr::Shape shape = rr::record("CacheFile",
        {
            required_member("version", rr::integer(rr::IntegerWidth::u32)),
            member("fetchedAt", rr::nullable(rr::integer(rr::IntegerWidth::i64))),
            required_member("items", rr::list_of(announcement_shape())),
            required_member("pending", rr::list_of(mark_shape())),
        });
    return shape;
}

// kind is plain text here, not one of two fixed words, so an item of an unknown kind can still be
// read and judged later.
const rr::Shape& wire_announcement_shape()
{
    static const rr::Shape shape = rr::record("WireAnnouncement",
        {
            required_member("id", rr::text()),
            required_member("kind", rr::text()),
            member("app_version", rr::nullable(rr::text())),
            required_member("revision", rr::integer(rr::IntegerWidth::u32)),
            required_member("published_at", rr::text()),
            required_member("title", rr::text()),
            required_member("summary", rr::text()),
            required_member("how_to_try", rr::list_of(rr::text())),
            member("learn_more_url", rr::nullable(rr::text())),
            member("seen_at", rr::nullable(rr::text())),
            member("dismissed_at", rr::nullable(rr::text())),
            member("auto_present", rr::nullable(rr::boolean())),
        });
    return shape;
}

// user_id is required because read_status_outcome compares it with the sender. A missing or null
// statuses or ignored list reads as empty.
const rr::Shape& wire_status_reply_shape()
{
    static const rr::Shape status = rr::record("WireStatus",
        {
            required_member("id", rr::text()),
            member("seen_at", rr::nullable(rr::text())),
            member("dismissed_at", rr::nullable(rr::text())),
            member("auto_present", rr::nullable(rr::boolean())),
        });
    static const rr::Shape shape = rr::record("WireStatusReply",
        {
            required_member("user_id", rr::text()),
            member("statuses", rr::nullable(rr::list_of(status))),
            member("ignored", rr::nullable(rr::list_of(rr::text()))),
        });
    return shape;
}

// The record must already have passed announcement_shape; the lookups of required members do not
// test whether they exist.
Announcement announcement_of(const Value& record)
{
    Announcement item;
    item.id = record["id"].get<std::string>();
    // The shape allows just two words, so anything but appRelease is serverFeature.
    item.kind = record["kind"] == "appRelease" ? AnnouncementKind::appRelease : AnnouncementKind::serverFeature;
    item.app_version = optional_text(record, "appVersion");
    item.revision = record["revision"].get<std::uint32_t>();
    item.published_at = record["publishedAt"].get<std::string>();
    item.title = record["title"].get<std::string>();
    item.summary = record["summary"].get<std::string>();
    item.how_to_try = texts(record["howToTry"]);
    item.learn_more_url = optional_text(record, "learnMoreUrl");
    item.seen_at = optional_text(record, "seenAt");
    item.dismissed_at = optional_text(record, "dismissedAt");
    item.auto_present = record["autoPresent"].get<bool>();
    return item;
}

// Needs a record that passed mark_shape. The values are given in the order PendingMark declares
// its fields; id and at are both strings, so swapping those two fields would compile and mix them
// up.
PendingMark mark_of(const Value& record)
{
    return PendingMark {record["id"].get<std::string>(),
        record["status"] == "seen" ? MarkStatus::seen : MarkStatus::dismissed, record["at"].get<std::string>(),
        record["queuedAtMs"].get<std::int64_t>(), record["sent"].get<bool>()};
}

} // namespace

// These words go both into the request to the service and into the cache file. Changing one alters
// both formats, and mark_shape would then refuse files written with the new word unless it changes
// too.
std::string_view status_name(MarkStatus status) { return status == MarkStatus::seen ? "seen" : "dismissed"; }

// The reverse of status_name. The match is exact, so "Seen" gives no status.
std::optional<MarkStatus> status_from_name(std::string_view name)
{
    if (name == "seen") return MarkStatus::seen;
    if (name == "dismissed") return MarkStatus::dismissed;
    return std::nullopt;
}

std::string_view kind_name(AnnouncementKind kind)
{
    return kind == AnnouncementKind::appRelease ? "appRelease" : "serverFeature";
}

std::string_view source_name(AnnouncementSource source)
{
    // Without a default case, a compiler can point out an enumerator added later; the return after
    // the switch covers a value outside the enum.
    switch (source) {
    case AnnouncementSource::network:
        return "network";
    case AnnouncementSource::cache:
        return "cache";
    case AnnouncementSource::unavailable:
        return "unavailable";
    case AnnouncementSource::signedOut:
        return "signedOut";
    }
    return "signedOut";
}

// Member names must stay equal to those in announcement_shape, or items written to the cache file
// can't be read back.
Json Announcement::serialize() const
{
    Json out = Json::object();
    out["id"] = id;
    out["kind"] = kind_name(kind);
    out["appVersion"] = nullable_text(app_version);
    out["revision"] = revision;
    out["publishedAt"] = published_at;
    out["title"] = title;
    out["summary"] = summary;
    out["howToTry"] = how_to_try;
    out["learnMoreUrl"] = nullable_text(learn_more_url);
    out["seenAt"] = nullable_text(seen_at);
    out["dismissedAt"] = nullable_text(dismissed_at);
    out["autoPresent"] = auto_present;
    return out;
}

Json PendingMark::serialize() const
{
    Json out = Json::object();
    out["id"] = id;
    out["status"] = status_name(status);
    out["at"] = at;
    out["queuedAtMs"] = queued_at_ms;
    out["sent"] = sent;
    return out;
}

std::string CacheFile::serialize() const
{
    Json out = Json::object();
    out["version"] = version;
    out["fetchedAt"] = fetched_at ? Json(*fetched_at) : Json(nullptr);
    // Set before the loop so that an entry without items still writes an empty array; cache_shape
    // requires the member.
    out["items"] = Json::array();
    for (const auto& item : items)
        out["items"].push_back(item.serialize());
    out["pending"] = Json::array();
    for (const auto& mark : pending)
        out["pending"].push_back(mark.serialize());
    return out.dump();
}

// Checks structure only. The version number, the ids and the item rules are left to
// read_cache_file, and the reader's error text is passed on unchanged.
std::expected<CacheFile, std::string> deserialize_cache_file(std::string_view bytes)
{
    auto record = rr::read_record(bytes, cache_shape());
    if (!record) return std::unexpected(std::move(record.error()));
    CacheFile file;
    file.version = (*record)["version"].get<std::uint32_t>();
    // A file without a fetch time leaves fetched_at empty, which answer_from_cache uses to tell an
    // unavailable source from a cached one.
    if (auto at = record->find("fetchedAt"); at != record->end() && !at->is_null())
        file.fetched_at = at->get<std::int64_t>();
    for (const auto& item : (*record)["items"])
        file.items.push_back(announcement_of(item));
    for (const auto& mark : (*record)["pending"])
        file.pending.push_back(mark_of(mark));
    return file;
}

// A value that doesn't fit the shape gives nullopt with no reason attached. Texts are copied as
// the service sent them: ids, links and times are not checked or normalized at this point.
std::optional<WireAnnouncement> WireAnnouncement::from_value(const rr::Value& value)
{
    auto record = rr::take_record(value, wire_announcement_shape());
    if (!record) return std::nullopt;
    WireAnnouncement wire;
    wire.id = (*record)["id"].get<std::string>();
    wire.kind = (*record)["kind"].get<std::string>();
    wire.app_version = optional_text(*record, "app_version");
    wire.revision = (*record)["revision"].get<std::uint32_t>();
    wire.published_at = (*record)["published_at"].get<std::string>();
    wire.title = (*record)["title"].get<std::string>();
    wire.summary = (*record)["summary"].get<std::string>();
    wire.how_to_try = texts((*record)["how_to_try"]);
    wire.learn_more_url = optional_text(*record, "learn_more_url");
    wire.seen_at = optional_text(*record, "seen_at");
    wire.dismissed_at = optional_text(*record, "dismissed_at");
    wire.auto_present = optional_flag(*record, "auto_present");
    return wire;
}

std::optional<WireStatusReply> WireStatusReply::from_value(const rr::Value& value)
{
    auto record = rr::take_record(value, wire_status_reply_shape());
    if (!record) return std::nullopt;
    WireStatusReply reply;
    reply.user_id = (*record)["user_id"].get<std::string>();
    // Elements were checked along with the reply, so none is skipped here. The values follow the
    // field order of WireStatus.
    if (auto statuses = record->find("statuses"); statuses != record->end() && !statuses->is_null())
        for (const auto& status : *statuses)
            reply.statuses.push_back({status["id"].get<std::string>(), optional_text(status, "seen_at"),
                optional_text(status, "dismissed_at"), optional_flag(status, "auto_present")});
    if (auto ignored = record->find("ignored"); ignored != record->end() && !ignored->is_null())
        reply.ignored = texts(*ignored);
    return reply;
}

// A default reply, as signed_out returns it, writes a null account, source signedOut, an empty
// items array and null for the last two members.
Json AnnouncementsReply::serialize() const
{
    Json out = Json::object();
    out["account"] = nullable_text(account);
    out["source"] = source_name(source);
    out["items"] = Json::array();
    for (const auto& item : items)
        out["items"].push_back(item.serialize());
    out["fetchedAt"] = fetched_at ? Json(*fetched_at) : Json(nullptr);
    out["failure"] = failure ? Json(lib::error_kind_name(*failure)) : Json(nullptr);
    return out;
}

Json update_values(const std::vector<WireStatusUpdate>& updates)
{
    Json out = Json::array();
    // The JSON library turns this list of name and value pairs into an object. The result is the
    // bare array, without the app_version that status_body wraps around the same pairs.
    for (const auto& update : updates)
        out.push_back(Json {{"id", update.id}, {"status", status_name(update.status)}});
    return out;
}

} // namespace announcements
