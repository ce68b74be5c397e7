/*
 * Reads, fingerprints and replaces files on disk. The path-based and folder-based variants differ
 * only in how they open the file; both pass the raw descriptor to a shared helper that owns it and
 * does the checks. Reads of user files are limited in size, refuse links and accept regular files
 * only, while whole-file reads of stores keep the system's error code instead. Writes go through a
 * temporary name beside the target. The code that makes that name and the code that recognises
 * leftovers share one stem rule and must stay in step.
 */
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/files.h"
#include "platform/atomic_replace.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace files {

namespace {
constexpr std::size_t kChunk = 65'536;

// Feeds the file to its end through a 64 KiB buffer; the errno of a failed read, or 0.
int read_chunks(int fd, const std::function<void(std::string_view)>& take)
{
    std::string buffer(kChunk, '\0');
    while (true) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal arrived before any byte was read; the read is simply repeated.
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        // The view points into the reused buffer, so it holds only until `take` returns.
        take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
}
} // namespace

lib::AppError too_large() { return lib::AppError::parse(kTooLargeMessage); }

namespace {
// What of the target's name a temporary name carries: the whole name, or as
// much of it (ending on a character boundary) as leaves room for the rest.
std::string_view temporary_stem(std::string_view target_name, std::size_t name_limit)
{
    // An empty or ill-formed name is replaced by "document", so the cut below works on valid
    // UTF-8.
    const std::string_view name
        = target_name.empty() || !platform::is_valid_utf8(target_name) ? std::string_view("document") : target_name;
    // A limit of 255 leaves 255 - 42 = 213 bytes for the stem. A limit of 42 or less gives an
    // empty stem; without the test the unsigned subtraction would wrap to a huge number.
    return platform::utf8_prefix(name, name_limit > kTemporaryNameOverhead ? name_limit - kTemporaryNameOverhead : 0);
}

// 36 characters, lower-case hexadecimal in 8-4-4-4-12 groups, version 4: the
// form random_uuid_v4 writes.
bool is_uuid_v4_text(std::string_view text)
{
    // Must come first: the fixed positions read below rely on this length.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 opens the third group and holds the version; position 19 opens the fourth and
    // holds the variant, one of 8, 9, a or b.
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Takes over the descriptor, including the -1 of a failed open. Nothing that changes errno may
// come between that open and the test below.
lib::Result<std::optional<Fingerprint>> fingerprint_opened(int raw)
{
    const auto unreadable = [] { return lib::fail(lib::ErrorKind::io, "Could not read the selected file"); };
    platform::UniqueFd file(raw);
    if (!file.valid()) {
        // A missing file is a valid answer, none, and not an error. An empty file still has a
        // fingerprint, that of zero bytes.
        if (errno == ENOENT) return std::optional<Fingerprint>();
        return unreadable();
    }
    struct stat info { };
    // Asks the open descriptor, not the path, so the file checked is the file read. Folders, pipes
    // and devices are refused.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return unreadable();
    platform::Sha256 hash;
    if (read_chunks(file.get(), [&](std::string_view chunk) { hash.update(chunk); }) != 0) return unreadable();
    return std::optional<Fingerprint>(hash.finish_hex());
}

lib::Result<std::string> read_opened(int raw)
{
    const auto unreadable = [] { return lib::fail(lib::ErrorKind::io, "Could not read the selected file"); };
    platform::UniqueFd file(raw);
    if (!file.valid()) {
        // A link planted after the target check is refused, not followed.
        if (errno == ELOOP) return lib::fail(lib::ErrorKind::blocked, std::string(kSymlinkMessage));
        return unreadable();
    }
    struct stat info { };
    if (::fstat(file.get(), &info) != 0) return lib::fail(lib::ErrorKind::io, "Could not inspect the selected file");
    if (!S_ISREG(info.st_mode)) return unreadable();
    // An early refusal that saves reading; a file of exactly 67,108,864 bytes passes.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) return std::unexpected(too_large());

    // One byte past the limit tells a file that grew since the size was taken.
    const std::size_t cap = kMaxFileBytes + 1;
    std::string bytes;
    std::size_t total = 0;
    // The extra byte lets an unchanged file finish in one pass: for 10 bytes want is 11, the first
    // read gives 10, the next gives 0, and the short total ends the loop. If the file has
    // meanwhile grown to 30, want goes 11, 22, 44 before the end is found.
    std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, cap);
    bool failed = false;
    while (!failed) {
        if (total == want) {
            // The buffer is full at one byte past the limit, which already proves the file too
            // large, so reading stops.
            if (want == cap) break;
            want = std::min(cap, want * 2);
        }
        // Keeps the bytes read so far and lets read() fill the rest without zeroing it first. The
        // returned total becomes the string's length, so no unread space remains in it.
        bytes.resize_and_overwrite(want, [&](char* out, std::size_t) {
            while (total < want) {
                ssize_t got = ::read(file.get(), out + total, want - total);
                if (got < 0 && errno == EINTR) continue;
                // Recorded in a flag because the callback must return a length and has no way to
                // report an error.
                if (got < 0) failed = true;
                if (got <= 0) break;
                total += static_cast<std::size_t>(got);
            }
            return total;
        });
        if (total < want) break; // end of file
    }
    if (failed) return unreadable();
    if (total > kMaxFileBytes) return std::unexpected(too_large());
    return bytes;
}

// O_NOFOLLOW refuses a link only in the last component of the path. O_NONBLOCK keeps the open from
// hanging on a pipe without a writer, so the regular-file check gets its turn; it does not affect
// regular files.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
} // namespace

