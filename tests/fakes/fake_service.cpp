/*
 * Runs a loopback HTTP or HTTPS server that logs requests and answers them from scripts, or else
 * from the stateful document and product fakes. A request goes through State::handle, which picks
 * the reply and then applies its delay, hold, cut or altered body. The listener, the watchdog, the
 * request handlers and the test share one State, whose mutex guards the log, the scripts and the
 * stop flag. Stopping sets that flag and wakes the waiting handlers before the server threads are
 * joined.
 */
#include "fake_service.h"

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>

#include "document_service.h"
#include "product_service.h"

namespace fakes {

Reply json_reply(int status, const nlohmann::json& body)
{
    Reply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

// Returns the access token and the user id, in that order. It is tried on the body of every
// scripted reply, so text that is not JSON or lacks either string quietly gives nothing.
std::optional<std::pair<std::string, std::string>> session_of_reply(std::string_view reply_body)
{
    auto body = nlohmann::json::parse(reply_body, nullptr, false);
    if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string()) return std::nullopt;
    if (!body.contains("user") || !body["user"].is_object() || !body["user"].contains("id")) return std::nullopt;
    if (!body["user"]["id"].is_string()) return std::nullopt;
    return std::pair {body["access_token"].get<std::string>(), body["user"]["id"].get<std::string>()};
}

// Held by shared_ptr, because the listener and watchdog threads each keep a copy of the pointer
// while they use the server.
struct FakeService::State {
    // Declared before the reference, since members are initialised in this order and the reference
    // binds to the object in the box. The box holds a plain or a TLS server behind the same base
    // type.
    std::unique_ptr<httplib::Server> server_box;
    httplib::Server& server;
    explicit State(std::unique_ptr<httplib::Server> box)
        : server_box(std::move(box))
        , server(*server_box)
    { }
    mutable std::mutex mutex;
    // Wakes both kinds of waiters, those in a pause and those on a hold, so each checks its own
    // condition again.
    std::condition_variable stopped_signal;
    bool stopped = false;
    std::set<std::string> released; // holds let go; guarded by `mutex`, signalled by stopped_signal
    std::map<std::string, std::deque<Scripted>> scripts; // by "METHOD target"
    std::vector<LoggedRequest> requests;
    std::size_t max_requests = 0;
    DocumentService documents;
    ProductService product;

    // Sleeps up to `duration`; ends early when the service stops.
    void pause(std::chrono::milliseconds duration)
    {
        std::unique_lock lock(mutex);
        stopped_signal.wait_for(lock, duration, [this] { return stopped; });
    }

    // Takes the first entry for this key whose body condition fits, passing over the others
    // without using them up. An entry scripted for two times answers twice and then gives way to
    // the next, while a count of zero or less never runs out. When nothing fits, the stateful
    // fakes get their turn.
    std::optional<Reply> next_reply(const std::string& key, const std::string& body)
    {
        std::lock_guard lock(mutex);
        auto found = scripts.find(key);
        if (found == scripts.end()) return std::nullopt;
        auto& queue = found->second;
        for (auto entry = queue.begin(); entry != queue.end(); ++entry) {
            const auto& wanted = entry->reply.when_body_contains;
            if (!wanted.empty() && body.find(wanted) == std::string::npos) continue;
            // Copied before the entry may be erased, and so that the caller can use it without the
            // lock.
            Reply reply = entry->reply;
            if (entry->left > 0 && --entry->left == 0) queue.erase(entry);
            return reply;
        }
        return std::nullopt;
    }

