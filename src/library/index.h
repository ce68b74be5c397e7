#pragma once

// The Library folder's own files: the sync index ".korvel-sync.json" (whose
// account the folder is, how far the service's change list was read, and each
// synced document) and ".korvel-sync.lock", whose whole-file lock orders every
// reader (shared) and writer (exclusive) of the index across processes. The
// index is read from disk for every operation; nothing is cached.
//
// Every operation here blocks on file locks without a time limit: callers run
// them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/app_error.h"
#include "platform/file_lock.h"

namespace library {

using Path = std::filesystem::path;

inline constexpr std::string_view kIndexFileName = ".korvel-sync.json";
inline constexpr std::string_view kLockFileName = ".korvel-sync.lock";

struct IndexEntry {
    std::string rel_path;
    std::uint64_t revision = 0;
    std::string stored_hash;
    std::string plain_hash;
    std::string quota_blocked_hash;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    bool operator==(const IndexEntry&) const = default;
};

struct SyncIndex {
    std::uint32_t version = 0;
    std::string owner_user_id;
    std::uint64_t last_seen_seq = 0;
    std::map<std::string, IndexEntry> docs; // by document id, byte order

    bool operator==(const SyncIndex&) const = default;
    // The smallest document id whose entry has exactly this rel_path.
    std::optional<std::string> find_by_path(std::string_view rel_path) const;
};

namespace update {
struct Put {
    std::string doc_id;
    IndexEntry entry;
};
struct Remove {
    std::string doc_id;
};
struct RaiseRevision {
    std::string doc_id;
    std::uint64_t revision = 0;
};
struct ResetMtime {
    std::string doc_id;
};
struct SetQuotaBlocked {
    std::string doc_id;
    std::string hash;
};
} // namespace update
using IndexUpdate
    = std::variant<update::Put, update::Remove, update::RaiseRevision, update::ResetMtime, update::SetQuotaBlocked>;

// Applies one update in memory; all but Put ignore a document id without an entry.
void update_index_entry(SyncIndex& index, const IndexUpdate& change);

// The bound Library folder with the in-process mutex every index access takes first.
struct LibraryFolder {
    explicit LibraryFolder(Path path)
        : folder(std::move(path))
    { }
    Path folder;
    std::mutex mutex;
};

// The file operations, without locking.
lib::Result<SyncIndex> load_index(const Path& index_file);
lib::Result<void> save_index(const Path& index_file, const SyncIndex& index);
// The index file's exact text: two-space pretty JSON, no final line break.
lib::Result<std::string> index_text(const SyncIndex& index);

// None when the lock file cannot be created here (missing folder, access
// denied, read-only medium): the reader then holds only the in-process mutex.
lib::Result<std::optional<platform::FileLock>> lock_folder_shared(const Path& folder);
lib::Result<platform::FileLock> lock_folder_exclusive(const Path& folder);

// Mutex, shared lock, load, release: the index is answered after both are given back.
lib::Result<SyncIndex> load_bound_index(LibraryFolder& library);
// The owner a current (version 1) index records, none otherwise.
lib::Result<std::optional<std::string>> read_index_owner(LibraryFolder& library);

// Read-modify-write under the mutex and the exclusive lock; each answers the index as written.
lib::Result<SyncIndex> clear_quota_blocks(LibraryFolder& library);
lib::Result<SyncIndex> forget_document(LibraryFolder& library, std::string_view doc_id);
lib::Result<SyncIndex> rename_index_entry(LibraryFolder& library, std::string_view doc_id, std::string_view rel_path);
lib::Result<SyncIndex> apply_index_updates(LibraryFolder& library, const std::vector<IndexUpdate>& updates);
lib::Result<SyncIndex> commit_pass_updates(
    LibraryFolder& library, std::string_view user_id, const std::vector<IndexUpdate>& updates, std::uint64_t seq);

} // namespace library
