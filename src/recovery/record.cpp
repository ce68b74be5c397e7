/*
 * Converts recovery records between JSON and RecoveryRecord, and builds the JSON for listings.
 * Both decoders end in record_from, which first locates the seven members and then checks them one
 * by one, so the first bad member decides the error text. decode_record starts from file bytes and
 * leaves depth and repeated names to read_json_text, while decode_record_value starts from an
 * already parsed value and checks the depth itself.
 */
#include <array>

#include "lib/dispatcher.h"
#include "recovery/recovery.h"

namespace recovery {

namespace {
using Json = nlohmann::json;

// The order is part of the format: record_from picks members by these positions, and the array
// form of a record has no names to go by.
constexpr std::array<std::string_view, 7> kMembers
    = {"id", "revision", "savedRevision", "displayName", "checkpointedAt", "file", "drafts"};

std::string type_text(const Json& value) { return lib::decode::describe(nlohmann::ordered_json(value)); }

std::expected<std::string, std::string> text_member(const Json& value)
{
    if (!value.is_string()) return std::unexpected("invalid type: " + type_text(value) + ", expected a string");
    return value.get<std::string>();
}

// Only a number written without fraction or exponent, from 0 to 2^64 - 1.
std::expected<std::uint64_t, std::string> u64_member(const Json& value)
{
    // Parsed integers too large for 64 bits become floating-point in the JSON library, so they end
    // in the type error below, as does 3.0.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        // A value held as signed is accepted when it is not negative; -1 gives "invalid value:
        // integer `-1`, expected u64".
        if (value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
        return std::unexpected("invalid value: integer `" + value.dump() + "`, expected u64");
    }
    return std::unexpected("invalid type: " + type_text(value) + ", expected u64");
}

std::expected<std::map<std::string, std::string>, std::string> drafts_member(const Json& value)
{
    if (!value.is_object()) return std::unexpected("invalid type: " + type_text(value) + ", expected a map");
    std::map<std::string, std::string> drafts;
    for (const auto& [key, draft] : value.items()) {
        // One draft that is not a string fails the whole record; nothing is skipped.
        if (!draft.is_string()) return std::unexpected("invalid type: " + type_text(draft) + ", expected a string");
        drafts.emplace(key, draft.get<std::string>());
    }
    return drafts;
}

// The seven members in record order, from an object or a seven-element array.
std::expected<std::array<const Json*, 7>, std::string> members_of(const Json& value)
{
    // These point into `value` and own nothing, so `value` must outlive their use.
    std::array<const Json*, 7> members {};
    if (value.is_array()) {
        if (value.size() != members.size())
            return std::unexpected(
                "invalid length " + std::to_string(value.size()) + ", expected struct RecoveryRecord with 7 elements");
        for (std::size_t i = 0; i < members.size(); ++i)
            members[i] = &value[i];
        return members;
    }
    if (!value.is_object())
        return std::unexpected("invalid type: " + type_text(value) + ", expected struct RecoveryRecord");
    // Members with other names are ignored in the object form, whereas the array form must have
    // exactly seven elements.
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto found = value.find(std::string(kMembers[i]));
        if (found == value.end()) return std::unexpected("missing field `" + std::string(kMembers[i]) + "`");
        members[i] = &*found;
    }
    return members;
}

std::expected<RecoveryRecord, std::string> record_from(const Json& value)
{
    auto members = KORVEL_TRY(members_of(value));
    RecoveryRecord record;
    record.id = KORVEL_TRY(text_member(*members[0]));
    record.revision = KORVEL_TRY(u64_member(*members[1]));
    record.saved_revision = KORVEL_TRY(u64_member(*members[2]));
    record.display_name = KORVEL_TRY(text_member(*members[3]));
    record.checkpointed_at = KORVEL_TRY(u64_member(*members[4]));
    // Taken over unchecked: JSON of whatever type, even null, is accepted as the file.
    record.file = *members[5];
    record.drafts = KORVEL_TRY(drafts_member(*members[6]));
    return record;
}

// Stops at the limit, so a hostile nesting cannot exhaust the stack.
bool deeper_than(const nlohmann::ordered_json& value, std::size_t levels)
{
    if (!value.is_structured()) return false;
    // A container met with no levels left is one too many. With levels = 1, [1] passes and [[]]
    // does not. For kRecordMaxDepth = 3 + 256 + 3 this allows 262 nested containers and refuses
    // the 263rd, the same boundary as in read_json_text.
    if (levels == 0) return true;
    for (const auto& item : value)
        if (deeper_than(item, levels - 1)) return true;
    return false;
}
} // namespace

nlohmann::ordered_json record_json(const RecoveryRecord& record)
{
    nlohmann::ordered_json json;
    json["id"] = record.id;
    json["revision"] = record.revision;
    json["savedRevision"] = record.saved_revision;
    json["displayName"] = record.display_name;
    json["checkpointedAt"] = record.checkpointed_at;
    // Built from ordered maps, so members come out in byte order of their names.
    json["file"] = nlohmann::ordered_json(record.file);
    json["drafts"] = nlohmann::ordered_json(record.drafts);
    return json;
}

lib::Result<std::string> encode_record(const RecoveryRecord& record)
{
    try {
        // dump() throws when a string is not valid UTF-8, and the catch turns that into a parse
        // error. This text is compact, unlike the indented form that the size check measures.
        return record_json(record).dump();
    } catch (const nlohmann::json::exception&) {
        return lib::fail(lib::ErrorKind::parse, "Invalid recovery checkpoint");
    }
}

std::expected<RecoveryRecord, std::string> decode_record(std::string_view bytes)
{
    // A member named twice fails the record; inside `file` the later one counts.
    auto value = KORVEL_TRY(read_json_text(bytes, kRecordMaxDepth, 1));
    return record_from(value);
}

std::expected<RecoveryRecord, std::string> decode_record_value(const nlohmann::ordered_json& value)
{
    // Must come before the conversion to Json below, which itself recurses through the nested
    // value.
    if (deeper_than(value, kRecordMaxDepth)) return std::unexpected(std::string("recursion limit exceeded"));
    return record_from(Json(value));
}

nlohmann::ordered_json entries_json(const std::vector<RecoveryEntry>& entries)
{
    auto array = nlohmann::ordered_json::array();
    for (const auto& entry : entries) {
        nlohmann::ordered_json item;
        item["id"] = entry.id;
        item["displayName"] = entry.display_name;
        item["checkpointedAt"] = entry.checkpointed_at;
        // The member is written even without an error, as null, so each entry has the same four
        // members.
        item["error"] = entry.error ? nlohmann::ordered_json(*entry.error) : nlohmann::ordered_json(nullptr);
        array.push_back(std::move(item));
    }
    return array;
}

std::expected<RecoveryHold, std::string> decode_hold(const nlohmann::ordered_json& value)
{
    auto word = KORVEL_TRY(lib::decode::one_of(value, {"live", "closing"}));
    // Whatever is not "live" counts as closing here, so the list of words given to one_of has to
    // stay at these two.
    return word == "live" ? RecoveryHold::live : RecoveryHold::closing;
}

} // namespace recovery
