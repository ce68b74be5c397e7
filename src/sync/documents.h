#pragma once

// One Library document's transfers, shared by the pass and the commands: the
// download (fetch, prove, decode, write unless the file or the editor moved
// meanwhile) and the push (read, encode, upload under a short edit lock).
// Neither writes the index: each appends its changes and sets document states
// in the caller's work, which the caller applies once under the folder lock.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "library/index.h"
#include "platform/atomic_replace.h"
#include "sync/records.h"
#include "sync/transport.h"

namespace cloud_sync {

class SyncEngine;

// What one pass or command gathers: index changes in order, states by path.
struct SyncWork {
    std::vector<library::IndexUpdate> changes;
    std::map<std::string, DocumentSyncStatus> states;
};

// What every document operation works under.
struct DocumentScope {
    SyncEngine& engine;
    library::LibraryFolder& library;
    const AccessSnapshot& snapshot;
    const library::SyncIndex& index;
    SyncWork& work;
};

void set_doc_state(std::map<std::string, DocumentSyncStatus>& states, std::string_view rel_path, DocSyncState state);
// The entry of a document just created on the service; the push that follows replaces it.
void record_created_document(
    std::vector<library::IndexUpdate>& changes, std::string_view doc_id, std::string_view rel_path);
bool path_taken(
    const library::SyncIndex& index, const std::vector<library::IndexUpdate>& changes, std::string_view rel_path);
// Another device's lock on the record; none for no lock or our own.
std::optional<RemoteLock> foreign_lock(const RemoteDoc& doc, std::string_view device_id);
bool same_hash_ignoring_case(std::string_view a, std::string_view b);

// The first present of the open path, the editor lock's path and the released path decides.
bool is_open_path(SyncEngine& engine, std::string_view rel_path);
bool holds_editor_lock(SyncEngine& engine, std::string_view doc_id);
void note_open_revision(SyncEngine& engine, std::string_view doc_id, std::uint64_t revision);

// An optional single "+", then decimal digits only, fitting 64 bits, above zero.
std::optional<std::uint64_t> download_revision(std::string_view text);

struct DownloadOrder {
    std::string doc_id;
    std::string rel_path;
    std::optional<std::string> expected_local_hash; // none: no local file expected
    bool skip_open_check = false;
};
// The service's content proven against its headers and decoded, the
// document's file untouched. The decoded bytes wait in a temporary file
// beside it, written as they arrived (removed with this unless placed), or in
// memory when there was no folder to put one in.
struct FetchedContent {
    std::uint64_t revision = 0;
    std::string plain_hash;
    std::uint64_t size = 0;
    std::optional<platform::StagedReplacement> staged;
    std::string bytes; // when not staged
    std::optional<std::string> write_failure; // writing the temporary file failed
};
lib::Result<FetchedContent> fetch_content(
    const DocumentScope& scope, std::string_view doc_id, std::string_view rel_path);
// Puts fetched content over the file unless the file or the editor moved meanwhile.
lib::Result<void> write_download(const DocumentScope& scope, const DownloadOrder& order, FetchedContent& fetched);
lib::Result<void> download(const DocumentScope& scope, const DownloadOrder& order);

struct PushOrder {
    std::string doc_id;
    std::string rel_path;
    std::uint64_t base_revision = 0; // 0: never held content, sent without a lock
};
lib::Result<void> push(const DocumentScope& scope, const PushOrder& order);

// Moves a Library file, never over another file: conflict "There is already a document at {to}".
lib::Result<void> move_document_file(
    SyncEngine& engine, const library::Path& folder, std::string_view from, std::string_view to);

struct ConflictOrder {
    std::string doc_id;
    std::string rel_path;
    bool skip_open_check = false;
};
// Both sides changed: the local bytes become a conflict copy beside the
// document (this device's earlier copy with the same bytes is reused), created
// and uploaded as a document of its own; then the service's content replaces
// the file, which is marked conflict. Identical bytes are no conflict.
lib::Result<void> resolve_conflict(const DocumentScope& scope, const ConflictOrder& order);

} // namespace cloud_sync
