/*
 * Runs the planned actions one at a time and turns their outcomes into index changes, document
 * states and a new cursor. Reconciler hands each action to the document operations, which collect
 * results in one shared SyncWork. Around them, reconcile tracks which ids are settled, and the
 * first unsettled one in the listing bounds the cursor. One document's failure lets the rest go
 * on; a cancelled pass starts no further action but still commits what is done.
 */
#include "sync/reconcile.h"

#include <sys/stat.h>

#include <unordered_map>

#include "files/files.h"
#include "library/paths.h"
#include "library/scan.h"
#include "platform/random.h"
#include "sync/sync_engine.h"

namespace cloud_sync {

namespace {

using lib::ErrorKind;
using namespace action;
namespace update = library::update;

// Failures without a state of their own, such as a timeout, show as pending.
DocSyncState state_after(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::conflict:
    case ErrorKind::revisionConflict:
        return DocSyncState::conflict;
    case ErrorKind::locked:
        return DocSyncState::lockedElsewhere;
    case ErrorKind::quotaExceeded:
        return DocSyncState::overQuota;
    default:
        return DocSyncState::pending;
    }
}

bool still_active(SyncEngine& engine, const library::LibraryFolder& library)
{
    return engine.with_state([&](EngineState& state) {
        return state.enabled && sync_active(engine.transport()) && same_folder(state.folder, library.folder);
    });
}

// Holds references to the input and the work, so both must outlive it. The index stays as it was
// when the pass began; updates go only to work.changes.
class Reconciler {
public:
    Reconciler(const ReconcileInput& input, SyncWork& work)
        : in_(input)
        , scope_ {input.engine, input.library, input.snapshot, input.index, work}
        , engine_(input.engine)
        , transport_(input.engine.transport())
    { }

    lib::Result<void> perform(const SyncAction& planned)
    {
        return std::visit([this](const auto& a) { return run(a); }, planned);
    }

private:
    lib::Result<void> create_and_push(const std::string& id, const std::string& rel_path)
    {
        KORVEL_TRY(create_document(transport_, in_.snapshot, id, rel_path, engine_.device_id()));
        // Recorded before the push: if that fails, the new id still reaches the index and a later
        // pass does not have to create the document again.
        record_created_document(scope_.work.changes, id, rel_path);
        return push(scope_, {id, rel_path, 0});
    }

    lib::Result<void> run(const Create& a)
    {
        return create_and_push(a.reuse_id.value_or(platform::random_uuid_v4()), a.rel_path);
    }

    lib::Result<void> run(const RenameRemote& a)
    {
        lib::Result<void> renamed;
        {
            std::lock_guard ops(engine_.lock_ops());
            const auto lock = KORVEL_TRY(
                lock_document(transport_, in_.snapshot, a.doc_id, engine_.device_id(), engine_.device_name(), false));
            if (!lock.granted) return lib::fail(ErrorKind::locked, "Another device is editing this document");
            renamed = verify_access_unchanged(transport_, in_.snapshot);
            if (renamed) renamed = rename_document(transport_, in_.snapshot, a.doc_id, a.to, engine_.device_id());
            // Runs after a failed rename as well. A lock the editor holds on the same document
            // stays, and a failed release is only noted, because the rename itself may have
            // succeeded.
            if (!holds_editor_lock(engine_, a.doc_id) && verify_access_unchanged(transport_, in_.snapshot))
                if (auto released = release_lock(transport_, in_.snapshot, a.doc_id, engine_.device_id()); !released)
                    engine_.note_failure(released.error().code, 1);
        }
        // Examined only here, since returning inside the block would have skipped the release.
        KORVEL_TRY(renamed);
        return scan_local_document(scope_, a.doc_id, a.from, a.to);
    }

    lib::Result<void> run(const MoveLocal& a)
    {
        KORVEL_TRY(move_document_file(engine_, in_.library.folder, a.from, a.to));
        return scan_local_document(scope_, a.doc_id, a.from, a.to);
    }

    lib::Result<void> run(const Download& a)
    {
        // An id new to this device passes nullopt. After a MoveLocal in the same plan the entry
        // still has the old path, but its hash holds, as a move does not alter content.
        std::optional<std::string> expected;
        if (auto entry = in_.index.docs.find(a.doc_id); entry != in_.index.docs.end())
            expected = entry->second.plain_hash;
        return download(scope_, {a.doc_id, a.rel_path, expected, false});
    }

    lib::Result<void> run(const Push& a)
    {
        auto pushed = push(scope_, {a.doc_id, a.rel_path, a.base_revision});
        // The service has moved on since the listing. The conflict is resolved at once, except for
        // the open document, where the error goes back and shows as a conflict.
        if (pushed || pushed.error().code != ErrorKind::revisionConflict || is_open_path(engine_, a.rel_path))
            return pushed;
        return resolve_conflict(scope_, {a.doc_id, a.rel_path, false});
    }