    // Logs the request before any waiting, so a test can see a request arrive while its reply is
    // still held back.
    void handle(const httplib::Request& request, httplib::Response& response)
    {
        LoggedRequest logged {request.method, request.target, {}, request.body};
        for (const auto& [name, value] : request.headers) {
            // Header names ignore case in HTTP, so they are stored in lowercase for lookup. If a
            // name is repeated, the last value stays.
            std::string lower = name;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            logged.headers[lower] = value;
        }
        bool over_limit = false;
        {
            std::lock_guard lock(mutex);
            requests.push_back(logged);
            // With a limit of 3, the third request stops the server from accepting more, yet it
            // still goes on to its own reply.
            over_limit = requests.size() >= max_requests;
        }
        if (over_limit) server.stop();

        auto reply = next_reply(request.method + " " + request.target, request.body);
        if (reply) {
            // Both fakes learn the token before the reply is sent, so the client's next request
            // with it is already known.
            documents.learn_session(reply->body);
            product.learn_session(reply->body);
        } else if (documents.handles(request.target)) {
            reply = documents.handle(logged);
        } else if (product.handles(request.method, request.target)) {
            reply = product.handle(logged);
        }
        if (!reply) {
            response.status = 404;
            response.set_content(R"({"error":{"message":"not scripted"}})", "application/json");
            return;
        }
        if (reply->delay.count() > 0) pause(reply->delay);
        if (!reply->hold.empty()) {
            std::unique_lock lock(mutex);
            // Has no time limit of its own: only a release of this name or a stop ends it.
            // Released names are kept, so a release that comes before the request also counts.
            stopped_signal.wait(lock, [&] { return stopped || released.contains(reply->hold); });
        }
        response.status = reply->status;
        for (const auto& [name, value] : reply->headers)
            response.set_header(name, value);
        // The kept part is shared with the provider because httplib calls it after this handler
        // has returned. A body of 10 bytes cut after 4 announces 10, sends 4 and then fails.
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
        const bool plain = reply->file.empty() && !reply->declared_length && reply->size_change == 0 && !reply->flip_at
            && reply->piece_delay.count() == 0;
        // A reply without body faults needs no provider and is handed over whole.
        if (plain && !reply->chunked && reply->body_stall.count() == 0) {
            response.set_content(reply->body, reply->content_type);
            return;
        }
        auto source = std::make_shared<BodySource>(*reply);
        // A declared length below the body cuts it, and one above it leaves the reader waiting for
        // more. For a body of 10, declaring 4 sends 4 bytes, while declaring 15 sends 10 under a
        // length of 15.
        const std::uint64_t sent_total
            = reply->declared_length ? std::min(*reply->declared_length, source->size) : source->size;
        // Captures the source by shared_ptr and the timings by value, since it outlives the local
        // reply. A piece size of zero is raised to 1, as empty pieces would never move the offset
        // forward.
        auto provider = [this, source, sent_total, stall = reply->body_stall, delay = reply->piece_delay,
                            piece_bytes = std::max<std::size_t>(1, reply->piece_bytes)](
                            std::size_t offset, httplib::DataSink& sink) {
            // The stall falls between the headers and the first byte of the body, unlike the delay
            // above, which holds back the whole reply.
            if (offset == 0 && stall.count() > 0) pause(stall);
            if (offset >= sent_total) {
                // A declared length beyond the body: the connection just ends.
                if (!source->chunked) return false;
                // Ends a chunked body properly, as no length tells the reader where it stops.
                sink.done();
                return true;
            }
            if (delay.count() > 0) pause(delay);
            // The last piece is shortened to what remains: 10 bytes in pieces of 4 go out as 4, 4
            // and 2.
            const auto piece = source->read(offset, std::min<std::uint64_t>(piece_bytes, sent_total - offset));
            return sink.write(piece.data(), piece.size());
        };
        if (reply->chunked)
            response.set_chunked_content_provider(reply->content_type, provider);
        else
            response.set_content_provider(static_cast<std::size_t>(reply->declared_length.value_or(source->size)),
                reply->content_type, [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return provider(offset, sink);
                });
    }

    // The body with its faults, read in pieces so that large files stay on disk.
    struct BodySource {
        std::string memory;
        std::string path;
        std::uint64_t real_size = 0;
        std::uint64_t size = 0;
        std::optional<std::uint64_t> flip_at;
        bool chunked = false;

