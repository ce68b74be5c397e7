// The HTTPS client over libcurl. Each exchange runs on a multi handle of its
// own, so that the caller's cancel check is polled every few milliseconds and a
// cancelled exchange is dropped with its connection; connections, TLS
// sessions and DNS answers are pooled across exchanges through one share handle.
#include "platform/https_client.h"

#include "platform/curl_library.h"
#include "runtime/notify.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace platform {

namespace {

// The longest single wait. Socket activity ends a wait sooner, so this bounds how late a cancel is
// noticed on a quiet connection, not how fast data moves.
constexpr int kPollMilliseconds = 10;

// libcurl's global set-up runs once per process. Its result is kept beside the flag, so a later
// create reports the same failure instead of trying again.
std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

bool is_token_char(unsigned char c)
{
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Serves header names as well as methods, since HTTP gives both the same token syntax. An empty
// name is no token.
bool is_method_token(std::string_view method)
{
    if (method.empty()) return false;
    for (unsigned char c : method)
        if (!is_token_char(c)) return false;
    return true;
}

// A line break inside a value would end the header early and turn the rest into a header of its
// own.
bool breaks_header(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// What the callbacks learn while one exchange runs.
struct Exchange {
    const HttpsRequest* request = nullptr;
    std::string body;
    // Status of the latest head, so it may be an interim 1xx for a while.
    long status = 0;
    // Set at the blank line of the final head. Failures after that are reported with in_body true.
    bool head_done = false;
    bool too_large = false;
    bool streaming = false;
    // Counted apart from body.size(), because streamed pieces never land in body and still count
    // against the limit.
    std::size_t received = 0;
    std::optional<std::size_t> declared_length;
    std::vector<std::pair<std::string, std::string>> headers;
};

// libcurl calls this for one header line at a time, line end included and without a terminating
// NUL. Returning anything but the line's size aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new head (an interim 1xx one comes before the final one).
        exchange.declared_length.reset();
        exchange.headers.clear();
        auto space = line.find(' ');
        // For "HTTP/1.1 200 OK" the number is read from behind the first space, and strtol stops
        // at the next one, giving 200.
        if (space != std::string_view::npos) exchange.status = std::strtol(line.data() + space + 1, nullptr, 10);
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty()
            && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        // The name keeps the case it arrived in, and a repeated header gets an entry for each
        // time, in order of arrival.
        exchange.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // Header names are compared without regard to case, hence the lower-cased copy.
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "content-length") {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        exchange.declared_length = static_cast<std::size_t>(std::strtoull(std::string(value).c_str(), nullptr, 10));
    }
    if (line == "\r\n" || line == "\n") {
        // An interim head ends with a blank line too, but the body decisions wait for the final
        // one.
        if (exchange.status >= 200) {
            exchange.head_done = true;
            // A declared oversize body is refused before any of it is read.
            if (exchange.declared_length && *exchange.declared_length > exchange.request->body_limit) {
                exchange.too_large = true;
                return 0;
            }
            // Asked at the final head, before any body byte, with the status and the headers so
            // far. An empty function or a false answer means the body is collected in memory.
            const auto& wants = exchange.request->stream_body;
            exchange.streaming = wants && wants(static_cast<std::uint16_t>(exchange.status), exchange.headers);
            // A large body lands in one buffer instead of one grown again and again.
            if (exchange.declared_length && !exchange.streaming) exchange.body.reserve(*exchange.declared_length);
        }
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t piece = size * count;
    // The check comes before the piece is stored. With a limit of 100 and 90 received, a piece of
    // 10 still fits, while one of 20 aborts the transfer and none of it is kept. This also covers
    // a body whose length was not declared or was declared too small.
    if (exchange.received + piece > exchange.request->body_limit) {
        exchange.too_large = true;
        return 0;
    }
    exchange.received += piece;
    if (exchange.streaming)
        exchange.request->on_piece(std::string_view(data, piece));
    else
        exchange.body.append(data, piece);
    return piece;
}

// The deleters go through the function table, so they depend on load_curl() having succeeded. That
// holds because a handle can exist only after it, and unique_ptr does not call a deleter for null.
struct EasyFree {
    void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiFree {
    void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

HttpsFailure failure(HttpsFailure::Kind kind, std::string description, bool in_body = false)
{
    return {kind, in_body, std::move(description)};
}

// What every exchange sets alike: verified TLS, no redirect followed by
// libcurl, no proxy for this computer, the pooled connections and the callbacks.
void set_common_options(CURL* h, CURLSH* share, const std::string& extra_roots, char* error_text,
    curl_write_callback on_head_line, curl_write_callback on_piece, void* exchange)
{
    // Redirects stay with the callers: send returns a 3xx like any other reply, and stream checks
    // the next address before it goes there.
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to name the host; the option above checks that it leads
    // to a known root.
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Setting this list also overrides the no_proxy environment variable, so requests to this
    // computer go direct whatever the environment says.
    curl().easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1,127.0.0.0/8");
    // Keeps libcurl from using signals for its timeouts, which would not work in a program with
    // several threads.
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_SHARE, share);
    // An empty path leaves libcurl's default certificate file in force.
    if (!extra_roots.empty()) curl().easy_setopt(h, CURLOPT_CAINFO, extra_roots.c_str());
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_head_line);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, exchange);
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_piece);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, exchange);
}

