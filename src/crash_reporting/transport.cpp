// The crash-report transport and its worker thread.
#include "crash_reporting/transport.h"

#include <pthread.h>

#include <future>

#include "crash_reporting/state.h"
#include "platform/curl_library.h"

namespace crash_reporting {

using platform::curl;

namespace {

// Each name's position must equal the numeric value of its DiscardReason: count() indexes by the
// enum, and named_counts() looks the name up by that same index.
constexpr std::array<std::string_view, 5> kReasonNames
    = {"send_error", "internal_sdk_error", "network_error", "ratelimit_backoff", "queue_overflow"};

// Each request gets a bound: without one a single hung request would stall
// every later report of the run. Switching off still ends a request at once.
constexpr long kRequestSeconds = 30;
constexpr long kConnectSeconds = 10;

// Compares before adding, since an unsigned sum would wrap to a small number. With a = UINT64_MAX
// - 1 and b = 2 the result stays at UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Whole seconds, fractions rounded up (no libm: the program links no more than it needs).
long long seconds_up(double value)
{
    const auto whole = static_cast<long long>(value);
    // The cast cuts the fraction off: 2.1 becomes 2, which is less than 2.1, so the result is 3,
    // while 2.0 stays 2.
    return static_cast<double>(whole) < value ? whole + 1 : whole;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // The cast to unsigned char matters, because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view text)
{
    auto start = text.find_first_not_of(" \t");
    // Text of only spaces and tabs ends here; substr would throw if it were given npos as its
    // start.
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(start, end - start + 1));
}

// Takes digits with at most one dot, so "60", "1.5" and ".5" pass, while "-1", "1e3" and "12abc"
// give nullopt. The check comes first because stod would accept all three of those, the last by
// its leading digits.
std::optional<double> plain_number(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    std::size_t dots = 0;
    for (char c : text) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return std::nullopt;
    }
    // A lone dot passes the loop but holds no digit, and stod would throw on it.
    if (dots > 1 || text == ".") return std::nullopt;
    return std::stod(std::string(text));
}

// Only a send uses bytes and only a flush uses ack; a shutdown carries neither.
struct Task {
    enum class Kind { send, flush, shutdown } kind = Kind::send;
    std::string bytes;
    // Destroying the last reference without set_value() breaks the promise, which is how a waiting
    // flush() learns that the worker ended.
    std::shared_ptr<std::promise<void>> ack;
};

// Full and closed stay apart because queue_prepared() counts them under different discard reasons.
enum class Queued { ok, full, closed };

} // namespace

// Called by the worker thread and by threads that queue reports, hence the lock.
void DiscardCounters::count(DiscardReason reason)
{
    std::lock_guard lock(mutex_);
    auto& slot = counts_[static_cast<std::size_t>(reason)];
    slot = saturating_add(slot, 1);
}

// Reads and zeroes under one lock, so a loss counted meanwhile lands either in this batch or in
// the next. The caller has to hand the batch to restore() if its report does not get through.
std::array<std::uint64_t, 5> DiscardCounters::take()
{
    std::lock_guard lock(mutex_);
    return std::exchange(counts_, {});
}

// Adds instead of assigning, because new losses may have been counted during the request: 3 taken
// and 1 new make 4.
void DiscardCounters::restore(const std::array<std::uint64_t, 5>& taken)
{
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < counts_.size(); ++i)
        counts_[i] = saturating_add(counts_[i], taken[i]);
}

// Leaves out zero counts, so an empty result tells run() that there is no client report to append.
std::vector<std::pair<std::string, std::uint64_t>> named_counts(const std::array<std::uint64_t, 5>& counts)
{
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i] > 0) out.emplace_back(std::string(kReasonNames[i]), counts[i]);
    return out;
}

std::string append_client_report(
    std::string bytes, const std::vector<std::pair<std::string, std::uint64_t>>& counts, double timestamp)
{
    // The item header has to start on its own line. The empty check also keeps back() from being
    // called on an empty string.
    if (bytes.empty() || bytes.back() != '\n') bytes += '\n';
    Json discarded = Json::array();
    for (const auto& [reason, quantity] : counts)
        discarded.push_back(Json {{"category", "error"}, {"reason", reason}, {"quantity", quantity}});
    Json payload = Json::object();
    // A whole timestamp is written as an integer: 1700000000.0 goes out as 1700000000, while
    // 1700000000.25 keeps its fraction.
    const auto whole = static_cast<std::int64_t>(timestamp);
    if (static_cast<double>(whole) == timestamp)
        payload["timestamp"] = whole;
    else
        payload["timestamp"] = timestamp;
    payload["discarded_events"] = std::move(discarded);
    // Dumped once and used twice, so that the length in the header is the byte count of exactly
    // the text that follows it.
    const std::string text = payload.dump();
    Json header = Json::object();
    header["type"] = "client_report";
    header["length"] = text.size();
    return bytes + header.dump() + "\n" + text + "\n";
}

