#pragma once

// Usage telemetry: the signals recorded on this machine, kept in memory and
// mirrored in "telemetry-queue.json" until a delivery pass posts them. Two
// mutexes: the file lock (the queue file and `last_written`) before the state
// lock (the lists, the batch in flight, the switch), never the reverse; neither
// is held across a network wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "lib/dispatcher.h"

namespace lib {
class AppHandle;
struct Deployment;
} // namespace lib

namespace settings {
struct StartupSettings;
}

namespace telemetry {

using Json = lib::Json;

// Payload keys in byte order.
using Payload = std::map<std::string, Json>;

struct Signal {
    std::string app_id;
    std::string client_user;
    std::string session_id;
    std::string type;
    bool is_test_mode = false;
    std::optional<double> float_value;
    Payload payload;

    bool operator==(const Signal&) const = default;
};

inline constexpr std::size_t kListLimit = 500;
inline constexpr std::string_view kQueueFileName = "telemetry-queue.json";
inline constexpr std::string_view kQueueTempName = ".telemetry-queue.json.tmp";
inline constexpr std::string_view kSdkName = "Korvel.Desktop";

// The compact JSON array, keys in signal order, payload in key order.
std::string serialize_signals(const std::vector<Signal>& signals);
// The whole file or nothing: a missing key, a repeated key or a wrong type
// rejects every element.
std::optional<std::vector<Signal>> parse_signals(std::string_view text);

// What describes this program and machine in every payload.
Payload default_parameters();
// The kernel release's leading major.minor.patch, or "Unknown".
std::string system_version_of(std::string_view release);
// The user-interface language from the usual variables, as "en-US"; none for C or POSIX.
std::optional<std::string> locale_of(const std::map<std::string, std::string>& environment);

// The batch in flight: its cancel flag is raised when consent is withdrawn and
// whenever the slot lets go of it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct Batch {
    std::vector<Signal> signals;
    std::uint64_t id = 0;
    CancelFlag cancel;
};

enum class TakeOutcome { busy, nothing };

class Telemetry;

// A taken batch's claim on the in-flight slot; dropping it unfinished clears
// the slot when it still holds this batch.
class DeliveryTicket {
public:
    DeliveryTicket(Telemetry& owner, std::uint64_t id)
        : owner_(&owner)
        , id_(id)
    { }
    DeliveryTicket(const DeliveryTicket&) = delete;
    DeliveryTicket& operator=(const DeliveryTicket&) = delete;
    ~DeliveryTicket();
    std::uint64_t id() const { return id_; }

private:
    friend class Telemetry;
    Telemetry* owner_;
    std::uint64_t id_;
    bool finished_ = false;
};

// Where the batches go and how long a request may take.
struct DeliveryTarget {
    std::string url; // the ingestion address with "/v2/"; empty: nowhere
    bool allow_loopback_http = false;
};

class Telemetry {
public:
    struct Options {
        std::string app_id;
        DeliveryTarget target;
        std::optional<std::filesystem::path> data_dir; // none: memory only
        Payload defaults;
        std::chrono::milliseconds interval {60000};
    };

    // Without a start-up record the object stays off for the whole run.
    Telemetry(Options options, const settings::StartupSettings* startup);
    ~Telemetry();
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    // False when telemetry is off; the caller then saves.
    bool record_signal(std::string type, const std::vector<std::pair<std::string, std::string>>& parameters,
        std::optional<double> float_value);
    void save_queue();
    void remove_queue_file();
    void set_enabled(bool on);
    bool enabled() const;

    std::variant<TakeOutcome, Batch> take_batch();
    void finish_delivery(DeliveryTicket& ticket, bool retry);

    // One delivery pass; never fails toward the caller.
    void send_batch(std::chrono::milliseconds timeout);
    // The periodic driver: a pass every interval, on a thread of its own,
    // stopped and joined with the object.
    void start_periodic_delivery();

    const std::string& client_user() const { return client_user_; }
    const std::string& session_id() const { return session_id_; }
    std::optional<std::filesystem::path> queue_path() const { return queue_path_; }
    // For tests: the lists as they stand.
    std::pair<std::vector<Signal>, std::vector<Signal>> lists() const;
    std::uint64_t next_batch_id() const;

private:
    friend class DeliveryTicket;
    void drop_ticket(std::uint64_t id);
    bool own(const Signal& signal) const;
    void keep_own(std::vector<Signal>& list) const;
    void load_queue();

    Options options_;
    std::string client_user_;
    std::string session_id_;
    std::optional<std::filesystem::path> queue_path_;

    mutable std::mutex state_mutex_;
    std::vector<Signal> pending_;
    std::vector<Signal> outbox_;
    std::uint64_t next_batch_id_ = 1;
    std::optional<std::pair<CancelFlag, std::uint64_t>> in_flight_;
    bool enabled_ = false;

    std::mutex file_mutex_;
    std::optional<std::string> last_written_;

    std::mutex driver_mutex_;
    std::condition_variable driver_wake_;
    bool driver_stop_ = false;
    std::atomic<bool> stopping_ {false};
    std::thread driver_;
};

// The deployment's ingestion address with the path appended.
DeliveryTarget delivery_target(const lib::Deployment& deployment);

// Test builds only (the harness and korvel-dev): a shorter delivery interval.
void override_delivery_interval(std::chrono::milliseconds interval);
std::chrono::milliseconds delivery_interval();

// The exit block: `exit_step` (the sync engine's) gets at most 2 s, then one
// pass with a 3 s request limit.
void deliver_on_exit(Telemetry* telemetry, std::function<void()> exit_step);

void register_commands(lib::CommandTable& table);

} // namespace telemetry
