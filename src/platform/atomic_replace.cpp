#include "platform/atomic_replace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {
std::string os_error(int error) { return std::strerror(error); }

std::expected<void, std::string> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (written == 0) return std::unexpected(os_error(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::string> write_temp(int fd, std::string_view bytes, std::optional<mode_t> bits)
{
    // fchmod is not masked by the umask, so the kept bits arrive exactly.
    if (bits && ::fchmod(fd, *bits) != 0) return std::unexpected(os_error(errno));
    if (auto written = write_all(fd, bytes); !written) return written;
    if (::fsync(fd) != 0) return std::unexpected(os_error(errno));
    return {};
}
} // namespace

std::expected<void, std::string> replace_file_atomically(
    const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view bytes, ReplaceMode mode)
{
    std::optional<mode_t> bits;
    struct stat existing { };
    if (mode.keep_existing && ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        bits = existing.st_mode & 07777;
    else if (!mode.keep_existing)
        bits = mode.new_file;

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.new_file);
    if (fd < 0) return std::unexpected(os_error(errno));
    auto written = write_temp(fd, bytes, bits);
    int closed = ::close(fd);
    if (written && closed != 0) written = std::unexpected(os_error(errno));
    if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = std::unexpected(os_error(errno));
    if (!written) ::unlink(temp.c_str());
    return written;
}

std::expected<void, std::string> create_directories(const std::filesystem::path& folder, mode_t mode)
{
    std::vector<std::filesystem::path> missing;
    for (auto at = folder; !at.empty(); at = at.parent_path()) {
        struct stat info { };
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error(ENOTDIR));
            break;
        }
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) == 0) continue;
        int error = errno;
        struct stat info { };
        if (error == EEXIST && ::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return std::unexpected(os_error(error));
    }
    return {};
}

} // namespace platform
