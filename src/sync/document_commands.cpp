/*
 * Carries out single-document requests: take the service's version over the local file, rename,
 * delete, or copy an outside file into the Library. Each command holds the pass lock, checks
 * access, loads the index through open_library_folder, and checks access again before it goes on.
 * Rename and delete ask the service first, then change the file, the engine state in memory and
 * last the index, so a refusal by the service leaves the device as it was. Reload hands the
 * transfer to download or resolve_conflict, which queue index updates and states in a SyncWork
 * that it then applies.
 */
#include "sync/document_commands.h"

#include <sys/stat.h>

#include "files/files.h"
#include "library/paths.h"
#include "library/scan.h"
#include "platform/utf8.h"
#include "sync/access.h"
#include "sync/counters.h"
#include "sync/documents.h"
#include "sync/planner.h"
#include "sync/sync_engine.h"

namespace cloud_sync {

namespace {

using lib::ErrorKind;

lib::AppError not_in_library() { return lib::AppError::make(ErrorKind::parse, "That document is not in the Library"); }

} // namespace

lib::Result<library::SyncIndex> open_library_folder(SyncEngine& engine, library::LibraryFolder& library)
{
    auto index = KORVEL_TRY(engine.blocking<library::SyncIndex>([&] { return library::load_bound_index(library); }));
    const auto user = engine.transport().auth->current_identity().user_id;
    // An index with no owner passes for whoever is signed in. One with an owner is refused when
    // another user is signed in and also when nobody is.
    if (!index.owner_user_id.empty() && (!user || *user != index.owner_user_id))
        return lib::fail(ErrorKind::conflict, std::string(kWrongAccountMessage));
    return index;
}

// Compares the file's hash with the one in the index to choose the way: equal means no local edit,
// so a plain download replaces the file; different means resolve_conflict keeps the edit first.
// The record's checks all come before either, so a deleted, renamed or unreadable document is
// refused with no file touched.
lib::Result<void> reload_synced_document(SyncEngine& engine, std::string_view path, std::string_view expected)
{
    const auto rel_path = engine.library_rel_path(path);
    if (!rel_path) return lib::fail(ErrorKind::notConfigured, "That document is not in the Cloud Sync Library");
    std::lock_guard pass(engine.pass_lock());
    KORVEL_TRY(access::check_access(engine, expected, true));
    const auto library = engine.active_library();
    if (!library) return lib::fail(ErrorKind::notConfigured, "Turn on Cloud Sync before reloading this document");
    const library::SyncIndex index = KORVEL_TRY(open_library_folder(engine, *library));
    const auto doc_id = index.find_by_path(*rel_path);
    if (!doc_id) return lib::fail(ErrorKind::parse, "That document is not in the Library");
    const library::IndexEntry entry = index.docs.at(*doc_id);
    const AccessSnapshot snapshot = KORVEL_TRY(request_context(engine.transport()));
    // Asked again because loading the index and making the snapshot take time, in which the access
    // checked above may have changed.
    KORVEL_TRY(access::check_access(engine, expected, true));

    const auto record = KORVEL_TRY(read_document(engine.transport(), snapshot, *doc_id));
    if (!record) return lib::fail(ErrorKind::http, "That document is no longer on the service");
    if (record->deleted) return lib::fail(ErrorKind::conflict, "That document was deleted on another device");
    if (record->rel_path != *rel_path)
        return lib::fail(ErrorKind::conflict,
            "That document was renamed on another device. Close and reopen it to follow the new name.");
    if (!has_known_encoding(record->content_encoding))
        return lib::fail(ErrorKind::conflict, "This version uses a content format this build cannot read");

    const auto file = KORVEL_TRY(library::resolve_library_path(library->folder, *rel_path));
    const auto stamp = KORVEL_TRY(library::local_file_stamp(file));
    const auto* read = std::get_if<library::FileStamp>(&stamp);

    SyncWork work;
    const DocumentScope scope {engine, *library, snapshot, index, work};
    lib::Result<void> outcome;
    if (read && read->content_hash != entry.plain_hash) {
        // The true skips the open check: the document being reloaded may well be the one in the
        // editor, and write_download would otherwise refuse it.
        outcome = resolve_conflict(scope, {*doc_id, *rel_path, true});
    } else {
        // With no stamp to go by, seen stays empty, and write_download then goes ahead only if
        // nothing stands at the path. A file that is there but gave no stamp ends as a conflict
        // instead of being overwritten.
        std::optional<std::string> seen;
        if (read) seen = read->content_hash;
        outcome = download(scope, {*doc_id, *rel_path, seen, true});
    }
    // Applied before the outcome is looked at, because a failed run can leave updates that matter,
    // such as the id of a conflict copy already created on the service or a ResetMtime.
    if (!work.changes.empty())
        KORVEL_TRY(
            engine.blocking<library::SyncIndex>([&] { return library::apply_index_updates(*library, work.changes); }));
    KORVEL_TRY(outcome);

    const auto reloaded
        = KORVEL_TRY(engine.blocking<library::SyncIndex>([&] { return library::load_bound_index(*library); }));
    const auto found = reloaded.docs.find(*doc_id);
    // The index just written is the source of the revision; the record read earlier serves only if
    // the entry is gone.
    const std::uint64_t revision = found != reloaded.docs.end() ? found->second.revision : record->revision;
    engine.with_state([&](EngineState& state) {
        for (auto& [at, status] : work.states)
            state.docs[at] = status;
        // Both path and document id must match, since the editor may have moved to another
        // document meanwhile. Equal revisions tell that the editor's side is level with the
        // service.
        if (auto& held = state.editor_lock; held && held->rel_path == *rel_path && held->doc_id == *doc_id) {
            held->local_revision = revision;
            held->remote_revision = revision;
        }
    });
    engine.wake_signal().notify();
    return {};
}

lib::Result<std::optional<std::string>> rename_library_document(
    SyncEngine& engine, std::string_view doc_id, std::string_view rel_path, std::string_view expected)
{
    std::lock_guard pass(engine.pass_lock());
    KORVEL_TRY(access::check_access(engine, expected, true));
    const auto library = engine.active_library();
    if (!library) return lib::fail(ErrorKind::notConfigured, "Turn on Cloud Sync before renaming Library documents");
    KORVEL_TRY(library::validate_rel_path(rel_path));
    const library::SyncIndex index = KORVEL_TRY(open_library_folder(engine, *library));
    const auto entry = index.docs.find(std::string(doc_id));
    if (entry == index.docs.end()) return std::unexpected(not_in_library());
    const std::string old_path = entry->second.rel_path;
    const auto from = KORVEL_TRY(library::resolve_library_path(library->folder, old_path));
    const auto to = KORVEL_TRY(library::resolve_library_path(library->folder, rel_path));
    if (library::destination_occupied(from, to))
        return lib::fail(ErrorKind::conflict, "There is already a document at " + std::string(rel_path));
    const AccessSnapshot context = KORVEL_TRY(request_context(engine.transport()));
    KORVEL_TRY(access::check_access(engine, expected, true));

    auto& transport = engine.transport();
    lib::Result<void> renamed;
    {
        // Held from taking the document lock until it is given back, so no other holder of
        // lock_ops can come between these requests.
        std::lock_guard ops(engine.lock_ops());
        const auto lock
            = KORVEL_TRY(lock_document(transport, context, doc_id, engine.device_id(), engine.device_name(), false));
        if (!lock.granted) return lib::fail(ErrorKind::locked, "Another device is editing this document");
        // Getting the lock took a round trip, so access is verified once more before the rename
        // goes out under this context.
        renamed = verify_access_unchanged(transport, context);
        if (renamed) renamed = rename_document(transport, context, doc_id, rel_path, engine.device_id());
        // The user's own edit lock on this document stays held.
        if (!holds_editor_lock(engine, doc_id) && verify_access_unchanged(transport, context))
            if (auto released = release_lock(transport, context, doc_id, engine.device_id()); !released)
                engine.note_failure(released.error().code, 1);
    }
    // Looked at only here, after the block, so that a failed rename still gives the document lock
    // back.
    KORVEL_TRY(renamed);
    KORVEL_TRY(move_document_file(engine, library->folder, old_path, rel_path));

    const std::string new_rel(rel_path);
    const std::string new_absolute = library::path_text(to);
    const bool followed = engine.with_state([&](EngineState& state) {
        bool follow = false;
        // The map is keyed by path, so the status is taken out, given its new path and put back
        // under the new key; an entry already there is replaced.
        if (auto node = state.docs.extract(old_path)) {
            node.mapped().rel_path = new_rel;
            state.docs.insert_or_assign(new_rel, std::move(node.mapped()));
        }
        if (state.open_path && *state.open_path == old_path) {
            state.editor_path = new_absolute;
            state.open_path = new_rel;
            follow = true;
        }
        if (state.pass_paths.erase(old_path)) state.pass_paths.insert(new_rel);
        if (state.editor_lock && state.editor_lock->rel_path == old_path) {
            state.editor_lock->rel_path = new_rel;
            follow = true;
        }
        return follow;
    });
    // Uses doc_id to find the entry, as the path is what changes.
    KORVEL_TRY(
        engine.blocking<library::SyncIndex>([&] { return library::rename_index_entry(*library, doc_id, rel_path); }));
    engine.wake_signal().notify();
    if (followed) return new_absolute;
    return std::nullopt;
}

lib::Result<bool> delete_library_document(SyncEngine& engine, std::string_view doc_id, std::string_view expected)
{
    std::lock_guard pass(engine.pass_lock());
    KORVEL_TRY(access::check_access(engine, expected, true));
    const auto library = engine.active_library();
    if (!library) return lib::fail(ErrorKind::notConfigured, "Turn on Cloud Sync before deleting Library documents");
    const library::SyncIndex index = KORVEL_TRY(open_library_folder(engine, *library));
    const auto entry = index.docs.find(std::string(doc_id));
    if (entry == index.docs.end()) return std::unexpected(not_in_library());
    const std::string rel_path = entry->second.rel_path;
    const AccessSnapshot context = KORVEL_TRY(request_context(engine.transport()));
    KORVEL_TRY(access::check_access(engine, expected, true));
    // Sends the revision this device last recorded, not one freshly read from the service. On
    // failure the function returns here, with the file, state and index unchanged.
    KORVEL_TRY(delete_document(engine.transport(), context, doc_id, engine.device_id(), entry->second.revision));
    {
        std::lock_guard file_lock(engine.library_file_lock());
        KORVEL_TRY(library::move_to_trash(library->folder, rel_path, library::now_ms()));
    }
    // Clears what still points at the path, so the editor no longer counts it as open. The answer
    // is true if either the open path or the lock matched.
    const bool marked = engine.with_state([&](EngineState& state) {
        bool mark = false;
        state.docs.erase(rel_path);
        if (state.open_path && *state.open_path == rel_path) {
            state.editor_path.reset();
            state.open_path.reset();
            mark = true;
        }
        if (state.editor_lock && state.editor_lock->rel_path == rel_path) {
            // The service dropped the lock with the document: nothing to give back.
            saturating_raise(state.identity_changes);
            state.editor_lock.reset();
            mark = true;
        }
        return mark;
    });
    KORVEL_TRY(engine.blocking<library::SyncIndex>([&] { return library::forget_document(*library, doc_id); }));
    engine.wake_signal().notify();
    return marked;
}

lib::Result<std::string> move_current_into_library(
    SyncEngine& engine, const std::string& source_text, std::string_view expected)
{
    std::lock_guard pass(engine.pass_lock());
    KORVEL_TRY(access::check_access(engine, expected, true));
    const auto library = engine.bound_library();
    if (!library) return lib::fail(ErrorKind::notConfigured, "Cloud Sync is not set up");
    // The index itself is not needed; the call is made for its ownership check.
    KORVEL_TRY(open_library_folder(engine, *library));
    const library::Path source(source_text);
    const library::Path& root = library->folder;

    struct stat info { };
    const bool present = ::stat(source.c_str(), &info) == 0;
    // A source already in the Library is answered with its own path and nothing is copied. A
    // missing source skips this and fails at the read below.
    if (present)
        if (auto inside = library::relative_document_path(root, source))
            return library::path_text(KORVEL_TRY(library::resolve_library_path(root, *inside)));

    const std::string name = source.filename().native();
    if (name.empty() || !platform::is_valid_utf8(name))
        return lib::fail(ErrorKind::parse, "That file's name is not valid text");
    // Composed form gives one spelling per name: an e followed by a combining acute accent becomes
    // the single character é.
    const std::string candidate = library::normalize_nfc(name);
    KORVEL_TRY(library::validate_rel_path(candidate));
    const auto target = KORVEL_TRY(library::resolve_library_path(root, candidate));
    // Cuts six bytes off the end without looking at them: "notes.mdann", 11 bytes, gives "notes".
    std::string base = candidate.substr(0, candidate.size() - std::string_view(".mdann").size());
    struct stat existing { };
    // lstat does not follow links, so even a link that leads nowhere counts as taking the name.
    // The file then goes in under a conflict copy name.
    if (::lstat(target.c_str(), &existing) == 0) {
        const std::string copy = KORVEL_TRY(library::conflict_copy_name(root, library::clean_file_stem(candidate),
            engine.device_name(), library::format_conflict_time(library::now_ms())));
        KORVEL_TRY(library::resolve_library_path(root, copy));
        base = copy.substr(0, copy.size() - std::string_view(".mdann").size());
    }
    // The files layer's limit, before anything is read.
    if (present && static_cast<std::uint64_t>(info.st_size) > files::kMaxFileBytes)
        return std::unexpected(files::too_large());
    auto bytes = files::read_whole_file(source);
    if (!bytes) return lib::fail(ErrorKind::io, "Could not read " + source_text + ": " + bytes.error().message());
    // Reading a large file can take a while, so access is checked again before anything is
    // written.
    KORVEL_TRY(access::check_access(engine, expected, true));
    std::string written;
    {
        std::lock_guard file_lock(engine.library_file_lock());
        // Checked again right before the write: no link may lead out of the Library meanwhile.
        KORVEL_TRY(library::resolve_library_path(root, base + ".mdann"));
        // The name that was really written comes back and goes into the answer, rather than one
        // built from base. No index entry is added here.
        written = KORVEL_TRY(library::write_new_document(root, base, *bytes));
    }
    engine.wake_signal().notify();
    return library::path_text(root / written);
}

} // namespace cloud_sync
