/*
 * Keeps each record in up to four files: a current and a previous checkpoint, each under a live or
 * a set-aside `.closing` name. Methods that touch the files hold lock_ and work relative to a
 * folder opened once per call. For a close, hold can move the files aside, discard_on_close
 * registers the id with a token, close_window stores that token and requests destruction, and
 * finish_close_discard deletes the ids whose token matches. If a close stops earlier, the next
 * list moves the files back. The three locks are taken one after another, never nested.
 */
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <expected>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/app_handle.h"
#include "platform/utf8.h"
#include "platform/uuid_text.h"
#include "recovery/recovery.h"

namespace recovery {

namespace {
using lib::ErrorKind;
using platform::OpenFolder;

constexpr std::string_view kJson = ".json";
constexpr std::string_view kClosingJson = ".closing.json";
constexpr std::string_view kPrevious = ".previous";

lib::AppError unavailable() { return lib::AppError::io("Recovery unavailable"); }
lib::AppError invalid_record() { return lib::AppError::parse("Invalid recovery record"); }

// Every step of an operation is taken relative to the folder opened once, and
// never through a link in its place.
std::expected<OpenFolder, std::error_code> open_store(const Path& folder)
{
    return platform::open_folder(folder, false);
}

lib::Result<OpenFolder> open_created(const Path& folder)
{
    // Only opens the folder. Its callers run ensure_dir first, which is why a failure here is
    // reported as a failed creation.
    auto opened = open_store(folder);
    if (!opened) return lib::fail(ErrorKind::io, "Could not create recovery directory");
    return std::move(*opened);
}

// Existence as this store counts it: metadata readable, links followed.
bool file_exists(const OpenFolder& folder, const std::string& name)
{
    struct stat info { };
    // Since links are followed, a dangling link counts as missing, as does a file whose metadata
    // cannot be read.
    return ::fstatat(folder.fd.get(), name.c_str(), &info, 0) == 0;
}

// A missing file counts as removed.
bool remove_file(const OpenFolder& folder, const std::string& name)
{
    return ::unlinkat(folder.fd.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}
// renameat replaces an existing target without notice, so callers decide beforehand which of two
// files wins.
bool rename_file(const OpenFolder& folder, const std::string& from, const std::string& to)
{
    return ::renameat(folder.fd.get(), from.c_str(), folder.fd.get(), to.c_str()) == 0;
}

// A missing file and an unreadable one both give nullopt; a caller that must tell them apart also
// needs file_exists.
std::optional<std::string> read_file(const OpenFolder& folder, const std::string& name)
{
    auto bytes = files::read_whole_file_at(folder, name);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The folder's names; none when it cannot be read. `failed` tells an entry
// that could not be read.
// Why a listing stopped short: the folder could not be opened, or an entry could not be read.
enum class ListingFailure { folder, entry };

std::expected<std::vector<std::string>, ListingFailure> names_in(const OpenFolder& folder)
{
    // Opening "." gives the listing its own descriptor and read position. fdopendir takes that
    // descriptor over and closedir closes it, while folder.fd stays open for the caller.
    int listing = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::unexpected(ListingFailure::folder);
    DIR* dir = ::fdopendir(listing);
    // When fdopendir fails it has not taken the descriptor over, so it still has to be closed
    // here.
    if (!dir) {
        ::close(listing);
        return std::unexpected(ListingFailure::folder);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells the two apart, so it
    // has to start at zero.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Read before closedir, which may change errno.
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::unexpected(ListingFailure::entry);
    return names;
}

std::string_view strip_previous(std::string_view stem)
{
    // Strips repeated suffixes too: ID.previous and ID.previous.previous both give ID.
    while (stem.ends_with(kPrevious))
        stem.remove_suffix(kPrevious.size());
    return stem;
}

lib::Result<std::string> record_name(std::string_view id, bool previous, bool closing)
{
    // The id becomes part of a file name, so it is checked before anything is built from it. With
    // both flags set the name is ID.previous.closing.json; `.previous` has to come before
    // `.closing`, because restore_set_aside cuts the ending off in that order.
    if (!platform::is_uuid_text(id)) return std::unexpected(invalid_record());
    std::string name(id);
    if (previous) name += kPrevious;
    if (closing) name += ".closing";
    name += kJson;
    return name;
}

// The four names of one id, in the order a discard deletes them.
struct RecordFiles {
    std::string current, current_closing, previous, previous_closing;
};

lib::Result<RecordFiles> files_of(std::string_view id)
{
    return RecordFiles {KORVEL_TRY(record_name(id, false, false)), KORVEL_TRY(record_name(id, false, true)),
        KORVEL_TRY(record_name(id, true, false)), KORVEL_TRY(record_name(id, true, true))};
}

// Set-aside files left by a close that never reached window destruction go
// back to their live names; a live file of the same slot wins.
void restore_set_aside(const OpenFolder& folder)
{
    // A failed listing is passed over in silence here; collect_ids lists the folder again right
    // afterwards and reports the failure.
    const auto names = names_in(folder);
    if (!names) return;
    for (const auto& raw : *names) {
        // The converted name serves only for matching. The file operations below use the raw name,
        // since the conversion may have altered it.
        const std::string name = platform::lossy_utf8(raw);
        if (!name.ends_with(kClosingJson)) continue;
        // ID.previous.closing.json gives the stem ID.previous, which passes the UUID check as ID
        // and becomes ID.previous.json.
        const std::string_view stem = std::string_view(name).substr(0, name.size() - kClosingJson.size());
        if (!platform::is_uuid_text(strip_previous(stem))) continue;
        const std::string live = std::string(stem) + std::string(kJson);
        // The outcome of either step is ignored, so one file that cannot be moved does not stop
        // the others; it stays set aside and is tried again at the next listing.
        if (file_exists(folder, live))
            remove_file(folder, raw);
        else
            rename_file(folder, raw, live);
    }
}

lib::Result<std::set<std::string>> collect_ids(const OpenFolder& folder)
{
    const auto names = names_in(folder);
    if (!names && names.error() == ListingFailure::entry)
        return lib::fail(ErrorKind::io, "Could not read recovery entry");
    if (!names) return lib::fail(ErrorKind::io, "Could not list recovery records");
    // The set joins the current and previous files of an id into one entry and puts the ids in
    // sorted order.
    std::set<std::string> ids;
    for (const auto& raw : *names) {
        const std::string name = platform::lossy_utf8(raw);
        if (!name.ends_with(kJson)) continue;
        // Set-aside names also end in .json, but ID.closing is no UUID, so they are not collected.
        // That is why restore_set_aside has to run first.
        const std::string_view rest = strip_previous(std::string_view(name).substr(0, name.size() - kJson.size()));
        if (platform::is_uuid_text(rest)) ids.emplace(rest);
    }
    return ids;
}

// Moves one slot (current or previous) between its live and set-aside names.
lib::Result<void> move_slot(const OpenFolder& folder, const std::string& live, const std::string& closing,
    RecoveryHold hold, bool live_exists, bool closing_exists)
{
    const auto moved = [](bool ok) -> lib::Result<void> {
        if (!ok) return lib::fail(ErrorKind::io, "Could not move the recovery record");
        return {};
    };
    // Setting aside: the live file wins over an older set-aside one, which is removed first.
    // Without a live file there is nothing to move, and an existing set-aside file stays, so
    // repeating the call changes nothing.
    if (hold == RecoveryHold::closing) {
        if (!live_exists) return {};
        if (closing_exists) KORVEL_TRY(moved(remove_file(folder, closing)));
        return moved(rename_file(folder, live, closing));
    }
    // Going back to live: if both files exist the live one is kept and the set-aside one removed;
    // a lone set-aside file gets its live name back.
    if (live_exists && closing_exists) return moved(remove_file(folder, closing));
    if (closing_exists) return moved(rename_file(folder, closing, live));
    return {};
}

// Unreadable, when the folder cannot be opened for another reason than its absence.
lib::AppError unreadable_both()
{
    return lib::AppError::parse("Both recovery checkpoints are unreadable; the records have been retained");
}

lib::AppError missing_record() { return lib::AppError::make(ErrorKind::notFound, "Recovery record was removed"); }
} // namespace

lib::Result<Path> record_path(const Path& folder, std::string_view id, bool previous, bool closing)
{
    return folder / KORVEL_TRY(record_name(id, previous, closing));
}

bool is_checkpoint_temporary(std::string_view name)
{
    // "." + ID[.previous].json + "." + UUID + ".tmp"
    constexpr std::size_t kTail = 1 + 36 + 4;
    // The tail is 41 characters: a dot, a 36-character UUID and ".tmp". For ID.json the whole name
    // has 1 + 41 + 41 = 83 characters, and the substring below takes 83 - 42 = 41 of them, which
    // is ID.json again.
    if (name.size() <= 1 + kTail || !name.starts_with('.')) return false;
    const std::string_view target = name.substr(1, name.size() - 1 - kTail);
    if (!target.ends_with(kJson)) return false;
    const std::string_view stem = target.substr(0, target.size() - kJson.size());
    // Accepts a single `.previous` at most, unlike strip_previous.
    const bool record = platform::is_uuid_text(stem)
        || (stem.ends_with(kPrevious) && platform::is_uuid_text(stem.substr(0, stem.size() - kPrevious.size())));
    return record && files::is_temporary_of(name, target);
}

lib::Result<void> ensure_dir(const Path& folder)
{
    if (!files::create_parent_dirs(folder, files::Audience::private_store))
        return lib::fail(ErrorKind::io, "Could not create recovery directory");
    return {};
}

lib::Result<RecoveryRecord> read_checkpoints(const OpenFolder& folder, std::string_view id)
{
    bool any_exists = false;
    // The current checkpoint is tried first; the previous one serves when the current is missing,
    // damaged or belongs to another id.
    for (bool previous : {false, true}) {
        const std::string name = KORVEL_TRY(record_name(id, previous, false));
        // Noted apart from the read, so that a file which exists but cannot be read leads to the
        // "unreadable" error and not to "removed".
        any_exists = any_exists || file_exists(folder, name);
        auto bytes = read_file(folder, name);
        if (!bytes) continue;
        auto record = decode_record(*bytes);
        // The id inside the file must match the one in its name; otherwise the file counts as
        // unreadable for this id.
        if (record && record->id == id) return std::move(*record);
    }
    // Nothing was retained for an id without any checkpoint.
    if (!any_exists) return std::unexpected(missing_record());
    return std::unexpected(unreadable_both());
}

RecoveryEntry entry_for(const OpenFolder& folder, const std::string& id)
{
    auto record = read_checkpoints(folder, id);
    if (!record) return {id, "Unreadable recovery", 0, record.error().message};
    return {id, record->display_name, record->checkpointed_at, std::nullopt};
}

lib::Result<void> RecoveryStore::checkpoint(const RecoveryRecord& record)
{
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    // Checked before the folder is touched, so a file that is too large leaves the existing
    // checkpoints as they were.
    if (!fits_checkpoint_budget(record.file)) return std::unexpected(files::too_large());
    KORVEL_TRY(ensure_dir(folder_));
    const std::string current = KORVEL_TRY(record_name(record.id, false, false));
    const OpenFolder folder = KORVEL_TRY(open_created(folder_));
    // Only a readable current checkpoint becomes the previous one, so a damaged
    // file never replaces a good previous copy.
    if (auto bytes = read_file(folder, current); bytes && decode_record(*bytes)) {
        const std::string previous = KORVEL_TRY(record_name(record.id, true, false));
        // The previous copy is written from the bytes just read, not by renaming, so the current
        // file stays in place until the last write replaces it. If encoding or that write fails,
        // the old current checkpoint remains. After checkpoints A, B and C, current holds C and
        // previous holds B.
        KORVEL_TRY(files::atomic_write_at(folder, folder_ / previous, *bytes, files::Audience::private_store));
    }
    const std::string encoded = KORVEL_TRY(encode_record(record));
    return files::atomic_write_at(folder, folder_ / current, encoded, files::Audience::private_store);
}

lib::Result<RecoveryRecord> RecoveryStore::load(std::string_view id)
{
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    // Called only for its check: a malformed id is reported as such even when the folder does not
    // exist.
    KORVEL_TRY(record_name(id, false, false));
    auto folder = open_store(folder_);
    if (!folder) {
        if (folder.error() == std::errc::no_such_file_or_directory) return std::unexpected(missing_record());
        return std::unexpected(unreadable_both());
    }
    // Looks at live names only, so a record that hold has set aside is reported as removed until
    // it is moved back.
    return read_checkpoints(*folder, id);
}

lib::Result<std::vector<RecoveryEntry>> RecoveryStore::list()
{
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    KORVEL_TRY(ensure_dir(folder_));
    const OpenFolder folder = KORVEL_TRY(open_created(folder_));
    // Also undoes a hold that is still in effect: calling list between hold and the end of a close
    // gives the files their live names back.
    restore_set_aside(folder);
    const std::set<std::string> ids = KORVEL_TRY(collect_ids(folder));
    std::vector<RecoveryEntry> entries;
    entries.reserve(ids.size());
    for (const auto& id : ids)
        entries.push_back(entry_for(folder, id));
    return entries;
}

lib::Result<void> RecoveryStore::discard(std::string_view id)
{
    // Before the id is checked: an explicit discard always cancels a pending
    // close-time discard of the same id.
    if (auto pending = close_discards_lock_.lock()) close_discards_.erase(std::string(id));
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    const RecordFiles names = KORVEL_TRY(files_of(id));
    auto folder = open_store(folder_);
    if (!folder) {
        // No folder, no files: all of them count as deleted.
        if (folder.error() == std::errc::no_such_file_or_directory) return {};
        return lib::fail(ErrorKind::io, "Could not discard recovery record");
    }
    // Stops at the first failure and leaves the later files in place. Calling again picks up from
    // there, because files already gone count as removed.
    for (const std::string& name : {names.current, names.current_closing, names.previous, names.previous_closing})
        if (!remove_file(*folder, name)) return lib::fail(ErrorKind::io, "Could not discard recovery record");
    return {};
}

lib::Result<bool> RecoveryStore::hold(std::string_view id, RecoveryHold hold)
{
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    KORVEL_TRY(ensure_dir(folder_));
    const RecordFiles names = KORVEL_TRY(files_of(id));
    const OpenFolder folder = KORVEL_TRY(open_created(folder_));
    bool any = false;
    for (const auto& [live, closing] :
        {std::pair {names.current, names.current_closing}, std::pair {names.previous, names.previous_closing}}) {
        // Both are looked up before the move, so the returned flag describes the state on entry
        // and move_slot can decide between the two files.
        const bool live_exists = file_exists(folder, live);
        const bool closing_exists = file_exists(folder, closing);
        any = any || live_exists || closing_exists;
        KORVEL_TRY(move_slot(folder, live, closing, hold, live_exists, closing_exists));
    }
    return any;
}

lib::Result<bool> RecoveryStore::discard_on_close(std::string_view id, std::string_view attempt)
{
    bool found = false;
    {
        // The inner block releases lock_ before close_discards_lock_ is taken below.
        auto guard = lock_.lock();
        if (!guard) return std::unexpected(unavailable());
        const RecordFiles names = KORVEL_TRY(files_of(id));
        // The previous checkpoint alone is no record to discard.
        if (auto folder = open_store(folder_))
            found = file_exists(*folder, names.current_closing) || file_exists(*folder, names.previous_closing)
                || file_exists(*folder, names.current);
    }
    // Nothing is registered in this case, which also covers a folder that cannot be opened.
    if (!found) return false;
    // One token per id: registering the same id again replaces the earlier attempt.
    if (auto pending = close_discards_lock_.lock())
        close_discards_.insert_or_assign(std::string(id), std::string(attempt));
    return true;
}

void RecoveryStore::set_close_attempt(std::string attempt)
{
    if (auto guard = close_attempt_lock_.lock()) close_attempt_ = std::move(attempt);
}

void RecoveryStore::clear_close_attempt(std::string_view attempt)
{
    // Clears only its own token, so a failed close does not wipe out one that a later attempt has
    // stored meanwhile.
    if (auto guard = close_attempt_lock_.lock())
        if (close_attempt_ == attempt) close_attempt_.reset();
}

void RecoveryStore::finish_close_discard()
{
    std::optional<std::string> attempt;
    // Taking the token also empties the member, so a second call finds none and deletes nothing.
    if (auto guard = close_attempt_lock_.lock()) attempt = std::exchange(close_attempt_, std::nullopt);
    std::map<std::string, std::string> pending;
    // The registrations are moved out and the lock released before the loop, because discard takes
    // the same lock itself.
    if (auto guard = close_discards_lock_.lock()) pending = std::exchange(close_discards_, {});
    // Without a token no close really happened: registrations are dropped.
    if (!attempt) return;
    // With {A: t1, B: t2} pending and attempt t2, only B is deleted; A loses its registration but
    // keeps its files. A failed discard is not reported, and set-aside files it leaves behind come
    // back with the next list.
    for (const auto& [id, token] : pending)
        if (token == *attempt) (void)discard(id);
}

lib::Result<void> close_window(lib::AppHandle& app, RecoveryStore& store, std::string attempt)
{
    // Stored before the request, since finish_close_discard needs the token once the window is
    // gone; without it the registrations would be dropped and the records kept.
    store.set_close_attempt(attempt);
    if (!app.destroy_window("main")) {
        // The window stays, so the token is withdrawn; otherwise a later close by another route
        // would carry out the discards of this attempt. The registrations themselves remain until
        // discard or finish_close_discard removes them.
        store.clear_close_attempt(attempt);
        return lib::fail(ErrorKind::io, "Could not close the window");
    }
    return {};
}

} // namespace recovery
