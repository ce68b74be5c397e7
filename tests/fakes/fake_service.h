#pragma once

// A scriptable stand-in for the outside services (the auth service under
// "/auth/v1/…", the product service under "/v1/…", and, under whatever
// prefix a test gives them, an OpenAI-compatible chat endpoint and the search
// API's "/search" and "/contents"), listening on
// 127.0.0.1 only. Replies are queued per method and target (path with its
// query); every request is logged. Below "/v1/documents" a stateful document
// service answers what no script does (document_service.h), and, once switched
// on, a stateful announcements, ratings and feedback service (product_service.h). It stops by itself after its lifetime
// or a bounded number of requests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fakes {

class DocumentService;
class ProductService;

struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay {0}; // before the head is sent
    std::chrono::milliseconds body_stall {0}; // after the head, before the body
    bool chunked = false; // send the body without a declared length
    // The body read from this file instead of `body`, streamed from disk.
    std::string file;
    // Faults of the body: Content-Length sent instead of the body's own (the
    // body cut to it, or ending short of it); bytes added (zeros) or dropped at
    // the end; one byte's bits inverted.
    std::optional<std::uint64_t> declared_length;
    long long size_change = 0;
    std::optional<std::uint64_t> flip_at;
    // A slow body: pieces of this size, each after this pause.
    std::size_t piece_bytes = 64 * 1024;
    std::chrono::milliseconds piece_delay {0};
    // Extra answer headers, such as Location for a redirect.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::size_t> drop_after; // close the connection after this many body bytes
    // When set, the reply answers only a request whose body contains this text;
    // requests sent at once cannot be told apart by their order.
    std::string when_body_contains;
    // When set, the reply waits (after `delay`) until release(hold) is called or the
    // service stops, so a test can look at the waiting client for as long as it needs.
    std::string hold;
};

// A reply carrying this JSON body.
Reply json_reply(int status, const nlohmann::json& body);

struct LoggedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string header(const std::string& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// The access token and user id of a session reply the fake sent, by which
// its stateful services know accounts.
std::optional<std::pair<std::string, std::string>> session_of_reply(std::string_view reply_body);

class FakeService {
public:
    // With a certificate and key (PEM files) it answers over TLS instead.
    struct Tls {
        std::string certificate;
        std::string key;
    };
    explicit FakeService(std::chrono::seconds lifetime = std::chrono::seconds(120), std::size_t max_requests = 5000,
        std::optional<Tls> tls = std::nullopt);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    std::string base_url() const
    {
        return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
    }

    // Queues `reply` for requests to `method` `target`; times == 0 keeps it for
    // every later request once the queue before it is used up. A request takes
    // the first queued reply whose body condition it meets.
    void script(std::string method, std::string target, Reply reply, int times = 1);
    std::vector<LoggedRequest> log() const;
    std::size_t count(std::string_view method, std::string_view target) const;
    // Lets every reply held under `name` go, now and from now on.
    void release(const std::string& name);
    // The document API that answers "/v1/documents…" where no script does.
    DocumentService& documents();
    // Announcements, edit ratings and feedback, once configured (product_service.h).
    ProductService& product();
    void stop();

private:
    struct Scripted {
        Reply reply;
        int left; // 0: forever
    };
    struct State;
    std::shared_ptr<State> state_;
    int port_ = 0;
    bool tls_ = false;
    std::thread listener_;
    std::thread watchdog_;
};

} // namespace fakes