    lib::Result<void> run(const Conflict& a)
    {
        KORVEL_TRY(resolve_conflict(scope_, {a.doc_id, a.rel_path, false}));
        // Dropped only after the resolution succeeded, so that a failure keeps the old entry for
        // the next pass.
        if (a.replaced_id) scope_.work.changes.push_back(update::Remove {*a.replaced_id});
        return {};
    }

    lib::Result<void> run(const TrashLocal& a)
    {
        const auto path = KORVEL_TRY(library::resolve_library_path(in_.library.folder, a.rel_path));
        {
            // The lock spans the check and the move. A file already gone is no error: the index
            // entry and the state are still removed. lstat looks at a link itself, so a dangling
            // one counts as present.
            std::lock_guard file_lock(engine_.library_file_lock());
            struct stat info { };
            if (::lstat(path.c_str(), &info) == 0)
                KORVEL_TRY(library::move_to_trash(in_.library.folder, a.rel_path, library::now_ms()));
        }
        scope_.work.changes.push_back(update::Remove {a.doc_id});
        scope_.work.states.erase(a.rel_path);
        return {};
    }

    lib::Result<void> run(const DeleteRemote& a)
    {
        KORVEL_TRY(delete_document(transport_, in_.snapshot, a.doc_id, engine_.device_id(), a.base_revision));
        scope_.work.changes.push_back(update::Remove {a.doc_id});
        scope_.work.states.erase(a.rel_path);
        return {};
    }

    lib::Result<void> run(const Recreate& a)
    {
        const std::string id = a.reuse_id.value_or(platform::random_uuid_v4());
        KORVEL_TRY(create_document(transport_, in_.snapshot, id, a.rel_path, engine_.device_id()));
        scope_.work.changes.push_back(update::Remove {a.doc_id});
        record_created_document(scope_.work.changes, id, a.rel_path);
        return push(scope_, {id, a.rel_path, 0});
    }

    lib::Result<void> run(const Restore& a) { return download(scope_, {a.doc_id, a.rel_path, std::nullopt, false}); }

    lib::Result<void> run(const RecordRevision& a)
    {
        scope_.work.changes.push_back(update::RaiseRevision {a.doc_id, a.revision});
        return {};
    }

    lib::Result<void> run(const TooLarge& a)
    {
        // Counts as success, so the document is settled and the cursor may pass it.
        set_doc_state(scope_.work.states, a.rel_path, DocSyncState::tooLarge);
        return {};
    }

    lib::Result<void> run(const SetState& a)
    {
        set_doc_state(scope_.work.states, a.rel_path, a.state);
        return {};
    }

    const ReconcileInput& in_;
    DocumentScope scope_;
    SyncEngine& engine_;
    SyncTransport& transport_;
};

} // namespace

lib::Result<void> scan_local_document(
    const DocumentScope& scope, std::string_view doc_id, std::string_view from, std::string_view to)
{
    library::IndexEntry entry;
    // Starts from the existing entry, so that fields not set here, such as the revision, survive.
    // Without a file stamp the old hash, size and time stay as well.
    if (auto found = scope.index.docs.find(std::string(doc_id)); found != scope.index.docs.end()) entry = found->second;
    const auto path = KORVEL_TRY(library::resolve_library_path(scope.library.folder, to));
    const auto stamp = KORVEL_TRY(library::local_file_stamp(path));
    if (const auto* read = std::get_if<library::FileStamp>(&stamp)) {
        entry.plain_hash = read->content_hash;
        entry.size = read->size;
        entry.mtime_ms = read->mtime_ms;
    }
    entry.rel_path = std::string(to);
    scope.work.changes.push_back(update::Put {std::string(doc_id), std::move(entry)});
    // Erasing comes first: with `from` equal to `to`, the other order would remove the new state.
    scope.work.states.erase(std::string(from));
    set_doc_state(scope.work.states, to, DocSyncState::synced);
    return {};
}

