#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace crash_reporting {

// The client bound at start-up. Without a valid SENTRY_DSN it stays disabled
// and sends nothing, whatever the user's consent says.
class Client {
public:
    explicit Client(std::string dsn)
        : dsn_(std::move(dsn))
    { }
    bool configured() const { return !dsn_.empty(); }
    bool enabled() const { return configured() && enabled_.load(); }
    void set_enabled(bool on) { enabled_.store(on); }

    // The installation id that reports name as their user.
    void set_user(std::string install_id)
    {
        std::lock_guard lock(user_mutex_);
        user_ = std::move(install_id);
    }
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

} // namespace crash_reporting
