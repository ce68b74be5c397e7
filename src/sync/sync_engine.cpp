/*
 * Runs the shared parts of Cloud Sync: wake signals, owned threads and their stop, the state tied
 * to the bound folder, the status shown to the page, and failure counting. Methods that need the
 * disk do that work first and enter with_state() afterwards for a short commit, checking again
 * whatever may have changed in between. Stopping goes in two steps, cancel() to raise the flag and
 * wake waiters, then join_threads(); clear_stop() undoes it before tasks are started again.
 * build_sync_engine() decides at launch whether the engine gets a device id, and without one it
 * stays disabled.
 */
#include "sync/sync_engine.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "crash_reporting/crash_reporting.h"
#include "lib/app_handle.h"
#include "lib/deployment.h"
#include "lib/switches.h"
#include "library/paths.h"
#include "platform/utf8.h"
#include "sync/access.h"
#include "sync/counters.h"

namespace cloud_sync {

namespace {

std::mutex host_name_mutex;
std::optional<std::string> host_name_override;

// Kinds that are not listed are still counted by note_failure(), but never handed to the reporter.
bool is_reportable(lib::ErrorKind kind, std::uint8_t stage)
{
    using K = lib::ErrorKind;
    switch (kind) {
    case K::notConfigured:
    case K::timeout:
    case K::http:
    case K::io:
    case K::parse:
    case K::blocked:
    case K::rateLimited:
    case K::secretStore:
    case K::payloadTooLarge:
    case K::providerRateLimited:
    case K::updateRejected:
        return true;
    case K::notFound:
        // A missing item is reported only when a pass met it (stage 0), not when a document action
        // did.
        return stage == 0;
    default:
        return false;
    }
}

} // namespace

// The flag outlives the call, so a notification sent while nobody waits ends the next wait at
// once. Several sent before that wait collapse into one.
void WakeSignal::notify()
{
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    changed_.notify_one();
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The predicate looks at pending_ alone, so a spurious wake-up or an interrupt() does not end
    // this wait early.
    if (!changed_.wait_for(lock, timeout, [this] { return pending_; })) return false;
    pending_ = false;
    return true;
}

WaitEnd WakeSignal::wait_or_stop(
    std::chrono::milliseconds timeout, const std::function<bool()>& stopped, std::uint8_t first)
{
    // A fixed deadline, so that repeated interrupts cannot stretch the wait beyond the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (true) {
        // The entries stand in WaitEnd order, which the cast below relies on. stopped() runs with
        // the mutex held, so it must not call back into this signal.
        const bool ready[3] = {std::chrono::steady_clock::now() >= deadline, pending_, stopped()};
        for (int i = 0; i < 3; ++i) {
            // Rotates the order of examination: with first = 1 it is wake, stop, timer, so if both
            // the time has run out and a stop is set, stop is returned.
            const int which = (first + i) % 3;
            if (!ready[which]) continue;
            // The notification is used up only when it is the answer; one that loses to the timer
            // or the stop stays for the next wait.
            if (which == 1) pending_ = false;
            return static_cast<WaitEnd>(which);
        }
        changed_.wait_until(lock, deadline);
    }
}

void WakeSignal::interrupt()
{
    {
        // The empty hold matters: a waiter keeps this mutex from checking its condition until it
        // sleeps, so the notification below cannot fall between the two. The caller must have set
        // the stop condition before.
        std::lock_guard lock(mutex_);
    }
    changed_.notify_all();
}

bool WakeSignal::take()
{
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, false);
}

// Affects only engines built afterwards, since the constructor fixes the device name from the host
// name it is given.
void override_host_name(std::string name)
{
    std::lock_guard lock(host_name_mutex);
    host_name_override = std::move(name);
}

std::string host_name()
{
    {
        std::lock_guard lock(host_name_mutex);
        // An override wins even when it is an empty string.
        if (host_name_override) return *host_name_override;
    }
    // Zeroed, and one byte is held back from the call, so the text stays terminated even if a long
    // name is cut at 255 bytes.
    char buffer[256] = {};
    // Without a host name the device is "This device".
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return {};
    return platform::lossy_utf8(buffer);
}

SyncEngine::SyncEngine(Parts parts)
    : transport_(std::move(parts.sender), std::move(parts.auth))
    , settings_source_(std::make_shared<SettingsSource>())
    , device_id_(std::move(parts.device_id))
    , device_name_(device_name_from(parts.host_name))
    , failure_reporter_(std::move(parts.failure_reporter))
    , blocking_pool_(parts.blocking)
    , clock_(parts.clock ? std::move(parts.clock) : std::function<std::int64_t()>(library::now_ms))
{
    // No other thread can know the engine yet, so the source is set without taking its mutex.
    settings_source_->source = std::move(parts.settings_source);
}