// One byte outside 0x20 to 0x7E, other than a tab, makes update() disregard the rate-limit header
// and fall back to Retry-After or the status. An empty value passes.
bool is_visible_header_value(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b <= 0x7E) || b == '\t';
    });
}

// Tries a plain number first, then a date, and settles on 60 seconds if neither can be read. "2.5"
// gives 3 seconds.
std::chrono::seconds retry_after_seconds(std::string_view value, RateLimiter::Clock::time_point now)
{
    const std::string text = trim(value);
    if (auto number = plain_number(text)) return std::chrono::seconds(seconds_up(*number));
    const auto& loaded = platform::load_curl();
    const time_t date = loaded ? loaded->getdate(text.c_str(), nullptr) : -1;
    if (date >= 0) {
        const auto at = RateLimiter::Clock::from_time_t(date);
        // Rounding up keeps the wait from ending before the date: 10.2 seconds ahead gives 11. A
        // date already past gives 0, not a negative wait.
        return at > now ? std::chrono::ceil<std::chrono::seconds>(at - now) : std::chrono::seconds(0);
    }
    return std::chrono::seconds(60);
}

// The first usable source decides: the rate-limit header, then Retry-After, then a bare 429.
// Deadlines only move later, through max. For "60:error;transaction:org, 10::org" the first entry
// blocks errors for 60 seconds, and the second, with no category, blocks everything for 10.
void RateLimiter::update(std::optional<std::string_view> rate_limits, std::optional<std::string_view> retry_after,
    int status, Clock::time_point now)
{
    if (rate_limits && is_visible_header_value(*rate_limits)) {
        std::string_view rest = *rate_limits;
        while (true) {
            auto comma = rest.find(',');
            const std::string entry = trim(rest.substr(0, comma));
            if (!entry.empty()) {
                auto colon = entry.find(':');
                auto seconds = plain_number(trim(std::string_view(entry).substr(0, colon)));
                // An unreadable number still limits, for 60 seconds: "abc:error" blocks errors for
                // a minute.
                const auto until = now + std::chrono::seconds(seconds ? seconds_up(*seconds) : 60);
                // An entry without a colon, such as "30", has no categories and therefore counts
                // for all of them.
                std::string categories = colon == std::string::npos ? std::string() : entry.substr(colon + 1);
                // Keeps only the second field: "error;transaction:org" becomes
                // "error;transaction".
                categories = categories.substr(0, categories.find(':'));
                if (trim(categories).empty()) {
                    all_ = std::max(all_, until);
                } else {
                    std::string_view list = categories;
                    while (true) {
                        auto semi = list.find(';');
                        // Other categories are passed over, since the worker asks only whether
                        // errors are blocked.
                        if (lower(trim(list.substr(0, semi))) == "error") errors_ = std::max(errors_, until);
                        if (semi == std::string_view::npos) break;
                        list.remove_prefix(semi + 1);
                    }
                }
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // A readable rate-limit header is final even if it set no limit; Retry-After and a 429 are
        // then not looked at.
        return;
    }
    if (retry_after) {
        all_ = std::max(all_, now + retry_after_seconds(*retry_after, now));
        return;
    }
    if (status == 429) all_ = std::max(all_, now + std::chrono::seconds(60));
}

bool RateLimiter::blocks_errors(Clock::time_point now) const { return now < all_ || now < errors_; }

std::string TransportConfig::endpoint() const
{
    return "https://" + dsn.host + "/api/" + dsn.project_id + "/envelope/";
}

// ---- the worker ----

class TransportWorker {
public:
    // Takes over both curl handles, which the destructor frees. The authentication text is built
    // once here, so its timestamp is that of the worker's creation, not of each request.
    TransportWorker(std::shared_ptr<const TransportConfig> config, CURL* easy, CURLM* multi)
        : config_(std::move(config))
        , easy_(easy)
        , multi_(multi)
    {
        auth_ = "Sentry sentry_key=" + config_->dsn.public_key + ", sentry_version=7, sentry_timestamp="
            + Json(detail::now_seconds()).dump() + ", sentry_client=" + config_->client;
    }
    ~TransportWorker()
    {
        // The flag is set without mutex_, so a worker just about to sleep could miss that
        // notification. The task queued next is pushed under the mutex and closes that gap; if the
        // queue is full, the worker has no reason to sleep.
        signal_shutdown();
        (void)queue({Task::Kind::shutdown, {}, nullptr});
        // There is nothing to join if start() threw. Otherwise the join must come before the
        // cleanup, because the thread uses both handles until it ends.
        if (thread_.joinable()) thread_.join();
        curl().multi_cleanup(multi_);
        curl().easy_cleanup(easy_);
    }

    void start()
    {
        // The thread holds a plain this pointer; the join in the destructor keeps the object alive
        // until run() has returned.
        thread_ = std::thread([this] { run(); });
        pthread_setname_np(thread_.native_handle(), "sentry-transport");
    }

    // Checks ended_ under the same lock that end() takes, so no task can slip in after the final
    // clear. The limit holds for flush and shutdown tasks too.
    Queued queue(Task task)
    {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return Queued::closed;
            if (tasks_.size() >= kQueueLimit) return Queued::full;
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
        return Queued::ok;
    }

    void signal_shutdown()
    {
        // The flag goes first, so that a woken thread finds it set. Two wake-ups follow because
        // the worker may be in multi_poll inside post() or waiting in next().
        shutdown_.store(true);
        curl().multi_wakeup(multi_);
        wake_.notify_all();
    }

    // Belongs to the worker, so counts not yet reported go when it is destroyed.
    DiscardCounters counters;

private:
    std::optional<Task> next()
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty() || shutdown_.load(); });
        // Shutdown wins over waiting tasks: whatever is still queued is left for end() to drop.
        if (shutdown_.load() || tasks_.empty()) return std::nullopt;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        return task;
    }

    void end()
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        tasks_.clear(); // a waiting flush sees its acknowledgement go
    }

    // The optionals tell a missing header from an empty one, which update() treats differently.
    struct Reply {
        long status = 0;
        std::optional<std::string> rate_limits;
        std::optional<std::string> retry_after;
    };
    // Any completed HTTP answer is a reply, whatever its status; failed means that no complete
    // answer came.
    enum class PostEnd { reply, failed, shutdown };

    // libcurl passes one header line at a time, without a terminating zero, and aborts the
    // transfer if the returned count differs from the bytes given. If a header repeats, its last
    // value stays.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* reply = static_cast<Reply*>(user);
        std::string_view line(data, size * count);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string name = lower(line.substr(0, colon));
            std::string value(line.substr(colon + 1));
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
                value.pop_back();
            auto start = value.find_first_not_of(" \t");
            value = start == std::string::npos ? std::string() : value.substr(start);
            if (name == "x-sentry-rate-limits") reply->rate_limits = value;
            if (name == "retry-after") reply->retry_after = value;
        } else if (line.starts_with("HTTP/")) {
            *reply = Reply {}; // a new head: an interim answer's headers do not count
        }
        return size * count;
    }
    // Drops the body but reports it as consumed. Without a callback libcurl would write it to
    // standard output.
    static std::size_t on_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

    PostEnd post(const std::string& bytes, Reply& reply)
    {
        // Clears the last request's options, including pointers to a reply and header list that
        // are gone, but keeps open connections for reuse.
        curl().easy_reset(easy_);
        const std::string url = config_->endpoint();
        curl().easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl().easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
        curl().easy_setopt(easy_, CURLOPT_POST, 1L);
        // libcurl does not copy this data, so bytes must outlive the transfer. The size is given
        // separately because the data may contain zero bytes.
        curl().easy_setopt(easy_, CURLOPT_POSTFIELDS, bytes.data());
        curl().easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
        // A redirect is not followed; run() then counts its 3xx status as a send_error.
        curl().easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        curl().easy_setopt(easy_, CURLOPT_TIMEOUT, kRequestSeconds);
        curl().easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
        curl().easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &on_header);
        curl().easy_setopt(easy_, CURLOPT_HEADERDATA, &reply);
        curl().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &on_body);
        curl_slist* headers = nullptr;
        const std::string auth = "X-Sentry-Auth: " + auth_;
        headers = curl().slist_append(headers, auth.c_str());
        // Only the authentication header is ours: no content type, no expectation.
        headers = curl().slist_append(headers, "Content-Type:");
        // A name with nothing after the colon makes libcurl leave out the header it would add by
        // itself.
        headers = curl().slist_append(headers, "Expect:");
        curl().easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
        curl_slist* route = nullptr;
        for (const auto& entry : config_->route.connect_to)
            route = curl().slist_append(route, entry.c_str());
        if (route) curl().easy_setopt(easy_, CURLOPT_CONNECT_TO, route);
        if (!config_->route.ca_file.empty()) curl().easy_setopt(easy_, CURLOPT_CAINFO, config_->route.ca_file.c_str());

        PostEnd outcome = PostEnd::failed;
        curl().multi_add_handle(multi_, easy_);
        int running = 1;
        while (true) {
            // Tested before each round, so a wake-up from signal_shutdown() ends the request
            // without waiting for a timeout.
            if (shutdown_.load()) {
                outcome = PostEnd::shutdown;
                break;
            }
            if (curl().multi_perform(multi_, &running) != CURLM_OK) break;
            if (running == 0) {
                int left = 0;
                CURLMsg* message = curl().multi_info_read(multi_, &left);
                // No running transfer means only that it is over; the message tells a completed
                // answer from a timeout or connection error.
                if (message && message->msg == CURLMSG_DONE && message->data.result == CURLE_OK) {
                    curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.status);
                    outcome = PostEnd::reply;
                }
                break;
            }
            curl().multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        // The handle is detached first, because libcurl still refers to the lists while the
        // transfer is attached.
        curl().multi_remove_handle(multi_, easy_);
        curl().slist_free_all(headers);
        curl().slist_free_all(route);
        return outcome;
    }

    void run()
    {
        while (true) {
            auto task = next();
            if (!task || task->kind == Task::Kind::shutdown) break;
            if (task->kind == Task::Kind::flush) {
                // Tasks run in queue order, so by now everything queued before this flush has been
                // sent or dropped.
                task->ack->set_value();
                continue;
            }
            const auto now = RateLimiter::Clock::now();
            // A report that meets a limit is dropped and counted, not kept for later.
            if (limiter_.blocks_errors(now)) {
                counters.count(DiscardReason::ratelimit_backoff);
                continue;
            }
            // Taken before the request so that they can travel with this event; losses during the
            // request wait for the next one.
            const auto taken = counters.take();
            std::string bytes = std::move(task->bytes);
            const auto named = named_counts(taken);
            if (!named.empty()) bytes = append_client_report(std::move(bytes), named, detail::now_seconds());
            Reply reply;
            const auto outcome = post(bytes, reply);
            if (outcome == PostEnd::shutdown) break;
            if (outcome == PostEnd::failed) {
                // The client report was lost with the request, so its counts go back. With 2
                // overflows taken, the next report carries those 2 and one network_error.
                counters.restore(taken);
                counters.count(DiscardReason::network_error);
                continue;
            }
            // Runs for successful answers too, since they may carry limits. The clock is read
            // again because the request itself may have taken many seconds.
            limiter_.update(reply.rate_limits ? std::optional<std::string_view>(*reply.rate_limits) : std::nullopt,
                reply.retry_after ? std::optional<std::string_view>(*reply.retry_after) : std::nullopt,
                static_cast<int>(reply.status), RateLimiter::Clock::now());
            if (reply.status < 200 || reply.status > 299) {
                counters.restore(taken);
                // After a 429 the earlier counts return, but this event is not added to them.
                if (reply.status != 429) counters.count(DiscardReason::send_error);
            }
        }
        end();
    }

    std::shared_ptr<const TransportConfig> config_;
    CURL* easy_;
    CURLM* multi_;
    std::string auth_;
    // Needs no lock, as only the worker thread touches it.
    RateLimiter limiter_;
    std::atomic<bool> shutdown_ {false};
    // Guards tasks_ and ended_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool ended_ = false;
    std::thread thread_;
};

