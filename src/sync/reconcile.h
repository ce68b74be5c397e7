#pragma once

// Carrying out one pass's plan, action by action in order: each through the
// document operations, with the pass's bookkeeping (index changes, document
// states, which documents a later pass must see again, the failure the engine
// as a whole reacts to). At the end the index is written once with the new
// cursor, and the document states are published.

#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "library/index.h"
#include "sync/documents.h"
#include "sync/planner.h"

namespace cloud_sync {

struct PassListing {
    std::vector<RemoteDoc> documents; // ascending seq, one per id
    std::uint64_t latest_seq = 0; // never below the index's last_seen_seq
    bool complete = false; // the last page said has_more false
};

// Whether the editor lock existed when the pass began, and its generation.
struct EditorLockNote {
    bool present = false;
    std::uint64_t generation = 0;
};

struct ReconcileInput {
    SyncEngine& engine;
    const AccessSnapshot& snapshot;
    library::LibraryFolder& library;
    const library::SyncIndex& index;
    const std::vector<SyncAction>& plan;
    const PassListing& listing;
    EditorLockNote editor_lock;
};

// Success carries whether a document action failed.
lib::Result<bool> reconcile(const ReconcileInput& input);

// Records a document that now lives at `to` (moved here or on the service).
lib::Result<void> scan_local_document(
    const DocumentScope& scope, std::string_view doc_id, std::string_view from, std::string_view to);

} // namespace cloud_sync