std::optional<std::string> SyncEngine::disabled_reason() const
{
    if (!disabled()) return std::nullopt;
    // A disabled engine may still hold a settings path instead of a reason; it then gives the
    // build text below.
    if (const auto* reason = std::get_if<std::string>(&settings_source_->source)) return *reason;
    return std::string(kNotInBuildReason);
}

lib::AppError SyncEngine::unavailable() const
{
    // The fallback serves a call on an enabled engine, for which disabled_reason() is empty.
    return lib::AppError::make(
        lib::ErrorKind::syncDisabled, disabled_reason().value_or(std::string(kNotInBuildReason)));
}

SyncEngine::~SyncEngine()
{
    // Must come before the join, which would otherwise wait for loops that nobody told to end.
    // Destroying a thread that is still joinable would terminate the program.
    cancel();
    join_threads();
}

// The work starts at once and has to watch stopped(), because join_threads() waits for it without
// a time limit.
void SyncEngine::spawn_owned(std::function<void()> work)
{
    std::lock_guard lock(threads_mutex_);
    threads_.emplace_back(std::move(work));
}

void SyncEngine::join_threads()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        // Swapped out so that the mutex is free during the joins; work that is still running can
        // then call spawn_owned() without a deadlock. A thread added after the swap is left for
        // the next join.
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        // A thread cannot join itself, so when one of the engine's own threads gets here it is
        // detached instead.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

// Serves as a sleep that a stop cuts short: true at once if already stopped, false once the full
// timeout has passed.
bool SyncEngine::wait_for_stop(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(stop_mutex_);
    return stop_changed_.wait_for(lock, timeout, [this] { return stopped_.load(); });
}

void SyncEngine::cancel()
{
    {
        std::lock_guard lock(stop_mutex_);
        // The flag is atomic, yet it is set under the mutex so that wait_for_stop() cannot check
        // it and then sleep through the notification. It is set before the signals, so whoever
        // they wake already sees it.
        stopped_.store(true);
    }
    stop_changed_.notify_all();
    // notify() leaves a pending flag and so ends a wait_for() as well; interrupt() only makes
    // wait_or_stop() look at its stop condition again and leaves no wake-up behind.
    refresh_signal_.notify();
    wake_signal_.interrupt();
}

bool SyncEngine::clear_stop()
{
    // Of two callers at the same time, the second waits, finds the flag cleared and returns false.
    std::lock_guard restart(restart_mutex_);
    if (!stopped_.load()) return false;
    // The join comes before the flag is cleared. The other way round, an old task could miss the
    // stop, run on and keep the join waiting.
    join_threads();
    {
        std::lock_guard lock(stop_mutex_);
        stopped_.store(false);
    }
    return true;
}

void SyncEngine::stop(lib::AppHandle&)
{
    cancel();
    join_threads();
}

void SyncEngine::load_config(std::optional<std::filesystem::path> folder, bool enabled)
{
    {
        std::lock_guard lock(library_mutex_);
        // Whoever still holds the former pointer keeps that folder object alive until done with
        // it.
        library_ = folder ? std::make_shared<library::LibraryFolder>(*folder) : nullptr;
    }
    std::optional<std::string> editor_path;
    with_state([&](EngineState& state) { editor_path = state.editor_path; });
    // Resolved outside the state lock: it reads the disk.
    std::optional<std::string> open_path;
    if (folder && editor_path)
        if (auto rel = library::relative_document_path(*folder, *editor_path)) open_path = std::move(*rel);
    with_state([&](EngineState& state) {
        // Document states, usage and the pending count are dropped on every load; the pass paths
        // and the released path survive a reload of the same folder.
        const bool changed = !same_folder(state.folder, folder);
        state.enabled = enabled;
        state.folder = folder;
        state.docs.clear();
        state.unplaceable.clear();
        if (changed) {
            state.pass_paths.clear();
            state.released_path.reset();
        }
        state.usage.reset();
        state.pending = 0;
        state.sync_state = enabled && folder ? SyncState::idle : SyncState::disabled;
        state.message.reset();
        // The editor may have moved to another document while the path was being resolved; the
        // result then belongs to the old one and is dropped.
        state.open_path = state.editor_path == editor_path ? open_path : std::nullopt;
        update_config(transport_, enabled, state.bound_user_id, folder);
    });
}

std::int64_t SyncEngine::now_ms() const { return clock_(); }

