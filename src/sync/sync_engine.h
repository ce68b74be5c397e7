#pragma once

// The Library's sync engine (namespace cloud_sync: plain `sync` is taken by
// POSIX): the one shared object through which host-side Cloud Sync work runs.
// It holds the document service's transport with the shared configuration,
// the bound Library folder, the engine state the page's status is built from,
// and the locks that order sync work. An engine without a device id is
// disabled: its status says so and it never moves away from "disabled".
//
// Lock order: pass_lock or toggle_lock first; then one at a time the library
// slot, a Library folder's mutex with its file lock, the account session lock,
// or lock_ops; the state mutex innermost, never held across a request or a
// file access. The "sync config" mutex inside the transport is a leaf.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "lib/app_error.h"
#include "library/index.h"
#include "runtime/task_pool.h"
#include "sync/records.h"
#include "sync/transport.h"

namespace lib {
class AppHandle;
class CommandTable;
} // namespace lib

namespace cloud_sync {

// How a wait of the background loop ended.
enum class WaitEnd : std::uint8_t { timer, wake, stop };

// A wake-up that keeps one pending notification for the next waiter.
class WakeSignal {
public:
    void notify();
    // True when woken (a pending notification counts), false when the time ran out.
    bool wait_for(std::chrono::milliseconds timeout);
    // The first of the time running out, a notification and `stopped`; when
    // several hold, they are examined from `first` (0 timer, 1 wake, 2 stop) on.
    WaitEnd wait_or_stop(std::chrono::milliseconds timeout, const std::function<bool()>& stopped, std::uint8_t first);
    // Wakes a waiter to look at its stop condition; keeps nothing.
    void interrupt();
    // Takes a pending notification without waiting.
    bool take();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
};

// The edit lock this device holds for the document open in the editor.
struct EditorLock {
    std::string rel_path;
    std::string doc_id; // empty while the document has none on the service
    std::optional<std::string> stale_lock_doc_id;
    std::optional<RemoteLock> holder;
    std::optional<std::string> remote_change;
    std::uint64_t local_revision = 0;
    std::uint64_t remote_revision = 0;
    std::int64_t renewed_ms = 0;
    std::uint64_t generation = 0;
    bool editable = false;
    bool was_editable = false;
};

struct EngineState {
    std::optional<std::uint64_t> seen_access_generation;
    std::optional<std::int64_t> last_synced_ms;
    std::optional<std::uint64_t> session_generation;
    std::optional<UsageView> usage;
    std::optional<std::string> bound_user_id; // the settings' sync_user_id
    std::optional<std::string> editor_path;
    std::optional<std::string> open_path;
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> message;
    std::optional<std::string> user_id; // the signed-in user last applied
    std::optional<EditorLock> editor_lock;
    std::optional<std::string> released_path;
    std::chrono::milliseconds backoff {0};
    std::map<std::string, DocumentSyncStatus> docs; // by Library-relative path
    // Listed documents whose names this disk cannot hold: id to the path their state shows at.
    std::map<std::string, std::string> unplaceable;
    std::set<std::string> pass_paths;
    std::uint64_t identity_changes = 0;
    std::uint32_t pending = 0;
    bool enabled = false;
    bool releasing_lock = false;
    bool settings_unreadable = false;
    SyncState sync_state = SyncState::disabled;
};

// Where the engine reads its settings: the file, or why it is disabled.
struct SettingsSource {
    std::variant<std::filesystem::path, std::string> source;
    std::mutex mutex;
};

using FailureReporter = std::function<void(lib::ErrorKind, std::uint8_t stage)>;

struct SwitchedOff {
    std::optional<EditorLock> lock;
    std::optional<std::string> bound_user_id;
    std::optional<std::string> user_id; // the signed-in user last applied
};

class SyncEngine {
public:
    struct Parts {
        std::shared_ptr<SyncSender> sender;
        std::shared_ptr<SyncAuth> auth;
        std::variant<std::filesystem::path, std::string> settings_source;
        std::string device_id; // empty: disabled
        std::string host_name;
        FailureReporter failure_reporter;
        runtime::TaskPool* blocking = nullptr; // where index-lock waits run; inline without one
        std::function<std::int64_t()> clock; // lock renewal times; the system clock without one
    };
    explicit SyncEngine(Parts parts);
    // Stops and joins the engine's threads.
    ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    bool disabled() const { return device_id_.empty(); }
    // The reason text of a disabled engine.
    std::optional<std::string> disabled_reason() const;
    const std::string& device_id() const { return device_id_; }
    const std::string& device_name() const { return device_name_; }
    SyncTransport& transport() { return transport_; }
    lib::AppError unavailable() const;
    std::int64_t now_ms() const;

    // One sync pass or Library-changing command at a time.
    std::mutex& pass_lock() { return pass_lock_; }
    std::mutex& toggle_lock() { return toggle_lock_; }
    std::mutex& lock_ops() { return lock_ops_; }
    // Held only around each check-then-change of a Library file (a granted
    // write from its grant look-up through its write), never across a request.
    std::mutex& library_file_lock() { return library_file_lock_; }

    // The engine state, for short holds only.
    template <class F> auto with_state(F&& f) -> decltype(f(std::declval<EngineState&>()))
    {
        std::lock_guard lock(state_mutex_);
        return f(state_);
    }

