/*
 * Walks the Library folder with an explicit stack of folders and builds a LibraryScan: the
 * documents with their hashes, plus the folders and paths whose state could not be settled. A hash
 * comes from the index where size and time agree; otherwise local_file_stamp reads the file
 * through read_stably, which gives no data when the file moved during the reading. The documents
 * are sorted last, and LibraryScan::find and path_is_free depend on that order.
 * find_existing_conflict_copy uses the same stable reading to recognise a copy by its content.
 */
#include "library/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <map>
#include <system_error>

#include "library/paths.h"
#include "platform/memory.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace library {

namespace {

using lib::ErrorKind;

std::int64_t time_ms(const struct timespec& at)
{
    // Truncated toward zero, negative before 1970, saturating.
    const __int128 ns = static_cast<__int128>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
    // For a time before 1970, tv_sec -1 with tv_nsec 999000000 gives -1000000 ns and so -1 ms. The
    // 128-bit product cannot overflow, so the range checks below see the true value.
    const __int128 ms = ns / 1'000'000;
    if (ms > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (ms < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

lib::AppError read_error(const Path& path, int error)
{
    return lib::AppError::make(ErrorKind::io,
        "Could not read " + path_text(path) + ": " + std::error_code(error, std::generic_category()).message());
}

// A file named just ".mdann" has an empty stem and does not count as a document.
bool ends_in_document_extension(std::string_view name)
{
    auto stem = strip_document_extension(name);
    return stem && !stem->empty();
}

// Reads the whole file between two metadata queries; the hash is taken as it is read.
template <class T> Reading<T> read_stably(const Path& path, bool keep_bytes)
{
    // This query goes by path and the one after the reading by descriptor, so a file put in place
    // of the first one in between shows up as a different size or time.
    struct stat before { };
    if (::stat(path.c_str(), &before) != 0) return std::unexpected(read_error(path, errno));
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(read_error(path, errno));
    platform::Sha256 digest;
    std::string bytes;
    if (keep_bytes) {
        // The size is only a starting point: a file that grows meanwhile still fits, since append
        // enlarges the string.
        bytes.reserve(static_cast<std::size_t>(before.st_size));
        platform::prefer_large_pages(bytes.data(), bytes.capacity());
    }
    std::string buffer(1 << 20, '\0');
    std::uint64_t total = 0;
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(read_error(path, errno));
        }
        if (n == 0) break;
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        digest.update(piece);
        if (keep_bytes) bytes.append(piece);
        total += static_cast<std::uint64_t>(n);
    }
    struct stat after { };
    if (::fstat(fd.get(), &after) != 0) return std::unexpected(read_error(path, errno));
    // The byte count is checked as well as the two queries, so a reading that ended short of the
    // final size is not accepted.
    if (before.st_size != after.st_size || time_ms(before.st_mtim) != time_ms(after.st_mtim)
        || total != static_cast<std::uint64_t>(after.st_size))
        return ChangedWhileRead {};
    T out;
    out.content_hash = digest.finish_hex();
    out.size = total;
    struct timespec now { };
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t written = time_ms(after.st_mtim);
    // A file written 1500 ms ago gets 0, one written 2000 ms ago keeps its time. A time in the
    // future makes the difference negative and also gives 0.
    out.mtime_ms = time_ms(now) - written < kRacyStampMs ? 0 : written;
    // FileStamp has no `bytes` member, so this must be decided at compile time.
    if constexpr (std::is_same_v<T, LocalFileState>) out.bytes = std::move(bytes);
    return out;
}

// A folder still to be walked: where to open it, and its Library-relative name, which is empty for
// the Library folder itself and marks it as the root.
struct Pending {
    Path folder;
    std::string rel; // as on disk, not normalised
};

} // namespace

Reading<LocalFileState> local_file_state(const Path& path) { return read_stably<LocalFileState>(path, true); }
// The bytes are hashed in pieces of 1 MiB and dropped, so a large file is never held whole.
Reading<FileStamp> local_file_stamp(const Path& path) { return read_stably<FileStamp>(path, false); }

lib::Result<std::optional<std::string>> find_existing_conflict_copy(
    const Path& folder, std::string_view stem, std::string_view device_name, std::string_view content_hash)
{
    // The prefix stops before the date, so copies made on other days are found too. The stem goes
    // through conflict_copy_stem because a long one is cut in the copy's name.
    const std::string prefix
        = conflict_copy_stem(folder, stem, device_name) + " (conflict from " + clean_name_part(device_name) + " ";
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().native();
        if (name.starts_with(prefix) && strip_document_extension(name)) names.push_back(std::move(name));
    }
    if (error) return std::nullopt;
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const Path path = folder / name;
        struct stat info { };
        // Links and folders that carry a matching name are passed over without being read.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        auto reading = KORVEL_TRY(local_file_stamp(path));
        const auto* read = std::get_if<FileStamp>(&reading);
        if (read && read->content_hash == content_hash) return name;
    }
    return std::nullopt;
}

