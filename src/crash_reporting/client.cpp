// The client: the endpoint check, the switch, the anonymous id and the ring.
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "crash_reporting/crash_reporting.h"
#include "crash_reporting/state.h"
#include "crash_reporting/transport.h"
#include "lib/context.h"
#include "lib/deployment.h"
#include "lib/settings/settings.h"
#include "platform/random.h"

namespace crash_reporting {

namespace {

// Read without a lock by the capture and ring functions; set_enabled alone writes it, holding
// switch_mutex so that two switches cannot interleave their steps.
std::atomic<bool> switch_flag {false};
std::mutex switch_mutex;

// Readers share this lock; set_user and clear_user take it exclusively.
std::shared_mutex user_mutex;
std::optional<std::string> anonymous_id;

// The latest breadcrumbs, each stamped with the epoch it was added in. Every member is guarded by
// `mutex`, and while `open` is false nothing is added or handed out.
struct Ring {
    std::mutex mutex;
    std::deque<std::pair<Json, std::uint64_t>> entries;
    std::uint64_t epoch = 0;
    bool open = false;
} ring;

std::mutex client_mutex;
std::optional<std::string> candidate_dsn; // passed the checks that need no deployment
std::shared_ptr<CrashTransport> bound_transport;
// SENTRY_DSN was given and failed the endpoint check: no client is bound.
bool dsn_refused = false;

bool trimmed(std::string_view text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    return !text.empty() && !space(text.front()) && !space(text.back());
}

bool digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// Accepts a text only when every part matches; nothing is repaired or trimmed. With label "L",
// region "R" and domain "D", the host "o12.L.R.D" splits at its first dot into "o12" and "L.R.D":
// the digits "12" pass and the rest equals label, region and domain joined, so it is known.
// "o12.L.D" passes without a region, while "o.L.D" fails for lack of digits.
std::optional<Dsn> check_dsn(std::string_view text, const IngestNames& names)
{
    if (text.empty() || !trimmed(text)) return std::nullopt;
    if (!is_url_text_safe(text) || has_port(text)) return std::nullopt;
    constexpr std::string_view kScheme = "https://";
    if (!text.starts_with(kScheme)) return std::nullopt;
    auto rest = text.substr(kScheme.size());
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    auto path = rest.substr(slash);
    // The last "@" splits the authority, so an earlier one lands in the user part and fails the
    // character check below.
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto user = authority.substr(0, at);
    auto host = authority.substr(at + 1);
    // A ":" in the user info is a password (a secret key): refused.
    if (user.empty() || user.size() > 128) return std::nullopt;
    if (!std::all_of(user.begin(), user.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        }))
        return std::nullopt;
    // The path is one slash and digits up to the end: "/34" passes, "/34/" and "/a34" do not.
    if (path.size() < 2 || path[0] != '/' || !digits(path.substr(1))) return std::nullopt;
    // "o" + digits, the label, an optional region, the domain; all in lower case.
    if (names.label.empty() || names.domain.empty()) return std::nullopt;
    if (!host.starts_with("o")) return std::nullopt;
    auto dot = host.find('.');
    if (dot == std::string_view::npos || !digits(host.substr(1, dot - 1))) return std::nullopt;
    auto after = host.substr(dot + 1);
    // An empty region is skipped in the loop, as it would otherwise admit a host with two dots in
    // a row.
    bool known = after == names.label + "." + names.domain;
    for (const auto& region : names.regions)
        known = known || (!region.empty() && after == names.label + "." + region + "." + names.domain);
    if (!known) return std::nullopt;
    return Dsn {std::string(user), std::string(host), std::string(path.substr(1))};
}

Handle::~Handle()
{
    // A default-constructed handle has `live` false and skips the flush.
    if (!live) return;
    (void)flush(std::chrono::seconds(2));
}

// Must run before bind_deployment, which does nothing without a candidate. The text is stored
// unchecked, since the host names it is compared with come from the deployment; an unset and an
// empty variable both leave no candidate.
Handle init()
{
    std::lock_guard lock(client_mutex);
    candidate_dsn.reset();
    dsn_refused = false;
    if (const char* value = std::getenv("SENTRY_DSN"); value && *value) candidate_dsn = std::string(value);
    install_crash_handlers();
    Handle handle;
    handle.live = true;
    return handle;
}

// Moves the candidate from init through check_dsn to a transport. client_mutex is held just for
// the copies in and out, not while the text is checked or the transport is built. A refused text
// sets dsn_refused, which client_bound reports.
void bind_deployment(const lib::Deployment& deployment)
{
    std::optional<std::string> candidate;
    {
        std::lock_guard lock(client_mutex);
        candidate = candidate_dsn;
    }
    if (!candidate) return;
    auto dsn = check_dsn(*candidate,
        {deployment.crash_report_ingest.label, deployment.crash_report_ingest.regions,
            deployment.crash_report_ingest.domain});
    if (!dsn) {
        std::lock_guard lock(client_mutex);
        dsn_refused = true;
        return;
    }
    TransportConfig config {*dsn, std::string(kSdkName) + "/" + std::string(lib::kVersion),
        {deployment.test_connect_to, deployment.test_ca_file}};
    auto transport = std::make_shared<CrashTransport>(std::move(config));
    {
        std::lock_guard lock(client_mutex);
        bound_transport = transport;
    }
    // set_enabled can start a worker only when a transport exists. If the switch went on before
    // this call, the worker is started here.
    if (switched_on()) transport->start_worker();
}

bool has_endpoint() { return detail::transport() != nullptr; }

// No SENTRY_DSN at all still counts as bound; has_endpoint tells whether a transport exists.
bool client_bound()
{
    std::lock_guard lock(client_mutex);
    return !dsn_refused;
}

void set_enabled(bool on)
{
    std::lock_guard lock(switch_mutex);
    auto transport = detail::transport();
    if (on) {
        // Switching on twice changes nothing, so breadcrumbs collected so far survive the second
        // call.
        if (switch_flag.load()) return;
        if (transport) transport->start_worker();
        detail::ring_reset(true);
        // The flag goes last: once a hook sees it on, the worker has been started and the ring is
        // open.
        switch_flag.store(true);
        return;
    }
    // The flag first, so that hooks running meanwhile drop their events.
    switch_flag.store(false);
    // Emptying the ring here keeps breadcrumbs from before the switch-off out of events sent after
    // a later switch-on.
    detail::ring_reset(false);
    if (transport) transport->stop_worker();
}

bool switched_on() { return switch_flag.load(); }

void set_user(std::string install_id)
{
    // Canonicalized before the lock is taken, so readers wait just for the move.
    auto canonical = settings::canonical_identity(install_id);
    std::unique_lock lock(user_mutex);
    anonymous_id = std::move(canonical);
}

void clear_user()
{
    std::unique_lock lock(user_mutex);
    anonymous_id.reset();
}

std::optional<std::string> configured_user()
{
    std::shared_lock lock(user_mutex);
    return anonymous_id;
}

// Without a transport nothing can be queued, so the answer is true at once.
bool flush(std::chrono::milliseconds timeout)
{
    auto transport = detail::transport();
    return transport ? transport->flush(timeout) : true;
}

// Order matters here: a missing stack trace is added first so that prepare_event rewrites its
// frames too, and the id is filled in afterwards so that the envelope header and the event carry
// the same one. The event is the first item, attachments follow.
void capture_event(Json event, std::vector<EnvelopeItem> attachments)
{
    // The before-send hook: nothing while the switch is off.
    if (!switched_on()) return;
    auto transport = detail::transport();
    if (!transport) return;
    // Host events without a stack trace get this thread's frames (this function's own left out).
    const bool page = event.value("platform", "") == "javascript";
    if (!page && !event.contains("stacktrace")) {
        // A trace on any one exception value is enough; then no second trace is added.
        bool traced = false;
        if (event.contains("exception") && event["exception"].is_object() && event["exception"].contains("values"))
            for (const auto& value : event["exception"]["values"])
                traced = traced || (value.is_object() && value.contains("stacktrace"));
        if (!traced) event["stacktrace"] = current_stacktrace(0);
    }
    event = prepare_event(std::move(event));
    if (!event.contains("event_id")) event["event_id"] = detail::new_event_id();
    Envelope envelope;
    envelope.header["event_id"] = event["event_id"];
    // Invalid UTF-8 is replaced instead of making dump throw.
    envelope.items.push_back({Json {{"type", "event"}}, event.dump(-1, ' ', false, Json::error_handler_t::replace)});
    for (auto& item : attachments)
        envelope.items.push_back(std::move(item));
    transport->send_envelope(std::move(envelope));
}

void send_envelope(Envelope envelope)
{
    if (auto transport = detail::transport()) transport->send_envelope(std::move(envelope));
}

void send_raw_envelope(std::string bytes)
{
    if (auto transport = detail::transport()) transport->send_raw(std::move(bytes));
}

namespace detail {

// Returns a shared copy, so the transport stays alive for the caller after client_mutex is
// released.
std::shared_ptr<CrashTransport> transport()
{
    std::lock_guard lock(client_mutex);
    return bound_transport;
}

void ring_add(Json breadcrumb)
{
    std::lock_guard lock(ring.mutex);
    // The flag is tested under the ring's lock. set_enabled(false) clears the flag before it
    // resets the ring, so a breadcrumb racing with it is either added and then erased by the
    // reset, or refused here.
    if (!switch_flag.load() || !ring.open) return;
    // At the limit of 20, the 21st breadcrumb pushes out the oldest.
    if (ring.entries.size() >= kRingLimit) ring.entries.pop_front();
    ring.entries.emplace_back(std::move(breadcrumb), ring.epoch);
}

std::vector<Json> ring_current()
{
    std::lock_guard lock(ring.mutex);
    std::vector<Json> out;
    if (!ring.open) return out;
    for (const auto& [crumb, epoch] : ring.entries)
        if (epoch == ring.epoch) out.push_back(crumb);
    return out;
}

void ring_reset(bool open)
{
    std::lock_guard lock(ring.mutex);
    // The epoch stops at its maximum instead of wrapping to 0, where old stamps could match again.
    if (ring.epoch != UINT64_MAX) ++ring.epoch;
    ring.open = open;
    ring.entries.clear();
}

std::string new_event_id()
{
    std::string id = platform::random_uuid_v4();
    // Removing the dashes turns the 36-character UUID into the 32 hex digits of an event id.
    std::erase(id, '-');
    return id;
}

double now_seconds()
{
    using namespace std::chrono;
    // Microseconds are counted as an integer first, then divided: 1500000 gives 1.5.
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<double>(micros) / 1e6;
}

} // namespace detail

} // namespace crash_reporting
