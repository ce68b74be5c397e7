#include <cerrno>
#include <cstdio>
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

constexpr std::string_view kJson = ".json";
constexpr std::string_view kClosingJson = ".closing.json";
constexpr std::string_view kPrevious = ".previous";

lib::AppError unavailable() { return lib::AppError::io("Recovery unavailable"); }
lib::AppError invalid_record() { return lib::AppError::parse("Invalid recovery record"); }

// Existence as this store counts it: metadata readable, links followed.
bool file_exists(const Path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0;
}

// A missing file counts as removed.
bool remove_file(const Path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }
bool rename_file(const Path& from, const Path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

std::string_view strip_previous(std::string_view stem)
{
    while (stem.ends_with(kPrevious))
        stem.remove_suffix(kPrevious.size());
    return stem;
}

// The four names of one id, in the order a discard deletes them.
struct RecordFiles {
    Path current, current_closing, previous, previous_closing;
};

lib::Result<RecordFiles> files_of(const Path& folder, std::string_view id)
{
    return RecordFiles {KORVEL_TRY(record_path(folder, id, false, false)),
        KORVEL_TRY(record_path(folder, id, false, true)), KORVEL_TRY(record_path(folder, id, true, false)),
        KORVEL_TRY(record_path(folder, id, true, true))};
}

// Set-aside files left by a close that never reached window destruction go
// back to their live names; a live file of the same slot wins.
void restore_set_aside(const Path& folder)
{
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = platform::lossy_utf8(it->path().filename().native());
        if (!name.ends_with(kClosingJson)) continue;
        const std::string_view stem = std::string_view(name).substr(0, name.size() - kClosingJson.size());
        if (!platform::is_uuid_text(strip_previous(stem))) continue;
        const Path live = folder / (std::string(stem) + std::string(kJson));
        if (file_exists(live))
            remove_file(it->path());
        else
            rename_file(it->path(), live);
    }
}

lib::Result<std::set<std::string>> collect_ids(const Path& folder)
{
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return lib::fail(ErrorKind::io, "Could not list recovery records");
    std::set<std::string> ids;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return lib::fail(ErrorKind::io, "Could not read recovery entry");
        const std::string name = platform::lossy_utf8(it->path().filename().native());
        if (!name.ends_with(kJson)) continue;
        const std::string_view rest = strip_previous(std::string_view(name).substr(0, name.size() - kJson.size()));
        if (platform::is_uuid_text(rest)) ids.emplace(rest);
    }
    if (error) return lib::fail(ErrorKind::io, "Could not read recovery entry");
    return ids;
}

// Moves one slot (current or previous) between its live and set-aside names.
lib::Result<void> move_slot(
    const Path& live, const Path& closing, RecoveryHold hold, bool live_exists, bool closing_exists)
{
    const auto moved = [](bool ok) -> lib::Result<void> {
        if (!ok) return lib::fail(ErrorKind::io, "Could not move the recovery record");
        return {};
    };
    if (hold == RecoveryHold::closing) {
        if (!live_exists) return {};
        if (closing_exists) KORVEL_TRY(moved(remove_file(closing)));
        return moved(rename_file(live, closing));
    }
    if (live_exists && closing_exists) return moved(remove_file(closing));
    if (closing_exists) return moved(rename_file(closing, live));
    return {};
}
} // namespace

lib::Result<Path> record_path(const Path& folder, std::string_view id, bool previous, bool closing)
{
    if (!platform::is_uuid_text(id)) return std::unexpected(invalid_record());
    std::string name(id);
    if (previous) name += kPrevious;
    if (closing) name += ".closing";
    name += kJson;
    return folder / name;
}

lib::Result<void> ensure_dir(const Path& folder)
{
    if (!files::create_parent_dirs(folder, files::Audience::private_store))
        return lib::fail(ErrorKind::io, "Could not create recovery directory");
    return {};
}

lib::Result<RecoveryRecord> read_checkpoints(const Path& folder, std::string_view id)
{
    for (bool previous : {false, true}) {
        const Path path = KORVEL_TRY(record_path(folder, id, previous, false));
        auto bytes = files::read_whole_file(path);
        if (!bytes) continue;
        auto record = decode_record(*bytes);
        if (record && record->id == id) return std::move(*record);
    }
    return lib::fail(ErrorKind::parse, "Both recovery checkpoints are unreadable; the records have been retained");
}

