#pragma once

// What the Library folder holds on disk: every usable document with its
// content hash, size and modification time, and what the walk could not use,
// so that planning never treats a path as free where an unlisted file may
// stand. A file whose path, size and time match its index entry is not read:
// the entry's hash stands for it, unless the editor reported it saved.
//
// Also the one stable reading of a file every sync step hashes with: size and
// time before and after, accepted only when nothing moved in between.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/app_error.h"
#include "library/index.h"

namespace library {

// What was read, with the modification time the index may keep for it: 0 when
// the file was written less than `kRacyStampMs` before it was read, since a
// write in the same tick of the file system's clock (coarse on many, 2 s on
// FAT) could leave size and time as they were; 0 makes the next scan hash it.
inline constexpr std::int64_t kRacyStampMs = 2000;

struct LocalFileState {
    std::string bytes;
    std::string content_hash;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
};

struct FileStamp {
    std::string content_hash;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
};

// The file changed while it was read: no data.
struct ChangedWhileRead { };

template <class T> using Reading = lib::Result<std::variant<T, ChangedWhileRead>>;

// io "Could not read {path}: {error}" for a file that cannot be read, a missing one included.
Reading<LocalFileState> local_file_state(const Path& path);
Reading<FileStamp> local_file_stamp(const Path& path);

// The first (in name order) of this device's conflict copies of `stem` in the
// folder whose content hashes to `content_hash`; an unlistable folder holds none.
lib::Result<std::optional<std::string>> find_existing_conflict_copy(
    const Path& folder, std::string_view stem, std::string_view device_name, std::string_view content_hash);

struct ScannedDocument {
    std::string rel_path; // as named on disk, valid
    std::string content_hash;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
};

struct LibraryScan {
    std::vector<ScannedDocument> documents; // by rel_path, byte order
    std::set<std::string> listed_folders; // "" is the Library folder itself
    std::set<std::string> unusable_paths;
    std::set<std::string> incomplete_folders;
    // The longest file name (in bytes) the Library folder's file system takes.
    std::size_t name_limit = 255;

    // Nothing stands at the path, and the walk saw all of its folder.
    bool path_is_free(std::string_view rel_path) const;
    const ScannedDocument* find(std::string_view rel_path) const;
};

// `rehash`: paths whose recorded hash is not trusted (saved since the last pass).
lib::Result<LibraryScan> scan_library(
    const Path& library_folder, const SyncIndex& index, const std::set<std::string>& rehash);

} // namespace library
