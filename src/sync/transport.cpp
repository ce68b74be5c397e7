/*
 * Turns each document-service call into a SyncRequest, sends it under checks and turns the reply
 * into a typed value or an AppError. A caller takes an AccessSnapshot from request_context and
 * hands it to an operation; from there send_with_refresh and send_with_cancel lead to the sender,
 * and for most operations read_json_reply judges the status on the way back. The shared state is
 * the transport's SyncConfig, used under config_mutex, whose generation tells a running operation
 * that the settings have moved. The current identity is fetched from the auth object before that
 * mutex is taken, so the mutex is not held across a call into the account client.
 */
#include "sync/transport.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "http/cancel_registry.h"
#include "http/exchange.h"
#include "library/paths.h"
#include "platform/https_client.h"

namespace cloud_sync {

namespace {

using lib::ErrorKind;
using namespace std::chrono_literals;

// For moving document content, up or down, which may be 50 MiB; the JSON calls and other reads
// keep 30 seconds.
constexpr auto kTransferTimeout = std::chrono::milliseconds(90s);

class HttpsSender final : public SyncSender {
public:
    HttpsSender(std::string base_url, bool allow_loopback_http)
        : base_url_(std::move(base_url))
        , allow_loopback_http_(allow_loopback_http)
    { }

    lib::Result<SyncReply> send(const SyncRequest& request, const CancelCheck& cancelled) override
    {
        auto client = KORVEL_TRY(http::shared_client());
        platform::HttpsRequest out;
        out.method = request.method;
        // Plain joining with no slash added: the paths built in this code start with "/", so the
        // base address must not end with one.
        out.url = base_url_ + request.path;
        for (const auto& header : request.headers)
            out.headers.push_back(header);
        if (request.body) out.borrowed_body = *request.body;
        out.timeout = request.timeout;
        // 52,428,800 bytes for a full document plus 1,048,576 of room gives 53,477,376.
        out.body_limit = kReplyLimit;
        out.cancelled = cancelled;
        out.allow_loopback_http = allow_loopback_http_;
        if (const BodySink* sink = request.sink) {
            // Only a 2xx status opens the sink. When a download gets a 401 and the resend gets a
            // 200, the first answers false before begin is reached, so begin runs for the 200
            // alone. The lambda keeps the bare pointer, so the sink must live until send returns.
            out.stream_body
                = [sink](std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& raw) {
                      if (status < 200 || status > 299) return false;
                      sink->begin(reply_headers(raw));
                      return true;
                  };
            out.on_piece = sink->take;
        }
        auto reply = client->send(out);
        if (!reply) return std::unexpected(failure_of(reply.error()));
        return SyncReply {std::move(reply->body), reply_headers(reply->headers), reply->status, reply->streamed};
    }

private:
    // The order of the tests decides the result. Cancellation comes first, so a cancel in the
    // middle of a body is not reported as a read failure. After that, in_body only picks the
    // wording: a timeout has kind timeout in either phase, and what remains has kind http.
    static lib::AppError failure_of(const platform::HttpsFailure& failure)
    {
        using Kind = platform::HttpsFailure::Kind;
        if (failure.kind == Kind::cancelled) return http::cancelled_error();
        if (failure.kind == Kind::invalid_method)
            return lib::AppError::make(ErrorKind::parse, "Invalid HTTP method: " + failure.description);
        if (failure.in_body) {
            if (failure.kind == Kind::timeout)
                return lib::AppError::make(ErrorKind::timeout, "Sync response timed out");
            return lib::AppError::make(ErrorKind::http, "Could not read the sync response: " + failure.description);
        }
        if (failure.kind == Kind::timeout) return lib::AppError::make(ErrorKind::timeout, "Sync request timed out");
        return lib::AppError::make(ErrorKind::http, "Sync request failed: " + failure.description);
    }

    std::string base_url_;
    bool allow_loopback_http_;
};

// Converts between the flat TokenSnapshot and the account client's nested token type. The
// session_generation here is the identity.generation there; the separate identity_generation
// counter is not part of a token and comes only through current_identity.
class AuthClientSyncAuth final : public SyncAuth {
public:
    explicit AuthClientSyncAuth(std::shared_ptr<auth::AuthClient> client)
        : client_(std::move(client))
    { }

