/*
 * Builds the process's UpdateService from the deployment's updater section and reports the update
 * state as JSON. build_update_service validates the section first; a refused one gives a service
 * without a core, which answers "idle" and has nothing to cancel. Otherwise the service holds a
 * shared UpdateCore, whose mutex guards the flow that snapshot and cancel_download read.
 * ProgressThrottle stands apart and thins out the progress messages of one download.
 */
#include "app_update/update_service.h"

#include <limits>
#include <thread>
#include <unistd.h>

#include "lib/app_handle.h"
#include "lib/context.h"
#include "lib/deployment.h"
#include "lib/setup.h"

namespace app_update {

namespace {

lib::Json offer_json(const UpdateOffer& offer)
{
    lib::Json out = lib::Json::object();
    out["version"] = offer.version;
    out["notes"] = offer.notes ? lib::Json(*offer.notes) : lib::Json(nullptr);
    out["date"] = offer.date ? lib::Json(*offer.date) : lib::Json(nullptr);
    return out;
}

std::string resolve_executable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

} // namespace

// The tests run by precedence: an installed version hides any activity, and a running check hides
// an offer still held. Downloading and installing are reported only while there is an offer to
// describe.
lib::Json snapshot_of(const UpdateFlow& flow)
{
    lib::Json out = lib::Json::object();
    if (flow.installed_version) {
        out["phase"] = "installed";
        out["version"] = *flow.installed_version;
        return out;
    }
    if (flow.activity == UpdateActivity::checking) {
        out["phase"] = "checking";
        return out;
    }
    if (!flow.offer) {
        out["phase"] = "idle";
        return out;
    }
    if (flow.activity == UpdateActivity::downloading)
        out["phase"] = "downloading";
    else if (flow.activity == UpdateActivity::installing)
        out["phase"] = "installing";
    else
        out["phase"] = flow.offer->package ? "ready" : "available";
    out["generation"] = flow.offer->generation;
    out["offer"] = offer_json(flow.offer->offer);
    return out;
}

lib::Json UpdateService::snapshot() const
{
    if (!core_) return lib::Json {{"phase", "idle"}};
    std::lock_guard lock(core_->mutex);
    return snapshot_of(core_->flow);
}

bool UpdateService::cancel_download() const
{
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    if (core_->flow.activity != UpdateActivity::downloading || !core_->flow.download_cancel) return false;
    // This only signals the download; true means the signal was sent, not that the transfer has
    // ended.
    core_->flow.download_cancel->notify_one();
    return true;
}

void ProgressThrottle::report(std::uint64_t received, std::optional<std::uint64_t> total)
{
    std::uint64_t step = 0;
    if (total && *total != 0) {
        // Multiplying before dividing gives whole percents, 255 of 1000 being 25. Above roughly
        // 1.8 * 10^17 bytes the product would wrap, so it is capped instead.
        const std::uint64_t scaled = received > std::numeric_limits<std::uint64_t>::max() / 100
            ? std::numeric_limits<std::uint64_t>::max()
            : received * 100;
        step = scaled / *total;
    } else {
        step = received / 262144;
    }
    // `last_step_` is empty before the first call, so the first report goes out even at step 0.
    if (last_step_ && *last_step_ == step) return;
    last_step_ = step;
    lib::Json message = lib::Json::object();
    message["generation"] = generation_;
    message["received"] = received;
    message["total"] = total ? lib::Json(*total) : lib::Json(nullptr);
    send_(message);
}

void flush_telemetry_before_exit(lib::AppHandle& app) { lib::spawn_telemetry_flush(app); }

std::shared_ptr<UpdateService> build_update_service(lib::AppHandle& app, UpdateServiceOptions options)
{
    const auto& section = app.deployment().updater;
    auto feeds = validate_updater_config(section.is_null() ? std::nullopt : std::optional<nlohmann::json>(section));
    if (!feeds) return std::make_shared<UpdateService>(feeds.error());
    // Staging is chosen only when `feeds->staging` is set, which makes the dereference below
    // valid; the `pubkey` lookup likewise rests on the validation above.
    const UpdateChannel channel = choose_channel(std::getenv("KORVEL_UPDATE_CHANNEL"), *feeds);
    // The core and its `before_exit` callback both refer to `app`, which therefore has to outlive
    // them.
    auto core = std::shared_ptr<UpdateCore>(new UpdateCore {.app = app,
        .feed_url = (channel == UpdateChannel::staging ? *feeds->staging : feeds->stable).text(),
        .pubkey = section["pubkey"].get<std::string>(),
        .before_exit = [&app] { flush_telemetry_before_exit(app); },
        .stall_timeout = options.stall_timeout.value_or(std::chrono::seconds(60)),
        .ca_file = app.deployment().allow_loopback_http ? app.deployment().test_ca_file : std::string(),
        .installer = options.installer ? options.installer : make_handoff_installer(),
        .executable = resolve_executable(),
        .mutex = {},
        .flow = {}});
    return std::make_shared<UpdateService>(std::move(*feeds), channel, std::move(core));
}

} // namespace app_update
