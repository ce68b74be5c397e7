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

namespace platform {

// One exchange as the caller describes it. Every request carries its own time
// limit, which covers the whole exchange; the client has none of its own.
struct HttpsRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout {30000};
    // Largest reply body accepted, inclusive.
    std::size_t body_limit = 8 * 1024 * 1024;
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

// The process's HTTPS client: one pool of connections and TLS sessions shared
// by every request, certificate validation always on, proxies from the
// environment (never for loopback), no redirects followed.
class HttpsClient {
public:
    static std::expected<std::shared_ptr<HttpsClient>, std::string> create();
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    std::expected<HttpsResponse, HttpsFailure> send(const HttpsRequest& request) const;

    struct Pool;

private:
    explicit HttpsClient(std::unique_ptr<Pool> pool);
    std::unique_ptr<Pool> pool_;
};

// `text` with every trace of the address's user info and query taken out, so a
// failure can be shown or logged without the secrets an address may carry.
std::string redact_address(std::string text, std::string_view url);

// Both checks read `url` with libcurl's own parser, the one `send` connects
// by, and refuse any address that carries a user name or password.
// Whether `url` may be reached at all: https, or http to 127.0.0.1 when allowed.
bool is_reachable_address(std::string_view url, bool allow_loopback_http);

// Whether `url` is plain http to a loopback host: 127.0.0.0/8, [::1] or
// localhost (which libcurl itself resolves only to loopback).
bool is_local_http_address(std::string_view url);

} // namespace platform