// Runs one transfer on its own multi handle to its end. Before each wait
// `before_wait` answers how long to wait, or nothing to drop the transfer
// there, which answers nothing too.
template <class BeforeWait> std::optional<CURLcode> run_transfer(CURLM* multi, CURL* h, BeforeWait&& before_wait)
{
    curl().multi_add_handle(multi, h);
    std::optional<CURLcode> result = CURLE_OK;
    for (;;) {
        int running = 0;
        // Does what can be done without blocking. The header and body callbacks run inside this
        // call, on the caller's own thread, so the exchange state needs no lock.
        if (curl().multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            // multi_perform reports trouble with the multi handle only; how the transfer itself
            // ended arrives as a message. A network error would otherwise pass for CURLE_OK, the
            // starting value.
            while (CURLMsg* message = curl().multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            break;
        }
        // Asked after the callbacks have run and before each wait, so a cancel raised while a
        // piece was being handled takes effect without another wait.
        const std::optional<int> wait = before_wait();
        if (!wait) {
            result.reset();
            break;
        }
        curl().multi_poll(multi, nullptr, 0, *wait, nullptr);
    }
    // Every way out of the loop leads here. The easy handle has to leave the multi handle before
    // either is freed, and the callers free both on return.
    curl().multi_remove_handle(multi, h);
    return result;
}

std::string error_description(const std::array<char, CURL_ERROR_SIZE>& error_text, CURLcode result)
{
    // The buffer starts zeroed and libcurl fills it only when it has details, so an empty first
    // byte means the general text for the code is used.
    return error_text[0] ? std::string(error_text.data()) : curl().easy_strerror(result);
}

} // namespace

// What the exchanges of one client share. libcurl holds this object's address as the user pointer
// of the lock callbacks, so it must not move while the share handle lives; create keeps it on the
// heap for that.
struct HttpsClient::Pool {
    CURLSH* share = nullptr;
    std::string extra_roots;
    // One mutex for each kind of shared data, so that work on DNS answers does not hold up work on
    // connections.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Pool()
    {
        // Runs before the members are destroyed, so the mutexes still exist if the clean-up calls
        // the lock callbacks. The handle is null when create gave up early.
        if (share) curl().share_cleanup(share);
    }

    // The access kind is ignored: readers lock as exclusively as writers.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

std::expected<std::shared_ptr<HttpsClient>, std::string> HttpsClient::create(std::string extra_roots)
{
    // The order matters: curl() may be used only once the load has succeeded, and libcurl wants
    // its global set-up done before its other functions.
    if (const auto& loaded = load_curl(); !loaded) return std::unexpected(loaded.error());
    std::call_once(global_init_once, [] { global_init_result = curl().global_init(CURL_GLOBAL_DEFAULT); });
    if (global_init_result != CURLE_OK) return std::unexpected(std::string(curl().easy_strerror(global_init_result)));
    auto pool = std::make_unique<Pool>();
    pool->extra_roots = std::move(extra_roots);
    pool->share = curl().share_init();
    if (!pool->share) return std::unexpected(std::string("the connection pool could not be created"));
    // The callbacks and their user pointer are in place before any data is shared, so no shared
    // access can happen without a lock.
    curl().share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl().share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl().share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
        curl().share_setopt(pool->share, CURLSHOPT_SHARE, data);
    return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(pool)));
}

HttpsClient::HttpsClient(std::unique_ptr<Pool> pool)
    : pool_(std::move(pool))
{ }

