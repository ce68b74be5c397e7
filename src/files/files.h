#pragma once

// The host's side of user files: atomic replacement and fingerprints, file
// grants with guarded reads and writes, the file dialogs and the recent list.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/app_error.h"
#include "platform/atomic_replace.h"
#include "runtime/task_pool.h"

namespace lib {
class AppHandle;
class CommandTable;
} // namespace lib

namespace cloud_sync {
struct DocumentSyncStatus;
}

namespace files {

using Path = std::filesystem::path;
// 64 lower-case hexadecimal digits: the SHA-256 of a file's exact bytes.
using Fingerprint = std::string;

inline constexpr std::uint64_t kMaxFileBytes = 67'108'864;
// The padded base64 length of kMaxFileBytes.
inline constexpr std::uint64_t kMaxBase64Chars = 89'478'488;
inline constexpr std::string_view kTooLargeMessage
    = "This file exceeds Korvel's 64 MiB limit. Split it into smaller documents.";
inline constexpr std::string_view kUnknownGrantMessage = "Choose this file through Open or Save first";
inline constexpr std::string_view kSymlinkMessage
    = "Symbolic links are not supported as file targets; choose the original file";

lib::AppError too_large();

// ---- atomic replacement and fingerprints ----

// Who may read a written file: user files keep the bits the target had; the
// per-user stores are 0600 in 0700 folders.
enum class Audience { user_file, private_store };

// Replaces `target` through "." + name + "." + UUID + ".tmp" beside it (the
// name cut to fit the folder's name limit); a failure
// leaves the target as it was and removes the temporary file. Temporary files
// of the same target older than ten minutes (left by a write that was killed)
// are removed first.
lib::Result<void> atomic_write(const Path& target, std::string_view contents, Audience audience = Audience::user_file);
// The same inside a folder already open: only `target`'s file name is used
// there, its whole path only in the failure text.
lib::Result<void> atomic_write_at(const platform::OpenFolder& folder, const Path& target, std::string_view contents,
    Audience audience = Audience::user_file);
// The longest name most file systems take, in bytes.
inline constexpr std::size_t kDefaultNameLimit = 255;
// What a temporary name adds to the part of the target's name it carries:
// ".", ".", a UUID and ".tmp".
inline constexpr std::size_t kTemporaryNameOverhead = 1 + 1 + 36 + 4;
// "." + name + "." + UUID + ".tmp" (a new UUID each call), with the target's
// name cut on a character boundary so that the whole fits `name_limit` bytes.
std::string temporary_name(std::string_view target_name, std::size_t name_limit = kDefaultNameLimit);
// The temporary file an atomic write of `target` goes through, fitted to its folder.
Path temporary_path(const Path& target);
// Whether `file_name` is the name of a temporary file of a target named
// `target_name` in a folder of that name limit.
bool is_temporary_of(
    std::string_view file_name, std::string_view target_name, std::size_t name_limit = kDefaultNameLimit);
lib::Result<void> create_parent_dirs(const Path& folder, Audience audience = Audience::user_file);
// None when the file does not exist.
lib::Result<std::optional<Fingerprint>> fingerprint_file(const Path& path);
lib::Result<std::optional<Fingerprint>> fingerprint_at(const platform::OpenFolder& folder, const Path& name);
Fingerprint fingerprint_bytes(std::string_view contents);

// Whether the last component of a path may be a symbolic link (refused: ELOOP).
enum class LinkRule { follow, refuse };
// A whole small file (a store), with the operating system's error on failure.
std::expected<std::string, std::error_code> read_whole_file(const Path& path, LinkRule links = LinkRule::follow);
std::expected<std::string, std::error_code> read_whole_file_at(const platform::OpenFolder& folder, const Path& name);

// ---- helpers shared by the file and recovery modules ----

// A mutex that is broken for good once a holder leaves by an exception: an
// internal fault may have left the guarded files or data half changed.
class BreakableMutex {
public:
    class Guard {
    public:
        explicit Guard(BreakableMutex& owner)
            : owner_(&owner)
            , lock_(owner.mutex_)
            , exceptions_(std::uncaught_exceptions())
        { }
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr))
            , lock_(std::move(other.lock_))
            , exceptions_(other.exceptions_)
        { }
        ~Guard()
        {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
        }