// ---- the transport ----

CrashTransport::~CrashTransport() { stop_worker(); }

// Reads both under one lock, so that the generation belongs to the worker returned with it.
std::pair<std::shared_ptr<TransportWorker>, std::uint64_t> CrashTransport::current()
{
    std::lock_guard lock(mutex_);
    return {worker_, worker_generation_};
}

std::uint64_t CrashTransport::worker_generation() { return current().second; }

void CrashTransport::start_worker()
{
    std::lock_guard lock(mutex_);
    if (worker_) return;
    // The number is used up even if the start fails below, so a later worker does not share it
    // until the counter reaches its maximum.
    const std::uint64_t generation = next_generation_;
    if (next_generation_ != UINT64_MAX) ++next_generation_;
    // Without libcurl no worker starts, as when a handle cannot be made.
    if (!platform::load_curl()) return;
    CURL* easy = curl().easy_init();
    CURLM* multi = easy ? curl().multi_init() : nullptr;
    if (!multi) {
        if (easy) curl().easy_cleanup(easy);
        return;
    }
    // From here the worker owns both handles, so the catch below can just return: its destructor
    // frees them.
    auto worker = std::make_shared<TransportWorker>(config_, easy, multi);
    try {
        worker->start();
    } catch (const std::system_error&) {
        return;
    }
    // Published only once the thread runs, so other threads do not get a worker that failed to
    // start.
    worker_ = std::move(worker);
    worker_generation_ = generation;
}