void SyncEngine::note_editor_path(std::string path)
{
    // A snapshot for the disk look-up. If load_config() binds another folder meanwhile, the
    // comparison below clears the open path instead of storing one relative to the old folder.
    const auto folder = with_state([](EngineState& state) { return state.folder; });
    // Resolved outside the state lock: it reads the disk.
    std::optional<std::string> rel_path;
    if (folder)
        if (auto rel = library::relative_document_path(*folder, path)) rel_path = std::move(*rel);
    with_state([&](EngineState& state) {
        state.editor_path = std::move(path);
        state.open_path = same_folder(state.folder, folder) ? rel_path : std::nullopt;
    });
}

// Returns a shared copy, null when no folder is bound, that stays valid if load_config() replaces
// the slot.
std::shared_ptr<library::LibraryFolder> SyncEngine::bound_library()
{
    std::lock_guard lock(library_mutex_);
    return library_;
}

std::shared_ptr<library::LibraryFolder> SyncEngine::active_library()
{
    if (disabled()) return nullptr;
    // Applied before sync_active() is asked, so that the answer takes the current sign-in into
    // account.
    access::apply_identity(*this);
    if (!sync_active(transport_)) return nullptr;
    return bound_library();
}

void SyncEngine::apply_sign_in()
{
    access::apply_identity(*this);
    refresh_signal_.notify();
    // Reset before the wake-up, so whoever it wakes finds no leftover delay.
    with_state([](EngineState& state) { state.backoff = std::chrono::milliseconds(0); });
    wake_signal_.notify();
}

lib::Result<std::vector<LibraryEntry>> SyncEngine::list_library()
{
    auto bound = bound_library();
    // Having no bound folder is not an error; the list is just empty.
    if (!bound) return std::vector<LibraryEntry> {};
    // Loaded before the state lock is taken, since it may wait for the index. Capturing by
    // reference works because blocking() returns only after the work has ended.
    const auto index = KORVEL_TRY(blocking<library::SyncIndex>([&] { return library::load_bound_index(*bound); }));
    return with_state([&](EngineState& state) {
        std::vector<LibraryEntry> rows;
        for (const auto& [id, entry] : index.docs) {
            // A row counts as synced unless the engine has a state for it. The index is keyed by
            // document id but state.docs by path, hence the look-up by rel_path.
            LibraryEntry row {id, entry.rel_path, entry.revision, entry.size, DocSyncState::synced, std::nullopt};
            if (auto found = state.docs.find(entry.rel_path); found != state.docs.end()) {
                row.state = found->second.state;
                row.lock = found->second.lock;
            }
            rows.push_back(std::move(row));
        }
        // Listed, but not on this disk: the row says why.
        for (const auto& [id, rel_path] : state.unplaceable)
            if (!index.docs.contains(id))
                rows.push_back(LibraryEntry {id, rel_path, 0, 0, DocSyncState::nameTooLong, std::nullopt});
        return rows;
    });
}

// Asks for the bound folder, not the active one, so it also answers while sync is switched off.
std::optional<std::string> SyncEngine::library_rel_path(std::string_view path)
{
    auto bound = bound_library();
    if (!bound) return std::nullopt;
    auto rel = library::relative_document_path(bound->folder, std::filesystem::path(std::string(path)));
    if (!rel) return std::nullopt;
    return std::move(*rel);
}

SyncAccessStatus SyncEngine::status_for_path(const std::optional<std::string>& rel_path)
{
    access::apply_identity(*this);
    return with_state([&](EngineState& state) {
        const auto identity = transport_.auth->current_identity();
        const bool feature_available = !disabled();
        // Both ids must be present and equal. For any other account the status shows sync as not
        // enabled and leaves out the folder.
        const bool same_user = state.bound_user_id && identity.user_id && *state.bound_user_id == *identity.user_id;
        const bool active = sync_active(transport_) && feature_available;
        SyncAccessStatus status;
        status.feature_available = feature_available;
        status.enabled = state.enabled && same_user;
        status.access_generation = access_generation(transport_);
        // Unreadable settings keep the stored state visible even though sync is not active;
        // otherwise an inactive engine shows as disabled.
        status.state = active || state.settings_unreadable ? state.sync_state : SyncState::disabled;
        status.message = state.message;
        if (state.folder && same_user) status.folder = library::path_text(*state.folder);
        status.usage = state.usage;
        status.pending = state.pending;
        status.last_synced_ms = state.last_synced_ms;
        if (active && rel_path) {
            auto found = state.docs.find(*rel_path);
            // A document without a recorded state starts as synced, with only its path filled in.
            DocumentSyncStatus doc = found != state.docs.end() ? found->second : DocumentSyncStatus {*rel_path};
            if (const auto& held = state.editor_lock; held && held->rel_path == *rel_path) {
                // Local revision 4 against remote 5 counts as changed, and so does a recorded
                // remote change when the revisions are equal.
                doc.disk_changed = held->remote_revision > held->local_revision || held->remote_change.has_value();
                if (!held->editable && held->holder) {
                    doc.read_only = true;
                    doc.lock = lock_view_from_remote(*held->holder);
                }
                // Relies on the enum's order: synced, pending, lockedElsewhere and lockLost (0 to
                // 3) give way to what the held lock says, while conflict and the later states
                // stay.
                if (doc.state <= DocSyncState::lockLost) {
                    if (held->editable) {
                        doc.state = DocSyncState::synced;
                        doc.lock.reset();
                    } else if (held->was_editable) {
                        // Tested before the read-only case, so a lock this device once had shows
                        // as lost even when its new holder is known.
                        doc.state = DocSyncState::lockLost;
                        doc.lock = held->holder ? std::optional(lock_view_from_remote(*held->holder)) : std::nullopt;
                    } else if (doc.read_only) {
                        doc.state = DocSyncState::lockedElsewhere;
                    }
                }
            }
            status.doc = std::move(doc);
        }
        return status;
    });
}

