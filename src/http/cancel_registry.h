#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_error.h"

namespace http {

// One run's cancel flag. It only ever goes from clear to set; its version
// counts the changes so that a watcher can tell a change made after it began.
class CancelFlag {
public:
    bool is_set() const { return set_.load(); }
    std::uint64_t version() const { return version_.load(); }
    void set()
    {
        set_.store(true);
        version_.fetch_add(1);
    }

private:
    std::atomic<bool> set_ {false};
    std::atomic<std::uint64_t> version_ {0};
};

// One registration of a request under a run id, released when it ends. The
// owner never shares it; moving hands the registration over.
class RequestGuard {
public:
    RequestGuard(std::string run_id, std::shared_ptr<const CancelFlag> flag);
    ~RequestGuard();
    RequestGuard(RequestGuard&& other) noexcept;
    RequestGuard& operator=(RequestGuard&&) = delete;
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;

    const std::string& run_id() const { return run_id_; }
    // The run is cancelled (also when that happened before this registration).
    bool cancelled() const { return flag_->is_set(); }
    // The flag changed after this registration was made.
    bool changed() const { return flag_->version() != seen_; }
    // A check for exchanges to poll while they run.
    std::function<bool()> cancel_check() const
    {
        return [flag = flag_] { return flag->is_set(); };
    }

private:
    std::string run_id_;
    std::shared_ptr<const CancelFlag> flag_;
    std::uint64_t seen_ = 0;
    bool released_ = false;
};

// Registers a request under `run_id`; without one under a generated id that
// the interface can never name ("\0anonymous:" and a counter).
RequestGuard register_request(std::optional<std::string> run_id);

// Fails with cancelled_error() when the guard's run has been cancelled.
lib::Result<void> check_cancelled(const RequestGuard& guard);
// {code cancelled, "cancelled"}.
lib::AppError cancelled_error();

// Sets the flag of one run; a run id that is not registered is ignored and not remembered.
void cancel_requests_of_run(std::string_view run_id);
// Sets every registered flag; the account client fires it whenever the session is replaced or dropped.
void cancel_all_requests();

// Live registrations under a run id; for tests.
std::size_t registrations_of(std::string_view run_id);

} // namespace http
