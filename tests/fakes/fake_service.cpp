#include "fake_service.h"

#include <httplib.h>

#include <condition_variable>

#include "document_service.h"

namespace fakes {

struct FakeService::State {
    httplib::Server server;
    mutable std::mutex mutex;
    std::condition_variable stopped_signal;
    bool stopped = false;
    std::map<std::string, std::deque<Scripted>> scripts; // by "METHOD target"
    std::vector<LoggedRequest> requests;
    std::size_t max_requests = 0;
    DocumentService documents;

    // Sleeps up to `duration`; ends early when the service stops.
    void pause(std::chrono::milliseconds duration)
    {
        std::unique_lock lock(mutex);
        stopped_signal.wait_for(lock, duration, [this] { return stopped; });
    }

    std::optional<Reply> next_reply(const std::string& key, const std::string& body)
    {
        std::lock_guard lock(mutex);
        auto found = scripts.find(key);
        if (found == scripts.end()) return std::nullopt;
        auto& queue = found->second;
        for (auto entry = queue.begin(); entry != queue.end(); ++entry) {
            const auto& wanted = entry->reply.when_body_contains;
            if (!wanted.empty() && body.find(wanted) == std::string::npos) continue;
            Reply reply = entry->reply;
            if (entry->left > 0 && --entry->left == 0) queue.erase(entry);
            return reply;
        }
        return std::nullopt;
    }

    void handle(const httplib::Request& request, httplib::Response& response)
    {
        LoggedRequest logged {request.method, request.target, {}, request.body};
        for (const auto& [name, value] : request.headers) {
            std::string lower = name;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            logged.headers[lower] = value;
        }
        bool over_limit = false;
        {
            std::lock_guard lock(mutex);
            requests.push_back(logged);
            over_limit = requests.size() >= max_requests;
        }
        if (over_limit) server.stop();

        auto reply = next_reply(request.method + " " + request.target, request.body);
        if (reply) {
            documents.learn_session(reply->body);
        } else if (documents.handles(request.target)) {
            reply = documents.handle(logged);
        }
        if (!reply) {
            response.status = 404;
            response.set_content(R"({"error":{"message":"not scripted"}})", "application/json");
            return;
        }
        if (reply->delay.count() > 0) pause(reply->delay);
        response.status = reply->status;
        for (const auto& [name, value] : reply->headers)
            response.set_header(name, value);
        if (reply->drop_after) {
            // A declared length the body never reaches, then the connection goes.
            auto body = std::make_shared<std::string>(reply->body.substr(0, *reply->drop_after));
            response.set_content_provider(reply->body.size(), reply->content_type,
                [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset >= body->size()) return false;
                    sink.write(body->data() + offset, body->size() - offset);
                    return true;
                });
            return;
        }
        if (!reply->chunked && reply->body_stall.count() == 0) {
            response.set_content(reply->body, reply->content_type);
            return;
        }
        auto body = std::make_shared<std::string>(reply->body);
        auto stall = reply->body_stall;
        response.set_chunked_content_provider(reply->content_type,
            [this, body, stall, sent = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
                if (sent == 0 && stall.count() > 0) pause(stall);
                if (sent >= body->size()) {
                    sink.done();
                    return true;
                }
                const std::size_t piece = std::min<std::size_t>(64 * 1024, body->size() - sent);
                if (!sink.write(body->data() + sent, piece)) return false;
                sent += piece;
                return true;
            });
    }
};

FakeService::FakeService(std::chrono::seconds lifetime, std::size_t max_requests)
    : state_(std::make_shared<State>())
{
    state_->max_requests = max_requests;
    // One request per connection, so that stopping never waits on an idle pooled one.
    state_->server.set_keep_alive_max_count(1);
    auto handler = [state = state_.get()](const httplib::Request& q, httplib::Response& r) { state->handle(q, r); };
    state_->server.Get(".*", handler);
    state_->server.Post(".*", handler);
    state_->server.Put(".*", handler);
    state_->server.Patch(".*", handler);
    state_->server.Delete(".*", handler);
    port_ = state_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort(); // no loopback port: nothing to test against
    listener_ = std::thread([state = state_] { state->server.listen_after_bind(); });
    watchdog_ = std::thread([state = state_, lifetime] {
        std::unique_lock lock(state->mutex);
        state->stopped_signal.wait_for(lock, lifetime, [&] { return state->stopped; });
        lock.unlock();
        state->server.stop();
    });
    while (!state_->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService()
{
    stop();
    if (listener_.joinable()) listener_.join();
    if (watchdog_.joinable()) watchdog_.join();
}

void FakeService::stop()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    state_->stopped_signal.notify_all();
    state_->server.stop();
}

void FakeService::script(std::string method, std::string target, Reply reply, int times)
{
    std::lock_guard lock(state_->mutex);
    state_->scripts[method + " " + target].push_back({std::move(reply), times});
}

DocumentService& FakeService::documents() { return state_->documents; }

std::vector<LoggedRequest> FakeService::log() const
{
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t FakeService::count(std::string_view method, std::string_view target) const
{
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& r : state_->requests)
        if (r.method == method && r.target == target) ++n;
    return n;
}

} // namespace fakes
