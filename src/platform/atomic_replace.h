#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace platform {

// Creates `folder` with any missing parents; the folders created here are 0700.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& folder);

// Replaces `target` with `bytes`: the bytes go to a new file in the target's
// folder named ".tmp" and 6 random letters or digits (created exclusively, 0600),
// are flushed to the disk and moved over the target. On any failure the
// temporary file is removed, the target is left as it was, and the answer is
// the operating system's error text; failures while creating or writing the
// temporary file add " at path " and its quoted path.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Which permission bits a file replaced through `replace_file_through` ends up with.
struct ReplaceMode {
    // Bits of a file that did not exist before (the umask applies).
    mode_t new_file = 0666;
    // When the target is a regular file already, its bits are kept instead.
    bool keep_existing = true;
};

inline constexpr ReplaceMode kUserFileMode {0666, true};
// Per-user stores: readable by their owner only, whatever was there before.
inline constexpr ReplaceMode kPrivateFileMode {0600, false};

// Replaces `target` through the temporary file `temp` that the caller names
// (created exclusively, never through a link): written, flushed to disk,
// closed and renamed over the target. On any failure the temporary file is
// removed, the target is untouched, and the answer is the operating system's
// text of the failed step.
std::expected<void, std::string> replace_file_through(const std::filesystem::path& target,
    const std::filesystem::path& temp, std::string_view bytes, ReplaceMode mode = kUserFileMode);

// A path in double quotes with backslash escapes, as error texts show it.
std::string quoted_path(const std::filesystem::path& path);

} // namespace platform