// An error does not mean that nothing was saved: a stopped pass, or one with a failure that
// concerns the whole engine, returns it after the index commit.
lib::Result<bool> reconcile(const ReconcileInput& in)
{
    auto& engine = in.engine;
    SyncWork work;
    // state.docs is replaced as a whole at the end, so each index entry needs a status here even
    // if no action touches it.
    for (const auto& [id, entry] : in.index.docs) {
        DocumentSyncStatus status;
        status.rel_path = entry.rel_path;
        work.states[entry.rel_path] = status;
    }
    for (const auto& doc : in.listing.documents)
        if (auto found = work.states.find(doc.rel_path); found != work.states.end())
            if (auto lock = foreign_lock(doc, engine.device_id())) {
                found->second.lock = lock_view_from_remote(*lock);
                found->second.state = DocSyncState::lockedElsewhere;
            }

    Reconciler reconciler(in, work);
    std::unordered_map<std::string, bool> settled;
    std::map<std::string, std::string> unplaceable; // document id to the path its state shows at
    std::optional<lib::AppError> stop, cycle;
    std::uint32_t failures = 0;
    bool failed = false;
    auto unsettle = [&](const std::vector<std::string>& ids) {
        for (const auto& id : ids)
            settled[id] = false;
    };

    for (const auto& planned : in.plan) {
        const auto ids = action_ids(planned);
        bool skip = false;
        // An earlier action left one of these ids unsettled, so this one may rest on work that was
        // not done, as a Download does on a failed MoveLocal.
        for (const auto& id : ids)
            if (auto found = settled.find(id); found != settled.end() && !found->second) skip = true;
        if (skip) continue;
        if (stop) {
            unsettle(ids);
            continue;
        }
        if (!still_active(engine, in.library) || !verify_access_unchanged(engine.transport(), in.snapshot)) {
            stop = lib::AppError::make(ErrorKind::cancelled, "Cloud Sync was switched off");
            unsettle(ids);
            continue;
        }
        auto result = verify_access_unchanged(engine.transport(), in.snapshot);
        if (result) result = reconciler.perform(planned);
        if (result) {
            // A name this disk cannot hold settles its document: only a new name, listed anew, changes that.
            const auto* set = std::get_if<SetState>(&planned);
            // A bare state has changed nothing on either side, so its document must come up again.
            const bool only_state = set && set->state != DocSyncState::nameTooLong;
            if (set && set->state == DocSyncState::nameTooLong)
                unplaceable.insert_or_assign(set->doc_id, set->rel_path);
            for (const auto& id : ids) {
                // An id settled before can drop to false here, but false never turns true.
                auto [at, fresh] = settled.try_emplace(id, !only_state);
                if (!fresh && at->second) at->second = !only_state;
            }
            continue;
        }
        const lib::AppError& error = result.error();
        failures = failures == std::numeric_limits<std::uint32_t>::max() ? failures : failures + 1;
        unsettle(ids);
        if (error.code == ErrorKind::cancelled || error.code == ErrorKind::syncDisabled) {
            stop = error;
            continue;
        }
        engine.note_failure(error.code, 1);
        failed = true;
        if (auto path = action_state_path(planned)) set_doc_state(work.states, *path, state_after(error.code));
        const auto kind = error.code;
        // An unauthorized error replaces whatever was kept; of the others the first stands. After
        // a timeout, an unauthorized and an io error, the unauthorized one is returned.
        if (kind == ErrorKind::unauthorized)
            cycle = error;
        else if (!cycle
            && (kind == ErrorKind::timeout || kind == ErrorKind::http || kind == ErrorKind::io
                || kind == ErrorKind::rateLimited || kind == ErrorKind::blocked))
            cycle = error;
    }

    // The cursor passes each settled document in seq order, up to the first unsettled one.
    std::uint64_t cursor = in.index.last_seen_seq;
    bool stopped = false;
    for (const auto& doc : in.listing.documents) {
        // With 11, 12 and 13 listed and 12 unsettled, the cursor stops at 11, and 13 is listed
        // again although it may be done. A document without an action does not hold it back.
        if (auto found = settled.find(doc.id); found != settled.end() && !found->second) {
            stopped = true;
            break;
        }
        cursor = std::max(cursor, doc.seq);
    }
    // latest_seq can lie beyond pages that were not read, so it counts only for a complete
    // listing.
    if (!stopped && in.listing.complete) cursor = std::max(cursor, in.listing.latest_seq);
    // Runs for a stopped pass too, so that actions already carried out are not lost from the
    // index.
    KORVEL_TRY(library::commit_pass_updates(in.library, in.snapshot.user_id, work.changes, cursor));
    if (stop) return std::unexpected(*stop);

    const bool published = engine.with_state([&](EngineState& state) {
        // Checked again, as sync may have been switched off or the folder changed during the run;
        // these states would then no longer apply.
        if (!state.enabled || !sync_active(engine.transport()) || !same_folder(state.folder, in.library.folder))
            return false;
        // Documents whose names this disk cannot hold keep showing until they are listed again.
        for (const auto& doc : in.listing.documents)
            state.unplaceable.erase(doc.id);
        // merge keeps existing keys, so the listed ids had to be erased first for a new path to
        // take hold.
        state.unplaceable.merge(unplaceable);
        for (const auto& [id, rel_path] : state.unplaceable)
            set_doc_state(work.states, rel_path, DocSyncState::nameTooLong);
        state.docs = std::move(work.states);
        state.pending = failures;
        auto& lock = state.editor_lock;
        // Only the lock seen at the start is updated; one taken during the pass may know more than
        // this listing.
        if (lock && in.editor_lock.present && lock->generation == in.editor_lock.generation) {
            for (const auto& doc : in.listing.documents) {
                if (doc.id != lock->doc_id) continue;
                lock->remote_revision = std::max(lock->remote_revision, doc.revision);
                if (!doc.deleted)
                    lock->remote_change = !doc.rel_path.empty() && doc.rel_path != lock->rel_path
                        ? std::optional(doc.rel_path)
                        : std::nullopt;
                lock->holder = foreign_lock(doc, engine.device_id());
                // Only withdraws editing; a vanished holder does not give it back here.
                if (lock->holder) lock->editable = false;
            }
        }
        return true;
    });
    if (published && cycle) return std::unexpected(*cycle);
    return failed;
}

} // namespace cloud_sync