// All of it happens in one hold of the state lock, so nobody sees the edit lock gone while
// releasing_lock is still unset. That flag is left set on return.
SwitchedOff SyncEngine::switch_off()
{
    return with_state([](EngineState& state) {
        saturating_raise(state.identity_changes);
        SwitchedOff taken {std::exchange(state.editor_lock, std::nullopt), state.bound_user_id, state.user_id};
        // Read from the taken copy, because the exchange above has already emptied the state's own
        // lock.
        state.released_path = taken.lock ? std::optional(taken.lock->rel_path) : std::nullopt;
        state.releasing_lock = true;
        return taken;
    });
}

void SyncEngine::note_failure(lib::ErrorKind kind, std::uint8_t stage)
{
    bool report = false;
    {
        std::lock_guard lock(failure_streak_mutex_);
        saturating_raise(failure_count_);
        // Two http failures of a pass count as two but are reported once; the same kind from a
        // document action is another pair and gets its own report.
        if (is_reportable(kind, stage)
            && std::find(reported_.begin(), reported_.end(), std::pair(stage, kind)) == reported_.end()) {
            reported_.emplace_back(stage, kind);
            report = true;
        }
    }
    // Called after the mutex is released, so the reporter may call failure_count() or
    // failure_reported() without a deadlock.
    if (report && failure_reporter_) failure_reporter_(kind, stage);
}

std::uint64_t SyncEngine::failure_count()
{
    std::lock_guard lock(failure_streak_mutex_);
    return failure_count_;
}

void SyncEngine::end_failure_streak(std::uint64_t count_at_start)
{
    std::lock_guard lock(failure_streak_mutex_);
    // The caller reads failure_count() before its pass. If that gave 7 and the count is now 8,
    // something failed meanwhile, perhaps a document action, and the reported pairs are kept.
    if (failure_count_ == count_at_start) reported_.clear();
}

// True also when the engine has no reporter, since note_failure() records the pair either way; it
// stays false for kinds that are not reportable.
bool SyncEngine::failure_reported(lib::ErrorKind kind, std::uint8_t stage)
{
    std::lock_guard lock(failure_streak_mutex_);
    return std::find(reported_.begin(), reported_.end(), std::pair(stage, kind)) != reported_.end();
}

void crash_failure_reporter(lib::ErrorKind kind, std::uint8_t stage)
{
    crash_reporting::app_error_event(kind, stage == 1);
}

std::shared_ptr<SyncEngine> build_sync_engine(lib::AppHandle& app, std::shared_ptr<auth::AuthClient> client,
    const std::optional<StartupIdentity>& startup, std::variant<std::filesystem::path, std::string> settings_path)
{
    SyncEngine::Parts parts;
    // The build switch is tested first, so its reason wins when the identity is missing too. Both
    // of these branches leave the device id empty, which is what disables the engine.
    if (!lib::cloud_sync_enabled()) {
        parts.settings_source = std::string(kNotInBuildReason);
    } else if (!startup) {
        parts.settings_source = std::string(kMigrationIncompleteReason);
    } else {
        parts.settings_source = std::move(settings_path);
        parts.device_id = startup->sync_device_id;
    }
    const auto& deployment = app.deployment();
    parts.sender = make_https_sender(deployment.product_service_url, deployment.allow_loopback_http);
    parts.auth = sync_auth_over(std::move(client));
    parts.host_name = host_name();
    parts.failure_reporter = crash_failure_reporter;
    // A plain pointer into the application's runtime, which must outlive any use of blocking().
    parts.blocking = &app.runtime().blocking;
    return std::make_shared<SyncEngine>(std::move(parts));
}

} // namespace cloud_sync
