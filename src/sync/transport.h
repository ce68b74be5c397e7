#pragma once

// The client of the document service ("/v1/documents…" on the product
// service). Every request of the engine and of the sync commands goes through
// one pipeline: the operation's AccessSnapshot (who asks, under which sync
// configuration) is checked before and after each send, the bearer token is
// added at each send, one refresh and resend follows a 401, and every send is
// registered as cancellable with all the others. The shared SyncConfig lives
// here too, with its epoch, and with it the access generation text the page
// presents back with every sync command.
//
// Everything blocks: callers run on the task pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/auth_client.h"
#include "lib/app_error.h"
#include "sync/records.h"

namespace cloud_sync {

// A whole document of 50 MiB, with room for the headers of a JSON reply around it.
inline constexpr std::size_t kMaxDocumentBytes = 52'428'800;
inline constexpr std::size_t kReplyLimit = kMaxDocumentBytes + 1024 * 1024;

using ReplyHeaders = std::unordered_map<std::string, std::string>;

// Where a sender may hand a 2xx reply's body as it arrives instead of
// collecting it: `begin` with the head, then `take` for every piece.
struct BodySink {
    std::function<void(const ReplyHeaders& headers)> begin;
    std::function<void(std::string_view piece)> take;
};

struct SyncRequest {
    std::string path; // with its query, appended to the base address
    std::optional<std::string> body;
    std::chrono::milliseconds timeout {30000};
    std::string method;
    std::unordered_map<std::string, std::string> headers;
    const BodySink* sink = nullptr; // senders that do not stream ignore it
};

struct SyncReply {
    std::string body;
    // Lower-case names; only values of visible ASCII and tabs.
    ReplyHeaders headers;
    std::uint16_t status = 0;
    bool streamed = false; // the body went to the request's sink; `body` is empty
};

using CancelCheck = std::function<bool()>;

// The one place an exchange happens; tests put their own in.
class SyncSender {
public:
    virtual ~SyncSender() = default;
    // Polls `cancelled` while it runs and fails with kind cancelled once it answers true.
    virtual lib::Result<SyncReply> send(const SyncRequest& request, const CancelCheck& cancelled) = 0;
};

// The exchange over the process's HTTPS client.
std::shared_ptr<SyncSender> make_https_sender(std::string base_url, bool allow_loopback_http);

// Reply headers as the pipeline keeps them.
std::unordered_map<std::string, std::string> reply_headers(const std::vector<std::pair<std::string, std::string>>& raw);

struct TokenSnapshot {
    std::string user_id;
    std::string access_token;
    std::uint64_t session_generation = 0;
};

using SyncIdentity = auth::SyncIdentity;

// The account client as sync reaches it.
class SyncAuth {
public:
    virtual ~SyncAuth() = default;
    virtual lib::Result<TokenSnapshot> access_token() = 0;
    virtual lib::Result<void> ensure_same_identity(const TokenSnapshot& snapshot) = 0;
    virtual lib::Result<TokenSnapshot> refresh_after_unauthorized(const TokenSnapshot& snapshot) = 0;
    virtual SyncIdentity current_identity() = 0;
    // Re-reads the account so the client can confirm or update its identity; the outcome is the client's.
    virtual void fetch_account() = 0;
    // Runs `action` under the session lock, only while the snapshot's identity is still signed in.
    virtual lib::Result<void> with_unchanged_identity(
        const TokenSnapshot& snapshot, const std::function<lib::Result<void>()>& action)
        = 0;
};

std::shared_ptr<SyncAuth> sync_auth_over(std::shared_ptr<auth::AuthClient> client);

struct SyncConfig {
    std::optional<std::string> user_id;
    std::optional<std::filesystem::path> folder;
    std::uint64_t generation = 0; // the epoch: one more for every stored change
    bool enabled = false;
};

struct AccessSnapshot {
    std::string user_id;
    std::string access_token;
    std::uint64_t session_generation = 0;
    std::uint64_t access_generation = 0;
    std::uint64_t config_generation = 0;