        // The announced size is the real one plus size_change, held at zero from below: from 10
        // bytes, +3 gives 13, -4 gives 6 and -20 gives 0. A file whose size cannot be read counts
        // as empty.
        explicit BodySource(const Reply& reply)
            : path(reply.file)
            , flip_at(reply.flip_at)
            , chunked(reply.chunked)
        {
            if (path.empty()) {
                memory = reply.body;
                real_size = memory.size();
            } else {
                std::error_code error;
                real_size = std::filesystem::file_size(path, error);
                if (error) real_size = 0;
            }
            const long long changed = static_cast<long long>(real_size) + reply.size_change;
            size = changed < 0 ? 0 : static_cast<std::uint64_t>(changed);
        }

        std::string read(std::uint64_t offset, std::uint64_t count) const
        {
            // Starts as zero bytes, so the part of a grown body beyond its real end reads as
            // zeros.
            std::string out(count, '\0');
            if (offset < real_size) {
                const auto have = std::min<std::uint64_t>(count, real_size - offset);
                if (path.empty()) {
                    out.replace(0, have, memory, offset, have);
                } else {
                    // Opened anew for each piece, so calls share no file position.
                    std::ifstream in(path, std::ios::binary);
                    in.seekg(static_cast<std::streamoff>(offset));
                    in.read(out.data(), static_cast<std::streamsize>(have));
                }
            }
            // The position counts from the start of the body, so the same byte is inverted however
            // the body is cut into pieces.
            if (flip_at && *flip_at >= offset && *flip_at < offset + count)
                out[*flip_at - offset] = static_cast<char>(~out[*flip_at - offset]);
            return out;
        }
    };
};

// Returns only once the server is running, so a test can connect at once. The request limit and
// the handlers are set before the listener thread starts.
FakeService::FakeService(std::chrono::seconds lifetime, std::size_t max_requests, std::optional<Tls> tls)
    : state_(
        std::make_shared<State>(tls ? std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str())
                                    : std::make_unique<httplib::Server>()))
    , tls_(tls.has_value())
{
    if (!state_->server.is_valid()) std::abort(); // the certificate or key did not load
    state_->max_requests = max_requests;
    // One request per connection, so that stopping never waits on an idle pooled one.
    state_->server.set_keep_alive_max_count(1);
    // Takes a plain pointer, because the server is itself part of the State and a shared one would
    // keep both alive forever.
    auto handler = [state = state_.get()](const httplib::Request& q, httplib::Response& r) { state->handle(q, r); };
    state_->server.Get(".*", handler);
    state_->server.Post(".*", handler);
    state_->server.Put(".*", handler);
    state_->server.Patch(".*", handler);
    state_->server.Delete(".*", handler);
    // Binding here and listening in the thread makes the port known before the constructor
    // returns.
    port_ = state_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort(); // no loopback port: nothing to test against
    listener_ = std::thread([state = state_] { state->server.listen_after_bind(); });
    // Ends a server that a hanging test would leave running: it waits for a stop or the lifetime,
    // whichever comes first, then stops the server.
    watchdog_ = std::thread([state = state_, lifetime] {
        std::unique_lock lock(state->mutex);
        state->stopped_signal.wait_for(lock, lifetime, [&] { return state->stopped; });
        lock.unlock();
        state->server.stop();
    });
    while (!state_->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Must stop before joining: the listener ends only with the server, and the watchdog would
// otherwise sleep out its lifetime.
FakeService::~FakeService()
{
    stop();
    if (listener_.joinable()) listener_.join();
    if (watchdog_.joinable()) watchdog_.join();
}

void FakeService::stop()
{
    {
        // The flag is set under the mutex so that a waiter cannot miss the signal between testing
        // its condition and falling asleep.
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    state_->stopped_signal.notify_all();
    state_->server.stop();
}

void FakeService::release(const std::string& name)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->released.insert(name);
    }
    state_->stopped_signal.notify_all();
}

// Replies for the same method and target queue up in the order they are scripted. The target must
// match exactly, including any query.
void FakeService::script(std::string method, std::string target, Reply reply, int times)
{
    std::lock_guard lock(state_->mutex);
    state_->scripts[method + " " + target].push_back({std::move(reply), times});
}

DocumentService& FakeService::documents() { return state_->documents; }
ProductService& FakeService::product() { return state_->product; }

// Returns a copy, so the caller can walk through it while further requests arrive.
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
