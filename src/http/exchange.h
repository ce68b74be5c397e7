#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app_error.h"
#include "lib/record_reader.h"
#include "platform/https_client.h"

namespace http {

using Json = lib::records::Value;

// Reply bodies are read up to this many bytes, inclusive.
inline constexpr std::size_t kReplyLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kReplyTooLarge
    = "The service response exceeds the 8 MiB limit. Try a smaller request.";

// One JSON exchange. Headers go out in the order given; `json` is sent as
// compact JSON text. `timeout` covers the whole exchange.
struct JsonRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Json> json;
    std::chrono::milliseconds timeout {30000};
    // The run's cancel check; once it answers true the exchange is dropped and
    // fails with cancelled_error() (cancel_registry.h).
    std::function<bool()> cancelled;
    // Plain http to 127.0.0.1 (korvel-dev, the harness and tests only).
    bool allow_loopback_http = false;
    // Plain http to a loopback address: the user's local model server.
    bool allow_local_http = false;
};

// The status, whatever it is, and the body as JSON.
struct JsonReply {
    std::uint16_t status = 0;
    Json body;
    // The body's text as received (ill-formed UTF-8 replaced), for readers
    // that must see what parsing into `body` hides, such as a member named twice.
    std::string text;
};

// The process's one HTTPS client, built on first use. A failed build answers
// "Could not start the HTTP client: {error}" (http) and is tried again next time.
lib::Result<std::shared_ptr<platform::HttpsClient>> shared_client();

// The lenient exchange: the body is read up to the limit and parsed whatever
// the status; a body that is not JSON becomes {"message": text}. Failures:
// "Invalid HTTP method: {}" (parse); "Request timed out" (timeout) and
// "Request failed: {}" (http) before the head; "Response body timed out"
// (timeout) and "Could not read the response: {}" (http) while reading the
// body; the 8 MiB refusal (http); a cancelled run's cancelled_error().
lib::Result<JsonReply> send_json(const JsonRequest& request);

// How one caller words a failure of the transport (before the head or while
// reading the body); cancellation and the 8 MiB refusal are worded here.
using TransportMapping = std::function<lib::AppError(const platform::HttpsFailure&)>;

// The chat relay's mapping: "Request failed: timed out" (timeout), else
// "Request failed: {error}" (http).
lib::AppError request_error(const platform::HttpsFailure& failure);

// The strict exchange: like send_json, but transport failures are worded by
// `mapping` and a body that is not JSON, whatever the status, fails with
// "The service returned invalid JSON" (http).
lib::Result<JsonReply> send_json_strict(const JsonRequest& request, const TransportMapping& mapping);

// The body text as JSON: invalid UTF-8 is replaced by U+FFFD first, and text
// that is not one JSON value becomes {"message": text}, the text cut to
// kShownTextLimit characters (an HTML error page would otherwise fill the
// error message the user reads).
inline constexpr std::size_t kShownTextLimit = 300;
Json read_lenient_body(std::string_view body);

} // namespace http
