#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/credential_vault.h"
#include "auth/records.h"
#include "auth/replies.h"
#include "http/cancel_registry.h"
#include "http/exchange.h"
#include "lib/app_error.h"

namespace lib {
struct Deployment;
}

namespace auth {

// A reading of the account client's monotonic clock.
struct MonotonicTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0; // below 1,000,000,000

    auto operator<=>(const MonotonicTime&) const = default;
    // None when the sum does not fit.
    std::optional<MonotonicTime> plus_seconds(std::uint64_t add) const;
};

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual MonotonicTime now() = 0;
};

// The system's steady clock, counted from the moment it was made.
std::shared_ptr<MonotonicClock> make_monotonic_clock();

// Who a request speaks for: the user id and the session generation when it began.
struct RequestIdentity {
    std::string user_id;
    std::uint64_t generation = 0;
    bool operator==(const RequestIdentity&) const = default;
};

// An access token with the identity it belongs to.
struct AccessToken {
    std::string token;
    RequestIdentity identity;
};

// The signed-in session; read and changed only under the session lock.
struct SessionState {
    std::string access_token; // empty: signed out
    std::optional<std::string> refresh_token; // the copy of the vault's entry this run last stored or used
    std::optional<std::string> user_id;
    std::optional<std::string> email;
    std::optional<MonotonicTime> obtained_at;
    std::optional<MonotonicTime> expires_at; // none also means expired
    std::uint64_t generation = 0;

    // The token with its identity; unauthorized without a token or without a user id.
    lib::Result<AccessToken> current_token() const;
    // Forgets the session and raises the generation.
    void reset();
};

// The session still holds the identity: same generation, same user id (byte for byte).
lib::Result<void> ensure_identity_matches(const SessionState& session, const RequestIdentity& identity);

// Raises a generation by one; the process stops rather than wrap around.
void raise_generation(std::uint64_t& generation);

// What the Cloud Sync layer reads of the account: the identity last observed
// and a generation that rises whenever it changed.
struct SyncAccess {
    std::optional<std::string> user_id;
    std::uint64_t session_generation = 0;
    std::uint64_t identity_generation = 0;
    std::uint64_t confirmations = 0; // reads of the account that confirmed the observed identity

    // Takes the session's identity; raises identity_generation when it differs.
    void observe_session(const SessionState& session);
};

struct SyncIdentity {
    std::optional<std::string> user_id;
    std::uint64_t session_generation = 0;
    std::uint64_t identity_generation = 0;
};

// The outcome of the last finished identity confirmation, shared with those that waited for it.
struct SyncRefreshAttempt {
    std::optional<std::string> user_id;
    std::uint64_t generation = 0;
    std::optional<lib::AppError> failure;
    std::uint64_t attempts = 0;
};

struct StoredRefreshToken {
    std::optional<std::string> token;
    std::uint64_t generation = 0;
};

// Where the two services live and the auth service's publishable key; all
// deployment settings.
struct ServiceAddresses {
    std::string product_service_url;
    std::string auth_service_url;
    std::string auth_publishable_key;
    bool allow_loopback_http = false;

    static ServiceAddresses from(const lib::Deployment& deployment);
};

// The one operation that performs an exchange; http::send_json unless a test says otherwise.
using HttpTransport = std::function<lib::Result<http::JsonReply>(const http::JsonRequest&)>;
// Polled by an exchange; true abandons it (a run's cancel flag).
using CancelCheck = std::function<bool()>;

inline constexpr std::string_view kAuthorizationHeader = "authorization";

// The account client: the one session of this process, and the single door
// to the product service. Every product-service request gets its token here
// (reused while good for more than 60 s, refreshed under the session lock
// otherwise), the time limit of its path, an identity check before the send
// and after the reply, and one refresh and resend after a 401. The stored
// refresh token changes only by compare-and-set while the session lock is held.
//
// Lock order: account refresh lock, session lock, vault lock, "sync access";
// the registry of cancellable requests is reached only through the cancel-all
// hook and holds its own lock for single map operations.
class AuthClient {
public:
    struct Parts {
        std::shared_ptr<MonotonicClock> clock; // default: make_monotonic_clock()
        HttpTransport transport; // default: http::send_json
        std::function<void()> cancel_all; // default: http::cancel_all_requests
    };

    AuthClient(std::shared_ptr<CredentialVault> vault, ServiceAddresses services = {}, Parts parts = {});
    virtual ~AuthClient() = default;
    AuthClient(const AuthClient&) = delete;
    AuthClient& operator=(const AuthClient&) = delete;

    // ---- the product-service door ----