    private:
        BreakableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // None once broken.
    std::optional<Guard> lock()
    {
        Guard guard(*this);
        if (broken_.load()) return std::nullopt;
        return guard;
    }

private:
    std::mutex mutex_;
    std::atomic<bool> broken_ {false};
};

// Runs `work` on the blocking pool and waits for it. A task that never runs or
// ends by an exception answers code io with `stopped`.
template <class T>
lib::Result<T> run_blocking(runtime::TaskPool& pool, std::function<lib::Result<T>()> work, std::string_view stopped)
{
    auto task = std::make_shared<std::packaged_task<lib::Result<T>()>>(std::move(work));
    auto future = task->get_future();
    pool.spawn(std::function<void()>([task] { (*task)(); }));
    try {
        return future.get();
    } catch (...) {
        return std::unexpected(lib::AppError::io(stopped));
    }
}

// The path as text, ill-formed sequences replaced by U+FFFD.
std::string path_text(const Path& path);
// The text after the last "." of the file name; none without a ".".
std::optional<std::string> extension_of(const Path& path);
// `extension_of(path)` equals `extension`, ignoring ASCII case.
bool has_extension(const Path& path, std::string_view extension);

// ---- grants ----

struct GrantEntry {
    Path path;
    bool writable = false;
    // The granted folder itself, as the grant found it.
    dev_t folder_device = 0;
    ino_t folder_inode = 0;
};

// What makes a grant known to the interface.
struct FileGrant {
    std::string id;
    std::string path;
    std::optional<Fingerprint> fingerprint;
    nlohmann::ordered_json to_json() const;
};

struct FileContents {
    std::string contents;
    Fingerprint fingerprint;
    // Moves the contents: they may be 64 MiB.
    nlohmann::ordered_json to_json() &&;
};

// The shared state of file access: the grant table and the recent list's file
// and lock. Grants are only ever added.
class FileGrants {
public:
    explicit FileGrants(Path recent_file)
        : recent_file_(std::move(recent_file))
    { }

    const Path& recent_file() const { return recent_file_; }
    lib::Result<void> insert(const std::string& id, GrantEntry entry);
    // Unknown ids answer blocked "Choose this file through Open or Save first".
    lib::Result<GrantEntry> find(std::string_view id);
    // Serialises every read-change-write of the recent file.
    BreakableMutex& recent_lock() { return recent_lock_; }

private:
    Path recent_file_;
    BreakableMutex table_lock_;
    std::unordered_map<std::string, GrantEntry> table_;
    BreakableMutex recent_lock_;
};

std::shared_ptr<FileGrants> new_grant_table(Path recent_file);

lib::Result<FileGrant> grant_path(FileGrants& grants, const Path& path, bool writable);
lib::Result<GrantEntry> lookup_grant(FileGrants& grants, std::string_view id, bool for_write);
lib::Result<std::string> granted_path(FileGrants& grants, std::string_view id);
lib::Result<void> check_target(const Path& path);
lib::Result<std::string> read_limited(const Path& path);
lib::Result<std::string> read_limited_at(const platform::OpenFolder& folder, const Path& name);
// The grant's folder, opened once for every step of one read or write: the
// same folder the grant was made on (device and inode), never through a link.
lib::Result<platform::OpenFolder> open_granted_folder(const GrantEntry& entry);
lib::Result<std::string> decode_binary(std::string contents, bool binary);
lib::Result<Fingerprint> write_checked(
    const GrantEntry& entry, const std::optional<Fingerprint>& expected, std::string_view bytes);
bool check_media_name(std::string_view name);
// For tests: runs between a checked write's target checks and its write.
void set_checked_write_pause(std::function<void()> pause);
// The Library's verdict on a write, from the document's sync status.
lib::Result<void> library_gate(const std::optional<cloud_sync::DocumentSyncStatus>& status);

lib::Result<FileContents> read_granted_blocking(FileGrants& grants, std::string_view id, bool binary);
lib::Result<Fingerprint> write_granted_blocking(
    const GrantEntry& entry, std::string contents, bool binary, const std::optional<Fingerprint>& expected);