RecoveryEntry entry_for(const Path& folder, const std::string& id)
{
    auto record = read_checkpoints(folder, id);
    if (!record) return {id, "Unreadable recovery", 0, record.error().message};
    return {id, record->display_name, record->checkpointed_at, std::nullopt};
}

lib::Result<void> RecoveryStore::checkpoint(const RecoveryRecord& record)
{
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    if (!fits_checkpoint_budget(record.file)) return std::unexpected(files::too_large());
    KORVEL_TRY(ensure_dir(folder_));
    const Path current = KORVEL_TRY(record_path(folder_, record.id, false, false));
    // Only a readable current checkpoint becomes the previous one, so a damaged
    // file never replaces a good previous copy.
    if (auto bytes = files::read_whole_file(current); bytes && decode_record(*bytes)) {
        const Path previous = KORVEL_TRY(record_path(folder_, record.id, true, false));
        KORVEL_TRY(files::atomic_write(previous, *bytes, files::Audience::private_store));
    }
    const std::string encoded = KORVEL_TRY(encode_record(record));
    return files::atomic_write(current, encoded, files::Audience::private_store);
}

lib::Result<RecoveryRecord> RecoveryStore::load(std::string_view id)
{
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    return read_checkpoints(folder_, id);
}

lib::Result<std::vector<RecoveryEntry>> RecoveryStore::list()
{
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    KORVEL_TRY(ensure_dir(folder_));
    restore_set_aside(folder_);
    const std::set<std::string> ids = KORVEL_TRY(collect_ids(folder_));
    std::vector<RecoveryEntry> entries;
    entries.reserve(ids.size());
    for (const auto& id : ids)
        entries.push_back(entry_for(folder_, id));
    return entries;
}

lib::Result<void> RecoveryStore::discard(std::string_view id)
{
    // Before the id is checked: an explicit discard always cancels a pending
    // close-time discard of the same id.
    if (auto pending = close_discards_lock_.lock()) close_discards_.erase(std::string(id));
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    const RecordFiles names = KORVEL_TRY(files_of(folder_, id));
    for (const Path& path : {names.current, names.current_closing, names.previous, names.previous_closing})
        if (!remove_file(path)) return lib::fail(ErrorKind::io, "Could not discard recovery record");
    return {};
}

lib::Result<bool> RecoveryStore::hold(std::string_view id, RecoveryHold hold)
{
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(unavailable());
    KORVEL_TRY(ensure_dir(folder_));
    const RecordFiles names = KORVEL_TRY(files_of(folder_, id));
    bool any = false;
    for (const auto& [live, closing] :
        {std::pair {names.current, names.current_closing}, std::pair {names.previous, names.previous_closing}}) {
        const bool live_exists = file_exists(live);
        const bool closing_exists = file_exists(closing);
        any = any || live_exists || closing_exists;
        KORVEL_TRY(move_slot(live, closing, hold, live_exists, closing_exists));
    }
    return any;
}

lib::Result<bool> RecoveryStore::discard_on_close(std::string_view id, std::string_view attempt)
{
    bool found = false;
    {
        auto guard = lock_.lock();
        if (!guard) return std::unexpected(unavailable());
        const RecordFiles names = KORVEL_TRY(files_of(folder_, id));
        // The previous checkpoint alone is no record to discard.
        found = file_exists(names.current_closing) || file_exists(names.previous_closing) || file_exists(names.current);
    }
    if (!found) return false;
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
    if (auto guard = close_attempt_lock_.lock())
        if (close_attempt_ == attempt) close_attempt_.reset();
}

void RecoveryStore::finish_close_discard()
{
    std::optional<std::string> attempt;
    if (auto guard = close_attempt_lock_.lock()) attempt = std::exchange(close_attempt_, std::nullopt);
    std::map<std::string, std::string> pending;
    if (auto guard = close_discards_lock_.lock()) pending = std::exchange(close_discards_, {});
    // Without a token no close really happened: registrations are dropped.
    if (!attempt) return;
    for (const auto& [id, token] : pending)
        if (token == *attempt) (void)discard(id);
}

lib::Result<void> close_window(lib::AppHandle& app, RecoveryStore& store, std::string attempt)
{
    store.set_close_attempt(attempt);
    if (!app.destroy_window("main")) {
        store.clear_close_attempt(attempt);
        return lib::fail(ErrorKind::io, "Could not close the window");
    }
    return {};
}

} // namespace recovery