    TokenSnapshot token() const { return {user_id, access_token, session_generation}; }
};

struct SyncTransport {
    SyncTransport(std::shared_ptr<SyncSender> sender_, std::shared_ptr<SyncAuth> auth_)
        : sender(std::move(sender_))
        , auth(std::move(auth_))
    { }
    std::shared_ptr<SyncSender> sender;
    std::shared_ptr<SyncAuth> auth;

    SyncConfig config_copy() const
    {
        std::lock_guard lock(config_mutex);
        return config;
    }

    mutable std::mutex config_mutex; // "sync config": held only to compare, copy or format
    SyncConfig config;
};

// Two folders are the same when their components are; separators doubled or
// at the end make no difference.
bool same_folder(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);

// ---- configuration and access ----

void update_config(SyncTransport& transport, bool enabled, std::optional<std::string> user_id,
    std::optional<std::filesystem::path> folder);
bool sync_active(SyncTransport& transport);
std::string access_generation(SyncTransport& transport);
lib::Result<void> verify_access_unchanged(SyncTransport& transport, const AccessSnapshot& snapshot);

// ---- the pipeline ----

lib::Result<AccessSnapshot> request_context(SyncTransport& transport);
SyncRequest json_request(std::string method, std::string path, const Value& body);
lib::Result<SyncReply> send_json(SyncTransport& transport, const AccessSnapshot& snapshot, SyncRequest request);
lib::Result<SyncReply> send_with_refresh(
    SyncRequest request, SyncTransport& transport, const AccessSnapshot& snapshot, bool lock_release);
// Sets the request's authorization in place: a large body is not copied per send.
lib::Result<SyncReply> send_with_cancel(SyncRequest& request, SyncTransport& transport, std::string_view access_token);
lib::Result<SyncReply> read_reply(SyncTransport& transport, const AccessSnapshot& snapshot, const SyncRequest& request,
    SyncReply reply, bool lock_release);
// The body as JSON (null when it is not JSON) for a 2xx status; the service's failure otherwise.
lib::Result<Value> read_json_reply(SyncReply reply, std::string_view action);
lib::AppError service_error(std::uint16_t status, const Value& body, std::string_view action);

// ---- the document operations ----

// An id as one path segment, percent-encoded; "", "." and ".." are refused (parse).
lib::Result<std::string> document_path(std::string_view id, std::string_view below = {});

struct EncodedBody {
    std::string bytes;
    std::string content_hash;
    std::string content_encoding; // "gzip" or "identity"
};

lib::Result<void> create_document(SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id,
    std::string_view rel_path, std::string_view device_id);
lib::Result<LockReply> lock_document(SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id,
    std::string_view device_id, std::string_view device_name, bool force);
// Re-checks sync access like any write: after a configuration change it fails and sends nothing.
lib::Result<void> release_lock(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id, std::string_view device_id);
// Goes out even after the configuration changed (switching off, closing a document).
lib::Result<void> release_lock_now(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id, std::string_view device_id);
lib::Result<void> rename_document(SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id,
    std::string_view rel_path, std::string_view device_id);
lib::Result<void> delete_document(SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id,
    std::string_view device_id, std::uint64_t base_revision);
// Takes the body: it becomes the request's without a copy.
lib::Result<UploadOutcome> upload_document(SyncTransport& transport, const AccessSnapshot& snapshot,
    std::string_view id, std::uint64_t base_revision, std::string_view device_id, EncodedBody body);
// None on 404.
lib::Result<std::optional<RemoteDoc>> read_document(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id);
// One page of the documents changed after `cursor`.
lib::Result<DocumentPage> list_changed_documents(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::uint64_t cursor);
lib::Result<UsageView> fetch_usage(SyncTransport& transport, const AccessSnapshot& snapshot);
// The stored body of a document with its headers, whatever the status; the caller proves it.
// A 2xx body may go to `sink` as it arrives.
lib::Result<SyncReply> download_content(
    SyncTransport& transport, const AccessSnapshot& snapshot, std::string_view id, const BodySink* sink = nullptr);

// Trimmed of white space, "This device" when nothing is left, at most 64 characters.
std::string device_name_from(std::string_view name);

} // namespace cloud_sync
