/*
 * Replaces files so that a reader finds either the old content or the new: the bytes go to a
 * temporary in the target's folder, are flushed, and are renamed over the target, after which the
 * folder is flushed. replace_file_at does this in one call inside a folder held open, and
 * StagedReplacement does it in pieces: create, any number of appends, then place. A staged object
 * that is never placed removes its temporary when destroyed. replace_file_atomically works by
 * path, makes missing folders and draws its own temporary names, which is_replace_temporary_name
 * recognises; remove_stale_temporaries clears leftovers the caller claims.
 */
#include "platform/atomic_replace.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/random.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// Call it before anything else that may change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Names drawn before giving up; only a folder full of leftovers gets this far.
constexpr int kNameAttempts = 65536;

std::expected<void, std::error_code> write_and_flush(int fd, std::string_view bytes)
{
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) return std::unexpected(last_error());
    return {};
}

std::string os_error(int error) { return std::strerror(error); }

// Without `bits` the file keeps the mode it was created with, which the umask has already reduced.
std::expected<void, std::string> write_temp(int fd, std::string_view bytes, std::optional<mode_t> bits)
{
    // fchmod is not masked by the umask, so the kept bits arrive exactly.
    if (bits && ::fchmod(fd, *bits) != 0) return std::unexpected(os_error(errno));
    if (auto written = write_and_flush(fd, bytes); !written) return std::unexpected(written.error().message());
    return {};
}

// A rename is durable only once its folder is flushed. File systems that
// cannot flush a folder (EINVAL) make every change durable by other means.
std::expected<void, std::string> sync_folder(int folder)
{
    if (::fsync(folder) != 0 && errno != EINVAL) return std::unexpected(os_error(errno));
    return {};
}
} // namespace

namespace {
// Takes ownership of `raw`, and must be given the result of open directly: for a negative value
// the error is still read from errno. Device and inode are noted from the descriptor itself, so
// they belong to the folder actually held.
std::expected<OpenFolder, std::error_code> held_folder(int raw)
{
    OpenFolder out;
    out.fd = UniqueFd(raw);
    if (!out.fd.valid()) return std::unexpected(last_error());
    struct stat info { };
    if (::fstat(out.fd.get(), &info) != 0) return std::unexpected(last_error());
    out.device = info.st_dev;
    out.inode = info.st_ino;
    return out;
}
} // namespace

// An empty path, such as the parent of a bare file name, means the current folder. Without
// `follow_link` only a link in the last segment is refused; links earlier in the path are still
// followed.
std::expected<OpenFolder, std::error_code> open_folder(const std::filesystem::path& folder, bool follow_link)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    return held_folder(::open(folder.empty() ? "." : folder.c_str(), flags));
}

std::size_t name_limit(const OpenFolder& folder)
{
    constexpr std::size_t kCommonLimit = 255;
    const long limit = ::fpathconf(folder.fd.get(), _PC_NAME_MAX);
    // fpathconf gives -1 both on failure and where there is no fixed limit; both fall back to 255.
    return limit > 0 ? static_cast<std::size_t>(limit) : kCommonLimit;
}

