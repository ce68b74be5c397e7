#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app_update/failures.h"
#include "app_update/updater_config.h"
#include "lib/app_error.h"
#include "lib/dispatcher.h"
#include "runtime/notify.h"

namespace lib {
class AppHandle;
}

namespace app_update {

// What a check found and the download and the install work from.
struct AvailableUpdate {
    std::string running_version;
    std::string version; // normalised, without a leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;
    std::string signature;
    std::string pubkey;
};

struct UpdateOffer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
};

using Package = std::shared_ptr<const std::string>;

struct CurrentOffer {
    UpdateOffer offer;
    std::shared_ptr<const AvailableUpdate> update;
    std::uint64_t generation = 0;
    Package package; // downloaded and verified, not yet installed
};

enum class UpdateActivity { checking, downloading, installing };

struct UpdateFlow {
    std::optional<CurrentOffer> offer;
    std::optional<std::string> installed_version;
    std::uint64_t last_generation = 0;
    std::shared_ptr<runtime::Notify> download_cancel;
    std::optional<UpdateActivity> activity;
};

// How a verified package becomes the running program.
class UpdateInstaller {
public:
    enum class Outcome {
        exiting, // an installer runs and the program is ending
        installed_in_place, // waits for update_restart
    };
    virtual ~UpdateInstaller() = default;
    // A failure is the updater's, worded by describe_updater_error.
    virtual std::expected<Outcome, UpdaterFailure> install(
        const struct UpdateCore& core, const AvailableUpdate& update, const std::string& package)
        = 0;
};

// This platform's hand-off: the package written privately under the data
// folder's "updates", started detached in a session of its own with the
// process id, the version and the program's path in its environment; then the
// program ends.
std::shared_ptr<UpdateInstaller> make_handoff_installer();

struct UpdateCore {
    lib::AppHandle& app;
    std::string feed_url;
    std::string pubkey;
    std::function<void()> before_exit;
    std::chrono::milliseconds stall_timeout {60000};
    // Extra roots for the feed and package host; only where loopback services are allowed.
    std::string ca_file;
    std::shared_ptr<UpdateInstaller> installer;
    // The running program's absolute path, resolved at start.
    std::string executable;

    std::mutex mutex;
    UpdateFlow flow;
};

// Deviations tests make from the shipped service.
struct UpdateServiceOptions {
    std::optional<std::chrono::milliseconds> stall_timeout;
    std::shared_ptr<UpdateInstaller> installer;
};

class UpdateService {
public:
    UpdateService(std::string disabled_reason)
        : disabled_reason_(std::move(disabled_reason))
    { }
    UpdateService(UpdaterFeeds feeds, UpdateChannel channel, std::shared_ptr<UpdateCore> core)
        : feeds_(std::move(feeds))
        , channel_(channel)
        , core_(std::move(core))
    { }

    bool enabled() const { return core_ != nullptr; }
    const std::string& disabled_reason() const { return disabled_reason_; }
    UpdateChannel channel() const { return channel_; }
    const std::shared_ptr<UpdateCore>& core() const { return core_; }

    lib::Json snapshot() const;
    bool cancel_download() const;

private:
    std::string disabled_reason_;
    std::optional<UpdaterFeeds> feeds_;
    UpdateChannel channel_ = UpdateChannel::stable;
    std::shared_ptr<UpdateCore> core_;
};

// The one service of the process, from the deployment's updater section and
// KORVEL_UPDATE_CHANNEL.
std::shared_ptr<UpdateService> build_update_service(lib::AppHandle& app, UpdateServiceOptions options = {});

// Runs the last telemetry delivery on a joined thread before the program ends
// for an installer.
void flush_telemetry_before_exit(lib::AppHandle& app);

// The phase record of the flow as the page sees it; the caller holds the lock.
lib::Json snapshot_of(const UpdateFlow& flow);

// The step of one download's progress messages: whole percent, or 256 KiB
// steps without a total. A message goes out when the step changes.
class ProgressThrottle {
public:
    ProgressThrottle(std::uint64_t generation, std::function<void(const lib::Json&)> send)
        : generation_(generation)
        , send_(std::move(send))
    { }
    void report(std::uint64_t received, std::optional<std::uint64_t> total);

private:
    std::uint64_t generation_;
    std::function<void(const lib::Json&)> send_;
    std::optional<std::uint64_t> last_step_;
};

// The updater layer: the feed check and the verified download.
struct CheckResult {
    std::optional<std::pair<UpdateOffer, std::shared_ptr<const AvailableUpdate>>> found;
};
lib::Result<CheckResult> check_for_update(const UpdateCore& core);
lib::Result<Package> download_update(const UpdateCore& core, const AvailableUpdate& update, runtime::Notify& cancel,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_chunk);

// The feed answer and the package kept in memory are capped.
inline constexpr std::size_t kFeedBodyLimit = 1024 * 1024;
inline constexpr std::uint64_t kPackageLimit = 512ull * 1024 * 1024;

void register_commands(lib::CommandTable& table);

} // namespace app_update
