#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

// Which permission bits the replaced file ends up with.
struct ReplaceMode {
    // Bits of a file that did not exist before (the umask applies).
    mode_t new_file = 0666;
    // When the target is a regular file already, its bits are kept instead.
    bool keep_existing = true;
};

inline constexpr ReplaceMode kUserFileMode {0666, true};
// Per-user stores: readable by their owner only, whatever was there before.
inline constexpr ReplaceMode kPrivateFileMode {0600, false};

// Writes `bytes` to `temp` (created exclusively, never through a link), flushes
// it to disk, closes it and renames it over `target`. On any failure the
// temporary file is removed and the target is untouched; the error is the
// operating system's text of the failed step.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
    const std::filesystem::path& temp, std::string_view bytes, ReplaceMode mode = kUserFileMode);

// Creates `folder` and every missing ancestor, outermost first, with the given
// bits; folders that exist (or appear meanwhile) are left as they are.
std::expected<void, std::string> create_directories(const std::filesystem::path& folder, mode_t mode = 0777);

} // namespace platform
