#include "sync/documents.h"

#include <sys/stat.h>

#include "files/files.h"
#include "library/paths.h"
#include "library/scan.h"
#include "platform/sha256.h"
#include "sync/encoding.h"
#include "sync/sync_engine.h"

namespace cloud_sync {

namespace {

using lib::ErrorKind;
using library::update::Put;

lib::Result<void> parse_failure(std::string message) { return lib::fail(ErrorKind::parse, std::move(message)); }

} // namespace

std::optional<std::uint64_t> download_revision(std::string_view text)
{
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0) return std::nullopt;
    return value;
}

namespace {

bool is_hash_text(const std::string* text)
{
    if (!text || text->size() != 64) return false;
    for (char c : *text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

const std::string* header(const SyncReply& reply, const char* name)
{
    auto found = reply.headers.find(name);
    return found == reply.headers.end() ? nullptr : &found->second;
}

lib::AppError locked_elsewhere()
{
    return lib::AppError::make(ErrorKind::locked, "Another device is editing this document");
}

// Whether the file at `path` is what the caller last saw there.
lib::Result<bool> disk_as_expected(const library::Path& path, const std::optional<std::string>& expected)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0) return !expected;
    if (!expected) return false;
    auto stamp = KORVEL_TRY(library::local_file_stamp(path));
    const auto* read = std::get_if<library::FileStamp>(&stamp);
    return read && read->content_hash == *expected;
}

} // namespace

void set_doc_state(std::map<std::string, DocumentSyncStatus>& states, std::string_view rel_path, DocSyncState state)
{
    auto found = states.find(std::string(rel_path));
    if (found != states.end()) {
        found->second.state = state;
        return;
    }
    DocumentSyncStatus status;
    status.rel_path = std::string(rel_path);
    status.state = state;
    states.emplace(status.rel_path, status);
}

void record_created_document(
    std::vector<library::IndexUpdate>& changes, std::string_view doc_id, std::string_view rel_path)
{
    library::IndexEntry entry;
    entry.rel_path = std::string(rel_path);
    changes.push_back(Put {std::string(doc_id), std::move(entry)});
}

bool path_taken(
    const library::SyncIndex& index, const std::vector<library::IndexUpdate>& changes, std::string_view rel_path)
{
    if (index.find_by_path(rel_path)) return true;
    for (const auto& change : changes)
        if (const auto* put = std::get_if<Put>(&change); put && put->entry.rel_path == rel_path) return true;
    return false;
}

std::optional<RemoteLock> foreign_lock(const RemoteDoc& doc, std::string_view device_id)
{
    if (doc.lock && doc.lock->device_id != device_id) return doc.lock;
    return std::nullopt;
}

bool same_hash_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool is_open_path(SyncEngine& engine, std::string_view rel_path)
{
    return engine.with_state([&](EngineState& state) {
        if (state.open_path) return *state.open_path == rel_path;
        if (state.editor_lock) return state.editor_lock->rel_path == rel_path;
        if (state.released_path) return *state.released_path == rel_path;
        return false;
    });
}

bool holds_editor_lock(SyncEngine& engine, std::string_view doc_id)
{
    return engine.with_state([&](EngineState& state) {
        const auto& lock = state.editor_lock;
        return lock && lock->doc_id == doc_id && lock->editable;
    });
}

void note_open_revision(SyncEngine& engine, std::string_view doc_id, std::uint64_t revision)
{
    engine.with_state([&](EngineState& state) {
        auto& lock = state.editor_lock;
        if (!lock || lock->doc_id != doc_id) return;
        lock->local_revision = std::max(lock->local_revision, revision);
        lock->remote_revision = std::max(lock->remote_revision, revision);
    });
}

lib::Result<void> download(const DocumentScope& scope, const DownloadOrder& order)
{
    auto& engine = scope.engine;
    auto& states = scope.work.states;
    auto reply = KORVEL_TRY(download_content(engine.transport(), scope.snapshot, order.doc_id));
    if (reply.status == 404) {
        set_doc_state(states, order.rel_path, DocSyncState::pending);
        return parse_failure("That document has no content on the service yet");
    }
    if (reply.status < 200 || reply.status > 299) {
        auto parsed = lib::records::read_value(reply.body);
        return std::unexpected(service_error(reply.status, parsed ? *parsed : Value(nullptr), "download the document"));
    }
    const std::string* revision_text = header(reply, "x-korvel-revision");
    const auto revision = revision_text ? download_revision(*revision_text) : std::nullopt;
    if (!revision) return parse_failure("The download did not carry a valid document revision");
    const std::string* hash = header(reply, "x-korvel-content-hash");
    if (!is_hash_text(hash)) return parse_failure("The download did not carry a valid content hash");
    if (!same_hash_ignoring_case(platform::sha256_hex(reply.body), *hash))
        return parse_failure("The downloaded document did not match its content hash");
    const std::string* encoding = header(reply, "x-korvel-content-encoding");
    if (!encoding) return parse_failure("The download did not carry a content encoding");
    const std::string bytes = KORVEL_TRY(decode_document(std::move(reply.body), *encoding));
    reply.body.clear();
    auto path = KORVEL_TRY(library::resolve_library_path(scope.library.folder, order.rel_path));

    {
        // No granted write and no other Library change between the checks and the write.
        std::lock_guard file_lock(engine.library_file_lock());
        auto opened = [&]() -> lib::Result<void> {
            if (order.skip_open_check || !is_open_path(engine, order.rel_path)) return {};
            set_doc_state(states, order.rel_path, DocSyncState::conflict);
            return lib::fail(ErrorKind::conflict, "That document was opened while its download was in flight");
        };
        KORVEL_TRY(opened());
        if (!KORVEL_TRY(disk_as_expected(path, order.expected_local_hash))) {
            set_doc_state(states, order.rel_path, DocSyncState::conflict);
            scope.work.changes.push_back(library::update::ResetMtime {order.doc_id});
            return lib::fail(
                ErrorKind::conflict, "That document changed on this device while its download was in flight");
        }
        KORVEL_TRY(opened());
        KORVEL_TRY(verify_access_unchanged(engine.transport(), scope.snapshot));
        // Checked again right before the write: no link may lead out of the Library meanwhile.
        path = KORVEL_TRY(library::resolve_library_path(scope.library.folder, order.rel_path));
        KORVEL_TRY(files::atomic_write(path, bytes));
    }

    library::IndexEntry entry;
    entry.rel_path = order.rel_path;
    entry.revision = *revision;
    entry.plain_hash = platform::sha256_hex(bytes);
    entry.size = bytes.size();
    // Read back unstably, changed or unreadable: a zero time makes the next scan hash it again.
    if (auto stamp = library::local_file_stamp(path))
        if (const auto* read = std::get_if<library::FileStamp>(&*stamp);
            read && read->content_hash == entry.plain_hash) {
            entry.size = read->size;
            entry.mtime_ms = read->mtime_ms;
        }
    scope.work.changes.push_back(Put {order.doc_id, std::move(entry)});
    note_open_revision(engine, order.doc_id, *revision);
    set_doc_state(states, order.rel_path, DocSyncState::synced);
    return {};
}