std::string temporary_name(std::string_view target_name, std::size_t name_limit)
{
    return "." + std::string(temporary_stem(target_name, name_limit)) + "." + platform::random_uuid_v4() + ".tmp";
}

Path temporary_path(const Path& target)
{
    Path folder = target.parent_path();
    // A bare file name has no parent path and means the current folder.
    if (folder.empty()) folder = ".";
    auto opened = platform::open_folder(folder, true);
    // Only a name is being built, so a folder that cannot be opened falls back to the usual limit
    // and is not an error.
    const std::size_t limit = opened ? platform::name_limit(*opened) : kDefaultNameLimit;
    return folder / temporary_name(target.filename().native(), limit);
}

bool is_temporary_of(std::string_view file_name, std::string_view target_name, std::size_t name_limit)
{
    const std::string_view stem = temporary_stem(target_name, name_limit);
    // Comes before the indexing below, which it keeps in range. For target "a.md" the length must
    // be 4 + 42 = 46: the stem at 1 to 4, a dot at 5, the UUID at 6 to 41 and ".tmp" at 42 to 45.
    // The limit must be the one the name was made with, or the stems differ.
    if (file_name.size() != stem.size() + kTemporaryNameOverhead) return false;
    if (!file_name.starts_with('.') || file_name.substr(1, stem.size()) != stem) return false;
    if (file_name[1 + stem.size()] != '.' || !file_name.ends_with(".tmp")) return false;
    return is_uuid_v4_text(file_name.substr(2 + stem.size(), 36));
}

lib::Result<void> create_parent_dirs(const Path& folder, Audience audience)
{
    std::error_code error;
    if (audience == Audience::private_store) {
        if (auto created = platform::create_private_dirs(folder); !created) error = created.error();
    } else {
        // Leaves `error` clear when the folder already exists, so repeated calls succeed.
        std::filesystem::create_directories(folder, error);
    }
    if (error) return lib::fail(lib::ErrorKind::io, "Could not create " + folder.string() + ": " + error.message());
    return {};
}

