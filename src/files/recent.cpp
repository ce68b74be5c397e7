/*
 * Keeps a list of recent documents, newest first, in a JSON file, and turns an entry back into a
 * file grant. Adding and removing run inside change_recent, whose callback loads the list, edits
 * it and saves it while both locks are held, so that two changes cannot overwrite each other.
 * open_recent_blocking only reads and takes neither lock. A list that cannot be read fails the
 * operation before anything is saved over it.
 */
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

#include "files/files.h"
#include "lib/record_reader.h"
#include "platform/file_lock.h"
#include "platform/random.h"

namespace files {

namespace {
using lib::ErrorKind;

lib::AppError unreadable() { return lib::AppError::parse("Recent document metadata is unreadable"); }

// The file's record: every entry carries all four members; others are skipped.
const lib::records::Shape& recent_list_shape()
{
    using namespace lib::records;
    static const Shape shape = list_of(record("Recent",
        {required_member("id", text()), required_member("path", text()),
            required_member("openedAt", integer(IntegerWidth::u64)), required_member("missing", boolean())}));
    return shape;
}

std::uint64_t now_millis()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // With a clock set before 1970 the cast to unsigned would turn -1 into 18446744073709551615,
    // so such times count as 0.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Follows links, and counts every failure of stat, a denied access included, as no regular file.
bool is_regular_file(const std::string& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The recent list's read-change-write under both locks: the mutex within this
// process, "recent-documents.lock" beside the file between processes on the
// same data folder (an open-file-description lock, which two opens in one
// process also respect).
lib::Result<void> change_recent(FileGrants& grants, const std::function<lib::Result<void>()>& change)
{
    const auto unavailable = [] { return lib::fail(ErrorKind::io, "Recent documents unavailable"); };
    auto guard = grants.recent_lock().lock();
    if (!guard) return unavailable();
    const Path& file = grants.recent_file();
    // The lock file lies in this folder, so the folder has to exist before the lock can be taken.
    if (!create_parent_dirs(file.parent_path(), Audience::private_store))
        return lib::fail(ErrorKind::io, "Could not create local metadata directory");
    auto fd = platform::open_file(Path(file).replace_extension("lock"), O_RDWR | O_CREAT, 0600);
    if (!fd) return unavailable();
    // Declared after the mutex guard and so released before it. The callback runs with both held
    // and must not enter change_recent again.
    auto held = platform::FileLock::take(std::move(*fd), platform::LockKind::exclusive);
    if (!held) return unavailable();
    return change();
}
} // namespace

lib::Result<std::vector<Recent>> decode_recent_list(std::string_view bytes)
{
    // The shape has checked the presence and type of each member, so the lookups below need no
    // tests. One bad entry makes the whole list unreadable.
    auto value = lib::records::read_record(bytes, recent_list_shape());
    if (!value) return std::unexpected(unreadable());
    std::vector<Recent> list;
    list.reserve(value->size());
    for (const auto& item : *value)
        list.push_back({item["id"].get<std::string>(), item["path"].get<std::string>(),
            item["openedAt"].get<std::uint64_t>(), item["missing"].get<bool>()});
    return list;
}

// The keys must match recent_list_shape, or a saved list could not be loaded again.
nlohmann::ordered_json recent_list_json(const std::vector<Recent>& list)
{
    auto array = nlohmann::ordered_json::array();
    for (const auto& entry : list) {
        nlohmann::ordered_json item;
        item["id"] = entry.id;
        item["path"] = entry.path;
        item["openedAt"] = entry.opened_at;
        item["missing"] = entry.missing;
        array.push_back(std::move(item));
    }
    return array;
}

lib::Result<std::string> encode_recent_list(const std::vector<Recent>& list)
{
    // dump throws on strings that are not valid UTF-8, and a path can hold such bytes.
    try {
        return recent_list_json(list).dump();
    } catch (const nlohmann::json::exception&) {
        return lib::fail(ErrorKind::parse, "Invalid recent metadata");
    }
}

lib::Result<std::vector<Recent>> load_recent(const Path& recent_file)
{
    auto bytes = read_whole_file(recent_file);
    if (!bytes) {
        // No file yet means an empty list. Other read errors are passed on, since treating them as
        // empty would let the next save wipe the list.
        if (bytes.error() == std::errc::no_such_file_or_directory) return std::vector<Recent>();
        return lib::fail(ErrorKind::io, "Could not read recent documents");
    }
    return decode_recent_list(*bytes);
}

lib::Result<void> save_recent(const Path& recent_file, const std::vector<Recent>& list)
{
    if (!create_parent_dirs(recent_file.parent_path(), Audience::private_store))
        return lib::fail(ErrorKind::io, "Could not create local metadata directory");
    // Encoded before the write starts, so a list that cannot be encoded leaves the old file as it
    // was.
    std::string text = KORVEL_TRY(encode_recent_list(list));
    return atomic_write(recent_file, text, Audience::private_store);
}

// The flag is worked out again from the disk, whatever value was stored. Missing documents stay in
// the list.
std::vector<Recent> mark_missing(std::vector<Recent> list)
{
    for (auto& entry : list)
        entry.missing = !is_regular_file(entry.path);
    return list;
}

lib::Result<void> record_recent_entry(FileGrants& grants, std::string_view grant_id)
{
    return change_recent(grants, [&]() -> lib::Result<void> {
        // Looked up first, so an unknown or blocked grant leaves the list unchanged.
        GrantEntry entry = KORVEL_TRY(lookup_grant(grants, grant_id, false));
        std::string path = path_text(entry.path);
        std::vector<Recent> list = KORVEL_TRY(load_recent(grants.recent_file()));
        // Keeps one entry per path: recording C in [A, B, C] gives [C, A, B]. The entry gets a new
        // id, so the old id of C no longer opens it.
        std::erase_if(list, [&](const Recent& recent) { return recent.path == path; });
        list.insert(list.begin(), Recent {platform::random_uuid_v4(), std::move(path), now_millis(), false});
        // Drops the oldest entries from the end. As the old entry for this path is already gone,
        // reopening a document in a full list pushes out no other.
        if (list.size() > kMaxRecent) list.resize(kMaxRecent);
        return save_recent(grants.recent_file(), list);
    });
}

// The stored path goes through grant_path again, with all its checks. Only the "mdann" extension
// gets a writable grant; a reopened notes.md can be read, but lookup_grant refuses it for writing.
lib::Result<FileGrant> open_recent_blocking(FileGrants& grants, std::string_view id)
{
    std::vector<Recent> list = KORVEL_TRY(load_recent(grants.recent_file()));
    auto found = std::find_if(list.begin(), list.end(), [&](const Recent& recent) { return recent.id == id; });
    if (found == list.end()) return lib::fail(ErrorKind::notFound, "Recent document was removed");
    const Path path(found->path);
    return grant_path(grants, path, has_extension(path, "mdann"));
}

// Without an id the whole list is cleared. An id that is not in the list removes nothing and still
// succeeds.
lib::Result<void> remove_recent_blocking(FileGrants& grants, const std::optional<std::string>& id)
{
    return change_recent(grants, [&]() -> lib::Result<void> {
        std::vector<Recent> list = KORVEL_TRY(load_recent(grants.recent_file()));
        if (id)
            std::erase_if(list, [&](const Recent& recent) { return recent.id == *id; });
        else
            list.clear();
        return save_recent(grants.recent_file(), list);
    });
}

} // namespace files
