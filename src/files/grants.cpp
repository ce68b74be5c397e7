/*
 * Turns a file path into a grant, a random id that stands for the path, a write permission and the
 * device and inode of the folder, and serves reads and writes by that id. grant_path fills the
 * table; lookup_grant fetches an entry and checks its path again on each use; open_granted_folder
 * then opens the folder and compares its identity, and the file work that follows is relative to
 * that open folder. Document writes end in write_checked, which goes ahead only if the file on
 * disk still has the expected fingerprint.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "files/files.h"
#include "platform/base64.h"
#include "platform/random.h"
#include "platform/utf8.h"
#include "sync/sync_engine.h"

namespace files {

namespace {
using lib::ErrorKind;

// 1 MiB (1,048,576 bytes). From this size up, write_checked digests the new bytes on a second
// thread.
constexpr std::size_t kParallelDigestBytes = 1 << 20;

lib::AppError unavailable() { return lib::AppError::io("File access unavailable"); }

// "." and ".." name no file of their own.
bool names_a_file(const Path& name) { return !name.empty() && name != "." && name != ".."; }

// Resolves links and dot parts. The folder must exist for this, and every failure, a denied access
// included, is reported as a missing folder.
lib::Result<Path> canonical_folder(const Path& folder)
{
    std::error_code error;
    Path canonical = std::filesystem::canonical(folder, error);
    if (error) return lib::fail(ErrorKind::io, "The selected folder is missing");
    return canonical;
}

lib::AppError folder_changed()
{
    return lib::AppError::make(ErrorKind::blocked, "The selected folder changed; choose the file again");
}

// The target inside an open folder, looked at without following a link.
lib::Result<void> check_target_at(const platform::OpenFolder& folder, const Path& name)
{
    struct stat info { };
    if (::fstatat(folder.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // A name that does not exist yet passes, since a write may create it.
        if (errno == ENOENT) return {};
        return lib::fail(ErrorKind::io, "Could not inspect the selected file");
    }
    if (S_ISLNK(info.st_mode)) return lib::fail(ErrorKind::blocked, std::string(kSymlinkMessage));
    return {};
}

// Empty until set, and write_checked then skips it. Neither the setter nor the call takes a lock,
// so set it while no write is running.
std::function<void()>& checked_write_pause()
{
    static std::function<void()> pause;
    return pause;
}
} // namespace

void set_checked_write_pause(std::function<void()> pause) { checked_write_pause() = std::move(pause); }

// Opens the entry's folder and proves it is the one seen at grant time. The path alone cannot show
// this, because another folder can take the same name.
lib::Result<platform::OpenFolder> open_granted_folder(const GrantEntry& entry)
{
    const Path parent = entry.path.parent_path();
    if (parent.empty()) return lib::fail(ErrorKind::blocked, "Invalid target");
    auto opened = platform::open_folder(parent, false);
    if (!opened) {
        // A link or a plain file in the folder's place counts as a change and is blocked; other
        // failures are I/O errors.
        if (opened.error() == std::errc::too_many_symbolic_link_levels || opened.error() == std::errc::not_a_directory)
            return std::unexpected(folder_changed());
        return lib::fail(ErrorKind::io, "The selected folder is missing");
    }
    // Inode numbers are unique only within one device, so both values have to match.
    if (opened->device != entry.folder_device || opened->inode != entry.folder_inode)
        return std::unexpected(folder_changed());
    return std::move(*opened);
}

nlohmann::ordered_json FileGrant::to_json() const
{
    nlohmann::ordered_json json;
    json["id"] = id;
    json["path"] = path;
    // A grant without a fingerprint still writes the key, with null as its value.
    json["fingerprint"] = fingerprint ? nlohmann::ordered_json(*fingerprint) : nlohmann::ordered_json(nullptr);
    return json;
}

// Callable only on an expiring object, because both members are moved out of it.
nlohmann::ordered_json FileContents::to_json() &&
{
    auto json = nlohmann::ordered_json::object();
    // The members live in a vector whose growth copies them (its pairs cannot be
    // moved without risk of throwing): room for both keeps the contents moved.
    json.get_ref<nlohmann::ordered_json::object_t&>().reserve(2);
    json["contents"] = std::move(contents);
    json["fingerprint"] = std::move(fingerprint);
    return json;
}

lib::Result<void> FileGrants::insert(const std::string& id, GrantEntry entry)
{
    auto guard = table_lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    table_.insert_or_assign(id, std::move(entry));
    return {};
}

// Returns a copy of the entry, so the caller can go on using it after the lock is released, while
// other threads change the table.
lib::Result<GrantEntry> FileGrants::find(std::string_view id)
{
    auto guard = table_lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    auto found = table_.find(std::string(id));
    if (found == table_.end()) return lib::fail(ErrorKind::blocked, std::string(kUnknownGrantMessage));
    return found->second;
}

std::shared_ptr<FileGrants> new_grant_table(Path recent_file)
{
    return std::make_shared<FileGrants>(std::move(recent_file));
}

// Checks by path that the folder and the file are still what was granted. If /a/b was granted and
// is now a link to /c, canonical gives /c, which differs from /a/b, and the target is blocked.
lib::Result<void> check_target(const Path& path)
{
    const Path parent = path.parent_path();
    if (parent.empty()) return lib::fail(ErrorKind::blocked, "Invalid target");
    const Path canonical = KORVEL_TRY(canonical_folder(parent));
    // Granted paths are built on the canonical folder, so any difference means
    // the folder was moved, renamed or replaced by a link since the grant.
    if (canonical != parent) return std::unexpected(folder_changed());
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0) {
        // Only a file that is not there yet passes unseen.
        if (errno == ENOENT) return {};
        return lib::fail(ErrorKind::io, "Could not inspect the selected file");
    }
    if (S_ISLNK(info.st_mode)) return lib::fail(ErrorKind::blocked, std::string(kSymlinkMessage));
    return {};
}

// Links in the folder part are resolved, but the last name is kept as given. With /home/x linking
// to /data, /home/x/doc.md is granted as /data/doc.md, while a doc.md that is itself a link is
// refused by check_target.
lib::Result<FileGrant> grant_path(FileGrants& grants, const Path& path, bool writable)
{
    const Path parent = path.parent_path();
    if (parent.empty()) return lib::fail(ErrorKind::blocked, "Invalid file target");
    const Path folder = KORVEL_TRY(canonical_folder(parent));
    const Path name = path.filename();
    // A path with a trailing slash, such as /a/b/, has an empty last part and stops here.
    if (!names_a_file(name)) return lib::fail(ErrorKind::blocked, "Invalid file name");
    const Path target = folder / name;
    KORVEL_TRY(check_target(target));
    // Every later read and write must find this very folder.
    auto opened = platform::open_folder(folder, false);
    if (!opened) return lib::fail(ErrorKind::io, "The selected folder is missing");
    std::string id = platform::random_uuid_v4();
    std::string text = path_text(target);
    // Taken before the insert, so a file that cannot be fingerprinted leaves no entry in the
    // table.
    auto fingerprint = KORVEL_TRY(fingerprint_at(*opened, name));
    KORVEL_TRY(grants.insert(id, GrantEntry {target, writable, opened->device, opened->inode}));
    return FileGrant {std::move(id), std::move(text), std::move(fingerprint)};
}

// Reading is allowed on every grant; writing needs the writable flag, which is tested before the
// disk is touched.
lib::Result<GrantEntry> lookup_grant(FileGrants& grants, std::string_view id, bool for_write)
{
    GrantEntry entry = KORVEL_TRY(grants.find(id));
    if (for_write && !entry.writable)
        return lib::fail(ErrorKind::blocked, "This file was opened for importing; choose an export target");
    KORVEL_TRY(check_target(entry.path));
    return entry;
}

lib::Result<std::string> granted_path(FileGrants& grants, std::string_view id)
{
    GrantEntry entry = KORVEL_TRY(lookup_grant(grants, id, false));
    return path_text(entry.path);
}

lib::Result<std::string> decode_binary(std::string contents, bool binary)
{
    if (!binary) {
        if (contents.size() > kMaxFileBytes) return std::unexpected(too_large());
        return contents;
    }
    // Measured before decoding, so an oversized text costs no decoded copy.
    if (contents.size() > kMaxBase64Chars) return std::unexpected(too_large());
    auto bytes = platform::base64_decode_canonical(contents);
    if (!bytes) return lib::fail(ErrorKind::parse, "Invalid binary data");
    // The character count limits the size only roughly, since padding decides how much the last
    // four characters carry: 8 characters decode to 4, 5 or 6 bytes.
    if (bytes->size() > kMaxFileBytes) return std::unexpected(too_large());
    return std::move(*bytes);
}

// Replaces the file only if its current fingerprint equals `expected`; an empty `expected` matches
// only an empty current one. The result describes the bytes just written, so it can serve as
// `expected` for the next write.
lib::Result<Fingerprint> write_checked(
    const GrantEntry& entry, const std::optional<Fingerprint>& expected, std::string_view bytes)
{
    if (bytes.size() > kMaxFileBytes) return std::unexpected(too_large());
    KORVEL_TRY(check_target(entry.path));
    // From here on every step is relative to the granted folder, opened once:
    // a link put in the folder's place cannot redirect the write.
    const platform::OpenFolder folder = KORVEL_TRY(open_granted_folder(entry));
    const Path name = entry.path.filename();
    KORVEL_TRY(check_target_at(folder, name));
    // Runs before the fingerprint is read, so a change made to the file during the pause is still
    // compared with `expected`.
    if (checked_write_pause()) checked_write_pause()();
    // The new bytes' digest is taken beside the read of the file on disk: for a
    // large document the two passes are most of a save.
    std::future<Fingerprint> written;
    // The lambda holds a view, not a copy. A future from std::async waits in its destructor, so
    // even the early returns below do not leave the thread reading bytes the caller has freed.
    if (bytes.size() >= kParallelDigestBytes)
        written = std::async(std::launch::async, [bytes] { return fingerprint_bytes(bytes); });
    auto current = KORVEL_TRY(fingerprint_at(folder, name));
    if (current != expected)
        return lib::fail(ErrorKind::revisionConflict, "The file changed outside Korvel. Reload it or save a copy.");
    KORVEL_TRY(atomic_write_at(folder, entry.path, bytes));
    return written.valid() ? written.get() : fingerprint_bytes(bytes);
}

bool check_media_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length of 4 keeps the NUL in the set; without it the view would end there and
    // hold only the first three characters.
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
    // The first test ruled out an empty name, which back() requires. "fig.png" passes, "fig." and
    // "fig " do not.
    return name.back() != ' ' && name.back() != '.';
}

// Documents without a sync status pass. The lock is tested first, so a document that is both
// locked and changed is reported as locked.
lib::Result<void> library_gate(const std::optional<cloud_sync::DocumentSyncStatus>& status)
{
    if (!status) return {};
    if (status->read_only) return lib::fail(ErrorKind::locked, "Another device holds the editing lock. Save a copy.");
    if (status->disk_changed || status->state == cloud_sync::DocSyncState::deletedRemote)
        return lib::fail(ErrorKind::revisionConflict, "The Library document changed remotely. Reload or save a copy.");
    return {};
}

lib::Result<FileContents> read_granted_blocking(FileGrants& grants, std::string_view id, bool binary)
{
    GrantEntry entry = KORVEL_TRY(lookup_grant(grants, id, false));
    const platform::OpenFolder folder = KORVEL_TRY(open_granted_folder(entry));
    std::string bytes = KORVEL_TRY(read_limited_at(folder, entry.path.filename()));
    // Computed from the very bytes that are returned, so contents and fingerprint cannot disagree.
    // It covers the raw bytes, also when the answer is base64.
    Fingerprint fingerprint = fingerprint_bytes(bytes);
    if (binary) return FileContents {platform::base64_encode(bytes), std::move(fingerprint)};
    // A leading byte-order mark stays part of the text.
    if (!platform::is_valid_utf8(bytes)) return lib::fail(ErrorKind::parse, "This file is not valid UTF-8");
    return FileContents {std::move(bytes), std::move(fingerprint)};
}

// The writable flag is not tested here or in write_checked, so the entry has to come from
// lookup_grant with for_write set.
lib::Result<Fingerprint> write_granted_blocking(
    const GrantEntry& entry, std::string contents, bool binary, const std::optional<Fingerprint>& expected)
{
    std::string bytes = KORVEL_TRY(decode_binary(std::move(contents), binary));
    return write_checked(entry, expected, bytes);
}

lib::Result<void> write_media_blocking(
    FileGrants& grants, std::string_view id, std::string_view name_text, std::string contents)
{
    GrantEntry entry = KORVEL_TRY(lookup_grant(grants, id, true));
    const bool export_target = has_extension(entry.path, "md") || has_extension(entry.path, "mdannt");
    if (!export_target || !check_media_name(name_text))
        return lib::fail(ErrorKind::blocked, "Invalid export media target");

    const std::string file_name = entry.path.filename().native();
    // Only the last extension is cut: "notes.v2.md" gives "notes.v2_media".
    const std::string media = file_name.substr(0, file_name.rfind('.')) + "_media";
    const platform::OpenFolder granted = KORVEL_TRY(open_granted_folder(entry));
    const auto link = [] { return lib::fail(ErrorKind::blocked, "Export media folder is a symbolic link"); };
    struct stat info { };
    // Looked at before mkdirat, which reports an existing link as EEXIST, just like an existing
    // folder.
    if (::fstatat(granted.fd.get(), media.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return link();
    // EEXIST is accepted so that later media files can join the same folder. Whether the name
    // really is a folder is left to the open below.
    if (::mkdirat(granted.fd.get(), media.c_str(), 0777) != 0 && errno != EEXIST)
        return lib::fail(ErrorKind::io, "Could not create export media folder");
    auto folder = platform::open_folder_at(granted, media);
    if (!folder) {
        // Catches a link that was put in place after the first look.
        if (folder.error() == std::errc::too_many_symbolic_link_levels) return link();
        return lib::fail(ErrorKind::io, "Could not create export media folder");
    }

    const Path name {std::string(name_text)};
    KORVEL_TRY(check_target_at(*folder, name));
    std::string bytes = KORVEL_TRY(decode_binary(std::move(contents), true));
    // Unlike write_checked, this compares no fingerprint before writing.
    return atomic_write_at(*folder, entry.path.parent_path() / media / name, bytes);
}

} // namespace files
