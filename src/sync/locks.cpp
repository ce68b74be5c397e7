/*
 * Takes, renews and gives back the service-side edit lock for the document open in the editor. The
 * editor's calls enter by path, are mapped to a library-relative path and share acquire_lock; each
 * sync pass enters through keep_up_locks. All of them work on one record, state.editor_lock. Lock
 * requests run between with_state calls, so the record may be replaced while a reply is on its
 * way; the generation copied from identity_changes tells a current record from a replaced one.
 * lock_ops puts acquisition, release and upkeep in sequence, while exit and session changes alter
 * the record without it.
 */
#include "sync/locks.h"

#include "sync/access.h"
#include "sync/counters.h"
#include "sync/document_commands.h"
#include "sync/documents.h"
#include "sync/sync_engine.h"

namespace cloud_sync {

namespace {

using lib::ErrorKind;

// Gives 0 both when there is no id and when the index lacks the document, so a document unknown to
// the index starts from revision 0.
std::uint64_t indexed_revision(const library::SyncIndex& index, const std::optional<std::string>& doc_id)
{
    if (!doc_id) return 0;
    auto found = index.docs.find(*doc_id);
    return found == index.docs.end() ? 0 : found->second.revision;
}

// The lock to give back for a record: its document, or one set aside after an identity change.
std::optional<std::string> lock_to_give_back(const EditorLock& record)
{
    // The current id comes first. An empty result means no lock is known for the record, and
    // callers then skip the release request.
    if (!record.doc_id.empty()) return record.doc_id;
    return record.stale_lock_doc_id;
}

// For a lock that was granted but has no record to belong to: the failure is noted and the
// caller's own result stands.
void release_noting_failure(SyncEngine& engine, const AccessSnapshot& context, const std::string& doc_id)
{
    if (auto released = release_lock(engine.transport(), context, doc_id, engine.device_id()); !released)
        engine.note_failure(released.error().code, 1);
}

lib::AppError no_session()
{
    return lib::AppError::make(ErrorKind::notConfigured, "Cloud Sync is unavailable for this session");
}

} // namespace

LockStatus free_lock_status() { return {}; }

// Works in three steps: put a record for the path in place, give back the previous document's
// lock, then ask the service and apply the reply if the record is still the same. An existing
// record for another path is replaced even when the later request fails.
lib::Result<LockStatus> acquire_lock(
    SyncEngine& engine, std::string_view rel_path, std::string_view expected, bool force)
{
    if (engine.disabled()) return std::unexpected(no_session());
    const auto library = engine.active_library();
    if (!library) return free_lock_status();
    // Held to the end, requests included, so a close or a pass's upkeep waits until this opening
    // has settled.
    std::lock_guard ops(engine.lock_ops());
    KORVEL_TRY(access::check_access(engine, expected, true));
    const library::SyncIndex index = KORVEL_TRY(open_library_folder(engine, *library));
    const auto doc_id = index.find_by_path(rel_path);
    const std::uint64_t indexed = indexed_revision(index, doc_id);

    std::optional<std::string> give_back;
    const std::uint64_t my_generation = engine.with_state([&](EngineState& state) {
        // Opening the same path again keeps its record and generation, so there is nothing to give
        // back and the marks already recorded survive.
        if (state.editor_lock && state.editor_lock->rel_path == rel_path) return state.editor_lock->generation;
        saturating_raise(state.identity_changes);
        if (state.editor_lock) give_back = lock_to_give_back(*state.editor_lock);
        EditorLock record;
        record.rel_path = std::string(rel_path);
        // An empty id marks a document the index does not know yet; acquire_pending_lock looks it
        // up again by path, and keep_upload_lock can fill it in.
        record.doc_id = doc_id.value_or("");
        record.local_revision = record.remote_revision = indexed;
        record.renewed_ms = engine.now_ms();
        record.generation = state.identity_changes;
        state.editor_lock = std::move(record);
        return state.identity_changes;
    });
    // The old lock is returned outside with_state because it takes a request. A failure here is
    // noted but does not stop the new document from opening.
    if (give_back) {
        auto context = request_context(engine.transport());
        if (!context)
            engine.note_failure(context.error().code, 1);
        else if (auto released = release_lock_now(engine.transport(), *context, *give_back, engine.device_id());
                 !released)
            engine.note_failure(released.error().code, 1);
    }
    if (!doc_id) {
        // Not on the service yet: the next pass uploads it and then takes the lock.
        engine.wake_signal().notify();
        return free_lock_status();
    }
    // While locks are being given back no new one may be taken, so the document is reported
    // editable without asking the service.
    if (engine.with_state([](EngineState& state) { return state.releasing_lock; }))
        return LockStatus {true, DocSyncState::synced, std::nullopt, indexed, false};

    const AccessSnapshot context = KORVEL_TRY(request_context(engine.transport()));
    // Opening the index and returning the old lock may have taken time, so access is checked again
    // just before the lock request.
    KORVEL_TRY(access::check_access(engine, expected, true));
    const LockReply reply = KORVEL_TRY(
        lock_document(engine.transport(), context, *doc_id, engine.device_id(), engine.device_name(), force));
    const std::uint64_t local = indexed;
    // A reply without a revision counts as the local one, so disk_changed stays false. With local
    // 7 and a reply of 9 the status carries revision 9, and disk_changed is true if the lock was
    // granted.
    const std::uint64_t remote = reply.revision.value_or(local);
    const bool unchanged = verify_access_unchanged(engine.transport(), context).has_value();
    const bool applied = engine.with_state([&](EngineState& state) {
        saturating_raise(state.identity_changes);
        auto& held = state.editor_lock;
        // The path alone is not enough: the same document may have been closed and opened again,
        // or its session reset, during the request. The generation shows that.
        if (!held || !unchanged || held->rel_path != rel_path || held->generation != my_generation) return false;
        held->doc_id = *doc_id;
        held->stale_lock_doc_id.reset();
        held->local_revision = local;
        // The remote mark only rises, so a lower revision in this reply cannot undo one recorded
        // earlier.
        held->remote_revision = std::max(held->remote_revision, remote);
        held->renewed_ms = engine.now_ms();
        held->editable = reply.granted;
        if (reply.granted) held->was_editable = true;
        // A refusal that names no holder leaves this empty, which waits_for_lock reads as still
        // waiting, so later passes ask again.
        held->holder = reply.granted ? std::nullopt : reply.lock;
        held->generation = state.identity_changes;
        return true;
    });
    // The editor moved on meanwhile: the lock just taken belongs to nobody.
    if (!applied && reply.granted && unchanged) release_noting_failure(engine, context, *doc_id);
    // The reply was obtained under access that no longer holds, so it is not shown as the
    // document's status.
    if (!unchanged) return free_lock_status();
    LockStatus status;
    status.editable = reply.granted;
    status.state = reply.granted ? DocSyncState::synced : DocSyncState::lockedElsewhere;
    if (reply.lock) status.lock = lock_view_from_remote(*reply.lock);
    status.revision = remote;
    status.disk_changed = reply.granted && remote > local;
    return status;
}

lib::Result<LockStatus> acquire_document_lock(SyncEngine& engine, std::string_view path, std::string_view expected)
{
    // Noted before the library test, so a file outside the Library also becomes the editor's path.
    engine.note_editor_path(std::string(path));
    const auto rel_path = engine.library_rel_path(path);
    if (!rel_path) return free_lock_status();
    return acquire_lock(engine, *rel_path, expected, false);
}

lib::Result<LockStatus> takeover_document_lock(SyncEngine& engine, std::string_view path, std::string_view expected)
{
    // Checked before the path is mapped, so a takeover under outdated access fails even for a file
    // outside the Library. acquire_lock checks again once it holds lock_ops.
    KORVEL_TRY(access::check_access(engine, expected, true));
    const auto rel_path = engine.library_rel_path(path);
    if (!rel_path) return free_lock_status();
    return acquire_lock(engine, *rel_path, expected, true);
}

lib::Result<void> release_document_lock(SyncEngine& engine, std::string_view path)
{
    // Compares the path first: a late close of one document must not clear the record of another
    // opened since. This happens before the library test, so it covers files outside the Library
    // too.
    engine.with_state([&](EngineState& state) {
        if (state.editor_path && *state.editor_path == path) {
            state.editor_path.reset();
            state.open_path.reset();
        }
    });
    const auto rel_path = engine.library_rel_path(path);
    if (!rel_path) return {};
    std::lock_guard ops(engine.lock_ops());
    // Remembers whose lock this is. Once the request context is known the two accounts are
    // compared, so that one account's token is not used to return another's lock.
    const auto user = engine.with_state([](EngineState& state) { return state.user_id; });
    if (engine.disabled()) return std::unexpected(no_session());
    // The record leaves the state before any request is made. If the release then fails, the error
    // is returned but the document is closed here all the same.
    const auto taken = engine.with_state([&](EngineState& state) -> std::optional<EditorLock> {
        if (state.editor_lock && state.editor_lock->rel_path == *rel_path) {
            saturating_raise(state.identity_changes);
            return std::exchange(state.editor_lock, std::nullopt);
        }
        // release_locks_on_exit has already taken the record and left its path behind; closing the
        // document clears that trace.
        if (state.released_path && *state.released_path == *rel_path) {
            state.released_path.reset();
            saturating_raise(state.identity_changes);
        }
        return std::nullopt;
    });
    if (!taken) return {};
    const auto doc_id = lock_to_give_back(*taken);
    // A record without an id has no known lock to return, for example a document not yet uploaded,
    // so closing it succeeds without a request.
    if (!doc_id) return {};
    auto context = request_context(engine.transport());
    if (!context) {
        engine.note_failure(context.error().code, 1);
        return std::unexpected(context.error());
    }
    if (user && *user != context->user_id) return lib::fail(ErrorKind::cancelled, "Cloud Sync account changed");
    if (auto released = release_lock_now(engine.transport(), *context, *doc_id, engine.device_id()); !released) {
        engine.note_failure(released.error().code, 1);
        return std::unexpected(released.error());
    }
    return {};
}

void notify_document_saved(SyncEngine& engine, std::string_view path)
{
    const auto rel_path = engine.library_rel_path(path);
    if (!rel_path) return;
    engine.with_state([&](EngineState& state) {
        auto found = state.docs.find(*rel_path);
        // These four states outlast a save: setting them to pending would hide a condition the
        // user still has to see. The path is queued for the pass either way.
        const bool kept = found != state.docs.end()
            && (found->second.state == DocSyncState::conflict || found->second.state == DocSyncState::tooLarge
                || found->second.state == DocSyncState::overQuota
                || found->second.state == DocSyncState::deletedRemote);
        if (!kept) {
            const bool was_pending = found != state.docs.end() && found->second.state == DocSyncState::pending;
            set_doc_state(state.docs, *rel_path, DocSyncState::pending);
            // Counts documents, not saves: two saves in a row raise the counter by 1. At the
            // type's maximum it stays put instead of wrapping to 0.
            if (!was_pending && state.pending != std::numeric_limits<std::uint32_t>::max()) ++state.pending;
        }
        // sync_pass takes this set and hands it to the library scan.
        state.pass_paths.insert(*rel_path);
    });
    engine.wake_signal().notify();
}

void release_held_lock(
    SyncEngine& engine, const std::optional<EditorLock>& taken, const std::optional<std::string>& user)
{
    // The caller has already removed the record from the state. Waiting here lets an acquisition
    // in progress finish first; it finds its record gone and returns its own grant.
    std::lock_guard ops(engine.lock_ops());
    if (engine.disabled() || !taken) return;
    const auto doc_id = lock_to_give_back(*taken);
    if (!doc_id) return;
    auto context = request_context(engine.transport());
    if (!context) {
        engine.note_failure(context.error().code, 1);
        return;
    }
    // A lock of an account that is no longer signed in is not this token's to give back.
    if (user && *user != context->user_id) return;
    if (auto released = release_lock_now(engine.transport(), *context, *doc_id, engine.device_id()); !released)
        engine.note_failure(released.error().code, 1);
}

void release_locks_on_exit(SyncEngine& engine)
{
    std::optional<EditorLock> taken;
    std::optional<std::string> user;
    // One step for all of it: once the record is out, releasing_lock already keeps acquire_lock
    // and acquire_pending_lock from sending new lock requests.
    engine.with_state([&](EngineState& state) {
        saturating_raise(state.identity_changes);
        taken = std::exchange(state.editor_lock, std::nullopt);
        // Lets a pass still running treat the document as open, since sync_pass falls back to this
        // path when there is neither an open path nor a record.
        state.released_path = taken ? std::optional(taken->rel_path) : std::nullopt;
        state.releasing_lock = true;
        user = state.user_id;
    });
    release_held_lock(engine, taken, user);
    // Lock taking stays suspended: nobody would give back a lock taken after this.
    engine.with_state([](EngineState& state) {
        state.released_path.reset();
        // acquire_lock still creates a record while releasing_lock is set, so one may have
        // appeared during the release. It holds no lock and is dropped.
        state.editor_lock.reset();
    });
}

void forget_signed_out_account(SyncEngine& engine)
{
    engine.with_state([](EngineState& state) {
        state.docs.clear();
        state.unplaceable.clear();
        state.usage.reset();
        state.last_synced_ms.reset();
        state.pending = 0;
        state.backoff = std::chrono::milliseconds(0);
        state.releasing_lock = false;
        state.released_path.reset();
        // Replies to requests begun before the sign-out compare generations, so the counter moves
        // on with the rest.
        saturating_raise(state.identity_changes);
        if (state.enabled && state.folder) {
            state.sync_state = SyncState::authRequired;
            state.message = "Sign in to sync your Library.";
        }
    });
}

void restore_after_failed_sign_out(SyncEngine& engine, const std::optional<EditorLock>& taken)
{
    engine.with_state([&](EngineState& state) {
        state.releasing_lock = false;
        state.released_path.reset();
        // Lock taking has resumed by this point whatever the outcome. The record returns only if
        // no newer one exists and the editor still shows the same path.
        if (!taken || state.editor_lock || !state.open_path || *state.open_path != taken->rel_path) return;
        EditorLock record = *taken;
        // With no id, no holder and no grant the record counts as waiting, so the next pass looks
        // up the id by path and asks for the lock again.
        record.doc_id.clear();
        record.holder.reset();
        record.editable = false;
        saturating_raise(state.identity_changes);
        record.generation = state.identity_changes;
        state.editor_lock = std::move(record);
    });
}

namespace {

// A record waits for its lock while it is neither granted nor refused by a
// named holder: its document was not on the service yet, the request failed
// (the service was unreachable when the document opened), a new session
// reset it, or a renewal was refused without saying who has it. The document
// stays editable here meanwhile, so each pass asks again until it is granted
// or another device is named (the page then offers "Take over").
bool waits_for_lock(const EditorLock& held) { return !held.editable && !held.holder; }

// Asks for the lock of a waiting record without forcing it. True also covers having nothing to do
// and access having changed; false means a failure was noted, with the record left waiting for the
// next pass.
bool acquire_pending_lock(SyncEngine& engine, const AccessSnapshot& context, const library::SyncIndex& index)
{
    if (!verify_access_unchanged(engine.transport(), context)) return true;
    struct Pending {
        // doc_id is the document to lock, recorded_id what the record held at the time. They
        // differ when the id came from the index, and the later comparison must use the recorded
        // one.
        std::string rel_path, doc_id, recorded_id;
        std::uint64_t base = 0, generation = 0;
    };
    const auto pending = engine.with_state([&](EngineState& state) -> std::optional<Pending> {
        const auto& held = state.editor_lock;
        if (state.releasing_lock || !held || !waits_for_lock(*held)) return std::nullopt;
        const auto id = held->doc_id.empty() ? index.find_by_path(held->rel_path) : std::optional(held->doc_id);
        if (!id) return std::nullopt;
        return Pending {held->rel_path, *id, held->doc_id, indexed_revision(index, id), held->generation};
    });
    if (!pending) return true;
    auto reply
        = lock_document(engine.transport(), context, pending->doc_id, engine.device_id(), engine.device_name(), false);
    if (!reply) {
        engine.note_failure(reply.error().code, 1);
        return false;
    }
    const bool valid = verify_access_unchanged(engine.transport(), context).has_value();
    const bool updated = engine.with_state([&](EngineState& state) {
        saturating_raise(state.identity_changes);
        auto& held = state.editor_lock;
        // recorded_id may be empty, so this also notices an id filled in during the request.
        if (!held || !valid || held->rel_path != pending->rel_path || held->doc_id != pending->recorded_id
            || held->generation != pending->generation)
            return false;
        if (held->doc_id.empty()) {
            // The record was opened without an id, so its marks start at the index's revision: at
            // 12 there, both become 12.
            held->local_revision = held->remote_revision = pending->base;
        } else {
            // Opened with its id already known: the marks of that opening stand.
            held->remote_revision = std::max(held->remote_revision, reply->revision.value_or(0));
        }
        held->doc_id = pending->doc_id;
        held->stale_lock_doc_id.reset();
        held->renewed_ms = engine.now_ms();
        held->editable = reply->granted;
        if (reply->granted) held->was_editable = true;
        held->holder = reply->granted ? std::nullopt : reply->lock;
        held->generation = state.identity_changes;
        return true;
    });
    if (reply->granted && !valid) {
        // Given back by whoever next releases this record, under the access it was taken with.
        engine.with_state([&](EngineState& state) {
            auto& held = state.editor_lock;
            // An empty doc_id here is what note_session leaves after a new session of the same
            // user. The id is set aside so that lock_to_give_back can still find it.
            if (state.user_id == context.user_id && held && held->rel_path == pending->rel_path && held->doc_id.empty())
                held->stale_lock_doc_id = pending->doc_id;
        });
        return true;
    }
    // Access still holds but the record has moved on, so the lock is returned at once under the
    // context it was taken with.
    if (reply->granted && !updated) {
        if (auto released = release_lock(engine.transport(), context, pending->doc_id, engine.device_id()); !released) {
            engine.note_failure(released.error().code, 1);
            return false;
        }
    }
    return true;
}

// Renews by asking for the same lock again, without force. The generation is left as it is,
// because the record still stands for the same opening.
bool renew_held_lock(SyncEngine& engine, const AccessSnapshot& context)
{
    if (!verify_access_unchanged(engine.transport(), context)) return true;
    const std::int64_t now = engine.now_ms();
    const auto due = engine.with_state([&](EngineState& state) -> std::optional<std::pair<std::string, std::uint64_t>> {
        const auto& held = state.editor_lock;
        // A record renewed at 1,000,000 ms is due from 1,300,000 ms. Waiting or refused records
        // are not renewed; the waiting ones belong to acquire_pending_lock.
        if (!held || !held->editable || held->doc_id.empty() || now - held->renewed_ms < kLockRenewalMs)
            return std::nullopt;
        return std::pair(held->doc_id, held->generation);
    });
    if (!due) return true;
    auto reply
        = lock_document(engine.transport(), context, due->first, engine.device_id(), engine.device_name(), false);
    if (!reply) {
        engine.note_failure(reply.error().code, 1);
        return false;
    }
    const bool valid = verify_access_unchanged(engine.transport(), context).has_value();
    if (!valid) return true;
    const bool kept = engine.with_state([&](EngineState& state) {
        auto& held = state.editor_lock;
        if (!held || held->doc_id != due->first || held->generation != due->second) return false;
        held->renewed_ms = engine.now_ms();
        held->editable = reply->granted;
        // Editable off and holder empty turn the record into a waiting one, so the next pass asks
        // again and may then learn who has the lock.
        if (!reply->granted) held->holder.reset();
        return true;
    });
    // The record was replaced or dropped during the request, yet the service has just extended the
    // lock, so it is given back.
    if (!kept && reply->granted)
        if (auto released = release_lock(engine.transport(), context, due->first, engine.device_id()); !released) {
            engine.note_failure(released.error().code, 1);
            return false;
        }
    return true;
}

} // namespace

bool keep_upload_lock(SyncEngine& engine, std::string_view rel_path, std::string_view doc_id)
{
    return engine.with_state([&](EngineState& state) {
        auto& held = state.editor_lock;
        // An empty id accepts the uploaded document's id, while a different one means the record
        // stands for another document. False leaves the lock with the caller.
        if (state.releasing_lock || !held || held->rel_path != rel_path || !waits_for_lock(*held)
            || (!held->doc_id.empty() && held->doc_id != doc_id))
            return false;
        // The new generation makes the reply to any request begun against the waiting record fail
        // its comparison.
        saturating_raise(state.identity_changes);
        held->doc_id = std::string(doc_id);
        held->stale_lock_doc_id.reset();
        held->renewed_ms = engine.now_ms();
        held->editable = true;
        held->was_editable = true;
        held->generation = state.identity_changes;
        return true;
    });
}

bool keep_up_locks(SyncEngine& engine, const AccessSnapshot& context, const library::SyncIndex& index)
{
    std::lock_guard ops(engine.lock_ops());
    // Both steps run even if the first fails, so a failed acquisition does not hold back the
    // renewal. A lock granted here has a fresh renewed_ms and is not due again at once.
    const bool acquired = acquire_pending_lock(engine, context, index);
    const bool renewed = renew_held_lock(engine, context);
    return acquired && renewed;
}

} // namespace cloud_sync
