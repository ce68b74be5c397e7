#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime {
class Notify;
}

namespace platform {

// One exchange as the caller describes it. Every request carries its own time
// limit, which covers the whole exchange; the client has none of its own.
struct HttpsRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Instead of `body`: bytes the caller keeps alive until `send` returns,
    // sent without a copy (a document of many megabytes).
    std::optional<std::string_view> borrowed_body;
    std::chrono::milliseconds timeout {30000};
    // Largest reply body accepted, inclusive.
    std::size_t body_limit = 8 * 1024 * 1024;
    // When it accepts a final head (status and header lines), that reply's
    // body goes to `on_piece` as it arrives instead of into the response.
    std::function<bool(std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers)>
        stream_body;
    std::function<void(std::string_view piece)> on_piece;
    // Polled while the exchange runs; answering true abandons it at once.
    std::function<bool()> cancelled;
    // Plain http, and only to 127.0.0.1, for the development build and tests.
    bool allow_loopback_http = false;
    // Plain http to any loopback address of this computer (127.0.0.0/8, [::1],
    // localhost): a local model server the user configured. Nothing else.
    bool allow_local_http = false;
};

struct HttpsResponse {
    std::uint16_t status = 0;
    std::string body;
    // The final head's header lines as they came (name, value without surrounding white space).
    std::vector<std::pair<std::string, std::string>> headers;
    // The body went to the request's `on_piece`; `body` is empty.
    bool streamed = false;
};

struct HttpsFailure {
    enum class Kind {
        invalid_method,
        invalid_request, // a header that would break the request apart
        refused_address, // not https (or loopback http where allowed)
        timeout,
        too_large,
        cancelled,
        failed,
    };
    Kind kind = Kind::failed;
    // The response head had arrived: the failure happened while reading the body.
    bool in_body = false;
    // The client's description; never carries the address's user info or query.
    std::string description;
};

// A GET whose body is handed to the caller piece by piece as it arrives, for
// files too large to hold. There is no limit on the whole exchange, only on
// the wait for the head and on each wait for the next piece.
struct StreamRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // From the start until the final head has arrived, redirects included.
    std::chrono::milliseconds head_timeout {30000};
    // For each wait for the next piece, counted afresh once a piece is handled.
    std::chrono::milliseconds idle_timeout {60000};
    // A signal ends the exchange at its next wait; one sent meanwhile is kept.
    runtime::Notify* cancel = nullptr;
    bool allow_loopback_http = false;
    // Redirects followed; each target must be reachable by the same rule.
    int max_redirects = 0;
};

struct StreamHead {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> content_length;
};

// Either callback answers false to end the exchange there.
struct StreamHandlers {
    std::function<bool(const StreamHead&)> on_head;
    std::function<bool(std::string_view piece)> on_piece;
};

enum class StreamEnd {
    complete, // the whole body was handed over
    stopped, // a callback answered false
};

// The process's HTTPS client: one pool of connections and TLS sessions shared
// by every request, certificate validation always on, proxies from the
// environment (never for loopback), no redirects followed unless a streaming GET asks for them.
class HttpsClient {
public:
    // `extra_roots`: a PEM file of certificate authorities trusted beside the
    // system's, for test servers on this computer; empty for none.
    static std::expected<std::shared_ptr<HttpsClient>, std::string> create(std::string extra_roots = {});
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    std::expected<HttpsResponse, HttpsFailure> send(const HttpsRequest& request) const;
    // Timeouts and cancellation come back as failures with `in_body` telling
    // whether the head had arrived.
    std::expected<StreamEnd, HttpsFailure> stream(const StreamRequest& request, const StreamHandlers& handlers) const;

    struct Pool;

private:
    explicit HttpsClient(std::unique_ptr<Pool> pool);
    std::unique_ptr<Pool> pool_;
};

// `text` with every trace of the address's user info and query taken out, so a
// failure can be shown or logged without the secrets an address may carry.
std::string redact_address(std::string text, std::string_view url);

// The standard reason phrase of an HTTP status, for failure texts.
std::string reason_phrase(std::uint16_t status);

// Both checks read `url` with libcurl's own parser, the one `send` connects
// by, and refuse any address that carries a user name or password.
// Whether `url` may be reached at all: https, or http to 127.0.0.1 when allowed.
bool is_reachable_address(std::string_view url, bool allow_loopback_http);

// Whether `url` is plain http to a loopback host: 127.0.0.0/8, [::1] or
// localhost (which libcurl itself resolves only to loopback).
bool is_local_http_address(std::string_view url);

} // namespace platform
