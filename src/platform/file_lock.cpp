/*
 * Opens files and takes whole-file locks on them, repeating either call when a signal interrupts
 * it. The descriptor is passed in by value and moves into the FileLock once the lock is held.
 */
#include "platform/file_lock.h"

#include <cerrno>
#include <fcntl.h>

namespace platform {

std::expected<FileLock, std::error_code> FileLock::take(UniqueFd fd, LockKind kind)
{
    struct flock range { };
    range.l_type = kind == LockKind::shared ? F_RDLCK : F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0; // to the end of the file, however far it grows
    range.l_pid = 0; // required for open-file-description locks
    while (::fcntl(fd.get(), F_OFD_SETLKW, &range) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return FileLock(std::move(fd));
}

std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags, mode_t mode)
{
    int fd;
    do {
        // Without O_CLOEXEC a program started later would inherit the open file description and
        // could keep its lock held.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return UniqueFd(fd);
}

} // namespace platform