    // The access token with its identity; runs the refresh grant when the held
    // token has 60 s or less left. Signed out: unauthorized "Sign in to use AI".
    virtual lib::Result<AccessToken> access_token();
    // The signed-in user with the session generation, without a token.
    std::optional<RequestIdentity> current_identity();
    lib::Result<void> ensure_same_identity(const RequestIdentity& identity);
    // The identity check with its failure reworded for a write.
    lib::Result<void> ensure_unchanged_for(
        const RequestIdentity& identity, std::string_view method, std::string_view path);
    // One send: no checks, no retry. The token goes in `token_header`:
    // "Bearer " + token for "authorization", the bare token for any other name.
    lib::Result<http::JsonReply> send_api_request(const AccessToken& token, std::string_view method,
        std::string_view path, std::string_view token_header, const std::optional<Json>& body,
        const CancelCheck& cancelled = {});
    // Checks, send, checks; after a 401 one refresh and one resend. The reply
    // comes back whatever its status.
    lib::Result<http::JsonReply> send_authorized(const AccessToken& token, std::string_view method,
        std::string_view path, std::string_view token_header, const std::optional<Json>& body,
        const CancelCheck& cancelled = {});
    // The new token after `failed` was refused; refreshes only when no other
    // task replaced the token meanwhile.
    lib::Result<AccessToken> refresh_after_unauthorized(const AccessToken& failed, const CancelCheck& cancelled = {});
    // Token, authorized send and the reply mapping: the body of a 2xx reply.
    lib::Result<Json> request_json(std::string_view method, std::string_view path, const std::optional<Json>& body,
        std::string_view token_header = kAuthorizationHeader);
    // The authorized POST of agent requests, raced against the run's cancel
    // flag: nullopt when the run was cancelled first (the caller words that
    // itself); the reply is not mapped.
    lib::Result<std::optional<http::JsonReply>> post_authorized_with_refresh(std::string_view path, const Json& body,
        const AccessToken& token, const http::RequestGuard* run, std::string_view token_header = kAuthorizationHeader);

    // ---- the auth service and sign-in ----

    // One request to the auth service ("apikey" and a bearer of the access
    // token, or of the publishable key without one; 30 s). A 2xx answers the
    // reply's JSON; any other status the failure of check_auth_response.
    lib::Result<Json> send_auth_request(std::string_view method, std::string_view path, const std::optional<Json>& body,
        const std::optional<std::string>& access_token, const CancelCheck& cancelled = {});
    // Under the session lock: the stored refresh token and the session generation.
    lib::Result<StoredRefreshToken> stored_refresh_token();
    // Fails with identity_changed_error() unless the generation is still `generation`.
    lib::Result<void> ensure_session_generation(std::uint64_t generation);
    // Adopts a session the auth service issued, when the generation and the
    // stored refresh token are still those read before the request; then
    // cancels every registered request.
    lib::Result<AuthStatus> accept_session(const Json& reply, std::string_view typed_email,
        const std::optional<std::string>& expected_stored, std::uint64_t generation);
    // The sign-in status, read from the session and the vault.
    lib::Result<AuthStatus> status();
    // After a password change: when the identity still holds, takes the reply's
    // e-mail (when it is a string) and answers the session's e-mail.
    lib::Result<std::optional<std::string>> adopt_changed_email(const RequestIdentity& identity, const Json& reply);
    // The session part of sign-out: the stored token is deleted if it is still
    // the expected one, the session is cleared, every request is cancelled and
    // the auth service is told (its answer ignored).
    lib::Result<void> sign_out_session();

    // ---- the account and the Cloud Sync layer ----

    // One read of "/v1/me" with its checks; a success is recorded as a
    // confirmation. The caller holds the account refresh lock.
    lib::Result<AccountSummary> fetch_account(const AccessToken& token);
    std::unique_lock<std::mutex> lock_account_refresh() { return std::unique_lock(account_refresh_lock_); }
    // The identity confirmation of the Cloud Sync layer; callers that waited for
    // each other share one request.
    lib::Result<void> refresh_sync_identity();
    SyncIdentity sync_identity();
    // Runs `action` with the session lock held, only while `identity` is still signed in.
    template <class Action>
    auto with_unchanged_identity(const RequestIdentity& identity, Action&& action) -> decltype(action())
    {
        std::lock_guard lock(session_mutex_);
        if (!ensure_identity_matches(session_, identity)) return std::unexpected(identity_changed_error());
        return action();
    }

    // The session as it stands while the lock is held.
    class SessionLock {
    public:
        const std::optional<std::string>& user_id() const { return client_->session_.user_id; }
        const std::optional<std::string>& email() const { return client_->session_.email; }
        std::uint64_t generation() const { return client_->session_.generation; }
        bool unchanged_since(const RequestIdentity& identity) const
        {
            return ensure_identity_matches(client_->session_, identity).has_value();
        }

    private:
        friend class AuthClient;
        explicit SessionLock(AuthClient& client)
            : client_(&client)
            , lock_(client.session_mutex_)
        { }
        AuthClient* client_;
        std::unique_lock<std::mutex> lock_;
    };
    SessionLock lock_session() { return SessionLock(*this); }

    const std::shared_ptr<CredentialVault>& vault() const { return vault_; }
    const ServiceAddresses& services() const { return services_; }

private:
    // The refresh grant, with the session lock held by the caller.
    lib::Result<void> refresh_session(SessionState& session, const CancelCheck& cancelled);
    bool token_reusable(const SessionState& session, MonotonicTime now) const;
    void observe(const SessionState& session);

    std::shared_ptr<CredentialVault> vault_;
    ServiceAddresses services_;
    std::shared_ptr<MonotonicClock> clock_;
    HttpTransport transport_;
    std::function<void()> cancel_all_;

    std::mutex session_mutex_; // the session lock; held across a refresh grant
    SessionState session_;
    std::mutex account_refresh_lock_; // one read of the account at a time
    std::mutex sync_access_mutex_;
    SyncAccess sync_access_;
    std::mutex refresh_attempt_mutex_;
    SyncRefreshAttempt refresh_attempt_;
};

} // namespace auth

namespace lib {
class CommandTable;
}

namespace auth {
// auth_status, auth_send_otp, auth_verify_otp, auth_sign_up, auth_sign_in,
// auth_update_password, auth_sign_out, get_account and the organization
// commands get_organization, get_organization_members,
// organization_member_action and organization_member_role.
void register_commands(lib::CommandTable& table);
} // namespace auth
