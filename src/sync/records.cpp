/*
 * Turns the service's JSON replies into typed records, and the engine's status records back into
 * JSON. A strict read has two steps: checked() matches the value against a shape, then a copying
 * function takes the members out of the record it returned and relies on their types. The lenient
 * readers use no shape of their own; they test each member's type themselves and fall back to a
 * default. On the way out, the to_json overloads reach each other through optional_json, which
 * writes an empty optional as null.
 */
#include "sync/records.h"

namespace cloud_sync {

namespace {

namespace r = lib::records;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Being a function, it can be used while doc_shape() builds its own shape, whatever the
// initialization order.
const r::Shape& lock_shape()
{
    static const r::Shape shape = r::record("RemoteLock",
        {
            r::member("device_id", r::text()),
            r::member("device_name", r::text()),
            r::member("expires_at", r::text()),
        });
    return shape;
}

// The keys here must match those in doc_from(). A key renamed on one side only would leave its
// field at the default without an error, because take() skips a key it does not find.
const r::Shape& doc_shape()
{
    static const r::Shape shape = r::record("RemoteDoc",
        {
            r::member("id", r::text()),
            r::member("rel_path", r::text()),
            r::member("revision", r::integer(r::IntegerWidth::u64)),
            r::member("content_hash", r::nullable(r::text())),
            r::member("content_encoding", r::nullable(r::text())),
            r::member("deleted", r::boolean()),
            r::member("lock", r::nullable(lock_shape())),
            r::member("seq", r::integer(r::IntegerWidth::u64)),
        });
    return shape;
}

const r::Shape& page_shape()
{
    static const r::Shape shape = r::record("DocumentPage",
        {
            r::member("documents", r::list_of(doc_shape())),
            r::member("latest_seq", r::integer(r::IntegerWidth::u64)),
            r::member("has_more", r::boolean()),
        });
    return shape;
}

const r::Shape& usage_shape()
{
    static const r::Shape shape = r::record("UsageView",
        {
            r::member("storage_bytes", r::integer(r::IntegerWidth::u64)),
            r::member("quota_bytes", r::nullable(r::integer(r::IntegerWidth::u64))),
            r::member("document_count", r::integer(r::IntegerWidth::u64)),
        });
    return shape;
}

// Leaves the target untouched when the key is missing or null, so the default in the struct
// stands: without "revision" the field stays 0. A value of the wrong type has no fallback here, so
// pass only records that went through checked().
template <class T> void take(const Value& record, const char* key, T& into)
{
    if (auto found = record.find(key); found != record.end() && !found->is_null()) into = found->get<T>();
}

// Separate from take() because there T would be deduced as the optional itself; here get<T>() asks
// for the plain type inside it.
template <class T> void take_optional(const Value& record, const char* key, std::optional<T>& into)
{
    if (auto found = record.find(key); found != record.end() && !found->is_null()) into = found->get<T>();
}

RemoteLock lock_from(const Value& record)
{
    RemoteLock lock;
    take(record, "device_id", lock.device_id);
    take(record, "device_name", lock.device_name);
    take(record, "expires_at", lock.expires_at);
    return lock;
}

RemoteDoc doc_from(const Value& record)
{
    RemoteDoc doc;
    take(record, "id", doc.id);
    take(record, "rel_path", doc.rel_path);
    take(record, "revision", doc.revision);
    take_optional(record, "content_hash", doc.content_hash);
    take_optional(record, "content_encoding", doc.content_encoding);
    take(record, "deleted", doc.deleted);
    // The document's shape already covers the nested lock, so it is copied without a second check.
    if (auto lock = record.find("lock"); lock != record.end() && !lock->is_null()) doc.lock = lock_from(*lock);
    take(record, "seq", doc.seq);
    return doc;
}

// Strict records are objects; a value of another type fails whatever the shape says.
std::expected<Value, std::string> checked(const Value& value, const r::Shape& shape)
{
    if (!value.is_object())
        return std::unexpected(
            "invalid type: " + std::string(r::type_name(value.type())) + ", expected struct " + shape.name());
    return r::take_record(value, shape);
}

// A negative number, a fraction, a numeric string or null all count as absent; nothing is
// converted. That keeps a -1 from turning into a huge revision.
std::optional<std::uint64_t> unsigned_member(const Value& value, const char* key)
{
    auto found = value.find(key);
    if (found == value.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

lib::Json optional_json(const auto& value)
{
    if (!value) return nullptr;
    // Record types go through their own to_json overload, while strings and integers are wrapped
    // directly. Declaring a one-argument to_json for a further type moves it to the first branch.
    if constexpr (requires { to_json(*value); })
        return to_json(*value);
    else
        return lib::Json(*value);
}

} // namespace

std::expected<RemoteLock, std::string> read_remote_lock(const Value& value)
{
    auto record = checked(value, lock_shape());
    if (!record) return std::unexpected(record.error());
    return lock_from(*record);
}

std::expected<RemoteDoc, std::string> read_remote_doc(const Value& value)
{
    auto record = checked(value, doc_shape());
    if (!record) return std::unexpected(record.error());
    return doc_from(*record);
}

std::expected<DocumentPage, std::string> read_document_page(const Value& value)
{
    auto record = checked(value, page_shape());
    if (!record) return std::unexpected(record.error());
    DocumentPage page;
    // The page's shape includes the shape of its documents, so each one is copied without an error
    // path of its own.
    if (auto docs = record->find("documents"); docs != record->end())
        for (const auto& doc : *docs)
            page.documents.push_back(doc_from(doc));
    take(*record, "latest_seq", page.latest_seq);
    take(*record, "has_more", page.has_more);
    return page;
}

std::expected<UsageView, std::string> read_usage(const Value& value)
{
    auto record = checked(value, usage_shape());
    if (!record) return std::unexpected(record.error());
    UsageView usage;
    take(*record, "storage_bytes", usage.storage_bytes);
    take_optional(*record, "quota_bytes", usage.quota_bytes);
    take(*record, "document_count", usage.document_count);
    return usage;
}

lib::AppError decoding_failure(std::string_view label, std::string_view fault)
{
    return lib::AppError::make(
        lib::ErrorKind::parse, "Invalid " + std::string(label) + " response: " + std::string(fault));
}

// Adds the label that read_usage() does not know, turning its bare fault text into a parse error.
lib::Result<UsageView> usage_from_reply(const Value& value, std::string_view label)
{
    auto usage = read_usage(value);
    if (!usage) return std::unexpected(decoding_failure(label, usage.error()));
    return *usage;
}

LockReply read_lock_reply(const Value& value)
{
    LockReply reply;
    if (!value.is_object()) return reply;
    // Only the exact text "acquired" grants the lock; a missing, non-string or different result
    // leaves it refused.
    if (auto result = value.find("result"); result != value.end() && result->is_string())
        reply.granted = result->get<std::string>() == "acquired";
    // The nested lock goes through the strict reader, but its fault is dropped: a null or
    // malformed lock reads as no lock, and the members below are still read.
    if (auto lock = value.find("lock"); lock != value.end())
        if (auto read = read_remote_lock(*lock)) reply.lock = std::move(*read);
    reply.revision = unsigned_member(value, "revision");
    if (auto hash = value.find("content_hash"); hash != value.end() && hash->is_string())
        reply.content_hash = hash->get<std::string>();
    return reply;
}

UploadStored read_upload_stored(const Value& value, std::uint64_t base_revision)
{
    // The caller's revision stands until the reply names another. With base 4, an empty object
    // gives revision 4, 0 bytes and not unchanged; {"revision": 5} changes only the revision, to
    // 5.
    UploadStored stored {base_revision, 0, false};
    if (!value.is_object()) return stored;
    if (auto revision = unsigned_member(value, "revision")) stored.revision = *revision;
    if (auto bytes = unsigned_member(value, "storage_bytes")) stored.storage_bytes = *bytes;
    if (auto result = value.find("result"); result != value.end() && result->is_string())
        stored.unchanged = result->get<std::string>() == "unchanged";
    return stored;
}

std::string_view state_name(SyncState state)
{
    // Indexed by the enumerator's value, so the order must follow SyncState: syncing is 2 and
    // picks the third name. A new enumerator needs its name at the same position.
    static constexpr std::string_view names[]
        = {"disabled", "idle", "syncing", "offline", "authRequired", "wrongAccount", "error"};
    return names[static_cast<std::size_t>(state)];
}

std::string_view state_name(DocSyncState state)
{
    // The same rule holds for DocSyncState. Reordering that enum also affects status_for_path(),
    // which compares states by their order.
    static constexpr std::string_view names[] = {"synced", "pending", "lockedElsewhere", "lockLost", "conflict",
        "tooLarge", "overQuota", "deletedRemote", "nameTooLong"};
    return names[static_cast<std::size_t>(state)];
}

// Leaves out the device id, so the page gets only the holder's name and the expiry.
LockView lock_view_from_remote(const RemoteLock& lock) { return {lock.device_name, lock.expires_at}; }

lib::Json to_json(const LockView& lock)
{
    lib::Json out = lib::Json::object();
    out["device_name"] = lock.device_name;
    out["expires_at"] = lock.expires_at;
    return out;
}

lib::Json to_json(const UsageView& usage)
{
    lib::Json out = lib::Json::object();
    out["storage_bytes"] = usage.storage_bytes;
    // An account without a quota is sent as null, which keeps it distinct from a quota of 0.
    out["quota_bytes"] = optional_json(usage.quota_bytes);
    out["document_count"] = usage.document_count;
    return out;
}

lib::Json to_json(const DocumentSyncStatus& status)
{
    lib::Json out = lib::Json::object();
    out["rel_path"] = status.rel_path;
    // The state travels as its name, so the page does not depend on the enum's numbers.
    out["state"] = state_name(status.state);
    out["lock"] = optional_json(status.lock);
    out["disk_changed"] = status.disk_changed;
    out["read_only"] = status.read_only;
    return out;
}

lib::Json to_json(const LockStatus& status)
{
    lib::Json out = lib::Json::object();
    out["editable"] = status.editable;
    out["state"] = state_name(status.state);
    out["lock"] = optional_json(status.lock);
    out["revision"] = status.revision;
    out["disk_changed"] = status.disk_changed;
    return out;
}

lib::Json to_json(const LibraryEntry& entry)
{
    lib::Json out = lib::Json::object();
    out["doc_id"] = entry.doc_id;
    out["rel_path"] = entry.rel_path;
    out["revision"] = entry.revision;
    out["size"] = entry.size;
    out["state"] = state_name(entry.state);
    out["lock"] = optional_json(entry.lock);
    return out;
}

lib::Json to_json(const SyncAccessStatus& status)
{
    lib::Json out = lib::Json::object();
    out["feature_available"] = status.feature_available;
    out["enabled"] = status.enabled;
    out["access_generation"] = status.access_generation;
    out["state"] = state_name(status.state);
    // Message and folder are wrapped as plain strings, while usage and doc below use their own
    // overloads; a lock inside doc is nested the same way.
    out["message"] = optional_json(status.message);
    out["folder"] = optional_json(status.folder);
    out["usage"] = optional_json(status.usage);
    out["pending"] = status.pending;
    out["doc"] = optional_json(status.doc);
    out["last_synced_ms"] = optional_json(status.last_synced_ms);
    return out;
}

} // namespace cloud_sync
