/*
 * Keeps the engine's state in step with the signed-in account and refuses commands that carry an
 * outdated access generation. Commands and the periodic refresh both go through apply_identity,
 * which compares the identity generation with the last one seen and resets per-account state under
 * the state lock. The refresh then wakes the sync loop if sync is active.
 */
#include "sync/access.h"

#include <limits>
#include <thread>

#include "sync/counters.h"
#include "sync/sync_engine.h"

namespace cloud_sync::access {

namespace {

constexpr auto kRefreshPeriod = std::chrono::seconds(30);

} // namespace

lib::AppError session_unavailable_error()
{
    return lib::AppError::make(lib::ErrorKind::notConfigured, "Cloud Sync is unavailable for this session");
}

lib::Result<void> check_access(SyncEngine& engine, std::string_view expected_generation, bool requires_active)
{
    // Applied before the comparison, so even a refused command leaves the engine's state matching
    // the current identity.
    apply_identity(engine);
    if (expected_generation.empty() || expected_generation != access_generation(engine.transport()))
        return lib::fail(lib::ErrorKind::cancelled, "Cloud Sync access or configuration changed");
    if (!requires_active) return {};
    if (engine.disabled()) return std::unexpected(session_unavailable_error());
    if (!sync_active(engine.transport()))
        return lib::fail(lib::ErrorKind::syncDisabled, "Cloud Sync is unavailable for this account");
    return {};
}

void apply_identity(SyncEngine& engine)
{
    const auto identity = engine.transport().auth->current_identity();
    const bool has_device = !engine.disabled();
    engine.with_state([&](EngineState& state) {
        if (state.seen_access_generation && *state.seen_access_generation == identity.identity_generation) return;
        // The first identity has no predecessor, so it is recorded without a reset or a counted
        // change.
        const bool first = !state.seen_access_generation;
        state.seen_access_generation = identity.identity_generation;
        if (!first) {
            const bool same_user = state.user_id && identity.user_id && *state.user_id == *identity.user_id;
            saturating_raise(state.identity_changes);
            if (auto& lock = state.editor_lock) {
                // The record keeps its path but gives up its claim.
                if (same_user) {
                    // The same user may still hold this lock on the service, so its id is kept for
                    // set_sync_enabled to release. The test matters on a second change: doc_id is
                    // already empty then and must not overwrite the id kept earlier.
                    if (!lock->doc_id.empty()) lock->stale_lock_doc_id = lock->doc_id;
                } else {
                    lock->stale_lock_doc_id.reset();
                }
                lock->doc_id.clear();
                lock->editable = false;
                lock->was_editable = false;
                lock->holder.reset();
                lock->remote_change.reset();
                lock->remote_revision = lock->local_revision;
                lock->generation = state.identity_changes;
            }
            state.docs.clear();
            state.unplaceable.clear();
            state.usage.reset();
            state.last_synced_ms.reset();
            state.pending = 0;
            state.backoff = std::chrono::milliseconds(0);
        }
        state.user_id = identity.user_id;
        state.session_generation
            = identity.user_id ? std::optional<std::uint64_t>(identity.session_generation) : std::nullopt;
        // With unreadable settings the user's choice is unknown, so the sync state and its message
        // stay as they are.
        if (state.settings_unreadable) return;
        // The identity and configuration locks are leaves below the state lock.
        if (sync_active(engine.transport())) {
            // Only these two states go back to idle; an active account does not clear any other
            // state here.
            if (state.enabled && state.folder && has_device
                && (state.sync_state == SyncState::disabled || state.sync_state == SyncState::authRequired)) {
                state.sync_state = SyncState::idle;
                state.message.reset();
            }
        } else if (state.sync_state != SyncState::wrongAccount
            && !(state.sync_state == SyncState::authRequired && !identity.user_id)) {
            // After a sign-out the prompt to sign in again stays until someone does.
            state.sync_state = SyncState::disabled;
            state.message.reset();
        }
    });
}

void refresh_access(SyncEngine& engine)
{
    engine.transport().auth->fetch_account();
    apply_identity(engine);
    if (sync_active(engine.transport())) engine.wake_signal().notify();
}

void spawn_refresh(SyncEngine& owner)
{
    // The engine joins the thread before it goes away.
    owner.spawn_owned([engine = &owner] {
        auto next = std::chrono::steady_clock::now() + kRefreshPeriod;
        while (!engine->stopped()) {
            refresh_access(*engine);
            // The timer, a refresh request or the stop, whichever comes first;
            // ticks missed while a refresh ran are skipped.
            while (!engine->stopped()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= next) {
                    // Steps in whole periods: if next is at 30 s and a refresh ends at 65 s, next
                    // becomes 90 s. A refresh started by the signal leaves next alone.
                    while (next <= now)
                        next += kRefreshPeriod;
                    break;
                }
                // Waiting at most a second at a time means stopped() is read again soon even if
                // the signal never fires.
                const auto slice = std::min<std::chrono::steady_clock::duration>(next - now, std::chrono::seconds(1));
                if (engine->refresh_signal().wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(slice)))
                    break;
            }
        }
    });
}

} // namespace cloud_sync::access
