#include <chrono>

#include "app_update/update_service.h"
#include "lib/app_handle.h"
#include "lib/context.h"
#include "lib/setup.h"

namespace app_update {

namespace {

using lib::AppError;
using lib::CommandKind;
using lib::CommandResult;
using lib::ErrorKind;
using lib::Invocation;
using lib::Json;

constexpr std::string_view kStale = "That update is no longer the one on offer. Check for updates again.";

using lib::refuse;

CommandResult refuse(ErrorKind code, std::string message) { return refuse(AppError::make(code, std::move(message))); }

// The refusals every moving step shares: the installed update and a running step.
std::optional<AppError> gate_busy(const UpdateFlow& flow)
{
    if (flow.installed_version)
        return AppError::make(
            ErrorKind::conflict, "An update is already installed. Restart Korvel to finish updating.");
    if (flow.activity == UpdateActivity::checking)
        return AppError::make(ErrorKind::conflict, "Already checking for updates.");
    if (flow.activity == UpdateActivity::downloading)
        return AppError::make(ErrorKind::conflict, "An update is already downloading.");
    if (flow.activity == UpdateActivity::installing)
        return AppError::make(ErrorKind::conflict, "An update is already being installed.");
    return std::nullopt;
}

lib::Decoded<std::shared_ptr<UpdateCore>> enabled_core(const Invocation& call)
{
    auto service = KORVEL_TRY(call.state<UpdateService>("updates"));
    if (!service->enabled())
        return std::unexpected(
            lib::Rejection::of(AppError::make(ErrorKind::notConfigured, service->disabled_reason())));
    return service->core();
}

CommandResult run_check(UpdateCore& core)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(core.mutex);
        if (auto refused = gate_busy(core.flow)) return refuse(*refused);
        core.flow.activity = UpdateActivity::checking;
        generation = ++core.flow.last_generation;
    }
    auto found = check_for_update(core);
    std::lock_guard lock(core.mutex);
    core.flow.activity.reset();
    if (!found) return refuse(found.error());
    auto& offer = core.flow.offer;
    if (!found->found) {
        offer.reset();
    } else if (offer && offer->offer.version == found->found->first.version) {
        // The same release again: its package, if any, stays valid.
        offer->generation = generation;
    } else {
        offer = CurrentOffer {found->found->first, found->found->second, generation, nullptr};
    }
    return snapshot_of(core.flow);
}

CommandResult run_download(UpdateCore& core, std::uint64_t generation, const lib::ProgressChannel& channel)
{
    std::shared_ptr<const AvailableUpdate> update;
    std::shared_ptr<runtime::Notify> cancel;
    {
        std::lock_guard lock(core.mutex);
        if (auto refused = gate_busy(core.flow)) return refuse(*refused);
        if (!core.flow.offer || core.flow.offer->generation != generation)
            return refuse(ErrorKind::conflict, std::string(kStale));
        if (core.flow.offer->package) return snapshot_of(core.flow);
        core.flow.activity = UpdateActivity::downloading;
        cancel = std::make_shared<runtime::Notify>();
        core.flow.download_cancel = cancel;
        update = core.flow.offer->update;
    }
    ProgressThrottle throttle(generation, [&channel](const Json& message) { channel.send(message); });
    auto package = download_update(core, *update, *cancel,
        [&throttle](std::uint64_t received, std::optional<std::uint64_t> total) { throttle.report(received, total); });
    std::lock_guard lock(core.mutex);
    core.flow.activity.reset();
    core.flow.download_cancel.reset();
    if (!package) return refuse(package.error());
    auto& offer = core.flow.offer;
    if (!offer || offer->generation != generation || offer->update != update)
        return refuse(ErrorKind::conflict, std::string(kStale));
    offer->package = std::move(*package);
    return snapshot_of(core.flow);
}

CommandResult run_install(UpdateCore& core, std::uint64_t generation)
{
    std::shared_ptr<const AvailableUpdate> update;
    Package package;
    std::string version;
    {
        std::lock_guard lock(core.mutex);
        if (auto refused = gate_busy(core.flow)) return refuse(*refused);
        if (!core.flow.offer || core.flow.offer->generation != generation)
            return refuse(ErrorKind::conflict, std::string(kStale));
        if (!core.flow.offer->package) return refuse(ErrorKind::conflict, "The update has not finished downloading.");
        core.flow.activity = UpdateActivity::installing;
        update = core.flow.offer->update;
        package = core.flow.offer->package;
        version = core.flow.offer->offer.version;
    }
    std::expected<UpdateInstaller::Outcome, UpdaterFailure> installed;
    try {
        installed = core.installer->install(core, *update, *package);
    } catch (const std::exception& error) {
        std::lock_guard lock(core.mutex);
        core.flow.activity.reset();
        return refuse(ErrorKind::io, std::string("The update installer stopped unexpectedly: ") + error.what());
    }
    std::lock_guard lock(core.mutex);
    if (installed && *installed == UpdateInstaller::Outcome::exiting) {
        // The program is ending for the installer: nothing else may start now.
        return snapshot_of(core.flow);
    }
    core.flow.activity.reset();
    if (!installed) return refuse(describe_updater_error(installed.error()));
    core.flow.offer.reset();
    core.flow.installed_version = version;
    return snapshot_of(core.flow);
}

} // namespace

void register_commands(lib::CommandTable& table)
{
    table.add("update_status", CommandKind::sync, [](Invocation& call) -> CommandResult {
        auto service = KORVEL_TRY(call.state<UpdateService>("updates"));
        Json out = Json::object();
        out["enabled"] = service->enabled();
        out["disabledReason"] = service->enabled() ? Json(nullptr) : Json(service->disabled_reason());
        out["currentVersion"] = std::string(lib::kVersion);
        out["channel"] = std::string(channel_word(service->channel()));
        out["exitsToInstall"] = true;
        out["phase"] = service->snapshot();
        return out;
    });
    table.add("update_cancel_download", CommandKind::sync, [](Invocation& call) -> CommandResult {
        KORVEL_TRY(enabled_core(call));
        auto service = KORVEL_TRY(call.state<UpdateService>("updates"));
        return Json(service->cancel_download());
    });
    table.add("update_check", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto core = KORVEL_TRY(enabled_core(call));
        return run_check(*core);
    });
    table.add("update_download", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto core = KORVEL_TRY(enabled_core(call));
        auto generation = KORVEL_TRY(call.args.u64("generation"));
        auto channel = KORVEL_TRY(call.args.channel("onProgress"));
        return run_download(*core, generation, channel);
    });
    table.add("update_install", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto core = KORVEL_TRY(enabled_core(call));
        auto generation = KORVEL_TRY(call.args.u64("generation"));
        return run_install(*core, generation);
    });
    table.add("update_restart", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto core = KORVEL_TRY(enabled_core(call));
        {
            std::lock_guard lock(core->mutex);
            if (!core->flow.installed_version)
                return refuse(ErrorKind::conflict, "No installed update is waiting for a restart.");
        }
        lib::finish_sync_on_exit(call.app);
        call.app.restart();
        // Still here: the program could not start itself again, so sync goes on.
        lib::resume_sync(call.app);
        return Json(nullptr);
    });
}

} // namespace app_update