lib::Result<void> push(const DocumentScope& scope, const PushOrder& order)
{
    auto& engine = scope.engine;
    auto& transport = engine.transport();
    auto& states = scope.work.states;
    const auto path = KORVEL_TRY(library::resolve_library_path(scope.library.folder, order.rel_path));
    auto reading = KORVEL_TRY(library::local_file_state(path));
    auto* local = std::get_if<library::LocalFileState>(&reading);
    if (!local || local->bytes.empty()) {
        // Changed while read, or empty: nothing goes out; a later pass looks again.
        set_doc_state(states, order.rel_path, DocSyncState::pending);
        return {};
    }
    const std::string plain_hash = local->content_hash;
    const std::uint64_t size = local->size;
    const std::int64_t mtime_ms = local->mtime_ms;
    const EncodedBody body = KORVEL_TRY(gzip_document(std::move(local->bytes)));

    lib::Result<UploadOutcome> outcome = std::unexpected(locked_elsewhere());
    if (order.base_revision == 0) {
        outcome = upload_document(transport, scope.snapshot, order.doc_id, 0, engine.device_id(), body);
    } else {
        std::lock_guard ops(engine.lock_ops());
        auto lock
            = lock_document(transport, scope.snapshot, order.doc_id, engine.device_id(), engine.device_name(), false);
        if (!lock) {
            outcome = std::unexpected(lock.error());
        } else if (lock->granted) {
            if (auto access = verify_access_unchanged(transport, scope.snapshot); !access)
                outcome = std::unexpected(access.error());
            else
                outcome = upload_document(
                    transport, scope.snapshot, order.doc_id, order.base_revision, engine.device_id(), body);
            if (!holds_editor_lock(engine, order.doc_id) && verify_access_unchanged(transport, scope.snapshot))
                if (auto released = release_lock(transport, scope.snapshot, order.doc_id, engine.device_id());
                    !released)
                    engine.note_failure(released.error().code, 1);
        }
    }

    auto stored = [&](std::uint64_t revision) -> lib::Result<void> {
        library::IndexEntry entry {order.rel_path, revision, body.content_hash, plain_hash, "", size, mtime_ms};
        scope.work.changes.push_back(Put {order.doc_id, std::move(entry)});
        note_open_revision(engine, order.doc_id, revision);
        set_doc_state(states, order.rel_path, DocSyncState::synced);
        return {};
    };
    if (outcome) {
        if (const auto* done = std::get_if<UploadStored>(&*outcome)) return stored(done->revision);
        set_doc_state(states, order.rel_path, DocSyncState::tooLarge);
        return {};
    }
    const lib::AppError failure = outcome.error();
    if (failure.code == ErrorKind::quotaExceeded) {
        scope.work.changes.push_back(library::update::SetQuotaBlocked {order.doc_id, plain_hash});
        return std::unexpected(failure);
    }
    if (failure.code != ErrorKind::revisionConflict) return std::unexpected(failure);
    auto record = read_document(transport, scope.snapshot, order.doc_id);
    if (!record || !*record) return std::unexpected(failure);
    const RemoteDoc& doc = **record;
    if (doc.content_hash && same_hash_ignoring_case(*doc.content_hash, body.content_hash))
        return stored(doc.revision); // the service already holds these bytes
    engine.with_state([&](EngineState& state) {
        if (auto& lock = state.editor_lock; lock && lock->doc_id == order.doc_id)
            lock->remote_revision = std::max(lock->remote_revision, doc.revision);
    });
    return std::unexpected(failure);
}

lib::Result<void> resolve_conflict(const DocumentScope&, std::string_view, std::string_view)
{
    return lib::fail(ErrorKind::conflict, "This document changed both on this device and on the service");
}

} // namespace cloud_sync
