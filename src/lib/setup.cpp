#include "lib/setup.h"

#include <future>
#include <thread>

#include "agent_relay/agent_relay.h"
#include "announcements/service.h"
#include "app_update/update_service.h"
#include "auth/auth_client.h"
#include "auth/credential_vault.h"
#include "crash_reporting/crash_reporting.h"
#include "edit_ratings/service.h"
#include "feedback/feedback.h"
#include "files/files.h"
#include "lib/context.h"
#include "lib/menu.h"
#include "lib/settings/settings.h"
#include "lib/switches.h"
#include "platform/atomic_replace.h"
#include "platform/secret_backend.h"
#include "privacy_model/privacy_model.h"
#include "recovery/recovery.h"
#include "sync/locks.h"
#include "sync/loop.h"
#include "sync/sync_engine.h"
#include "telemetry/consent_gate.h"
#include "telemetry/telemetry.h"
#include "voice/mic_arm.h"
#include "voice/pending_receipt.h"

namespace lib {

CommandTable build_command_table()
{
    CommandTable table;
    settings::register_commands(table);
    files::register_commands(table);
    recovery::register_commands(table);
    auth::register_commands(table);
    web::register_commands(table);
    cloud_sync::register_commands(table);
    voice::register_commands(table);
    privacy_model::register_commands(table);
    announcements::register_commands(table);
    edit_ratings::register_commands(table);
    feedback::register_commands(table);
    telemetry::register_commands(table);
    app_update::register_commands(table);
    return table;
}

void remove_stale_store_temporaries(const std::filesystem::path& data_dir)
{
    if (auto folder = platform::open_folder(data_dir, true))
        platform::remove_stale_temporaries(*folder, [](std::string_view name) {
            return platform::is_replace_temporary_name(name) || files::is_temporary_of(name, "recent-documents.json");
        });
    if (auto folder = platform::open_folder(data_dir / "recovery", false))
        platform::remove_stale_temporaries(*folder, recovery::is_checkpoint_temporary);
}

Result<void> setup(AppHandle& app, std::unique_ptr<platform::SecretBackend> secrets,
    const privacy_model::ModelPins* privacy_pins, const app_update::UpdateServiceOptions* update_options)
{
    auto& state = app.state();
    // A folder that cannot be found is kept inside the store; every settings
    // operation then answers it, and setup goes on.
    state.manage(std::make_shared<settings::SettingsStore>(settings::settings_path(app)));
    // Without a data folder the recent list and recovery records would land in
    // the current folder: the start stops instead.
    auto data_dir = app.app_data_dir();
    if (!data_dir) return fail(ErrorKind::io, "Could not find the application data folder: " + data_dir.error());
    state.manage(std::make_shared<recovery::RecoveryStore>(*data_dir / "recovery"));
    state.manage(files::new_grant_table(*data_dir / "recent-documents.json"));
    remove_stale_store_temporaries(*data_dir);
    state.manage(std::make_shared<privacy_model::PrivacyModelStore>(
        *data_dir / "privacy-model", privacy_pins ? *privacy_pins : privacy_model::shipped_pins()));
    // Learn-more links must lead to the product's own site; without it no link passes.
    state.manage(std::make_shared<announcements::AnnouncementsStore>(*data_dir / "announcements", std::string(kVersion),
        std::string(kPlatformWord), help_link(embedded_help_links_text(), "site_url").value_or("")));

    // A failed load is dropped unread: this launch runs without crash reports,
    // telemetry and Cloud Sync.
    const auto startup = state.get<settings::SettingsStore>()->load_at_startup();
    if (startup) {
        crash_reporting::set_user(startup->install_id);
        crash_reporting::set_enabled(startup->telemetry_allowed);
    } else {
        crash_reporting::set_enabled(false);
        crash_reporting::clear_user();
    }
    state.manage(std::make_shared<telemetry::ConsentWriteGate>(startup && startup->telemetry_allowed));
    crash_reporting::report_pending_crash(*data_dir);
    crash_reporting::arm_crash_file(*data_dir);

    auto vault = std::make_shared<auth::CredentialVault>(
        secrets ? std::move(secrets) : platform::make_secret_service_backend());
    state.manage(vault);
    state.manage(std::make_shared<auth::AuthClient>(vault, auth::ServiceAddresses::from(app.deployment())));
    auto signals = std::make_shared<telemetry::Telemetry>(
        telemetry::Telemetry::Options {app.deployment().telemetry_app_id, telemetry::delivery_target(app.deployment()),
            *data_dir, telemetry::default_parameters(), telemetry::delivery_interval()},
        startup ? &*startup : nullptr);
    state.manage(signals);
    if (signals->record_signal("App.launched", {}, std::nullopt)) signals->save_queue();
    signals->start_periodic_delivery();
    state.manage(
        app_update::build_update_service(app, update_options ? *update_options : app_update::UpdateServiceOptions {}));

    std::optional<cloud_sync::StartupIdentity> identity;
    if (startup) identity = cloud_sync::StartupIdentity {startup->sync_device_id};
    std::variant<std::filesystem::path, std::string> settings_file;
    if (auto path = settings::settings_path(app))
        settings_file = *path;
    else
        settings_file = path.error();
    auto engine = cloud_sync::build_sync_engine(app, state.get<auth::AuthClient>(), identity, std::move(settings_file));
    state.manage(engine);
    // Bound here, before any command runs, so a command never races the first
    // binding; then the loop and the access refresh start on the engine's threads.
    if (!engine->disabled()) {
        auto store = state.get<settings::SettingsStore>();
        cloud_sync::start_sync_loop(*engine,
            {[&]() -> Result<cloud_sync::StoredSyncSettings> {
                 auto stored = KORVEL_TRY(store->read_for_sync_loop());
                 return cloud_sync::StoredSyncSettings {stored.sync_folder, stored.sync_enabled, stored.sync_user_id};
             },
                [&](std::optional<std::string> account) { return store->update_for_sync_loop(std::move(account)); }});
    }
    state.manage(std::make_shared<voice::MicArm>());
    state.manage(std::make_shared<voice::PendingReceiptFile>(*data_dir / voice::kPendingReceiptFileName));
    return {};
}

bool run_with_deadline(std::function<void()> work, std::chrono::milliseconds deadline)
{
    std::packaged_task<void()> task(std::move(work));
    auto done = task.get_future();
    std::thread worker;
    try {
        worker = std::thread(std::move(task));
    } catch (const std::system_error& error) {
        // Without the stop thread the engine's held locks would never be
        // released, and carrying on without it would hide that: end here.
        std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
        std::abort();
    }
    if (done.wait_for(deadline) == std::future_status::ready) {
        worker.join();
        return true;
    }
    worker.detach();
    return false;
}

void on_window_destroyed(AppHandle& app, std::chrono::milliseconds deadline)
{
    // Pending close-time discards first: the record goes only once the window is gone.
    if (auto store = app.state().get<recovery::RecoveryStore>()) store->finish_close_discard();
    finish_sync_on_exit(app, deadline);
}

void finish_sync_on_exit(AppHandle& app, std::chrono::milliseconds deadline)
{
    auto engine = app.state().get<cloud_sync::SyncEngine>();
    if (engine) engine->cancel();
    auto signals = app.state().get<telemetry::Telemetry>();
    // A hung stop must not keep a windowless process alive, which would swallow
    // every later launch; past the deadline the process ends without it. The
    // exit block inside bounds itself: 2 s for the engine's exit step (the edit
    // lock given back first, then the stop) and 3 s for the post.
    run_with_deadline(
        [engine, signals, &app] {
            std::function<void()> exit_step;
            if (engine)
                exit_step = [engine, &app] {
                    // An unanswered release is dropped; the lock then expires on the service.
                    cloud_sync::release_locks_on_exit(*engine);
                    engine->stop(app);
                };
            telemetry::deliver_on_exit(signals.get(), std::move(exit_step));
        },
        deadline);
}

void resume_sync(AppHandle& app)
{
    if (auto engine = app.state().get<cloud_sync::SyncEngine>()) cloud_sync::resume_sync_loop(*engine);
}

void telemetry_flush_thread_main(AppHandle& app)
{
    if (auto signals = app.state().get<telemetry::Telemetry>()) signals->send_batch(std::chrono::seconds(3));
}

void spawn_telemetry_flush(AppHandle& app)
{
    // A failure inside the pass ends the thread, never the installer's hand-off.
    std::thread flush([&app] {
        try {
            telemetry_flush_thread_main(app);
        } catch (...) { }
    });
    flush.join();
}

void focus_main_on_second_launch(AppHandle& app) { app.focus_window("main"); }

Result<void> check_openable_url(std::string_view url)
{
    auto colon = url.find(':');
    std::string scheme;
    if (colon != std::string_view::npos)
        for (char c : url.substr(0, colon))
            scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool web = (scheme == "http" || scheme == "https") && url.substr(colon + 1).starts_with("//")
        && url.size() > colon + 3 && url.find_first_of(" \t\r\n") == std::string_view::npos;
    if (!web) return fail(ErrorKind::blocked, "Korvel only opens http and https links.");
    return {};
}

} // namespace lib
