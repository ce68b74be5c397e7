#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace crash_reporting {

// The client bound at start-up. The switch and the anonymous id work with or
// without an endpoint, so the consent reply stays true; without a valid
// SENTRY_DSN nothing is ever sent.
class Client {
public:
    explicit Client(std::string dsn)
        : dsn_(std::move(dsn))
    { }
    bool configured() const { return !dsn_.empty(); }
    const std::string& dsn() const { return dsn_; }
    // The switch flag, read without a lock.
    bool switched_on() const { return enabled_.load(); }
    // Reports may leave only with an endpoint and the switch on.
    bool enabled() const { return configured() && switched_on(); }
    void set_enabled(bool on)
    {
        std::lock_guard lock(switch_mutex_);
        enabled_.store(on);
    }

    // Keeps the canonical form of a UUID text; anything else keeps no id.
    void set_user(std::string_view install_id);
    void clear_user()
    {
        std::lock_guard lock(user_mutex_);
        user_.reset();
    }
    std::optional<std::string> user() const
    {
        std::lock_guard lock(user_mutex_);
        return user_;
    }

private:
    std::string dsn_;
    std::mutex switch_mutex_;
    std::atomic<bool> enabled_ {false};
    mutable std::mutex user_mutex_;
    std::optional<std::string> user_;
};

// Held by start-up for the life of the process.
struct Handle {
    std::shared_ptr<Client> client;
};

// First call of the program: reads SENTRY_DSN and binds the client.
Handle init();

// The client init() bound, or null before init.
std::shared_ptr<Client> bound_client();

// The same on the bound client; nothing happens before init.
void set_user(std::string install_id);
void set_enabled(bool on);
void clear_user();
// The stored anonymous id; none before init or when none is stored.
std::optional<std::string> configured_user();
// Whether the switch is on (false before init).
bool switched_on();

} // namespace crash_reporting