// Defaulted here rather than in the class, because deleting the pool needs the full definition of
// Pool.
HttpsClient::~HttpsClient() = default;

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl().url_cleanup(url); }
};

// An address as libcurl itself reads it. The checks below and the connection
// use this one parse, so no address can mean one host to a check and another
// to the connection.
struct Address {
    std::unique_ptr<CURLU, UrlFree> handle;
    // Scheme and host are stored in lower case, so the checks can compare them directly.
    std::string scheme;
    std::string host;
    bool user_info = false;
};

// A missing part and a failed query both come back as an empty string. The text belongs to
// libcurl's allocator and goes back through its own free.
std::string url_part(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl().url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl().free(text);
    return out;
}

std::optional<Address> parse_address(std::string_view url)
{
    // A NUL would end the C string early, and libcurl would judge a shorter address than the
    // caller gave. The load is tried here because the address checks can run before any client
    // exists.
    if (url.find('\0') != std::string_view::npos || !load_curl()) return std::nullopt;
    Address out;
    out.handle.reset(curl().url());
    if (!out.handle) return std::nullopt;
    // With no flags set, libcurl refuses text without a scheme instead of guessing one, so
    // "example.com/a" yields no address.
    if (curl().url_set(out.handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    out.scheme = lower(url_part(out.handle.get(), CURLUPART_SCHEME));
    out.host = lower(url_part(out.handle.get(), CURLUPART_HOST));
    out.user_info = !url_part(out.handle.get(), CURLUPART_USER).empty()
        || !url_part(out.handle.get(), CURLUPART_PASSWORD).empty()
        || !url_part(out.handle.get(), CURLUPART_OPTIONS).empty();
    return out;
}

// libcurl writes every numeric IPv4 form as a dotted quad; anything else is a
// name and is not taken for loopback, except localhost, which libcurl never
// asks the resolver about.
bool is_loopback_host(const std::string& host)
{
    if (host == "localhost" || host == "[::1]") return true;
    int parts = 0;
    std::size_t start = 0;
    // The test is <= so that a trailing dot produces one more, empty part: "127.0.0.1." is
    // refused, where < would accept it after four parts. An empty host fails the same way.
    while (start <= host.size()) {
        auto end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        auto part = std::string_view(host).substr(start, end - start);
        // At most three digits reach std::stoi below, so it can neither throw nor overflow.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        if (std::stoi(std::string(part)) > 255 || (parts == 0 && part != "127")) return false;
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

bool reachable(const Address& address, bool allow_loopback_http)
{
    if (address.user_info || address.host.empty()) return false;
    if (address.scheme == "https") return true;
    return allow_loopback_http && address.scheme == "http" && address.host == "127.0.0.1";
}

bool local_http(const Address& address)
{
    return !address.user_info && address.scheme == "http" && is_loopback_host(address.host);
}

} // namespace

bool is_reachable_address(std::string_view url, bool allow_loopback_http)
{
    // An address that does not parse counts as unreachable, and so does any address when libcurl
    // cannot be loaded.
    auto address = parse_address(url);
    return address && reachable(*address, allow_loopback_http);
}

bool is_local_http_address(std::string_view url)
{
    auto address = parse_address(url);
    return address && local_http(*address);
}

std::string redact_address(std::string text, std::string_view url)
{
    auto erase_all = [&text](std::string_view secret, std::string_view replacement) {
        // An empty search text matches at every position, so the loop below would never end.
        if (secret.empty()) return;
        // The search resumes behind the replacement. For an address without user info, query or
        // fragment the replacement equals the secret, and searching from the same spot would find
        // it forever.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + replacement.size()))
            text.replace(at, secret.size(), replacement);
    };
    std::string_view rest = url;
    std::string_view userinfo, query;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    // The last "@" ends the user info, so a password that holds an "@" itself is taken whole.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) userinfo = authority.substr(0, at);
    if (auto q = url.find('?'); q != std::string_view::npos) {
        query = url.substr(q + 1);
        query = query.substr(0, query.find('#'));
    }
    // The whole address first, then its parts wherever they still appear.
    std::string shown(url.substr(0, url.find_first_of("?#")));
    if (!userinfo.empty()) {
        auto at = shown.find(userinfo);
        shown.erase(at, userinfo.size() + 1);
    }
    erase_all(url, shown);
    erase_all(userinfo, "");
    erase_all(query, "");
    return text;
}

std::expected<HttpsResponse, HttpsFailure> HttpsClient::send(const HttpsRequest& request) const
{
    using Kind = HttpsFailure::Kind;
    // The request is checked in full before any handle is made, so a refused one opens no
    // connection.
    if (!is_method_token(request.method))
        return std::unexpected(failure(Kind::invalid_method, "the method name is not an HTTP token"));
    for (const auto& [name, value] : request.headers)
        if (!is_method_token(name) || breaks_header(value))
            return std::unexpected(failure(Kind::invalid_request, "a request header is malformed"));
    auto address = parse_address(request.url);
    // Tested ahead of the general refusal so that the caller learns the particular reason.
    if (address && address->user_info)
        return std::unexpected(
            failure(Kind::refused_address, "addresses with a user name or password are not accepted"));
    const bool to_this_computer = address && request.allow_local_http && local_http(*address);
    if (!address || (!to_this_computer && !reachable(*address, request.allow_loopback_http)))
        return std::unexpected(failure(Kind::refused_address,
            request.allow_local_http ? "only https addresses, or plain http to this computer, may be used"
                                     : "only https addresses may be used"));
    // A cancel that is already set ends the exchange before it connects.
    if (request.cancelled && request.cancelled()) return std::unexpected(failure(Kind::cancelled, "cancelled"));

    std::unique_ptr<CURL, EasyFree> easy(curl().easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl().multi_init());
    if (!easy || !multi) return std::unexpected(failure(Kind::failed, "the request could not be prepared"));

    Exchange exchange;
    exchange.request = &request;
    std::array<char, CURL_ERROR_SIZE> error_text {};
    std::unique_ptr<curl_slist, ListFree> headers;
    // Appending may return a new list head, so ownership is released for the call and taken back
    // with its result. libcurl copies the line, so the temporary string may go.
    auto add_header
        = [&headers](const std::string& line) { headers.reset(curl().slist_append(headers.release(), line.c_str())); };
    for (const auto& [name, value] : request.headers)
        add_header(name + ": " + value);
    add_header("Expect:"); // no 100-continue round trip

    CURL* h = easy.get();
    // The very parse the address was checked on is the one that connects.
    curl().easy_setopt(h, CURLOPT_CURLU, address->handle.get());
    // Plain http is enabled only when one of the request's permissions covers it, as a second bar
    // behind the address check.
    curl().easy_setopt(
        h, CURLOPT_PROTOCOLS_STR, request.allow_loopback_http || to_this_computer ? "http,https" : "https");
    set_common_options(h, pool_->share, pool_->extra_roots, error_text.data(), &on_header, &on_body, &exchange);
    // Limits the whole exchange, body included. libcurl reads 0 as no limit.
    curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    const bool has_body = request.body || request.borrowed_body;
    if (request.method == "GET" && !has_body) {
        curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD" && !has_body) {
        // Without this libcurl would wait for the body that a reply to HEAD announces but does not
        // carry.
        curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // Any other method, and a body on any method, goes out as given; a
        // write without a body still says Content-Length: 0. The request
        // outlives the exchange, so its bytes are sent where they are.
        const std::string_view body
            = request.body ? std::string_view(*request.body) : request.borrowed_body.value_or(std::string_view(""));
        // The size is given so that libcurl does not look for a NUL; a binary body with zero bytes
        // goes out whole.
        curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // libcurl keeps the pointer and copies nothing. The fallback is "" rather than a default
        // view because a null pointer would make libcurl ask its read callback for the body.
        curl().easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        // Setting the body fields makes this a POST; the custom name then replaces the method on
        // the request line.
        curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // libcurl does not copy the list, so it has to live until the transfer is over.
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const auto result = run_transfer(multi.get(), h, [&]() -> std::optional<int> {
        if (request.cancelled && request.cancelled()) return std::nullopt;
        return kPollMilliseconds;
    });

    const bool in_body = exchange.head_done;
    if (!result) return std::unexpected(failure(Kind::cancelled, "cancelled", in_body));
    // Comes before the result code is looked at: a callback that returns 0 shows up as a write
    // error, which would otherwise be reported as a plain failure.
    if (exchange.too_large) return std::unexpected(failure(Kind::too_large, "the reply is too large", in_body));
    // Any HTTP status counts as success here, a 404 as much as a 200. For a streamed reply the
    // body is empty, as its pieces went to on_piece.
    if (*result == CURLE_OK) {
        long status = 0;
        curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return HttpsResponse {static_cast<std::uint16_t>(status), std::move(exchange.body), std::move(exchange.headers),
            exchange.streaming};
    }
    // libcurl's text may quote the address, so user info and query are taken out before the caller
    // sees it.
    const std::string description = redact_address(error_description(error_text, *result), request.url);
    if (*result == CURLE_OPERATION_TIMEDOUT) return std::unexpected(failure(Kind::timeout, description, in_body));
    return std::unexpected(failure(Kind::failed, description, in_body));
}

} // namespace platform

// ---- the streaming GET ----

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// What the streaming callbacks and the loop in stream tell each other. Each hop starts with a
// fresh one, so nothing of a redirect's head reaches the next answer.
struct StreamExchange {
    const StreamHandlers* handlers = nullptr;
    bool may_redirect = false;
    long status = 0;
    bool has_location = false;
    std::optional<std::uint64_t> declared_length;
    bool head_done = false;
    bool redirecting = false;
    bool stopped = false;
    // Also set when the final head ends, so the idle wait is counted from there until the first
    // piece. It has no meaning before head_done.
    Clock::time_point last_piece;
};

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& exchange = *static_cast<StreamExchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        exchange.declared_length.reset();
        exchange.has_location = false;
        auto space = line.find(' ');
        if (space != std::string_view::npos) exchange.status = std::strtol(line.data() + space + 1, nullptr, 10);
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        const auto name = lower(line.substr(0, colon));
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (name == "content-length") {
            // Takes the leading digits only: "120" and its line end give 120, and a value that
            // starts otherwise leaves the length undeclared instead of 0.
            const std::string digits(value.substr(0, value.find_first_not_of("0123456789")));
            if (!digits.empty()) exchange.declared_length = std::strtoull(digits.c_str(), nullptr, 10);
        } else if (name == "location") {
            exchange.has_location = true;
        }
    }
    if ((line == "\r\n" || line == "\n") && exchange.status >= 200) {
        // A 3xx without a Location, or one that comes when no redirects are left, is not followed
        // but handed to on_head as the final answer.
        if (exchange.may_redirect && exchange.status >= 300 && exchange.status < 400 && exchange.has_location) {
            exchange.redirecting = true; // its body is dropped; the next hop follows
            return line.size();
        }
        exchange.head_done = true;
        exchange.last_piece = Clock::now();
        const StreamHead head {static_cast<std::uint16_t>(exchange.status), exchange.declared_length};
        if (exchange.handlers->on_head && !exchange.handlers->on_head(head)) {
            // Records that the handler ended the exchange, since the abort that follows looks like
            // a write error. stream then answers stopped, not a failure.
            exchange.stopped = true;
            return 0;
        }
    }
    return line.size();
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& exchange = *static_cast<StreamExchange*>(user);
    const std::size_t piece = size * count;
    // The full count is returned although the bytes are dropped; a smaller one would abort the
    // transfer and lose the redirect.
    if (exchange.redirecting) return piece;
    if (exchange.handlers->on_piece && !exchange.handlers->on_piece(std::string_view(data, piece))) {
        exchange.stopped = true;
        return 0;
    }
    // The idle wait starts once the piece is handled, not when it arrived.
    exchange.last_piece = Clock::now();
    return piece;
}

bool carries_user_info(std::string_view url)
{
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    auto authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    return authority.find('@') != std::string_view::npos;
}

} // namespace

