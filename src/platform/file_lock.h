#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {

enum class LockKind { shared, exclusive };

// A whole-file byte-range lock held through an open file description (fcntl
// F_OFD_SETLKW), so that two opens in one process exclude each other exactly
// as two processes do. The lock ends when the handle is destroyed.
class FileLock {
public:
    // Waits, without a time limit, for the lock on the open file `fd`. A shared
    // lock needs `fd` open for reading, an exclusive one for writing.
    static std::expected<FileLock, std::error_code> take(UniqueFd fd, LockKind kind);

private:
    explicit FileLock(UniqueFd fd)
        : fd_(std::move(fd))
    { }
    UniqueFd fd_;
};

// open(2) with O_CLOEXEC added; the error is errno's.
std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

} // namespace platform
