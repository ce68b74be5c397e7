#pragma once

// Sync work never acts for an account or a configuration other than the one
// it began under. The page presents the access generation it last saw with
// every sync command, and a stale one is refused; an identity change is
// carried into the engine's state exactly once; the account is re-read every
// 30 s while the engine runs.

#include <memory>
#include <string_view>

#include "lib/app_error.h"

namespace cloud_sync {
class SyncEngine;
}

namespace cloud_sync::access {

lib::Result<void> check_access(SyncEngine& engine, std::string_view expected_generation, bool requires_active);
void apply_identity(SyncEngine& engine);
// The body of refresh_sync_access: re-read the account, apply it, wake the loop when active.
void refresh_access(SyncEngine& engine);
// A task on the engine's own thread that refreshes access every 30 s, or when
// the refresh signal fires, until the engine stops.
void spawn_refresh(SyncEngine& engine);
lib::AppError session_unavailable_error();

} // namespace cloud_sync::access