lib::Result<void> write_media_blocking(
    FileGrants& grants, std::string_view id, std::string_view name, std::string contents);

// ---- file dialogs ----

enum class DialogType { open, save, folder };

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions; // without dots, in the order shown
};

struct DialogRequest {
    DialogType type = DialogType::open;
    DialogFilter filter;
    std::optional<std::string> initial_name;
};

struct DialogChoice {
    enum class Kind { cancelled, local_file, not_local };
    Kind kind = Kind::cancelled;
    Path path;
};

// The platform's native open and save dialogs. Both calls return at once; the
// answer arrives through `done` exactly once, or `done` is dropped unanswered
// when the dialog could not be shown or went away.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual void choose(DialogRequest request, std::function<void(DialogChoice)> done) = 0;
    // Asks whether an existing file may be replaced.
    virtual void confirm_overwrite(Path path, std::function<void(bool)> done) = 0;
};

// Answers dialogs from a script, for the harness and the tests. Each request
// takes the next step: {"path": P}, {"cancel": true}, {"url": U} (not a local
// file), {"close": true} (the dialog goes away) or, for confirmations,
// {"confirm": B}. An exhausted script cancels. Every request is reported.
class ScriptedFileDialogs final : public FileDialogs {
public:
    explicit ScriptedFileDialogs(nlohmann::json steps, std::function<void(const nlohmann::json&)> report = {});
    static std::expected<std::unique_ptr<ScriptedFileDialogs>, std::string> from_text(
        std::string_view text, std::function<void(const nlohmann::json&)> report = {});

    void choose(DialogRequest request, std::function<void(DialogChoice)> done) override;
    void confirm_overwrite(Path path, std::function<void(bool)> done) override;
    void push(nlohmann::json step);

private:
    nlohmann::json next();

    std::mutex mutex_;
    nlohmann::json steps_;
    std::size_t next_ = 0;
    std::function<void(const nlohmann::json&)> report_;
};

// One row of the picker table: the dialog and filter of a `pick_document` kind.
struct PickerKind {
    std::string_view kind;
    DialogType type;
    std::string_view filter_name;
    std::vector<std::string> extensions;
};

// Exact, case-sensitive look-up; none for a kind outside the table.
const PickerKind* find_picker_kind(std::string_view kind);
// A save target always carries its kind's extension: "report.txt" -> "report.txt.md".
Path with_kind_extension(const Path& chosen, std::string_view kind);

// Asks for a folder (the window's "plugin:dialog|open" in directory mode):
// `done` gets the chosen folder's path, none when cancelled, and is answered
// exactly once, also when the dialog goes away unanswered.
void choose_folder(FileDialogs& dialogs, std::function<void(lib::Result<std::optional<std::string>>)> done);

lib::Result<std::optional<FileGrant>> pick_document(lib::AppHandle& app, const std::shared_ptr<FileGrants>& grants,
    std::string_view kind, std::optional<std::string> default_name);

// ---- recent documents ----

struct Recent {
    std::string id;
    std::string path;
    std::uint64_t opened_at = 0;
    bool missing = false;
    bool operator==(const Recent&) const = default;
};

inline constexpr std::size_t kMaxRecent = 20;

// Reading and writing of "recent-documents.json".
lib::Result<std::vector<Recent>> decode_recent_list(std::string_view bytes);
lib::Result<std::string> encode_recent_list(const std::vector<Recent>& list);
nlohmann::ordered_json recent_list_json(const std::vector<Recent>& list);

lib::Result<std::vector<Recent>> load_recent(const Path& recent_file);
lib::Result<void> save_recent(const Path& recent_file, const std::vector<Recent>& list);
std::vector<Recent> mark_missing(std::vector<Recent> list);
lib::Result<void> record_recent_entry(FileGrants& grants, std::string_view grant_id);
lib::Result<FileGrant> open_recent_blocking(FileGrants& grants, std::string_view id);
lib::Result<void> remove_recent_blocking(FileGrants& grants, const std::optional<std::string>& id);

void register_commands(lib::CommandTable& table);

} // namespace files
