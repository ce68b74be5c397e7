#pragma once

// The transport: accepted envelopes go to one worker thread, "sentry-transport",
// which posts them one at a time with its own libcurl handle, honours the
// service's rate limits and reports what it had to discard. A worker belongs to
// one switch-on: switching off stops it and drops its queue.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "crash_reporting/crash_reporting.h"

namespace crash_reporting {

enum class DiscardReason : std::uint8_t {
    send_error,
    internal_sdk_error,
    network_error,
    ratelimit_backoff,
    queue_overflow,
};

class DiscardCounters {
public:
    void count(DiscardReason reason);
    std::array<std::uint64_t, 5> take();
    void restore(const std::array<std::uint64_t, 5>& taken);

private:
    std::mutex mutex_;
    std::array<std::uint64_t, 5> counts_ {};
};

std::vector<std::pair<std::string, std::uint64_t>> named_counts(const std::array<std::uint64_t, 5>& counts);

struct TransportConfig {
    Dsn dsn;
    std::string client; // "korvel.native/0.1.6"
    TestRoute route;
    // The envelope address of the DSN.
    std::string endpoint() const;
};

class TransportWorker;

class CrashTransport : public std::enable_shared_from_this<CrashTransport> {
public:
    explicit CrashTransport(TransportConfig config)
        : config_(std::make_shared<const TransportConfig>(std::move(config)))
    { }
    ~CrashTransport();

    // Never blocks, never fails: what cannot go is dropped (and counted where it matters).
    void send_envelope(Envelope envelope);
    void send_raw(std::string bytes);
    bool flush(std::chrono::milliseconds timeout);

    void start_worker();
    void stop_worker();

    // For tests: the generation of the running worker (0 without one).
    std::uint64_t worker_generation();

private:
    void queue_prepared(std::string bytes, std::uint64_t generation);
    std::pair<std::shared_ptr<TransportWorker>, std::uint64_t> current();

    std::shared_ptr<const TransportConfig> config_;
    std::mutex mutex_;
    std::shared_ptr<TransportWorker> worker_;
    std::uint64_t worker_generation_ = 0;
    std::uint64_t next_generation_ = 1;
};

} // namespace crash_reporting
