#pragma once

// Crash reports: a small client of our own for the envelope protocol. The
// endpoint comes only from SENTRY_DSN and only when it passes a strict check;
// every event, the host's and the page's, is rewritten by `prepare_event` so
// that no user text, path, address or secret leaves; the transport posts one
// envelope at a time on its own "sentry-transport" thread. A process-wide
// switch turns all of it on and off; it starts off, so nothing is reported
// before setup has read the stored consent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_error.h"

#include "lib/dispatcher.h"

namespace lib {
struct Deployment;
} // namespace lib

namespace crash_reporting {

using Json = nlohmann::ordered_json;

// The client's own name and version, as it presents itself.
inline constexpr std::string_view kSdkName = "korvel.native";
inline constexpr std::string_view kPageSdkName = "sentry.javascript.browser";
inline constexpr std::string_view kPageSdkVersion = "10.71.0";
inline constexpr std::size_t kRingLimit = 20;
inline constexpr std::size_t kQueueLimit = 30;
inline constexpr std::size_t kRawEnvelopeLimit = 1048576;

// "korvel@" and the version.
const std::string& release_name();

// ---- the endpoint ----

struct Dsn {
    std::string public_key;
    std::string host;
    std::string project_id;
    bool operator==(const Dsn&) const = default;
};

// The accepted ingestion host names: "o" + digits, the label, an optional
// region, then the domain (a deployment setting).
struct IngestNames {
    std::string label;
    std::vector<std::string> regions;
    std::string domain;
};

std::optional<Dsn> check_dsn(std::string_view text, const IngestNames& names);

// Test builds only: where the endpoint's name really connects, and the
// certificate authority that vouches for it.
struct TestRoute {
    std::vector<std::string> connect_to; // "host:443:127.0.0.1:port"
    std::string ca_file;
};

// ---- start-up and the switch ----

// Closes the client when dropped: what is queued gets at most the 2 s shutdown timeout.
struct Handle {
    Handle() = default;
    Handle(Handle&&) = default;
    Handle& operator=(Handle&&) = default;
    ~Handle();
    bool live = false;
};

// First call of the program: reads SENTRY_DSN (steps that need no deployment).
Handle init();
// Once the deployment is known: the host-name check, and the transport.
void bind_deployment(const lib::Deployment& deployment);

void set_enabled(bool on);
void set_user(std::string install_id);
void clear_user();
std::optional<std::string> configured_user();
bool switched_on();
// An endpoint passed every check and its transport exists.
bool has_endpoint();
// A client is bound: false only when SENTRY_DSN was given and refused.
bool client_bound();

// Waits until what was queued before the call is handled; true without a worker.
bool flush(std::chrono::milliseconds timeout);

// ---- shaping and scrubbing ----

bool is_sensitive_text(std::string_view text);
std::string normalize_error_code(std::string_view text);
bool is_known_flow(std::string_view text);
bool is_safe_symbol(std::string_view text);
bool is_debug_id(std::string_view text);
bool is_url_text_safe(std::string_view text);
bool has_port(std::string_view url);
bool is_asset_path(std::string_view path);
bool is_app_script_path(std::string_view path, bool allow_source);
bool is_app_script_location(std::string_view text, bool allow_source);
bool is_app_frame_url(std::string_view url, bool allow_source);
bool is_asset_url(std::string_view url);

Json filter_tags(const Json& tags);
// One exception value; `page` picks the script-frame rules.
Json classify_js_error(Json exception, bool page);
// One stack trace; nullopt when no frame is left.
std::optional<Json> stacktrace_rules(Json trace, bool page);
void scrub_frame_common(Json& frame);
void frame_path(Json& frame);
// nullopt: the frame is dropped.
std::optional<Json> frame_fields(Json frame);

Json prepare_event(Json event);
Json shape_breadcrumb(const Json& breadcrumb);
// Stores a shaped copy in the ring when it qualifies; the client itself keeps none.
void prepare_breadcrumb(const Json& breadcrumb);
// The ring's breadcrumbs of the current epoch, oldest first (for tests).
std::vector<Json> ring_breadcrumbs();

// The sync engine's failure reporter.
void app_error_event(lib::ErrorKind kind, bool in_document_action);

// An event as a one-item envelope text; nullopt when it cannot be built.
std::optional<std::string> event_to_envelope(const Json& event);

// ---- envelopes ----

struct EnvelopeItem {
    Json header;
    std::string payload;
};

struct Envelope {
    Json header = Json::object();
    std::vector<EnvelopeItem> items;
};

std::string serialize_envelope(const Envelope& envelope);
// The typed reading: every item header an object with a text "type", and an
// event payload whose known members have the protocol's types.
std::optional<Envelope> parse_envelope(std::string_view bytes);
// A page's raw envelope through the allow-list; nullopt: dropped.
std::optional<std::string> rebuild_page_envelope(std::string_view bytes);

// Captures a host event through the client: the before-send hook, then the transport.
void capture_event(Json event, std::vector<EnvelopeItem> attachments = {});
// Hands an envelope to the transport (a raw page envelope when `raw`).
void send_envelope(Envelope envelope);
void send_raw_envelope(std::string bytes);

// ---- native crash capture ----

// The current thread's frames, outermost first, named from the program's own
// symbols; `skip` leaves out that many innermost frames besides this function.
Json current_stacktrace(std::size_t skip);
// Fatal signals and uncaught exceptions; `init` installs them, the window again
// after its web view started (and checks them with `crash_handlers_installed`).
void install_crash_handlers();
bool crash_handlers_installed();
// Where a fatal signal writes "crash-pending": the data folder, once known.
void arm_crash_file(const std::filesystem::path& data_dir);
// The fatal event a "crash-pending" text describes; nullopt when it does not read.
std::optional<Json> read_pending_crash(std::string_view text);
// At start, once the stored consent is applied: the last run's crash is sent
// when reporting is on, and its file goes either way.
void report_pending_crash(const std::filesystem::path& data_dir);
// `debug_crash` {kind: "segv", "abort" or "terminate"}: test builds only.
void register_debug_commands(lib::CommandTable& table);

// ---- the page relay ----

// The plugin "sentry": `plugin:sentry|envelope` and `plugin:sentry|breadcrumb`;
// nullopt (no plugin) when no client is bound.
std::optional<lib::CommandTable> build_bridge_plugin();

// ---- the rate limiter (exposed for tests) ----

class RateLimiter {
public:
    using Clock = std::chrono::system_clock;
    // Fed from one response.
    void update(std::optional<std::string_view> rate_limits, std::optional<std::string_view> retry_after, int status,
        Clock::time_point now);
    bool blocks_errors(Clock::time_point now) const;

private:
    Clock::time_point all_ {};
    Clock::time_point errors_ {};
};

// Retry-After as seconds (fractions rounded up) or an HTTP date; anything else is 60 s.
std::chrono::seconds retry_after_seconds(std::string_view value, RateLimiter::Clock::time_point now);
// Visible ASCII (0x20 to 0x7E) or tab.
bool is_visible_header_value(std::string_view value);

// "client_report" item appended to an envelope's bytes.
std::string append_client_report(
    std::string bytes, const std::vector<std::pair<std::string, std::uint64_t>>& counts, double timestamp);

} // namespace crash_reporting
