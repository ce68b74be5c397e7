#pragma once

#include <atomic>
#include <memory>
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

private:
    std::string dsn_;
    std::atomic<bool> enabled_ {false};
};

// Held by start-up for the life of the process.
struct Handle {
    std::shared_ptr<Client> client;
};

// First call of the program: reads SENTRY_DSN and binds the client.
Handle init();

// The client init() bound, or null before init.
std::shared_ptr<Client> bound_client();

} // namespace crash_reporting