// The name is looked up from the open parent, so renaming the parent meanwhile does not lead
// elsewhere.
std::expected<OpenFolder, std::error_code> open_folder_at(const OpenFolder& parent, const std::string& name)
{
    return held_folder(::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::expected<void, std::string> replace_file_at(const OpenFolder& folder, const std::string& name,
    const std::string& temp_name, std::string_view bytes, ReplaceMode mode)
{
    const int dir = folder.fd.get();
    // With keep_existing and a regular file in place, its permission bits are copied: 0100640 &
    // 07777 gives 0640. With keep_existing and no such file, `bits` stays empty and the umask
    // applies: new_file 0666 under umask 022 gives 0644. Without keep_existing the result is
    // exactly new_file, here 0666.
    std::optional<mode_t> bits;
    struct stat existing { };
    if (mode.keep_existing && ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(existing.st_mode))
        bits = existing.st_mode & 07777;
    else if (!mode.keep_existing)
        bits = mode.new_file;

    // O_EXCL makes a temporary name already in use an error, and the return below comes before any
    // unlink, so somebody else's file is not removed.
    int fd = ::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.new_file);
    if (fd < 0) return std::unexpected(os_error(errno));
    auto written = write_temp(fd, bytes, bits);
    int closed = ::close(fd);
    // Some file systems report a failed write only at close, so this is checked before the rename;
    // an earlier error is kept.
    if (written && closed != 0) written = std::unexpected(os_error(errno));
    if (written && ::renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0)
        written = std::unexpected(os_error(errno));
    if (!written) {
        ::unlinkat(dir, temp_name.c_str(), 0);
        return written;
    }
    // An error from here comes after the rename: the new content already stands under `name`.
    return sync_folder(dir);
}

StagedReplacement::StagedReplacement(
    OpenFolder folder, std::string name, std::string temp_name, ReplaceMode mode, UniqueFd fd)
    : folder_(std::move(folder))
    , name_(std::move(name))
    , temp_name_(std::move(temp_name))
    , mode_(mode)
    , fd_(std::move(fd))
{ }

// The temporary's name is exchanged for an empty one, because a string merely moved from has no
// guaranteed value. An empty name is what keeps the source's destructor from deleting the file now
// owned here.
StagedReplacement::StagedReplacement(StagedReplacement&& other) noexcept
    : folder_(std::move(other.folder_))
    , name_(std::move(other.name_))
    , temp_name_(std::exchange(other.temp_name_, std::string()))
    , mode_(other.mode_)
    , fd_(std::move(other.fd_))
    , written_(other.written_)
    , handed_to_disk_(other.handed_to_disk_)
{ }

StagedReplacement& StagedReplacement::operator=(StagedReplacement&& other) noexcept
{
    if (this != &other) {
        // An unfinished temporary of this object must go first, while `folder_` still refers to
        // the folder it lies in.
        discard();
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        temp_name_ = std::exchange(other.temp_name_, std::string());
        mode_ = other.mode_;
        fd_ = std::move(other.fd_);
        written_ = other.written_;
        handed_to_disk_ = other.handed_to_disk_;
    }
    return *this;
}

StagedReplacement::~StagedReplacement() { discard(); }

// An empty name means there is nothing to remove, so it does nothing after a successful place and
// may be called repeatedly.
void StagedReplacement::discard()
{
    fd_.reset();
    if (!temp_name_.empty()) ::unlinkat(folder_.fd.get(), temp_name_.c_str(), 0);
    temp_name_.clear();
}

// When the temporary cannot be created no object exists, so a file already standing under
// `temp_name` is left alone.
std::expected<StagedReplacement, std::string> StagedReplacement::create(
    OpenFolder folder, std::string name, std::string temp_name, ReplaceMode mode)
{
    UniqueFd fd(::openat(
        folder.fd.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.new_file));
    if (!fd.valid()) return std::unexpected(os_error(errno));
    return StagedReplacement(std::move(folder), std::move(name), std::move(temp_name), mode, std::move(fd));
}

std::expected<void, std::string> StagedReplacement::append(std::string_view bytes)
{
    if (!fd_.valid()) return std::unexpected(std::string("the file is already closed"));
    if (!write_all(fd_.get(), bytes)) return std::unexpected(os_error(errno));
    // Counted only after the whole piece is written.
    written_ += bytes.size();
#ifdef __linux__
    // The disk starts on what has arrived so far, so that the flush in
    // `place` waits for the last stretch only.
    constexpr std::uint64_t kStretch = 8u << 20;
    // With pieces of 3 MiB the third brings the total to 9 MiB and hands over all nine; the next
    // hand-over comes at 18 MiB. The call's result is ignored because it only starts the writing
    // early; the fsync in `place` is what reports errors.
    if (written_ - handed_to_disk_ >= kStretch) {
        ::sync_file_range(fd_.get(), static_cast<off_t>(handed_to_disk_),
            static_cast<off_t>(written_ - handed_to_disk_), SYNC_FILE_RANGE_WRITE);
        handed_to_disk_ = written_;
    }
#endif
    return {};
}

// Works once. The target's permission bits are read now rather than in create, so a change made
// while the pieces were arriving is respected. On a failure up to the rename `temp_name_` stays
// set, and discard later removes the temporary.
std::expected<void, std::string> StagedReplacement::place()
{
    if (!fd_.valid() || temp_name_.empty()) return std::unexpected(std::string("the file is already closed"));
    const int dir = folder_.fd.get();
    struct stat existing { };
    std::optional<mode_t> bits;
    if (mode_.keep_existing && ::fstatat(dir, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(existing.st_mode))
        bits = existing.st_mode & 07777;
    else if (!mode_.keep_existing)
        bits = mode_.new_file;
    if (bits && ::fchmod(fd_.get(), *bits) != 0) return std::unexpected(os_error(errno));
    // The content must reach the disk before the rename, or a crash could leave the name pointing
    // at a file without its data.
    if (::fsync(fd_.get()) != 0) return std::unexpected(os_error(errno));
    // release gives up the descriptor first, so that it is not closed a second time by its owner.
    // From here on append and place answer that the file is closed.
    if (::close(fd_.release()) != 0) return std::unexpected(os_error(errno));
    if (::renameat(dir, temp_name_.c_str(), dir, name_.c_str()) != 0) return std::unexpected(os_error(errno));
    // The temporary is now the target, so its old name must no longer be removed by discard.
    temp_name_.clear();
    return sync_folder(dir);
}

// Best effort: failures are passed over silently. `ours` chooses by name, and `age` spares
// temporaries that another writer may still be filling.
void remove_stale_temporaries(
    const OpenFolder& folder, const std::function<bool(std::string_view)>& ours, std::chrono::seconds age)
{
    // The listing gets its own descriptor: reading a folder moves its offset.
    int listing = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    // Names are gathered before anything is deleted, since removing entries while a folder is
    // being read makes the listing unreliable.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (ours(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    const auto cutoff = std::chrono::system_clock::now() - age;
    for (const auto& name : names) {
        struct stat info { };
        // Only regular files are removed; a link with a matching name is neither followed nor
        // deleted.
        if (::fstatat(folder.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        const auto changed
            = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (changed < cutoff) ::unlinkat(folder.fd.get(), name.c_str(), 0);
    }
}

// Accepts names of the form replace_file_atomically draws: ".tmp" and six letters or digits, ten
// bytes together, as in ".tmpA1b2C3".
bool is_replace_temporary_name(std::string_view name)
{
    if (name.size() != 10 || !name.starts_with(".tmp")) return false;
    for (unsigned char c : name.substr(4))
        if (!std::isalnum(c)) return false;
    return true;
}

// Works from the top down by recursion: for "a/b/c" it makes "a", then "a/b", then the folder
// itself. Folders that already exist keep their mode; new ones are open to the owner only.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& folder)
{
    if (folder.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return {};
    // The root is its own parent, so the comparison ends the recursion there.
    if (folder.has_parent_path() && folder.parent_path() != folder)
        if (auto made = create_private_dirs(folder.parent_path()); !made) return made;
    // EEXIST is accepted because another process may have made the folder meanwhile; the check
    // below still rejects a file of that name.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    if (!std::filesystem::is_directory(folder, ec))
        return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    return {};
}

std::string quoted_path(const std::filesystem::path& path)
{
    std::string out = "\"";
    for (unsigned char c : path.native()) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                out += buffer;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes)
{
    // The temporary lies beside the target because rename cannot cross file systems.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (auto made = create_private_dirs(folder); !made) return std::unexpected(made.error().message());

    std::filesystem::path temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < kNameAttempts && !fd.valid(); ++attempt) {
        temp = folder / (".tmp" + random_alnum(6));
        // The new file has mode 0600 whatever the old one had, since no bits are copied here.
        int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw >= 0) {
            fd = UniqueFd(raw);
        } else if (errno != EEXIST && errno != EINTR) {
            return std::unexpected(last_error().message() + " at path " + quoted_path(temp));
        }
    }
    if (!fd.valid()) return std::unexpected("too many temporary files exist at path " + quoted_path(folder));

    if (auto written = write_and_flush(fd.get(), bytes); !written) {
        fd.reset();
        ::unlink(temp.c_str());
        return std::unexpected(written.error().message() + " at path " + quoted_path(temp));
    }
    fd.reset();
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // The message is taken before unlink, which may change errno.
        std::string text = last_error().message();
        ::unlink(temp.c_str());
        return std::unexpected(text);
    }
    auto opened = open_folder(folder, true);
    if (!opened) return std::unexpected(opened.error().message());
    return sync_folder(opened->fd.get());
}

// Only the last segment of `temp` is used, so the temporary is made in the target's folder
// whatever folder `temp` names. That folder must exist already.
std::expected<void, std::string> replace_file_through(
    const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view bytes, ReplaceMode mode)
{
    auto folder = open_folder(target.parent_path(), true);
    if (!folder) return std::unexpected(folder.error().message());
    return replace_file_at(*folder, target.filename().native(), temp.filename().native(), bytes, mode);
}

} // namespace platform