void CrashTransport::stop_worker()
{
    std::shared_ptr<TransportWorker> worker;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock but stopped outside it, so that joining the thread does not
        // hold up other callers.
        worker = std::move(worker_);
        worker_.reset();
        worker_generation_ = 0;
    }
    if (!worker) return;
    // Signalled here and not left to the destructor, since a flush() in progress may hold a
    // reference and delay destruction.
    worker->signal_shutdown();
    (void)worker->queue({Task::Kind::shutdown, {}, nullptr});
    // The last reference joins the thread.
}

void CrashTransport::queue_prepared(std::string bytes, std::uint64_t generation)
{
    std::shared_ptr<TransportWorker> worker;
    {
        std::lock_guard lock(mutex_);
        // Drops a report prepared for an earlier worker: if reporting was switched off and on
        // meanwhile, generation 3 no longer matches 4.
        if (!switched_on() || !worker_ || worker_generation_ != generation) return;
        worker = worker_;
    }
    switch (worker->queue({Task::Kind::send, std::move(bytes), nullptr})) {
    case Queued::ok:
        break;
    case Queued::full:
        worker->counters.count(DiscardReason::queue_overflow);
        break;
    case Queued::closed:
        worker->counters.count(DiscardReason::internal_sdk_error);
        break;
    }
}