    WakeSignal& wake_signal() { return wake_signal_; }
    WakeSignal& refresh_signal() { return refresh_signal_; }
    // Fired once at stop; the tasks of the engine end on it.
    bool stopped() const { return stopped_.load(); }
    bool cancelled() const { return stopped(); }
    bool wait_for_stop(std::chrono::milliseconds timeout);

    // Binds the engine to the folder and switch of the settings; never fails.
    void load_config(std::optional<std::filesystem::path> folder, bool enabled);
    // The bound Library while sync may run for the signed-in account.
    std::shared_ptr<library::LibraryFolder> active_library();
    std::shared_ptr<library::LibraryFolder> bound_library();
    // A sign-in takes effect at once: identity applied, account re-read soon, a pass soon.
    void apply_sign_in();
    lib::Result<std::vector<LibraryEntry>> list_library();
    // The Library-relative path of a file in the bound Library; none otherwise.
    std::optional<std::string> library_rel_path(std::string_view path);
    SyncAccessStatus status_for_path(const std::optional<std::string>& rel_path);
    // The document the editor opened, and its Library-relative path when it is in the bound folder.
    void note_editor_path(std::string path);
    // Takes the held edit lock out and suspends lock taking; the caller gives the lock back.
    SwitchedOff switch_off();
    // Counts a failure of a pass (stage 0) or of a document action (stage 1); reports a pair once per streak.
    void note_failure(lib::ErrorKind kind, std::uint8_t stage);
    // Failures noted since the engine was built.
    std::uint64_t failure_count();
    // A clean pass during which nothing was noted ends the streak: every pair may be reported again.
    void end_failure_streak(std::uint64_t count_at_start);
    bool failure_reported(lib::ErrorKind kind, std::uint8_t stage);

    // Runs `work` on a thread of the engine's own (the loop, the access
    // refresh); stop() and the destructor join them.
    void spawn_owned(std::function<void()> work);

    // Runs index-lock waits on the blocking pool.
    template <class T> lib::Result<T> blocking(std::function<lib::Result<T>()> work);

    // Ends the engine's tasks and joins its threads.
    void stop(lib::AppHandle& app);
    void join_threads();
    // For the disabled engine's commands and tests: stop without an application.
    void cancel();
    // After a stop that did not end the program: waits for the stopped tasks to end and
    // forgets the stop, so they can be started again. False when the engine was not stopped.
    bool clear_stop();

private:
    SyncTransport transport_;
    std::shared_ptr<SettingsSource> settings_source_;
    std::mutex state_mutex_;
    EngineState state_;
    std::mutex library_mutex_;
    std::shared_ptr<library::LibraryFolder> library_;
    std::string device_id_;
    std::string device_name_;
    FailureReporter failure_reporter_;
    runtime::TaskPool* blocking_pool_;
    std::function<std::int64_t()> clock_;
    std::mutex pass_lock_;
    std::mutex toggle_lock_;
    std::mutex lock_ops_;
    std::mutex library_file_lock_;
    WakeSignal wake_signal_;
    WakeSignal refresh_signal_;
    std::atomic<bool> stopped_ {false};
    std::mutex restart_mutex_;
    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;
    std::mutex failure_streak_mutex_;
    std::vector<std::pair<std::uint8_t, lib::ErrorKind>> reported_;
    std::uint64_t failure_count_ = 0;
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

inline constexpr std::string_view kNotInBuildReason = "Cloud Sync is not part of this build";
inline constexpr std::string_view kMigrationIncompleteReason
    = "Private identity migration did not complete for this launch";
inline constexpr std::string_view kWrongAccountMessage
    = "This folder already syncs with a different Korvel account. Choose another folder, or sign in as that account.";

// korvel-dev and the harness may name the device from the environment, so two
// devices can share one machine.
void override_host_name(std::string name);
std::string host_name();

struct StoredSyncSettings {
    std::optional<std::string> folder;
    bool enabled = false;
    std::optional<std::string> user_id;
};

struct StartupIdentity {
    std::string sync_device_id;
};

// The engine's failure reporter: a failure of a document action (stage 1) or of a
// pass goes to the crash-report service through its rules.
void crash_failure_reporter(lib::ErrorKind kind, std::uint8_t stage);

// The engine of this launch: disabled when the build switch is off or the
// start-up settings load did not complete.
std::shared_ptr<SyncEngine> build_sync_engine(lib::AppHandle& app, std::shared_ptr<auth::AuthClient> client,
    const std::optional<StartupIdentity>& startup, std::variant<std::filesystem::path, std::string> settings_path);

void register_commands(lib::CommandTable& table);

template <class T> lib::Result<T> SyncEngine::blocking(std::function<lib::Result<T>()> work)
{
    if (!blocking_pool_) return work();
    auto task = std::make_shared<std::packaged_task<lib::Result<T>()>>(std::move(work));
    auto future = task->get_future();
    blocking_pool_->spawn(std::function<void()>([task] { (*task)(); }));
    try {
        return future.get();
    } catch (...) {
        return std::unexpected(lib::AppError::io("Sync worker stopped"));
    }
}

} // namespace cloud_sync
