#pragma once

// The background sync loop: reads the sync settings once, binds the engine,
// starts the access refresh, then waits (a jittered period, the failure
// back-off, or a fixed period while sync is off) and runs one pass at a time
// for the life of the engine, turning each outcome into the state the page
// shows. Its clock and random source are handed in so tests need not wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lib/app_error.h"
#include "sync/sync_engine.h"

namespace cloud_sync {

inline constexpr std::string_view kSettingsUnreadableMessage
    = "Cloud Sync is off because the app's settings file could not be read.";

struct LoopSettings {
    std::function<lib::Result<StoredSyncSettings>()> read;
    std::function<lib::Result<void>(std::optional<std::string>)> write_account;
};

struct LoopClock {
    // Waits at most the time given for a wake-up or the engine's stop.
    std::function<WaitEnd(std::chrono::milliseconds)> wait;
    std::function<std::uint8_t()> random_byte;
    std::function<std::int64_t()> now_ms;
};
LoopClock real_loop_clock(SyncEngine& engine);

// Once, before the loop's first wait: the settings read, the account taken
// from the folder's index when the settings name none, the configuration.
void start_up(SyncEngine& engine, const LoopSettings& settings);
// The time before the next pass: 25–35 s, the back-off, or 30 s while off.
std::chrono::milliseconds next_wait(SyncEngine& engine, std::uint8_t random_byte);
// After a wait: one pass when sync is active, its outcome recorded.
void run_iteration(SyncEngine& engine, const LoopClock& clock);
void record_pass_outcome(
    SyncEngine& engine, const lib::Result<bool>& outcome, std::uint64_t failures_at_start, std::int64_t now_ms);
// Iterations until the engine stops.
void run_sync_loop(SyncEngine& engine, const LoopClock& clock);
// start_up, then the refresh task and the loop on the engine's own threads.
void start_sync_loop(SyncEngine& engine, const LoopSettings& settings);
// A stopped engine whose program goes on (a restart into an update that did not
// happen, then sync switched on): the loop and the refresh run again on the
// configuration already bound. False when the engine was not stopped.
bool resume_sync_loop(SyncEngine& engine);

} // namespace cloud_sync
