/*
 * Keeps a Library folder's sync index on disk as JSON and recovers what it can from texts that are
 * not a current index. Changes share with_bound_index, which locks, loads, hands the index to a
 * callback and saves it when the callback answers true. Reads take the shared lock instead, and
 * everything takes the in-process mutex before the file lock. Version 0 marks an index that is new
 * or reduced to its owner; saving through with_bound_index turns it into version 1. Losing the
 * owner matters most, because commit_pass_updates binds an ownerless folder to whichever user it
 * is given.
 */
#include "library/index.h"

#include <fcntl.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "files/files.h"
#include "lib/dispatcher.h"
#include "lib/record_reader.h"
#include "library/paths.h"
#include "platform/utf8.h"

namespace library {

namespace {

using lib::ErrorKind;
namespace records = lib::records;

// Built once, on first use, and shared by load_index and read_index_owner. A field added to
// IndexEntry or SyncIndex has to be added here, in index_from and in index_text, or it will not
// survive a save and a load.
const records::Shape& index_shape()
{
    using namespace records;
    static const Shape entry = record("IndexEntry",
        {
            member("rel_path", text()),
            member("revision", integer(IntegerWidth::u64)),
            member("stored_hash", text()),
            member("plain_hash", text()),
            member("quota_blocked_hash", text()),
            member("size", integer(IntegerWidth::u64)),
            member("mtime_ms", integer(IntegerWidth::i64)),
        });
    static const Shape shape = record("SyncIndex",
        {
            member("version", integer(IntegerWidth::u32)),
            member("owner_user_id", text()),
            member("last_seen_seq", integer(IntegerWidth::u64)),
            member("docs", map_of(entry)),
        });
    return shape;
}

// A missing key leaves `into` at its default, such as 0 for a revision. The value's type is not
// checked here, so the record must already have passed index_shape.
template <class T> void take(const records::Value& record, const char* key, T& into)
{
    if (auto found = record.find(key); found != record.end()) into = found->get<T>();
}

// Copies any version without judging it: a record that lacks "version" comes out as 0, and the
// callers compare the number with 1 before they trust the rest.
SyncIndex index_from(const records::Value& record)
{
    SyncIndex index;
    take(record, "version", index.version);
    take(record, "owner_user_id", index.owner_user_id);
    take(record, "last_seen_seq", index.last_seen_seq);
    if (auto docs = record.find("docs"); docs != record.end())
        for (const auto& [id, value] : docs->items()) {
            IndexEntry entry;
            take(value, "rel_path", entry.rel_path);
            take(value, "revision", entry.revision);
            take(value, "stored_hash", entry.stored_hash);
            take(value, "plain_hash", entry.plain_hash);
            take(value, "quota_blocked_hash", entry.quota_blocked_hash);
            take(value, "size", entry.size);
            take(value, "mtime_ms", entry.mtime_ms);
            index.docs[id] = std::move(entry);
        }
    return index;
}

// Version, last_seen_seq and docs stay at their defaults, so the documents have to be learned
// again while the folder keeps its account.
SyncIndex fresh_with_owner(std::string owner)
{
    SyncIndex index;
    index.owner_user_id = std::move(owner);
    return index;
}

// The first "owner_user_id" key of a text that is not a JSON object, when a
// colon and a complete JSON string follow it.
std::optional<std::string> owner_in_text(std::string_view text)
{
    constexpr std::string_view key = "\"owner_user_id\"";
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    // The next quote after the key should open the value. In `{"owner_user_id": "u1", "do` the key
    // starts at 1 and is 15 long, the quote is found at 18, and the text between them is `: `.
    const auto quote = text.find('"', at + key.size());
    if (quote == std::string_view::npos) return std::nullopt;
    auto between = text.substr(at + key.size(), quote - at - key.size());
    constexpr std::string_view spaces = " \t\r\n";
    const auto first = between.find_first_not_of(spaces);
    const auto last = between.find_last_not_of(spaces);
    // Only a single colon may remain after trimming. For `"owner_user_id": 5, "x"` the text
    // between is `: 5,`, so the quote belongs to a later key and no owner is taken.
    if (first == std::string_view::npos || between.substr(first, last - first + 1) != ":") return std::nullopt;
    // A backslash skips the character after it, so an escaped quote does not end the string. The
    // skip can carry `end` past the text, which is why the test below is `>=`; a string cut off
    // before its closing quote gives none.
    std::size_t end = quote + 1;
    while (end < text.size() && text[end] != '"')
        end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return std::nullopt;
    // Both quotes are part of the slice, so the JSON reader sees a whole string and decodes its
    // escapes.
    auto value = records::read_value(text.substr(quote, end - quote + 1));
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

lib::AppError damaged(const Path& index_file)
{
    return lib::AppError::make(ErrorKind::parse,
        path_text(index_file)
            + " is damaged, and does not say which account this folder belongs to. Move it aside or delete it to "
              "rebuild the Library's sync index.");
}

lib::AppError lock_error(const std::error_code& error)
{
    // Opening with O_NOFOLLOW reports a link at the lock file's name as this error, which gets the
    // message that tells the user to remove the link.
    if (error == std::errc::too_many_symbolic_link_levels) return internal_link_error(kLockFileName);
    return lib::AppError::make(ErrorKind::io, "Could not lock the Library folder: " + error.message());
}

Path index_file_of(const LibraryFolder& library) { return library.folder / kIndexFileName; }

// The read-modify-write all writers share. `change` answers whether to write.
lib::Result<SyncIndex> with_bound_index(LibraryFolder& library, const std::function<bool(SyncIndex&)>& change)
{
    // The mutex comes first and the file lock second. Both last until the function returns and are
    // released in reverse order, so loading, changing and saving form one step for other threads
    // and processes.
    std::lock_guard lock(library.mutex);
    auto file_lock = KORVEL_TRY(lock_folder_exclusive(library.folder));
    const Path file = index_file_of(library);
    // A failed load returns here, before `change` runs, so an index that could not be read is not
    // overwritten.
    SyncIndex index = KORVEL_TRY(load_index(file));
    if (change(index)) {
        // Loading can yield version 0, from a missing file or an owner-only recovery. Without this
        // line the saved file would be reduced to its owner again on the next load.
        index.version = 1;
        KORVEL_TRY(save_index(file, index));
    }
    return index;
}

} // namespace

// A linear search over a map ordered by id, so the first match is the smallest id when several
// entries share a path. Bytes are compared exactly, without Unicode normalisation.
std::optional<std::string> SyncIndex::find_by_path(std::string_view rel_path) const
{
    for (const auto& [id, entry] : docs)
        if (entry.rel_path == rel_path) return id;
    return std::nullopt;
}

void update_index_entry(SyncIndex& index, const IndexUpdate& change)
{
    std::visit(
        [&](const auto& u) {
            using U = std::decay_t<decltype(u)>;
            // Put replaces the whole entry, including its quota_blocked_hash and mtime_ms; nothing
            // of the old entry is merged in.
            if constexpr (std::is_same_v<U, update::Put>) {
                index.docs[u.doc_id] = u.entry;
                return;
            } else {
                auto found = index.docs.find(u.doc_id);
                if (found == index.docs.end()) return;
                // A revision can rise but not fall: 7 stays 7 when an update says 5. The last
                // branch takes whatever the tests above it did not name, so a new IndexUpdate
                // alternative needs its own branch before it.
                if constexpr (std::is_same_v<U, update::Remove>)
                    index.docs.erase(found);
                else if constexpr (std::is_same_v<U, update::RaiseRevision>)
                    found->second.revision = std::max(found->second.revision, u.revision);
                else if constexpr (std::is_same_v<U, update::ResetMtime>)
                    found->second.mtime_ms = 0;
                else
                    found->second.quota_blocked_hash = u.hash;
            }
        },
        change);
}

// Falls back in steps: a version 1 record is kept whole, other readable content is cut down to its
// owner, and text that is not an object is searched for one. It fails when an owner may exist but
// cannot be read, rather than hand back a folder that looks unowned.
lib::Result<SyncIndex> load_index(const Path& index_file)
{
    auto bytes = files::read_whole_file(index_file, files::LinkRule::refuse);
    if (!bytes) {
        // No file yet is the normal first run: the empty index has no owner, and
        // commit_pass_updates fills one in.
        if (bytes.error() == std::errc::no_such_file_or_directory) return SyncIndex {};
        if (bytes.error() == std::errc::too_many_symbolic_link_levels)
            return std::unexpected(internal_link_error(kIndexFileName));
        return lib::fail(ErrorKind::io, "Could not read the sync index: " + bytes.error().message());
    }
    if (!platform::is_valid_utf8(*bytes))
        return lib::fail(ErrorKind::io, "Could not read the sync index: stream did not contain valid UTF-8");
    if (auto record = records::read_record(*bytes, index_shape())) {
        SyncIndex index = index_from(*record);
        if (index.version == 1) return index;
        // Another format version: only the owner is kept, so the folder stays bound.
        return fresh_with_owner(std::move(index.owner_user_id));
    }
    // A JSON object that does not fit the shape. Without the owner key it counts as unowned and
    // starts empty; with an owner that is not a string it is refused, since an empty index could
    // be bound to another account.
    if (auto value = records::read_value(*bytes); value && value->is_object()) {
        auto owner = value->find("owner_user_id");
        if (owner == value->end()) return SyncIndex {};
        if (!owner->is_string()) return std::unexpected(damaged(index_file));
        return fresh_with_owner(owner->get<std::string>());
    }
    if (auto owner = owner_in_text(*bytes)) return fresh_with_owner(std::move(*owner));
    return std::unexpected(damaged(index_file));
}

lib::Result<std::string> index_text(const SyncIndex& index)
{
    lib::Json file = lib::Json::object();
    file["version"] = index.version;
    file["owner_user_id"] = index.owner_user_id;
    file["last_seen_seq"] = index.last_seen_seq;
    // Made an object explicitly, because an unset JSON value would be written as null instead of
    // {} when there are no documents.
    lib::Json docs = lib::Json::object();
    for (const auto& [id, entry] : index.docs) {
        lib::Json e = lib::Json::object();
        e["rel_path"] = entry.rel_path;
        e["revision"] = entry.revision;
        e["stored_hash"] = entry.stored_hash;
        e["plain_hash"] = entry.plain_hash;
        e["quota_blocked_hash"] = entry.quota_blocked_hash;
        e["size"] = entry.size;
        e["mtime_ms"] = entry.mtime_ms;
        docs[id] = std::move(e);
    }
    file["docs"] = std::move(docs);
    // Dumping throws when a string is not valid UTF-8, for example a path taken from raw file name
    // bytes; the exception becomes an ordinary error here.
    try {
        return file.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return lib::fail(ErrorKind::parse, std::string("Could not serialise the sync index: ") + error.what());
    }
}

// The text is complete before the file is touched, so an index that cannot be serialised leaves
// the existing file as it was.
lib::Result<void> save_index(const Path& index_file, const SyncIndex& index)
{
    const std::string text = KORVEL_TRY(index_text(index));
    return files::atomic_write(index_file, text);
}

// Tries the existing file read-only first, so a reader without write access can still lock it.
// Creating the file is the second attempt, made only when it is missing.
lib::Result<std::optional<platform::FileLock>> lock_folder_shared(const Path& folder)
{
    const Path file = folder / kLockFileName;
    // Never through a link: a lock file replaced by one would create or lock its target.
    auto opened = platform::open_file(file, O_RDONLY | O_NOFOLLOW);
    if (!opened) {
        if (opened.error() != std::errc::no_such_file_or_directory) return std::unexpected(lock_error(opened.error()));
        // O_CREAT without O_EXCL: if another process creates the file between the two attempts,
        // this opens that same file and both lock one object.
        opened = platform::open_file(file, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
        if (!opened) {
            const auto& e = opened.error();
            if (e == std::errc::no_such_file_or_directory || e == std::errc::permission_denied
                || e == std::errc::read_only_file_system)
                return std::optional<platform::FileLock>();
            return std::unexpected(lock_error(e));
        }
    }
    auto lock = platform::FileLock::take(std::move(*opened), platform::LockKind::shared);
    if (!lock) return std::unexpected(lock_error(lock.error()));
    return std::optional<platform::FileLock>(std::move(*lock));
}

// Unlike the shared lock there is no fallback: a writer that cannot open the lock file gets an
// error and must not write.
lib::Result<platform::FileLock> lock_folder_exclusive(const Path& folder)
{
    KORVEL_TRY(files::create_parent_dirs(folder));
    auto opened = platform::open_file(folder / kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (!opened) return std::unexpected(lock_error(opened.error()));
    auto lock = platform::FileLock::take(std::move(*opened), platform::LockKind::exclusive);
    if (!lock) return std::unexpected(lock_error(lock.error()));
    return std::move(*lock);
}

lib::Result<SyncIndex> load_bound_index(LibraryFolder& library)
{
    std::lock_guard lock(library.mutex);
    auto file_lock = KORVEL_TRY(lock_folder_shared(library.folder));
    // The load finishes before the locals are destroyed, so the file is read under both locks;
    // what the caller receives may be out of date afterwards.
    return load_index(index_file_of(library));
}

// Stricter than load_index about what counts as an owner: a version 2 index naming "u1" gives none
// here, while load_index keeps "u1". Text that does not fit the shape also gives none, not an
// error.
lib::Result<std::optional<std::string>> read_index_owner(LibraryFolder& library)
{
    std::lock_guard lock(library.mutex);
    auto file_lock = KORVEL_TRY(lock_folder_shared(library.folder));
    auto bytes = files::read_whole_file(index_file_of(library), files::LinkRule::refuse);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
        if (bytes.error() == std::errc::too_many_symbolic_link_levels)
            return std::unexpected(internal_link_error(kIndexFileName));
        return lib::fail(ErrorKind::io, "Could not read the sync index: " + bytes.error().message());
    }
    auto record = records::read_record(*bytes, index_shape());
    if (!record) return std::optional<std::string>();
    SyncIndex index = index_from(*record);
    // An owner made of nothing but white space counts as no owner.
    if (index.version != 1 || index.owner_user_id.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(index.owner_user_id));
}

lib::Result<SyncIndex> clear_quota_blocks(LibraryFolder& library)
{
    return with_bound_index(library, [](SyncIndex& index) {
        // The file is written only if some entry was blocked, so repeated calls do not rewrite an
        // unchanged index.
        bool cleared = false;
        for (auto& [id, entry] : index.docs)
            if (!entry.quota_blocked_hash.empty()) {
                entry.quota_blocked_hash.clear();
                cleared = true;
            }
        return cleared;
    });
}

lib::Result<SyncIndex> forget_document(LibraryFolder& library, std::string_view doc_id)
{
    return with_bound_index(library, [&](SyncIndex& index) {
        // Erasing an unknown id does nothing, yet the index is still saved, which also brings a
        // version 0 index to version 1.
        index.docs.erase(std::string(doc_id));
        return true;
    });
}

lib::Result<SyncIndex> rename_index_entry(LibraryFolder& library, std::string_view doc_id, std::string_view rel_path)
{
    return with_bound_index(library, [&](SyncIndex& index) {
        // The path is stored as given; whether it is valid or already used by another entry is not
        // checked here.
        if (auto found = index.docs.find(std::string(doc_id)); found != index.docs.end())
            found->second.rel_path = std::string(rel_path);
        return true;
    });
}

lib::Result<SyncIndex> apply_index_updates(LibraryFolder& library, const std::vector<IndexUpdate>& updates)
{
    // Updates apply in list order within a single save: a Put followed by a Remove of the same id
    // leaves no entry.
    return with_bound_index(library, [&](SyncIndex& index) {
        for (const auto& change : updates)
            update_index_entry(index, change);
        return true;
    });
}

lib::Result<SyncIndex> commit_pass_updates(
    LibraryFolder& library, std::string_view user_id, const std::vector<IndexUpdate>& updates, std::uint64_t seq)
{
    return with_bound_index(library, [&](SyncIndex& index) {
        const bool raises = seq > index.last_seen_seq;
        // Nothing new means no write: with last_seen_seq 40, an empty list and seq 40 is skipped,
        // while seq 41 is saved. A version other than 1 is saved regardless, so an owner-only
        // recovery becomes a current index.
        if (updates.empty() && !raises && index.version == 1) return false;
        // An owner already recorded stays, even if user_id differs.
        if (index.owner_user_id.empty()) index.owner_user_id = std::string(user_id);
        for (const auto& change : updates)
            update_index_entry(index, change);
        // The sequence number is saved together with the updates it covers, so a stored number
        // does not run ahead of its documents. A lower seq leaves it unchanged.
        if (raises) index.last_seen_seq = seq;
        return true;
    });
}

} // namespace library