void CrashTransport::send_envelope(Envelope envelope)
{
    if (!switched_on()) return;
    // The generation is read before the event is prepared, so queue_prepared() can notice a
    // restart in between.
    auto [worker, generation] = current();
    if (!worker) return;
    if (envelope.items.empty()) {
        if (auto rebuilt = rebuild_page_envelope(serialize_envelope(envelope)))
            queue_prepared(std::move(*rebuilt), generation);
        return;
    }
    // Exactly one event must be present. Client reports in the envelope are tolerated but not
    // passed on, as the bytes are rebuilt from the event alone.
    std::optional<Json> event;
    for (const auto& item : envelope.items) {
        const std::string type = item.header.contains("type") && item.header["type"].is_string()
            ? item.header["type"].get<std::string>()
            : "";
        if (type == "event") {
            if (event) return; // two events: the whole envelope goes
            // With exceptions off, bad JSON yields a discarded value, which is not an object and
            // so drops the envelope.
            auto parsed = Json::parse(item.payload, nullptr, false);
            if (!parsed.is_object()) return;
            event = std::move(parsed);
        } else if (type != "client_report") {
            return; // attachments, sessions and everything else drop the envelope whole
        }
    }
    if (!event) return;
    auto prepared = prepare_event(std::move(*event));
    if (!prepared.contains("event_id")) prepared["event_id"] = detail::new_event_id();
    auto bytes = event_to_envelope(prepared);
    if (!bytes) return;
    queue_prepared(std::move(*bytes), generation);
}

void CrashTransport::send_raw(std::string bytes)
{
    if (!switched_on()) return;
    auto [worker, generation] = current();
    if (!worker) return;
    if (auto rebuilt = rebuild_page_envelope(bytes)) queue_prepared(std::move(*rebuilt), generation);
}

// True means the worker got through everything queued earlier, or that there is no worker; it does
// not mean that the reports were delivered. A full or closed queue, a timeout or a worker that
// ends first gives false.
bool CrashTransport::flush(std::chrono::milliseconds timeout)
{
    auto [worker, generation] = current();
    (void)generation;
    if (!worker) return true;
    auto ack = std::make_shared<std::promise<void>>();
    auto done = ack->get_future();
    if (worker->queue({Task::Kind::flush, {}, ack}) != Queued::ok) return false;
    // Leaves the task with the only reference. If this one stayed, clearing the queue would not
    // break the promise and the wait would run to its timeout.
    ack.reset();
    if (done.wait_for(timeout) != std::future_status::ready) return false;
    try {
        // A broken promise also counts as ready; get() then throws, which separates it from a real
        // acknowledgement.
        done.get();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace crash_reporting
