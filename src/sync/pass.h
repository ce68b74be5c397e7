#pragma once

// One sync pass: who may act, whose folder this is, the account's usage, the
// service's changes since the index's cursor (at most 40 pages), a scan of the
// folder, the plan and its reconciliation, and the saved paths that still need
// work. The pass never writes the index itself.

#include <cstdint>

#include "lib/app_error.h"
#include "library/index.h"
#include "sync/reconcile.h"

namespace cloud_sync {

inline constexpr int kMaxListPages = 40;

// Success carries `clean`: no document failure was noted during the pass.
lib::Result<bool> sync_pass(SyncEngine& engine, library::LibraryFolder& library);

// The incremental listing from the index's cursor, one record per id, ascending seq.
lib::Result<PassListing> fetch_changes(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::uint64_t last_seen_seq);

} // namespace cloud_sync