    lib::Result<TokenSnapshot> access_token() override { return snapshot_of(KORVEL_TRY(client_->access_token())); }
    lib::Result<void> ensure_same_identity(const TokenSnapshot& snapshot) override
    {
        return client_->ensure_same_identity(identity_of(snapshot));
    }
    // Passes the rejected token along with its identity, so the client is told which token the 401
    // was about.
    lib::Result<TokenSnapshot> refresh_after_unauthorized(const TokenSnapshot& snapshot) override
    {
        return snapshot_of(KORVEL_TRY(
            client_->refresh_after_unauthorized(auth::AccessToken {snapshot.access_token, identity_of(snapshot)})));
    }
    SyncIdentity current_identity() override { return client_->sync_identity(); }
    // The result is dropped on purpose of the interface, which returns nothing; a caller sees the
    // effect by asking current_identity afterwards.
    void fetch_account() override { (void)client_->refresh_sync_identity(); }
    lib::Result<void> with_unchanged_identity(
        const TokenSnapshot& snapshot, const std::function<lib::Result<void>()>& action) override
    {
        return client_->with_unchanged_identity(identity_of(snapshot), action);
    }

private:
    static auth::RequestIdentity identity_of(const TokenSnapshot& s) { return {s.user_id, s.session_generation}; }
    static TokenSnapshot snapshot_of(const auth::AccessToken& t)
    {
        return {t.identity.user_id, t.token, t.identity.generation};
    }
    std::shared_ptr<auth::AuthClient> client_;
};

// Bytes from 0x80 up are refused whether char is signed or not: as signed they are negative and
// fall below 0x20, as unsigned they exceed 0x7E. An empty value passes.
bool visible_ascii(std::string_view value)
{
    for (char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// Changes only A to Z, whatever the locale, so "Content-Type" becomes "content-type" and other
// bytes stay as they are.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Recognises a release by method and path ending alone, which makes the "/lock/release" suffix a
// contract with release_lock_now. A document id cannot imitate it, because document_path encodes
// "/" as %2F.
bool is_lock_release(const SyncRequest& request)
{
    return request.method == "POST" && request.path.ends_with("/lock/release");
}

// A member that is a JSON string; of any other type it counts as missing.
std::optional<std::string> text_member(const Value& value, const char* key)
{
    if (!value.is_object()) return std::nullopt;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

// One JSON operation: build, send, read; the body of a 2xx reply.
lib::Result<Value> json_operation(SyncTransport& transport, const AccessSnapshot& snapshot, std::string method,
    std::string path, const Value& body, std::string_view action)
{
    auto reply = KORVEL_TRY(send_json(transport, snapshot, json_request(std::move(method), std::move(path), body)));
    return read_json_reply(std::move(reply), action);
}

// The GET method matters beyond the wire: read_reply uses it to decide that access must be checked
// again once the reply is in.
SyncRequest read_request(std::string path, std::chrono::milliseconds timeout = 30s)
{
    SyncRequest request;
    request.method = "GET";
    request.path = std::move(path);
    request.timeout = timeout;
    return request;
}

} // namespace

std::shared_ptr<SyncSender> make_https_sender(std::string base_url, bool allow_loopback_http)
{
    return std::make_shared<HttpsSender>(std::move(base_url), allow_loopback_http);
}

std::shared_ptr<SyncAuth> sync_auth_over(std::shared_ptr<auth::AuthClient> client)
{
    return std::make_shared<AuthClientSyncAuth>(std::move(client));
}

// Names that differ only in case share one entry, and the last acceptable value wins: "ETag: a"
// followed by "etag: b" leaves etag = b. A value with other bytes is skipped and does not replace
// an earlier one.
std::unordered_map<std::string, std::string> reply_headers(const std::vector<std::pair<std::string, std::string>>& raw)
{
    std::unordered_map<std::string, std::string> headers;
    for (const auto& [name, value] : raw)
        if (visible_ascii(value)) headers[lower(name)] = value;
    return headers;
}

// Two missing folders are equal, and a missing one differs from any present one. The comparison is
// on text only: links are not resolved, and "." or ".." count as ordinary components.
bool same_folder(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b)
{
    if (!a || !b) return a.has_value() == b.has_value();
    auto parts = [](const std::filesystem::path& p) {
        std::vector<std::string> out;
        // Iterating "/a/b/" yields "/", "a", "b" and a final empty part; dropping the empty part
        // makes it equal to "/a/b".
        for (const auto& part : p)
            if (!part.empty()) out.push_back(part.native());
        return out;
    };
    return parts(*a) == parts(*b);
}

// ---- configuration and access ----

void update_config(SyncTransport& transport, bool enabled, std::optional<std::string> user_id,
    std::optional<std::filesystem::path> folder)
{
    std::lock_guard lock(transport.config_mutex);
    auto& config = transport.config;
    if (config.enabled == enabled && config.user_id == user_id && same_folder(config.folder, folder)) return;
    // One more step would wrap to 0 and start reusing numbers, so an old snapshot could match a
    // new configuration. The process ends instead.
    if (config.generation == std::numeric_limits<std::uint64_t>::max()) {
        std::fputs("sync config epoch\n", stderr);
        std::abort();
    }
    ++config.generation;
    config.enabled = enabled;
    config.user_id = std::move(user_id);
    config.folder = std::move(folder);
}

// Both ids must be present as well as equal. Comparing the optionals directly would treat "nobody
// signed in" and "no user configured" as a match.
bool sync_active(SyncTransport& transport)
{
    const auto identity = transport.auth->current_identity();
    std::lock_guard lock(transport.config_mutex);
    const auto& config = transport.config;
    return config.enabled && config.user_id && identity.user_id && *identity.user_id == *config.user_id;
}

// With identity generation 7 and configuration generation 3 this gives "7:3". The colon keeps
// pairs such as 1 and 23 apart from 12 and 3.
std::string access_generation(SyncTransport& transport)
{
    const auto identity = transport.auth->current_identity();
    std::lock_guard lock(transport.config_mutex);
    return std::to_string(identity.identity_generation) + ":" + std::to_string(transport.config.generation);
}

// Separates two outcomes. Sync that is off or set up for another user gives syncDisabled, even if
// the generations moved too; sync that is still usable but no longer the one the snapshot was
// taken under gives cancelled.
lib::Result<void> verify_access_unchanged(SyncTransport& transport, const AccessSnapshot& snapshot)
{
    const auto identity = transport.auth->current_identity();
    std::lock_guard lock(transport.config_mutex);
    const auto& config = transport.config;
    if (!config.enabled || config.user_id != identity.user_id)
        return lib::fail(ErrorKind::syncDisabled, "Cloud Sync is unavailable for this account");
    // Two absent user ids pass the test above as equal, so presence is tested here before the
    // value is read. The snapshot's access_generation is held against identity_generation, not
    // against the session counter.
    if (!identity.user_id || *identity.user_id != snapshot.user_id
        || identity.session_generation != snapshot.session_generation
        || identity.identity_generation != snapshot.access_generation
        || config.generation != snapshot.config_generation)
        return lib::fail(ErrorKind::cancelled, "Cloud Sync access changed");
    return {};
}

// ---- the pipeline ----

lib::Result<AccessSnapshot> request_context(SyncTransport& transport)
{
    const auto token = KORVEL_TRY(transport.auth->access_token());
    const auto identity = transport.auth->current_identity();
    std::uint64_t config_generation = 0;
    {
        std::lock_guard lock(transport.config_mutex);
        config_generation = transport.config.generation;
    }
    return AccessSnapshot {
        token.user_id, token.access_token, token.session_generation, identity.identity_generation, config_generation};
}

// Leaves out the authorization header, which send_with_cancel sets for each send.
SyncRequest json_request(std::string method, std::string path, const Value& body)
{
    SyncRequest request;
    request.headers["content-type"] = "application/json";
    // Members in byte order of their names, no white space between tokens.
    request.body = body.dump();
    request.timeout = 30s;
    request.method = std::move(method);
    request.path = std::move(path);
    return request;
}

lib::Result<SyncReply> send_json(SyncTransport& transport, const AccessSnapshot& snapshot, SyncRequest request)
{
    // Worked out before the call because the request is moved into it.
    const bool lock_release = is_lock_release(request);
    return send_with_refresh(std::move(request), transport, snapshot, lock_release);
}

// Lock_release lifts the configuration checks but not ensure_same_identity, so a lock can still be
// given up after sync is switched off. Only a 401 leads to a resend; a transport failure or any
// other status ends here with the first attempt.
lib::Result<SyncReply> send_with_refresh(
    SyncRequest request, SyncTransport& transport, const AccessSnapshot& snapshot, bool lock_release)
{
    auto& auth = *transport.auth;
    if (!lock_release) KORVEL_TRY(verify_access_unchanged(transport, snapshot));
    const TokenSnapshot first_token = snapshot.token();
    KORVEL_TRY(auth.ensure_same_identity(first_token));
    // Repeated because the configuration may have changed while the identity check ran; this is
    // the last look before the request goes out.
    if (!lock_release) KORVEL_TRY(verify_access_unchanged(transport, snapshot));
    auto reply = KORVEL_TRY(send_with_cancel(request, transport, snapshot.access_token));
    // Applies to writes as well. An error from here on does not mean the service did nothing,
    // since the request has already been answered.
    KORVEL_TRY(auth.ensure_same_identity(first_token));
    if (reply.status != 401) return read_reply(transport, snapshot, request, std::move(reply), lock_release);

    // One refresh and one resend; a second 401 comes back as a reply.
    const auto fresh = KORVEL_TRY(auth.refresh_after_unauthorized(first_token));
    KORVEL_TRY(auth.ensure_same_identity(fresh));
    if (!lock_release) KORVEL_TRY(verify_access_unchanged(transport, snapshot));
    auto second = KORVEL_TRY(send_with_cancel(request, transport, fresh.access_token));
    KORVEL_TRY(auth.ensure_same_identity(fresh));
    return read_reply(transport, snapshot, request, std::move(second), lock_release);
}

lib::Result<SyncReply> send_with_cancel(SyncRequest& request, SyncTransport& transport, std::string_view access_token)
{
    // Assigning by key replaces the header of the first send, so a resend carries only the fresh
    // token.
    request.headers["authorization"] = "Bearer " + std::string(access_token);
    // Under an id nobody is told: only cancelling every request ends it early.
    const auto guard = http::register_request(std::nullopt);
    // A cancel may arrive before the sender starts polling; nothing is sent then.
    if (guard.cancelled()) return std::unexpected(http::cancelled_error());
    auto reply = transport.sender->send(request, guard.cancel_check());
    // Once cancelled, whatever error the sender gave is reported as a cancel. A reply that came in
    // complete is still returned, even if the cancel arrived meanwhile.
    if (!reply && (reply.error().code == ErrorKind::cancelled || guard.cancelled()))
        return std::unexpected(http::cancelled_error());
    return reply;
}

// The last step for the first reply and the resent one alike, whatever the status. When a download
// was streamed, its pieces have reached the sink before this check, so on an error the caller has
// to discard them.
lib::Result<SyncReply> read_reply(SyncTransport& transport, const AccessSnapshot& snapshot, const SyncRequest& request,
    SyncReply reply, bool lock_release)
{
    // A read that arrives under changed access is not used; a write's reply is.
    if (!lock_release && request.method == "GET") KORVEL_TRY(verify_access_unchanged(transport, snapshot));
    return reply;
}

// Parses before looking at the status because failures carry JSON too. A body that does not parse
// is no error in itself: an HTML page with status 502 becomes null, and the result reads "Could
// not list documents (502): The service rejected the request".
lib::Result<Value> read_json_reply(SyncReply reply, std::string_view action)
{
    auto parsed = lib::records::read_value(reply.body);
    Value value = parsed ? std::move(*parsed) : Value(nullptr);
    if (reply.status >= 200 && reply.status <= 299) return value;
    return std::unexpected(service_error(reply.status, value, action));
}

// The action is a verb phrase that completes "Could not ...". The message is taken from
// error.message, then from a top-level message, then from the fixed text; a 404 ignores all three.
lib::AppError service_error(std::uint16_t status, const Value& body, std::string_view action)
{
    const Value error = body.is_object() && body.contains("error") ? body["error"] : Value(nullptr);
    // An "error" that is missing or not an object gives an empty code, so a 409 then ends as a
    // plain conflict.
    const std::string code = text_member(error, "code").value_or("");
    const std::string message = text_member(error, "message")
                                    .or_else([&] { return text_member(body, "message"); })
                                    .value_or("The service rejected the request");
    auto make = [&](ErrorKind kind) { return lib::AppError::make(kind, message); };
    switch (status) {
    case 400:
        return make(ErrorKind::parse);
    case 401:
        return make(ErrorKind::unauthorized);
    case 403:
        return make(ErrorKind::forbidden);
    case 404:
        return lib::AppError::make(ErrorKind::notFound, "Could not " + std::string(action) + ": it is no longer there");
    case 409:
        if (code == "document_locked") return make(ErrorKind::locked);
        if (code == "revision_conflict") return make(ErrorKind::revisionConflict);
        return make(ErrorKind::conflict);
    case 413:
        return make(ErrorKind::payloadTooLarge);
    case 429:
        return make(ErrorKind::rateLimited);
    case 504:
        return make(ErrorKind::timeout);
    default:
        break;
    }
    // A 402 with any other code falls through to the general http error, which shows the status
    // number.
    if (status == 402 && code == "quota_exceeded") return make(ErrorKind::quotaExceeded);
    return lib::AppError::make(
        ErrorKind::http, "Could not " + std::string(action) + " (" + std::to_string(status) + "): " + message);
}

// ---- the document operations ----

lib::Result<std::string> document_path(std::string_view id, std::string_view below)
{
    // Dots are unreserved, so encoding would leave "." and ".." as they are, and resolving
    // "/v1/documents/../lock" gives "/v1/lock". An empty id would address the collection instead
    // of a document.
    if (id.empty() || id == "." || id == "..")
        return lib::fail(ErrorKind::parse, "That document id cannot be sent to the service");
    std::string path = "/v1/documents/";
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up. The id "a/é" in UTF-8
    // becomes "a%2F%C3%A9".
    for (unsigned char c : id) {
        if (is_unreserved(c))
            path += static_cast<char>(c);
        else {
            static constexpr char hex[] = "0123456789ABCDEF";
            path += '%';
            path += hex[c >> 4];
            path += hex[c & 0xF];
        }
    }
    // The tail is added without encoding, so it must already be valid path text, as the literals
    // passed here are.
    return path + std::string(below);
}

// Trims before cutting, so leading blanks do not use up any of the 64 characters.
std::string device_name_from(std::string_view name)
{
    std::string trimmed = library::trim_white_space(name);
    if (trimmed.empty()) return "This device";
    return library::first_characters(trimmed, 64);
}

// The id travels in the JSON body, so document_path and its refusals play no part. Only the status
// counts; the reply's value is dropped.
lib::Result<void> create_document(SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id,
    std::string_view rel_path, std::string_view device_id)
{
    Value body = {{"id", id}, {"rel_path", rel_path}, {"device_id", device_id}};
    KORVEL_TRY(json_operation(transport, snapshot, "POST", "/v1/documents", body, "create the document"));
    return {};
}

// A 409 with code document_locked reaches the caller as kind locked, apart from other conflicts.
lib::Result<LockReply> lock_document(SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id,
    std::string_view device_id, std::string_view device_name, bool force)
{
    auto path = KORVEL_TRY(document_path(id, "/lock"));
    Value body = {{"device_id", device_id}, {"device_name", device_name_from(device_name)}, {"force", force}};
    return read_lock_reply(KORVEL_TRY(json_operation(transport, snapshot, "POST", path, body, "lock the document")));
}

lib::Result<void> release_lock(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id, std::string_view device_id)
{
    auto path = KORVEL_TRY(document_path(id, "/lock/release"));
    auto request = json_request("POST", std::move(path), Value {{"device_id", device_id}});
    // Calls send_with_refresh directly, because send_json would recognise the path as a release
    // and lift the configuration checks.
    auto reply = KORVEL_TRY(send_with_refresh(std::move(request), transport, snapshot, false));
    KORVEL_TRY(read_json_reply(std::move(reply), "release the lock"));
    return {};
}

lib::Result<void> release_lock_now(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id, std::string_view device_id)
{
    auto path = KORVEL_TRY(document_path(id, "/lock/release"));
    // Same path and body as release_lock, but sent through send_json, where is_lock_release
    // matches and lifts the configuration checks.
    KORVEL_TRY(json_operation(transport, snapshot, "POST", path, Value {{"device_id", device_id}}, "release the lock"));
    return {};
}

lib::Result<void> rename_document(SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id,
    std::string_view rel_path, std::string_view device_id)
{
    // A path that fails validation ends the call before anything is sent.
    KORVEL_TRY(library::validate_rel_path(rel_path));
    auto path = KORVEL_TRY(document_path(id));
    Value body = {{"rel_path", rel_path}, {"device_id", device_id}};
    KORVEL_TRY(json_operation(transport, snapshot, "PATCH", path, body, "rename the document"));
    return {};
}

// A 409 with code revision_conflict comes back as revisionConflict, which lets the caller tell a
// stale base_revision from other conflicts.
lib::Result<void> delete_document(SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id,
    std::string_view device_id, std::uint64_t base_revision)
{
    auto path = KORVEL_TRY(document_path(id, "/delete"));
    Value body = {{"device_id", device_id}, {"base_revision", base_revision}};
    KORVEL_TRY(json_operation(transport, snapshot, "POST", path, body, "delete the document"));
    return {};
}

lib::Result<UploadOutcome> upload_document(SyncTransport& transport, const AccessSnapshot& snapshot,
    std::string_view id, std::uint64_t base_revision, std::string_view device_id, EncodedBody body)
{
    // Exactly 52,428,800 bytes still passes. Too large is an outcome, not an error, and is decided
    // before the id is looked at.
    if (body.bytes.size() > kMaxDocumentBytes) return UploadOutcome(UploadTooLarge {});
    SyncRequest request;
    request.method = "POST";
    request.path = KORVEL_TRY(document_path(id, "/content"));
    // Only the bytes are moved out; the hash and encoding are separate members and are still read
    // below.
    request.body = std::move(body.bytes);
    request.timeout = kTransferTimeout;
    request.headers = {
        {"content-type", "application/octet-stream"},
        {"x-korvel-base-revision", std::to_string(base_revision)},
        {"x-korvel-content-hash", body.content_hash},
        {"x-korvel-content-encoding", body.content_encoding},
        {"x-korvel-device-id", std::string(device_id)},
    };
    auto reply = KORVEL_TRY(send_json(transport, snapshot, std::move(request)));
    // Must come before read_json_reply, which would turn the 413 into an error; this way the
    // service's limit and the local one give the same outcome.
    if (reply.status == 413) return UploadOutcome(UploadTooLarge {});
    auto value = KORVEL_TRY(read_json_reply(std::move(reply), "upload the document"));
    return UploadOutcome(read_upload_stored(value, base_revision));
}

lib::Result<std::optional<RemoteDoc>> read_document(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id)
{
    auto reply = KORVEL_TRY(send_json(transport, snapshot, read_request(KORVEL_TRY(document_path(id)))));
    // Taken out before read_json_reply, which would report notFound, so a missing document is an
    // ordinary empty result.
    if (reply.status == 404) return std::optional<RemoteDoc>();
    auto value = KORVEL_TRY(read_json_reply(std::move(reply), "read the document"));
    auto doc = read_remote_doc(value);
    if (!doc) return std::unexpected(decoding_failure("document", doc.error()));
    return std::optional<RemoteDoc>(std::move(*doc));
}

// For cursor 42 this requests "/v1/documents?changed_since=42"; decimal digits need no encoding.
lib::Result<DocumentPage> list_changed_documents(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::uint64_t cursor)
{
    auto reply = KORVEL_TRY(
        send_json(transport, snapshot, read_request("/v1/documents?changed_since=" + std::to_string(cursor))));
    auto value = KORVEL_TRY(read_json_reply(std::move(reply), "list documents"));
    auto page = read_document_page(value);
    if (!page) return std::unexpected(decoding_failure("document list", page.error()));
    return std::move(*page);
}

lib::Result<UsageView> fetch_usage(SyncTransport& transport, const AccessSnapshot& snapshot)
{
    auto reply = KORVEL_TRY(send_json(transport, snapshot, read_request("/v1/documents/usage")));
    return usage_from_reply(KORVEL_TRY(read_json_reply(std::move(reply), "read sync usage")), "sync usage");
}

// Skips read_json_reply because the body is document content, not JSON. A 404, or a 401 that
// survived the refresh, therefore arrives as a successful Result, and the caller must test the
// status before using the body.
lib::Result<SyncReply> download_content(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id, const BodySink* sink)
{
    auto request = read_request(KORVEL_TRY(document_path(id, "/content")), kTransferTimeout);
    request.sink = sink;
    return send_json(transport, snapshot, std::move(request));
}

} // namespace cloud_sync
