/*
 * Runs sync passes in the background, from the first reading of the settings until the engine
 * stops. Each turn asks next_wait how long to sleep, waits for that time, a wake-up or a stop,
 * then runs one pass and records its outcome. The turns are linked through the engine's state:
 * record_pass_outcome sets the back-off that next_wait reads on the following turn. start_up must
 * come before the loop, since it binds the folder and account the passes work with.
 */
#include "sync/loop.h"

#include <limits>

#include "library/index.h"
#include "library/paths.h"
#include "platform/random.h"
#include "sync/access.h"
#include "sync/pass.h"

namespace cloud_sync {

namespace {

using lib::ErrorKind;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kIdleWait = 30s;
constexpr std::chrono::milliseconds kFirstBackoff = 30s;
constexpr std::chrono::milliseconds kLongestBackoff = 300s;

std::uint8_t os_random_byte()
{
    unsigned char byte = 0;
    platform::random_bytes(std::span(&byte, 1));
    return byte;
}

// Successive failures give 30, 60, 120, 240 and then 300 seconds, where it stays until a pass
// returns without an error.
std::chrono::milliseconds backoff_step(std::chrono::milliseconds backoff)
{
    if (backoff == 0ms) return kFirstBackoff;
    return std::min(backoff * 2, kLongestBackoff);
}

} // namespace

// The wait function keeps a reference to the engine, so the engine must outlive the clock.
LoopClock real_loop_clock(SyncEngine& engine)
{
    return {
        [&engine](std::chrono::milliseconds timeout) {
            // A random first look each time, so no event starves the others.
            return engine.wake_signal().wait_or_stop(
                timeout, [&engine] { return engine.stopped(); }, static_cast<std::uint8_t>(os_random_byte() % 3));
        },
        os_random_byte,
        [] { return library::now_ms(); },
    };
}

void start_up(SyncEngine& engine, const LoopSettings& settings)
{
    auto stored = settings.read();
    if (!stored) {
        engine.note_failure(stored.error().code, 0);
        engine.with_state([](EngineState& state) {
            // run_iteration looks at this flag and leaves the error message standing instead of
            // replacing it with the plain disabled state.
            state.settings_unreadable = true;
            state.sync_state = SyncState::error;
            state.message = std::string(kSettingsUnreadableMessage);
        });
        return;
    }
    std::optional<std::string> account = stored->user_id;
    // Settings may name a folder but no account; the owner recorded in the folder's index then
    // fills the gap. If the index cannot be read or names no owner, the account stays empty.
    if (stored->enabled && stored->folder && !account) {
        library::LibraryFolder folder {std::filesystem::path(*stored->folder)};
        if (auto owner = library::read_index_owner(folder); owner && *owner) {
            account = **owner;
            // Not written: the account still holds for this launch, and the next one takes it again.
            if (auto written = settings.write_account(account); !written) engine.note_failure(written.error().code, 0);
        }
    }
    engine.with_state([&](EngineState& state) { state.bound_user_id = account; });
    std::optional<std::filesystem::path> folder;
    if (stored->folder) folder = *stored->folder;
    // Without a device id sync starts switched off, whatever the settings say, because lock
    // requests identify this device by it.
    engine.load_config(std::move(folder), stored->enabled && !engine.device_id().empty());
}

std::chrono::milliseconds next_wait(SyncEngine& engine, std::uint8_t random_byte)
{
    return engine.with_state([&](EngineState& state) {
        // Tested before the back-off, so a delay left from earlier failures does not apply while
        // sync is off.
        if (!state.enabled || !state.folder) return kIdleWait;
        if (state.backoff != 0ms) return state.backoff;
        // Spreads the byte over ten seconds: 0 gives 25,000 ms, 128 gives 30,019 ms and 255 gives
        // 35,000 ms.
        return 25'000ms + std::chrono::milliseconds(random_byte * 10'000 / 255);
    });
}

