// The process-wide registry of cancellable requests: one flag per run id in
// use, counted by its live registrations. The registry lock is held only for
// single map operations and never across a wait.
#include "http/cancel_registry.h"

#include <mutex>
#include <unordered_map>

namespace http {

namespace {

struct Entry {
    std::shared_ptr<CancelFlag> flag;
    std::size_t uses = 0;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::atomic<std::uint64_t> anonymous {0};
};

// Created on first use and never dropped, so guards released at exit still find it.
Registry& registry()
{
    static auto* instance = new Registry();
    return *instance;
}

void release(const std::string& run_id)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.entries.find(run_id);
    if (found == r.entries.end()) return;
    if (found->second.uses <= 1)
        r.entries.erase(found);
    else
        --found->second.uses;
}

} // namespace

RequestGuard::RequestGuard(std::string run_id, std::shared_ptr<const CancelFlag> flag)
    : run_id_(std::move(run_id))
    , flag_(std::move(flag))
    , seen_(flag_->version())
{ }

RequestGuard::RequestGuard(RequestGuard&& other) noexcept
    : run_id_(std::move(other.run_id_))
    , flag_(other.flag_)
    , seen_(other.seen_)
{
    other.released_ = true;
}

RequestGuard::~RequestGuard()
{
    if (!released_) release(run_id_);
}

RequestGuard register_request(std::optional<std::string> run_id)
{
    auto& r = registry();
    std::string id
        = run_id ? std::move(*run_id) : std::string(1, '\0') + "anonymous:" + std::to_string(r.anonymous.fetch_add(1));
    std::lock_guard lock(r.mutex);
    auto& entry = r.entries[id];
    if (!entry.flag) entry.flag = std::make_shared<CancelFlag>();
    ++entry.uses;
    return RequestGuard(std::move(id), entry.flag);
}

lib::AppError cancelled_error() { return lib::AppError::make(lib::ErrorKind::cancelled, "cancelled"); }

lib::Result<void> check_cancelled(const RequestGuard& guard)
{
    if (guard.cancelled()) return std::unexpected(cancelled_error());
    return {};
}

void cancel_requests_of_run(std::string_view run_id)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.entries.find(std::string(run_id)); found != r.entries.end()) found->second.flag->set();
}

void cancel_all_requests()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [id, entry] : r.entries)
        entry.flag->set();
}

std::size_t registrations_of(std::string_view run_id)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.entries.find(std::string(run_id));
    return found == r.entries.end() ? 0 : found->second.uses;
}

} // namespace http
