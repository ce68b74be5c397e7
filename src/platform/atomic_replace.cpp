#include "platform/atomic_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/random.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Names drawn before giving up; only a folder full of leftovers gets this far.
constexpr int kNameAttempts = 65536;

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::fsync(fd) != 0) return std::unexpected(last_error());
    return {};
}

std::string os_error(int error) { return std::strerror(error); }

std::expected<void, std::string> write_temp(int fd, std::string_view bytes, std::optional<mode_t> bits)
{
    // fchmod is not masked by the umask, so the kept bits arrive exactly.
    if (bits && ::fchmod(fd, *bits) != 0) return std::unexpected(os_error(errno));
    if (auto written = write_all(fd, bytes); !written) return std::unexpected(written.error().message());
    return {};
}
} // namespace

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& folder)
{
    if (folder.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return {};
    if (folder.has_parent_path() && folder.parent_path() != folder)
        if (auto made = create_private_dirs(folder.parent_path()); !made) return made;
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
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (auto made = create_private_dirs(folder); !made) return std::unexpected(made.error().message());

    std::filesystem::path temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < kNameAttempts && !fd.valid(); ++attempt) {
        temp = folder / (".tmp" + random_alnum(6));
        int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw >= 0) {
            fd = UniqueFd(raw);
        } else if (errno != EEXIST && errno != EINTR) {
            return std::unexpected(last_error().message() + " at path " + quoted_path(temp));
        }
    }
    if (!fd.valid()) return std::unexpected("too many temporary files exist at path " + quoted_path(folder));

    if (auto written = write_all(fd.get(), bytes); !written) {
        fd.reset();
        ::unlink(temp.c_str());
        return std::unexpected(written.error().message() + " at path " + quoted_path(temp));
    }
    fd.reset();
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        std::string text = last_error().message();
        ::unlink(temp.c_str());
        return std::unexpected(text);
    }
    return {};
}

std::expected<void, std::string> replace_file_through(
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

} // namespace platform