std::expected<StreamEnd, HttpsFailure> HttpsClient::stream(
    const StreamRequest& request, const StreamHandlers& handlers) const
{
    using Kind = HttpsFailure::Kind;
    for (const auto& [name, value] : request.headers)
        if (!is_method_token(name) || breaks_header(value))
            return std::unexpected(failure(Kind::invalid_request, "a request header is malformed"));
    // Taken once, before the first hop, so a chain of redirects shares one time limit for reaching
    // the final head.
    const auto head_deadline = Clock::now() + request.head_timeout;
    std::string url = request.url;
    std::vector<std::string> visited; // every address appears in no failure text
    for (int hop = 0;; ++hop) {
        visited.push_back(url);
        // A failure on a later hop may still quote an earlier address, so the text is cleaned for
        // each one visited.
        auto describe = [&visited](std::string text) {
            for (const auto& address : visited)
                text = redact_address(std::move(text), address);
            return text;
        };
        // Runs again for each redirect target before connecting, under the same rules as the first
        // address.
        if (!is_reachable_address(url, request.allow_loopback_http) || carries_user_info(url))
            return std::unexpected(failure(Kind::refused_address,
                hop == 0 ? "only https addresses may be used"
                         : "the server redirected to an address that may not be used"));

        std::unique_ptr<CURL, EasyFree> easy(curl().easy_init());
        std::unique_ptr<CURLM, MultiFree> multi(curl().multi_init());
        if (!easy || !multi) return std::unexpected(failure(Kind::failed, "the request could not be prepared"));
        StreamExchange exchange;
        exchange.handlers = &handlers;
        // With max_redirects 2, hops 0 and 1 may redirect, and a 302 on hop 2 is delivered as it
        // is. With 0 the first answer is final.
        exchange.may_redirect = hop < request.max_redirects;
        std::array<char, CURL_ERROR_SIZE> error_text {};
        std::unique_ptr<curl_slist, ListFree> headers;
        for (const auto& [name, value] : request.headers)
            headers.reset(curl().slist_append(headers.release(), (name + ": " + value).c_str()));

        CURL* h = easy.get();
        curl().easy_setopt(h, CURLOPT_URL, url.c_str());
        curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.allow_loopback_http ? "http,https" : "https");
        // Each hop is checked here, not followed by libcurl.
        set_common_options(
            h, pool_->share, pool_->extra_roots, error_text.data(), &on_stream_header, &on_stream_body, &exchange);
        curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl().easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

        // Filled wherever the callback below answers nothing, so once it has been tested, result
        // is known to hold a code.
        std::optional<HttpsFailure> ended;
        const auto result = run_transfer(multi.get(), h, [&]() -> std::optional<int> {
            // About to wait: a kept or new stop signal ends the exchange first.
            if (request.cancel && request.cancel->take()) {
                ended = failure(Kind::cancelled, "cancelled", exchange.head_done);
                return std::nullopt;
            }
            const auto now = Clock::now();
            // Until the final head arrives the shared deadline applies; after that, each handled
            // piece moves the deadline on by idle_timeout, so a long body may take any time as
            // long as it keeps coming.
            const auto deadline = exchange.head_done ? exchange.last_piece + request.idle_timeout : head_deadline;
            if (now >= deadline) {
                ended = failure(
                    Kind::timeout, exchange.head_done ? "the body stalled" : "no answer in time", exchange.head_done);
                return std::nullopt;
            }
            // The cast rounds down, so 1 is added: with 0.4 ms left the wait is 1 ms, not a run of
            // zero waits, and with 8.4 ms left it is 9. Longer remainders are cut to the poll
            // interval.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            return static_cast<int>(std::min<long long>(kPollMilliseconds, left));
        });
        if (ended) return std::unexpected(*ended);
        if (exchange.stopped) return StreamEnd::stopped;
        if (*result != CURLE_OK)
            return std::unexpected(
                failure(Kind::failed, describe(error_description(error_text, *result)), exchange.head_done));
        if (!exchange.redirecting) {
            // The transfer can end without an error and without a final head, which must not pass
            // for a complete answer.
            if (!exchange.head_done) return std::unexpected(failure(Kind::failed, "the server sent no answer"));
            return StreamEnd::complete;
        }
        char* next = nullptr;
        // libcurl has already resolved a relative Location against the current address. The text
        // belongs to the easy handle, which ends with this turn of the loop, so it is copied into
        // url first.
        curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        if (!next) return std::unexpected(failure(Kind::failed, "the server sent a redirect without a usable address"));
        url = next;
    }
}

// A status outside the table, such as 299, gets the placeholder text at the end, so the result is
// never empty.
std::string reason_phrase(std::uint16_t status)
{
    // Every status the HTTP status code registry names, with its registered phrase.
    static constexpr std::pair<std::uint16_t, std::string_view> kPhrases[]
        = {{100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
            {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
            {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
            {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
            {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
            {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
            {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
            {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
            {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"}, {414, "URI Too Long"},
            {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
            {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"},
            {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
            {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
            {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
            {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
            {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
            {510, "Not Extended"}, {511, "Network Authentication Required"}};
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return std::string(phrase);
    return "<unknown status code>";
}

} // namespace platform
