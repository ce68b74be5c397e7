#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {

// Creates `folder` with any missing parents; the folders created here are 0700.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& folder);

// Replaces `target` with `bytes`: the bytes go to a new file in the target's
// folder named ".tmp" and 6 random letters or digits (created exclusively, 0600),
// are flushed to the disk and moved over the target, and the folder is flushed
// after the rename. On any failure the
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
// closed and renamed over the target, and the folder flushed. On any failure the temporary file is
// removed, the target is untouched, and the answer is the operating system's
// text of the failed step.
std::expected<void, std::string> replace_file_through(const std::filesystem::path& target,
    const std::filesystem::path& temp, std::string_view bytes, ReplaceMode mode = kUserFileMode);

// A folder held open. The steps taken relative to it (`replace_file_at`,
// `remove_stale_temporaries`, and the callers' own openat and fstatat) cannot
// be redirected by a later change of the path that named it.
struct OpenFolder {
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
};

// Opens `folder` itself. Without `follow_link` a link in place of its last
// component is refused (ELOOP or ENOTDIR) rather than followed.
std::expected<OpenFolder, std::error_code> open_folder(const std::filesystem::path& folder, bool follow_link);

// The longest file name, in bytes, the folder's file system takes (255 when it does not say).
std::size_t name_limit(const OpenFolder& folder);

// The folder `name` inside `parent`, never through a link.
std::expected<OpenFolder, std::error_code> open_folder_at(const OpenFolder& parent, const std::string& name);

// As replace_file_through, with `name` and `temp_name` single components in
// `folder`: the temporary file is created exclusively and never through a
// link, renamed over `name`, and the folder is flushed after the rename, so
// the new name survives a power cut.
std::expected<void, std::string> replace_file_at(const OpenFolder& folder, const std::string& name,
    const std::string& temp_name, std::string_view bytes, ReplaceMode mode = kUserFileMode);

// A replacement of `name` in `folder` written piece by piece as its bytes
// arrive, through `temp_name` (created exclusively, never through a link).
// `place` flushes it, renames it over `name` and flushes the folder; the bits
// follow `mode` as in replace_file_at. Unless placed, the temporary file is
// removed when this is destroyed.
class StagedReplacement {
public:
    static std::expected<StagedReplacement, std::string> create(
        OpenFolder folder, std::string name, std::string temp_name, ReplaceMode mode = kUserFileMode);
    StagedReplacement(StagedReplacement&& other) noexcept;
    StagedReplacement& operator=(StagedReplacement&& other) noexcept;
    ~StagedReplacement();

    std::expected<void, std::string> append(std::string_view bytes);
    std::expected<void, std::string> place();
    const OpenFolder& folder() const { return folder_; }
    const std::string& temp_name() const { return temp_name_; }

private:
    void discard();
    StagedReplacement(OpenFolder folder, std::string name, std::string temp_name, ReplaceMode mode, UniqueFd fd);
    OpenFolder folder_;
    std::string name_;
    std::string temp_name_; // empty once placed or moved from
    ReplaceMode mode_;
    UniqueFd fd_;
    std::uint64_t written_ = 0;
    std::uint64_t handed_to_disk_ = 0;
};

// A temporary file whose write cannot still be under way.
inline constexpr std::chrono::minutes kStaleTemporaryAge {10};

// Removes the regular files of `folder` whose name `ours` accepts and that
// were last changed more than `age` ago. Links and other kinds are left alone;
// failures are ignored (the next write tries again).
void remove_stale_temporaries(const OpenFolder& folder, const std::function<bool(std::string_view)>& ours,
    std::chrono::seconds age = kStaleTemporaryAge);

// ".tmp" and 6 letters or digits: the temporary file of replace_file_atomically.
bool is_replace_temporary_name(std::string_view name);

// A path in double quotes with backslash escapes, as error texts show it.
std::string quoted_path(const std::filesystem::path& path);

} // namespace platform