lib::Result<void> atomic_write_at(
    const platform::OpenFolder& folder, const Path& target, std::string_view contents, Audience audience)
{
    const std::string name = target.filename().native();
    // Used both for recognising leftovers and for the new name, so both cut the target's name
    // alike.
    const std::size_t limit = platform::name_limit(folder);
    // What a write killed midway left of this target; never anything else.
    platform::remove_stale_temporaries(
        folder, [&](std::string_view file) { return is_temporary_of(file, name, limit); });
    const auto mode = audience == Audience::private_store ? platform::kPrivateFileMode : platform::kUserFileMode;
    auto replaced = platform::replace_file_at(folder, name, temporary_name(name, limit), contents, mode);
    if (!replaced) return lib::fail(lib::ErrorKind::io, "Could not write " + target.string() + ": " + replaced.error());
    return {};
}

lib::Result<void> atomic_write(const Path& target, std::string_view contents, Audience audience)
{
    const Path folder = target.parent_path();
    // A bare name has no parent to create. The same audience goes to the folders and to the file.
    if (!folder.empty()) KORVEL_TRY(create_parent_dirs(folder, audience));
    auto opened = platform::open_folder(folder, true);
    if (!opened)
        return lib::fail(lib::ErrorKind::io, "Could not write " + target.string() + ": " + opened.error().message());
    return atomic_write_at(*opened, target, contents, audience);
}

// A link at `path` is an error, not none, since the open fails with ELOOP and only ENOENT counts
// as missing.
lib::Result<std::optional<Fingerprint>> fingerprint_file(const Path& path)
{
    return fingerprint_opened(::open(path.c_str(), kReadFlags));
}

lib::Result<std::optional<Fingerprint>> fingerprint_at(const platform::OpenFolder& folder, const Path& name)
{
    // `name` must be relative: openat ignores the folder when it is given an absolute path.
    return fingerprint_opened(::openat(folder.fd.get(), name.c_str(), kReadFlags));
}

// Gives the value fingerprint_file would give for a file holding these bytes, so content in memory
// can be compared with a file.
Fingerprint fingerprint_bytes(std::string_view contents) { return platform::sha256_hex(contents); }

namespace {
// Reads without a size limit and keeps the system's error code, so a caller can tell a missing
// file (ENOENT) from an unreadable one. After a failed read the bytes gathered so far are dropped.
std::expected<std::string, std::error_code> read_whole_opened(int raw)
{
    platform::UniqueFd file(raw);
    if (!file.valid()) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string bytes;
    if (int error = read_chunks(file.get(), [&](std::string_view chunk) { bytes.append(chunk); }); error != 0)
        return std::unexpected(std::error_code(error, std::generic_category()));
    return bytes;
}
} // namespace

std::expected<std::string, std::error_code> read_whole_file(const Path& path, LinkRule links)
{
    return read_whole_opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == LinkRule::refuse ? O_NOFOLLOW : 0)));
}

std::expected<std::string, std::error_code> read_whole_file_at(const platform::OpenFolder& folder, const Path& name)
{
    // Opened without O_NOFOLLOW, so a link at `name` is followed.
    return read_whole_opened(::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
}

lib::Result<std::string> read_limited(const Path& path) { return read_opened(::open(path.c_str(), kReadFlags)); }

lib::Result<std::string> read_limited_at(const platform::OpenFolder& folder, const Path& name)
{
    return read_opened(::openat(folder.fd.get(), name.c_str(), kReadFlags));
}

std::string path_text(const Path& path) { return platform::lossy_utf8(path.native()); }

std::optional<std::string> extension_of(const Path& path)
{
    const std::string name = path.filename().native();
    // "a.tar.gz" gives "gz", "notes." gives an empty text and ".md" gives "md". The last differs
    // from std::filesystem, which sees no extension in a name that only starts with a dot.
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    return name.substr(dot + 1);
}

bool has_extension(const Path& path, std::string_view extension)
{
    auto found = extension_of(path);
    // Equal lengths keep the index below within both texts.
    if (!found || found->size() != extension.size()) return false;
    for (std::size_t i = 0; i < extension.size(); ++i) {
        // Folds only A to Z and does not depend on the locale; other bytes must match exactly.
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower((*found)[i]) != lower(extension[i])) return false;
    }
    return true;
}

} // namespace files
