/*
 * Carries out one sync pass: it gathers the service's changes and the local scan, merges them into
 * a plan, has the plan reconciled, then brings the editor's lock up to date. Access is verified at
 * the start and again before the lock upkeep. Saved paths are taken out of the state for the scan
 * and put back when the pass could not settle them. The index is loaded twice, because reconciling
 * may change what it says.
 */
#include "sync/pass.h"

#include <algorithm>
#include <unordered_map>

#include "library/scan.h"
#include "sync/counters.h"
#include "sync/locks.h"
#include "sync/sync_engine.h"

namespace cloud_sync {

namespace {

// A new session of the same user keeps the editor's record but not its claim;
// another user's session forgets it.
void note_session(SyncEngine& engine, const AccessSnapshot& context)
{
    engine.with_state([&](EngineState& state) {
        const auto old = std::exchange(state.session_generation, context.session_generation);
        // The first session seen has no predecessor, so nothing is dropped for it.
        if (old && *old != context.session_generation) {
            state.docs.clear();
            state.unplaceable.clear();
            state.usage.reset();
            state.pending = 0;
            state.last_synced_ms.reset();
            if (!state.user_id || *state.user_id != context.user_id) {
                state.editor_lock.reset();
                state.released_path.reset();
            } else {
                saturating_raise(state.identity_changes);
                if (auto& lock = state.editor_lock) {
                    // Without id, grant and holder the record is waiting again, and keep_up_locks
                    // can ask for it under the new session. The raised generation turns away
                    // replies from the old one.
                    lock->doc_id.clear();
                    lock->editable = false;
                    lock->holder.reset();
                    lock->generation = state.identity_changes;
                }
            }
        }
        state.user_id = context.user_id;
    });
}

void put_back(SyncEngine& engine, const std::set<std::string>& paths)
{
    // Adds to the set instead of replacing it, because further saves may have been noted while the
    // pass ran.
    engine.with_state([&](EngineState& state) { state.pass_paths.insert(paths.begin(), paths.end()); });
}

} // namespace

// Follows the listing page by page from the last seen seq, then reduces it to one record per
// document in seq order.
lib::Result<PassListing> fetch_changes(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::uint64_t last_seen_seq)
{
    PassListing listing;
    // Starting from the known seq means a lower one from the service cannot move it backwards.
    listing.latest_seq = last_seen_seq;
    std::uint64_t cursor = last_seen_seq;
    std::vector<RemoteDoc> gathered;
    for (int pages = 0; pages < kMaxListPages; ++pages) {
        auto page = KORVEL_TRY(list_changed_documents(transport, snapshot, cursor));
        listing.latest_seq = std::max(listing.latest_seq, page.latest_seq);
        std::uint64_t highest = 0;
        for (const auto& doc : page.documents)
            highest = std::max(highest, doc.seq);
        const bool had_documents = !page.documents.empty();
        gathered.insert(gathered.end(), std::make_move_iterator(page.documents.begin()),
            std::make_move_iterator(page.documents.end()));
        // Only this exit marks the listing complete; running out of pages or a cursor that does
        // not advance leaves the mark unset.
        if (!page.has_more) {
            listing.complete = true;
            break;
        }
        // A service that repeats itself cannot keep the pass listing.
        if (!had_documents || highest <= cursor) break;
        cursor = highest;
    }
    // One record per document: the greater seq wins, the first of equal ones.
    std::unordered_map<std::string, std::size_t> kept;
    // A document listed with seq 5 and later with seq 9 keeps its place in the list but takes the
    // content of 9, which is why the list is sorted afterwards.
    for (auto& doc : gathered) {
        auto [at, fresh] = kept.try_emplace(doc.id, listing.documents.size());
        if (fresh)
            listing.documents.push_back(std::move(doc));
        else if (doc.seq > listing.documents[at->second].seq)
            listing.documents[at->second] = std::move(doc);
    }
    std::stable_sort(listing.documents.begin(), listing.documents.end(),
        [](const RemoteDoc& a, const RemoteDoc& b) { return a.seq < b.seq; });
    return listing;
}

lib::Result<bool> sync_pass(SyncEngine& engine, library::LibraryFolder& library)
{
    auto& transport = engine.transport();
    const AccessSnapshot context = KORVEL_TRY(request_context(transport));
    KORVEL_TRY(verify_access_unchanged(transport, context));
    note_session(engine, context);

    const library::SyncIndex index = KORVEL_TRY(library::load_bound_index(library));
    // An index without an owner is accepted for any account.
    if (!index.owner_user_id.empty() && index.owner_user_id != context.user_id) {
        engine.with_state([](EngineState& state) {
            state.sync_state = SyncState::wrongAccount;
            state.message = std::string(kWrongAccountMessage);
        });
        // False, not an error: record_pass_outcome then keeps the wrongAccount state set just
        // above.
        return false;
    }

    const UsageView usage = KORVEL_TRY(fetch_usage(transport, context));
    EditorLockNote editor_lock;
    engine.with_state([&](EngineState& state) {
        state.usage = usage;
        if (state.editor_lock) editor_lock = {true, state.editor_lock->generation};
    });
    const PassListing listing = KORVEL_TRY(fetch_changes(transport, context, index.last_seen_seq));

    // Taken after the requests above, so their failure leaves the set untouched. Saves from here
    // on collect in a fresh set for the next pass.
    const std::set<std::string> saved
        = engine.with_state([](EngineState& state) { return std::exchange(state.pass_paths, {}); });
    auto scan = library::scan_library(library.folder, index, saved);
    if (!scan) {
        put_back(engine, saved);
        return std::unexpected(scan.error());
    }
    // The path of the lock record, then the one left by a release at exit, stand in when the
    // editor reports no open path.
    const std::optional<std::string> open = engine.with_state([](EngineState& state) -> std::optional<std::string> {
        if (state.open_path) return state.open_path;
        if (state.editor_lock) return state.editor_lock->rel_path;
        return state.released_path;
    });
    const auto plan = merge_remote_list(index, *scan, listing.documents, engine.device_id(), open);
    const auto reconciled = reconcile({engine, context, library, index, plan, listing, editor_lock});

    // Reloaded even if reconciling failed, since part of the plan may already have been carried
    // out.
    auto reloaded = library::load_bound_index(library);
    if (!reloaded) {
        put_back(engine, saved);
        return std::unexpected(reloaded.error());
    }
    // A saved path stays until the index agrees with what the scan found there.
    std::set<std::string> unsettled;
    for (const auto& path : saved) {
        const auto id = reloaded->find_by_path(path);
        if (!id) continue;
        const auto* found = scan->find(path);
        // A file missing from the scan, or whose scanned hash differs from the indexed one, is
        // handed to the next pass again.
        if (!found || found->content_hash != reloaded->docs.at(*id).plain_hash) unsettled.insert(path);
    }
    put_back(engine, unsettled);
    bool locks_clean = true;
    // Cancelled and syncDisabled mean the session itself is ending, so the lock is left alone.
    // After other failures the upkeep still runs, so a failed transfer does not cost the editor
    // its renewal.
    const bool stopped = !reconciled
        && (reconciled.error().code == lib::ErrorKind::cancelled
            || reconciled.error().code == lib::ErrorKind::syncDisabled);
    if (!stopped && verify_access_unchanged(transport, context))
        locks_clean = keep_up_locks(engine, context, *reloaded);
    if (!reconciled) return std::unexpected(reconciled.error());
    // True needs both a reconcile result of false and lock upkeep without a noted failure; the
    // loop then ends the failure streak.
    return !*reconciled && locks_clean;
}

} // namespace cloud_sync
