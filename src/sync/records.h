#pragma once

// The document service's reply records, and the status records the engine
// sends to the page. Strict records (RemoteDoc, RemoteLock, DocumentPage,
// UsageView) fail on anything that does not fit; the lenient replies
// (LockReply, the stored UploadOutcome) pick out what they can and never fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/app_error.h"
#include "lib/dispatcher.h"
#include "lib/record_reader.h"

namespace cloud_sync {

using Value = lib::records::Value;

struct RemoteLock {
    std::string device_id;
    std::string device_name;
    std::string expires_at;
    bool operator==(const RemoteLock&) const = default;
};

struct RemoteDoc {
    std::string id;
    std::string rel_path;
    std::uint64_t revision = 0;
    std::optional<std::string> content_hash;
    std::optional<std::string> content_encoding;
    bool deleted = false;
    std::optional<RemoteLock> lock;
    std::uint64_t seq = 0;
    bool operator==(const RemoteDoc&) const = default;
};

struct DocumentPage {
    std::vector<RemoteDoc> documents;
    std::uint64_t latest_seq = 0;
    bool has_more = false;
};

struct UsageView {
    std::uint64_t storage_bytes = 0;
    std::optional<std::uint64_t> quota_bytes;
    std::uint64_t document_count = 0;
    bool operator==(const UsageView&) const = default;
};

struct LockReply {
    bool granted = false;
    std::optional<RemoteLock> lock;
    std::optional<std::uint64_t> revision;
    std::optional<std::string> content_hash;
};

struct UploadStored {
    std::uint64_t revision = 0;
    std::uint64_t storage_bytes = 0;
    bool unchanged = false;
};
struct UploadTooLarge { };
using UploadOutcome = std::variant<UploadStored, UploadTooLarge>;

// Strict readers: the record, or the reader's fault text.
std::expected<RemoteLock, std::string> read_remote_lock(const Value& value);
std::expected<RemoteDoc, std::string> read_remote_doc(const Value& value);
std::expected<DocumentPage, std::string> read_document_page(const Value& value);
std::expected<UsageView, std::string> read_usage(const Value& value);
// parse "Invalid {label} response: {fault}".
lib::AppError decoding_failure(std::string_view label, std::string_view fault);
lib::Result<UsageView> usage_from_reply(const Value& value, std::string_view label);

LockReply read_lock_reply(const Value& value);
UploadStored read_upload_stored(const Value& value, std::uint64_t base_revision);

// ---- status records for the page ----

enum class SyncState : std::uint8_t { disabled, idle, syncing, offline, authRequired, wrongAccount, error };
enum class DocSyncState : std::uint8_t {
    synced,
    pending,
    lockedElsewhere,
    lockLost,
    conflict,
    tooLarge,
    overQuota,
    deletedRemote,
    nameTooLong, // a listed document whose name this disk cannot hold
};

std::string_view state_name(SyncState state);
std::string_view state_name(DocSyncState state);

struct LockView {
    std::string device_name;
    std::string expires_at;
    bool operator==(const LockView&) const = default;
};
LockView lock_view_from_remote(const RemoteLock& lock);

struct DocumentSyncStatus {
    std::string rel_path;
    DocSyncState state = DocSyncState::synced;
    std::optional<LockView> lock;
    bool disk_changed = false;
    bool read_only = false;
    bool operator==(const DocumentSyncStatus&) const = default;
};

// What opening a document may do: edit it, or why not.
struct LockStatus {
    bool editable = true;
    DocSyncState state = DocSyncState::synced;
    std::optional<LockView> lock;
    std::uint64_t revision = 0;
    bool disk_changed = false;
    bool operator==(const LockStatus&) const = default;
};

struct LibraryEntry {
    std::string doc_id;
    std::string rel_path;
    std::uint64_t revision = 0;
    std::uint64_t size = 0;
    DocSyncState state = DocSyncState::synced;
    std::optional<LockView> lock;
};

struct SyncAccessStatus {
    bool feature_available = false;
    bool enabled = false;
    std::string access_generation;
    SyncState state = SyncState::disabled;
    std::optional<std::string> message;
    std::optional<std::string> folder;
    std::optional<UsageView> usage;
    std::uint32_t pending = 0;
    std::optional<DocumentSyncStatus> doc;
    std::optional<std::int64_t> last_synced_ms;
};

// Each written with its keys in the order the page reads them; absent members as null.
lib::Json to_json(const LockView& lock);
lib::Json to_json(const UsageView& usage);
lib::Json to_json(const DocumentSyncStatus& status);
lib::Json to_json(const LibraryEntry& entry);
lib::Json to_json(const LockStatus& status);
lib::Json to_json(const SyncAccessStatus& status);

} // namespace cloud_sync
