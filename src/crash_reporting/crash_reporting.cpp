/*
 * One shared client sits behind a mutex, and the free functions forward to it. Each call takes its
 * own shared copy through bound_client and releases the lock before using it, so a client replaced
 * by a later init stays alive until running calls finish. Before init the setters do nothing,
 * configured_user gives nullopt and switched_on gives false.
 */
#include "crash_reporting/crash_reporting.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "lib/settings/settings.h"

namespace crash_reporting {

namespace {
// The crash-report switch is the one process-wide value this module keeps.
std::mutex bound_mutex;
std::shared_ptr<Client> bound;

// Only an https endpoint with a key counts as configured.
std::string valid_dsn(const char* value)
{
    if (!value) return {};
    std::string_view dsn(value);
    if (!dsn.starts_with("https://") || dsn.find('@') == std::string_view::npos) return {};
    return std::string(dsn);
}
} // namespace

// A client is bound even when valid_dsn turns the endpoint down; the client then gets an empty
// text.
Handle init()
{
    auto client = std::make_shared<Client>(valid_dsn(std::getenv("SENTRY_DSN")));
    std::lock_guard lock(bound_mutex);
    bound = client;
    return Handle {client};
}

std::shared_ptr<Client> bound_client()
{
    std::lock_guard lock(bound_mutex);
    return bound;
}

void set_user(std::string install_id)
{
    if (auto client = bound_client()) client->set_user(std::move(install_id));
}

void set_enabled(bool on)
{
    if (auto client = bound_client()) client->set_enabled(on);
}

void clear_user()
{
    if (auto client = bound_client()) client->clear_user();
}

std::optional<std::string> configured_user()
{
    auto client = bound_client();
    return client ? client->user() : std::nullopt;
}

bool switched_on()
{
    auto client = bound_client();
    return client && client->switched_on();
}

void Client::set_user(std::string_view install_id)
{
    // Computed outside the lock, which covers just the replacement of the stored id.
    auto canonical = settings::canonical_identity(install_id);
    std::lock_guard lock(user_mutex_);
    user_ = std::move(canonical);
}

} // namespace crash_reporting