// Answers true only on positive knowledge: the folder was opened, its listing is complete, and the
// path is neither a document nor unusable. For "a/b.mdann" the folder looked up is "a", for
// "b.mdann" it is "".
bool LibraryScan::path_is_free(std::string_view rel_path) const
{
    if (find(rel_path)) return false;
    const auto slash = rel_path.rfind('/');
    const std::string folder(slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash));
    if (!listed_folders.contains(folder)) return false;
    if (unusable_paths.contains(std::string(rel_path))) return false;
    return !incomplete_folders.contains(folder);
}

const ScannedDocument* LibraryScan::find(std::string_view rel_path) const
{
    // The binary search needs `documents` sorted by rel_path. The pointer returned points into
    // that vector and is invalid once the vector changes.
    auto found = std::lower_bound(documents.begin(), documents.end(), rel_path,
        [](const ScannedDocument& d, std::string_view p) { return d.rel_path < p; });
    return found != documents.end() && found->rel_path == rel_path ? &*found : nullptr;
}

lib::Result<LibraryScan> scan_library(
    const Path& library_folder, const SyncIndex& index, const std::set<std::string>& rehash)
{
    // The first entry per path in document-id order with a recorded hash.
    std::map<std::string, std::vector<const IndexEntry*>> recorded;
    // Several index entries may name one path, so all of them are kept as candidates; entries
    // without a hash cannot stand for a file.
    for (const auto& [id, entry] : index.docs)
        if (!entry.plain_hash.empty()) recorded[entry.rel_path].push_back(&entry);

    LibraryScan scan;
    std::vector<Pending> stack {{library_folder, ""}};
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        const bool root = current.rel.empty();
        // A folder swapped for a link after it was listed is not followed.
        const int dir_fd = ::open(current.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
        DIR* listing = dir_fd >= 0 ? ::fdopendir(dir_fd) : nullptr;
        if (!listing) {
            // errno is saved first because close may overwrite it.
            const int error = errno;
            if (dir_fd >= 0) ::close(dir_fd);
            if (root) return std::unexpected(read_error(current.folder, error));
            // The subfolder stays out of `listed_folders`, so path_is_free refuses every path
            // directly in it.
            continue;
        }
        if (root)
            if (const long limit = ::fpathconf(dir_fd, _PC_NAME_MAX); limit > 0)
                scan.name_limit = static_cast<std::size_t>(limit);
        // Paths are the names as they stand on disk: where a name is its bytes,
        // another normalisation of it names another file.
        const std::string& rel_here = current.rel;
        scan.listed_folders.insert(rel_here);
        while (true) {
            // readdir returns null both at the end and on an error; only an errno cleared
            // beforehand tells them apart.
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (!entry) {
                if (errno != 0) scan.incomplete_folders.insert(rel_here);
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // Such a name cannot be listed, but if it looks like a document the folder is marked
            // incomplete, so that no path in it counts as free.
            if (!platform::is_valid_utf8(name)) {
                const std::string shown = platform::lossy_utf8(name);
                if (!shown.empty() && !shown.starts_with('.') && shown.ends_with(".mdann"))
                    scan.incomplete_folders.insert(rel_here);
                continue;
            }
            if (name.starts_with('.')) continue;
            const std::string rel = current.rel.empty() ? name : current.rel + "/" + name;
            struct stat info { };
            // Asked relative to the open folder, so the answer concerns the folder being listed
            // even if its path now leads elsewhere.
            if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                scan.incomplete_folders.insert(rel_here);
                continue;
            }
            if (S_ISLNK(info.st_mode)) continue;
            if (S_ISDIR(info.st_mode)) {
                stack.push_back({current.folder / name, rel});
                continue;
            }
            if (!S_ISREG(info.st_mode) || !ends_in_document_extension(name)) continue;
            const std::string& rel_path = rel;
            if (!validate_rel_path(rel_path)) {
                scan.unusable_paths.insert(rel_path);
                continue;
            }
            ScannedDocument doc {rel_path, {}, static_cast<std::uint64_t>(info.st_size), time_ms(info.st_mtim)};
            // An entry whose time was stored as 0 does not match a file with a present-day time,
            // so that file is hashed again.
            if (!rehash.contains(rel_path))
                if (auto found = recorded.find(rel_path); found != recorded.end())
                    for (const IndexEntry* e : found->second)
                        if (e->size == doc.size && e->mtime_ms == doc.mtime_ms) {
                            doc.content_hash = e->plain_hash;
                            break;
                        }
            if (doc.content_hash.empty()) {
                auto stamp = local_file_stamp(current.folder / name);
                // A file that cannot be read ends the whole scan with its error, while one that
                // changed during the reading only becomes unusable. `listing` is a plain pointer
                // and must be closed before returning.
                if (!stamp) {
                    ::closedir(listing);
                    return std::unexpected(stamp.error());
                }
                if (std::holds_alternative<ChangedWhileRead>(*stamp)) {
                    scan.unusable_paths.insert(rel_path);
                    continue;
                }
                doc.content_hash = std::get<FileStamp>(*stamp).content_hash;
            }
            scan.documents.push_back(std::move(doc));
        }
        ::closedir(listing);
    }
    std::sort(scan.documents.begin(), scan.documents.end(),
        [](const ScannedDocument& a, const ScannedDocument& b) { return a.rel_path < b.rel_path; });
    return scan;
}

} // namespace library
