#include "lib/setup.h"

#include <future>
#include <thread>

#include "files/files.h"
#include "lib/switches.h"
#include "recovery/recovery.h"
#include "sync/sync_engine.h"
#include "voice/mic_arm.h"

namespace lib {

CommandTable build_command_table()
{
    CommandTable table;
    files::register_commands(table);
    recovery::register_commands(table);
    cloud_sync::register_commands(table);
    voice::register_commands(table);
    return table;
}

Result<void> setup(AppHandle& app)
{
    auto& state = app.state();
    auto data_dir = app.app_data_dir();
    if (!data_dir) return fail(ErrorKind::io, "Could not find the application data folder: " + data_dir.error());
    state.manage(std::make_shared<recovery::RecoveryStore>(*data_dir / "recovery"));
    state.manage(files::new_grant_table(*data_dir / "recent-documents.json"));
    // The sync engine is built disabled while Cloud Sync is not part of the build.
    std::optional<std::string> reason;
    if (!cloud_sync_enabled()) reason = std::string(cloud_sync::kNotInBuildReason);
    state.manage(std::make_shared<cloud_sync::SyncEngine>(reason));
    state.manage(std::make_shared<voice::MicArm>());
    return {};
}

void on_window_destroyed(AppHandle& app, std::chrono::milliseconds deadline)
{
    // Pending close-time discards first: the record goes only once the window is gone.
    if (auto store = app.state().get<recovery::RecoveryStore>()) store->finish_close_discard();
    auto engine = app.state().get<cloud_sync::SyncEngine>();
    if (!engine) return;
    engine->cancel();
    // The stop runs on its own thread; past the deadline it is left to finish
    // (or be ended with the process) rather than holding the exit.
    std::packaged_task<void()> stop([engine, &app] { engine->stop(app); });
    auto done = stop.get_future();
    std::thread worker(std::move(stop));
    if (done.wait_for(deadline) == std::future_status::ready)
        worker.join();
    else
        worker.detach();
}

void focus_main_on_second_launch(AppHandle& app) { app.focus_window("main"); }

Result<void> check_openable_url(std::string_view url)
{
    auto colon = url.find(':');
    std::string scheme;
    if (colon != std::string_view::npos)
        for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool web = (scheme == "http" || scheme == "https") && url.substr(colon + 1).starts_with("//") &&
               url.size() > colon + 3 && url.find_first_of(" \t\r\n") == std::string_view::npos;
    if (!web) return fail(ErrorKind::blocked, "Korvel only opens http and https links.");
    return {};
}

} // namespace lib