void record_pass_outcome(
    SyncEngine& engine, const lib::Result<bool>& outcome, std::uint64_t failures_at_start, std::int64_t now_ms)
{
    if (outcome) {
        // A false outcome is a pass that returned no error but left something undone or failing.
        // It clears the back-off like a true one but does not end the failure streak.
        if (*outcome) engine.end_failure_streak(failures_at_start);
        engine.with_state([&](EngineState& state) {
            state.backoff = 0ms;
            state.last_synced_ms = now_ms;
            // A state set during the pass, such as wrongAccount, must survive, so only syncing
            // turns into idle.
            if (state.sync_state == SyncState::syncing) {
                state.sync_state = SyncState::idle;
                state.message.reset();
            }
        });
        return;
    }
    const auto& error = outcome.error();
    // A kind an operation of this streak already reported is not reported again for the pass.
    if (!engine.failure_reported(error.code, 1)) engine.note_failure(error.code, 0);
    engine.with_state([&](EngineState& state) {
        switch (error.code) {
        // Treated as passing trouble: the state shows offline and each further failure lengthens
        // the wait.
        case ErrorKind::timeout:
        case ErrorKind::http:
        case ErrorKind::io:
        case ErrorKind::notFound:
            state.sync_state = SyncState::offline;
            state.message = error.message;
            state.backoff = backoff_step(state.backoff);
            break;
        // The back-off is not raised here, since waiting longer does not bring a sign-in.
        case ErrorKind::unauthorized:
            state.sync_state = SyncState::authRequired;
            state.message = error.message;
            break;
        case ErrorKind::syncDisabled:
            state.sync_state = SyncState::disabled;
            state.message.reset();
            break;
        case ErrorKind::cancelled:
            // A cancelled pass is no error to show. If sync was switched off meanwhile, the state
            // is left to whoever did that.
            if (state.enabled && state.folder && sync_active(engine.transport())) {
                state.sync_state = SyncState::idle;
                state.message.reset();
            }
            break;
        default:
            state.sync_state = SyncState::error;
            state.message = error.message;
            state.backoff = backoff_step(state.backoff);
            break;
        }
    });
}

void run_iteration(SyncEngine& engine, const LoopClock& clock)
{
    // Comes before the activity test, so a changed identity is taken in even on turns that run no
    // pass.
    access::apply_identity(engine);
    if (!sync_active(engine.transport())) return;
    // Keeps passes from overlapping, and stays held while the outcome is recorded.
    std::lock_guard pass(engine.pass_lock());
    if (engine.device_id().empty()) {
        engine.with_state([](EngineState& state) {
            state.enabled = false;
            state.sync_state = SyncState::disabled;
            state.message.reset();
        });
        return;
    }
    std::shared_ptr<library::LibraryFolder> library;
    const bool enabled = engine.with_state([&](EngineState& state) {
        // Library and switch are read in the same with_state call, so both describe one
        // configuration.
        library = engine.bound_library();
        return state.enabled;
    });
    if (!library || !enabled) {
        engine.with_state([](EngineState& state) {
            if (state.settings_unreadable) return;
            state.sync_state = SyncState::disabled;
            state.message.reset();
        });
        return;
    }
    engine.with_state([](EngineState& state) { state.sync_state = SyncState::syncing; });
    // Read before the pass so that end_failure_streak can be told where the count stood when it
    // began.
    const std::uint64_t failures = engine.failure_count();
    const auto outcome = sync_pass(engine, *library);
    record_pass_outcome(engine, outcome, failures, clock.now_ms());
}

void run_sync_loop(SyncEngine& engine, const LoopClock& clock)
{
    while (true) {
        // The wait comes first, so even the first pass follows a wait or a wake-up. A stop during
        // a pass takes effect at the next wait.
        const auto wait = next_wait(engine, clock.random_byte());
        if (clock.wait(wait) == WaitEnd::stop) return;
        run_iteration(engine, clock);
    }
}

namespace {

void spawn_loop_tasks(SyncEngine& engine)
{
    access::spawn_refresh(engine);
    engine.spawn_owned([&engine] { run_sync_loop(engine, real_loop_clock(engine)); });
}

} // namespace

void start_sync_loop(SyncEngine& engine, const LoopSettings& settings)
{
    // Finishes on the calling thread before any task is spawned, so the loop's first turn already
    // sees the configuration.
    start_up(engine, settings);
    spawn_loop_tasks(engine);
}

bool resume_sync_loop(SyncEngine& engine)
{
    // If clear_stop reports that the engine was not stopped, nothing is spawned, which prevents a
    // second loop beside the running one.
    if (engine.disabled() || !engine.clear_stop()) return false;
    spawn_loop_tasks(engine);
    return true;
}

} // namespace cloud_sync
