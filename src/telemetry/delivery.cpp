// Delivery passes: the periodic driver, the exit block and the one pass they share.
#include <future>

#include "http/exchange.h"
#include "lib/deployment.h"
#include "lib/setup.h"
#include "telemetry/telemetry.h"

namespace telemetry {

namespace {
std::atomic<std::int64_t> interval_override_ms {0};
}

void override_delivery_interval(std::chrono::milliseconds interval) { interval_override_ms = interval.count(); }

std::chrono::milliseconds delivery_interval()
{
    // Zero means no override and a negative one is ignored too; both give 60 s.
    const auto set = interval_override_ms.load();
    return set > 0 ? std::chrono::milliseconds(set) : std::chrono::milliseconds(60000);
}

DeliveryTarget delivery_target(const lib::Deployment& deployment)
{
    if (deployment.telemetry_ingest_url.empty()) return {};
    std::string url = deployment.telemetry_ingest_url;
    // Trailing slashes go first, so "host/in//" and "host/in" both give "host/in/v2/".
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return {url + "/v2/", deployment.allow_loopback_http};
}

void Telemetry::send_batch(std::chrono::milliseconds timeout)
{
    if (options_.target.url.empty()) return;
    auto client = http::shared_client();
    if (!client) return;
    auto taken = take_batch();
    if (std::holds_alternative<TakeOutcome>(taken)) {
        // Nothing to take means the lists were empty, and saving then removes the queue file. Busy
        // leaves everything to the pass that holds the slot.
        if (std::get<TakeOutcome>(taken) == TakeOutcome::nothing) save_queue();
        return;
    }
    auto& batch = std::get<Batch>(taken);
    // Leaving without finish_delivery frees the slot through this destructor; signals still in
    // outbox_ lead the next batch.
    DeliveryTicket ticket(*this, batch.id);
    platform::HttpsRequest request;
    request.method = "POST";
    request.url = options_.target.url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = serialize_signals(batch.signals);
    request.timeout = timeout;
    request.allow_loopback_http = options_.target.allow_loopback_http;
    auto flag = batch.cancel;
    // A withdrawal cancels this batch alone, while stopping_ cancels any request so that the
    // destructor's join is not held up by the timeout.
    request.cancelled = [flag, this] { return flag->load() || stopping_.load(); };
    auto outcome = (*client)->send(request);
    // A withdrawal that arrives together with the reply wins.
    if (flag->load() || stopping_.load()) return;
    // Retry covers a failed send, 429, 3xx and 5xx. A 2xx is delivered, and another 4xx such as
    // 400 drops the batch, since the same bytes would be refused again.
    bool retry = true;
    if (outcome) {
        const auto status = outcome->status;
        if (status >= 200 && status <= 299)
            retry = false;
        else if (status >= 400 && status <= 499 && status != 429)
            retry = false;
    }
    finish_delivery(ticket, retry);
}

void Telemetry::start_periodic_delivery()
{
    if (driver_.joinable()) return;
    driver_ = std::thread([this] {
        const auto interval = options_.interval;
        while (true) {
            {
                // The wait comes first, so the first pass runs one interval after the start. The
                // mutex is released before sending, which lets the destructor set driver_stop_
                // during a request.
                std::unique_lock lock(driver_mutex_);
                if (driver_wake_.wait_for(lock, interval, [this] { return driver_stop_; })) return;
            }
            send_batch(std::chrono::seconds(30));
        }
    });
}

void deliver_on_exit(Telemetry* telemetry, std::function<void()> exit_step)
{
    if (exit_step) lib::run_with_deadline(std::move(exit_step), std::chrono::seconds(2));
    if (telemetry) telemetry->send_batch(std::chrono::seconds(3));
}

} // namespace telemetry
