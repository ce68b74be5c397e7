#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "lib/app_error.h"
#include "lib/app_handle.h"
#include "lib/dispatcher.h"
#include "platform/secret_backend.h"

namespace privacy_model {
struct ModelPins;
}
namespace app_update {
struct UpdateServiceOptions;
}

namespace lib {

// Registers the shared state in its fixed order. The shell opens the window
// afterwards; the harness has none. The credential vault keeps its secrets in
// the system's store; only the harness hands in another backend. Test pins for
// the privacy model come only from the harness and korvel-dev; host tests may
// give the update service another installer.
Result<void> setup(AppHandle& app, std::unique_ptr<platform::SecretBackend> secrets = nullptr,
    const privacy_model::ModelPins* privacy_pins = nullptr,
    const app_update::UpdateServiceOptions* update_options = nullptr);

// Removes what writes killed midway left in the per-user stores of `data_dir`
// (only their own temporary names, only older than ten minutes); setup runs it.
void remove_stale_store_temporaries(const std::filesystem::path& data_dir);

// Every command of the program.
CommandTable build_command_table();

// The work done when the main window is destroyed: pending recovery discards,
// then the sync stop and one last telemetry pass on a joined thread. Bounded by
// `deadline` (room for the stop's 2 s and the post's 3 s) so that a hung
// delivery can never leave a windowless process behind.
void on_window_destroyed(AppHandle& app, std::chrono::milliseconds deadline = std::chrono::milliseconds(6500));

// The sync stop of every exit: the engine's signal, then on a joined thread the
// edit lock given back and the stop (together at most 2 s) and one telemetry
// pass (3 s), bounded by `deadline`. Also run right before an update restart.
void finish_sync_on_exit(AppHandle& app, std::chrono::milliseconds deadline = std::chrono::milliseconds(6500));
// After finish_sync_on_exit when the program goes on after all.
void resume_sync(AppHandle& app);

// The before-exit flush: one telemetry pass (3 s request time-out) on a thread
// of its own, joined before the call returns.
void telemetry_flush_thread_main(AppHandle& app);
void spawn_telemetry_flush(AppHandle& app);

// Runs `work` on a thread of its own and waits for it at most `deadline`;
// false when it was still running then (it is left to finish on its own).
bool run_with_deadline(std::function<void()> work, std::chrono::milliseconds deadline);

// A second launch: the running window "main" takes the focus; nothing else.
void focus_main_on_second_launch(AppHandle& app);

// The address opener's rule: only http and https addresses leave the program.
Result<void> check_openable_url(std::string_view url);

} // namespace lib
