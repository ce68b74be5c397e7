/*
 * Keeps one signed-in session in memory and in step with a credential vault, and sends requests in
 * its name. A request takes a token stamped with user id and generation from access_token(), and
 * send_authorized() compares that stamp with the session before and after the exchange.
 * refresh_session() trades the stored refresh token for new tokens, writing the vault first and
 * memory second, so a failed write leaves the held tokens as they were. Changes of identity pass
 * through observe() into a separate record with its own lock, which the sync functions read
 * without waiting for a refresh in progress.
 */
#include "auth/auth_client.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "lib/deployment.h"

namespace auth {

namespace {

constexpr std::uint64_t kTokenReuseMarginSeconds = 60;
constexpr auto kAuthTimeout = std::chrono::seconds(30);
constexpr std::string_view kRefreshPath = "/auth/v1/token?grant_type=refresh_token";
// With Supabase's local scope the sign-out ends this session only, not the user's sign-ins
// elsewhere.
constexpr std::string_view kLogoutPath = "/auth/v1/logout?scope=local";

// A steady clock is not moved by changes to the system time, so a token's lifetime is measured
// correctly across them. Each instance counts from its own construction, so readings of two
// instances must not be compared.
class SteadyClock final : public MonotonicClock {
public:
    MonotonicTime now() override
    {
        // Whole seconds are cut off first and only the rest is counted in nanoseconds: 2.5 s
        // elapsed gives {2, 500000000}. That keeps nanos below one second, which the
        // field-by-field comparison of MonotonicTime relies on.
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
        return {static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>(nanos.count())};
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

lib::AppError parse_error(std::string message)
{
    return lib::AppError::make(lib::ErrorKind::parse, std::move(message));
}

} // namespace

std::optional<MonotonicTime> MonotonicTime::plus_seconds(std::uint64_t add) const
{
    // Subtracting from the maximum tests for overflow without causing it: with seconds at the
    // maximum less 10, adding 60 gives none, adding 10 still fits.
    if (seconds > std::numeric_limits<std::uint64_t>::max() - add) return std::nullopt;
    return MonotonicTime {seconds + add, nanos};
}

std::shared_ptr<MonotonicClock> make_monotonic_clock() { return std::make_shared<SteadyClock>(); }

void raise_generation(std::uint64_t& generation)
{
    // Wrapping to 0 could make a generation equal to one handed out long ago, and a stale identity
    // would then pass as current.
    if (generation == std::numeric_limits<std::uint64_t>::max()) {
        std::fputs("authentication session generation exhausted\n", stderr);
        std::abort();
    }
    ++generation;
}

lib::Result<AccessToken> SessionState::current_token() const
{
    // The token is tested first, so a signed-out session gets the sign-in message even though its
    // user id is missing too.
    if (access_token.empty()) return lib::fail(lib::ErrorKind::unauthorized, std::string(kSignInToUseAi));
    if (!user_id) return lib::fail(lib::ErrorKind::unauthorized, std::string(kNoUserId));
    return AccessToken {access_token, RequestIdentity {*user_id, generation}};
}

void SessionState::reset()
{
    // The assignment below sets generation back to 0 with the other fields, so the raised value is
    // worked out beforehand and put back afterwards: generation 7 ends as an empty session of
    // generation 8.
    std::uint64_t next = generation;
    raise_generation(next);
    *this = SessionState {};
    generation = next;
}

lib::Result<void> ensure_identity_matches(const SessionState& session, const RequestIdentity& identity)
{
    // The user id alone would not do: after signing out and in again as the same user, an identity
    // of generation 3 meets a session of generation 5 (one raise by reset(), one by
    // accept_session()) and is refused.
    if (session.generation == identity.generation && session.user_id && *session.user_id == identity.user_id) return {};
    return std::unexpected(identity_changed_error());
}

void SyncAccess::observe_session(const SessionState& session)
{
    // Both parts are compared because the user id can change while the session generation stands
    // still: the first refresh after a restart fills in the id without raising it. A token refresh
    // for the same user changes neither, so identity_generation stays put.
    const bool changed = session.generation != session_generation || user_id != session.user_id;
    if (!changed) return;
    session_generation = session.generation;
    user_id = session.user_id;
    raise_generation(identity_generation);
}

ServiceAddresses ServiceAddresses::from(const lib::Deployment& deployment)
{
    // The values are matched by position, and three of them are strings, so a swapped pair would
    // still compile. Keep this order equal to the field order of ServiceAddresses.
    return {deployment.product_service_url, deployment.auth_service_url, deployment.auth_publishable_key,
        deployment.allow_loopback_http};
}

// Empty parts are replaced here, so the clock, transport and cancel hook are called later without
// a check. The vault has no default and is dereferenced unchecked, so it must not be null.
AuthClient::AuthClient(std::shared_ptr<CredentialVault> vault, ServiceAddresses services, Parts parts)
    : vault_(std::move(vault))
    , services_(std::move(services))
    , clock_(parts.clock ? std::move(parts.clock) : make_monotonic_clock())
    , transport_(parts.transport ? std::move(parts.transport) : HttpTransport(&http::send_json))
    , cancel_all_(parts.cancel_all ? std::move(parts.cancel_all) : std::function<void()>(&http::cancel_all_requests))
{ }

// Callers hold the session lock and this takes the sync lock inside it. Code that already holds
// the sync lock must not call it, as the mutex is not recursive.
void AuthClient::observe(const SessionState& session)
{
    std::lock_guard lock(sync_access_mutex_);
    sync_access_.observe_session(session);
}

// ---- the product-service door ----

bool AuthClient::token_reusable(const SessionState& session, MonotonicTime now) const
{
    // A missing time counts as expired, as does a reading outside the span from obtained_at to
    // expires_at. With now at 100.5 s the margin lies at 160.5 s: an expiry of 161 s allows reuse,
    // one of 160.5 s asks for a refresh.
    if (session.access_token.empty() || !session.obtained_at || !session.expires_at) return false;
    if (*session.obtained_at > now || *session.expires_at < now) return false;
    // Exactly 60 s left is not enough.
    auto margin = now.plus_seconds(kTokenReuseMarginSeconds);
    return margin && *session.expires_at > *margin;
}

lib::Result<AccessToken> AuthClient::access_token()
{
    std::lock_guard lock(session_mutex_);
    // Holding the lock through the refresh makes simultaneous callers wait and then find the new
    // token reusable, instead of each presenting the same refresh token. The empty cancel check
    // means this refresh cannot be abandoned by a run's flag.
    if (!token_reusable(session_, clock_->now())) KORVEL_TRY(refresh_session(session_, {}));
    return session_.current_token();
}

std::optional<RequestIdentity> AuthClient::current_identity()
{
    std::lock_guard lock(session_mutex_);
    // No refresh is started here, so after a restart the answer stays empty until a first refresh
    // has brought the user id, even when the vault holds a token.
    if (!session_.user_id) return std::nullopt;
    return RequestIdentity {*session_.user_id, session_.generation};
}

lib::Result<void> AuthClient::ensure_same_identity(const RequestIdentity& identity)
{
    // The lock is released on return, so the answer may be outdated at once. Work that needs the
    // identity to hold throughout belongs in with_unchanged_identity().
    std::lock_guard lock(session_mutex_);
    return ensure_identity_matches(session_, identity);
}

lib::Result<void> AuthClient::ensure_unchanged_for(
    const RequestIdentity& identity, std::string_view method, std::string_view path)
{
    auto same = ensure_same_identity(identity);
    if (!same) return std::unexpected(describe_unconfirmed_write(method, path, std::move(same.error())));
    return {};
}

lib::Result<http::JsonReply> AuthClient::send_api_request(const AccessToken& token, std::string_view method,
    std::string_view path, std::string_view token_header, const std::optional<Json>& body, const CancelCheck& cancelled)
{
    http::JsonRequest request;
    request.method = std::string(method);
    request.url = services_.product_service_url + std::string(path);
    // The header name is compared byte for byte, so a capitalised "Authorization" would carry the
    // bare token without "Bearer ".
    request.headers = {
        {std::string(token_header), token_header == kAuthorizationHeader ? "Bearer " + token.token : token.token},
        {"content-type", "application/json"},
    };
    request.json = body;
    request.timeout = timeout_for_path(path);
    request.cancelled = cancelled;
    request.allow_loopback_http = services_.allow_loopback_http;
    return transport_(request);
}

lib::Result<http::JsonReply> AuthClient::send_authorized(const AccessToken& token, std::string_view method,
    std::string_view path, std::string_view token_header, const std::optional<Json>& body, const CancelCheck& cancelled)
{
    // The second check drops a reply that arrived after the account changed, so one user's data
    // does not reach another's session. By then the request has been sent, which is why that
    // failure is worded as an unconfirmed write. The checks take the session lock themselves, so
    // callers must not hold it.
    auto send_once = [&](const AccessToken& with) -> lib::Result<http::JsonReply> {
        KORVEL_TRY(ensure_unchanged_for(with.identity, method, path));
        auto reply = send_api_request(with, method, path, token_header, body, cancelled);
        if (!reply) return std::unexpected(describe_unconfirmed_write(method, path, std::move(reply.error())));
        KORVEL_TRY(ensure_unchanged_for(with.identity, method, path));
        return reply;
    };
    // A transport failure ends the call here and is not retried; only a reply with status 401
    // leads to the resend.
    auto first = KORVEL_TRY(send_once(token));
    if (first.status != 401) return first;
    // Exactly one refresh and one resend; a second 401 is the caller's to map.
    auto fresh = KORVEL_TRY(refresh_after_unauthorized(token, cancelled));
    return send_once(fresh);
}

lib::Result<AccessToken> AuthClient::refresh_after_unauthorized(const AccessToken& failed, const CancelCheck& cancelled)
{
    std::lock_guard lock(session_mutex_);
    // Checked before the held token is looked at, because a different token could also belong to a
    // new sign-in. If two requests get a 401 for the same token, the first refreshes under the
    // lock and the second then finds a different token and takes it without another grant.
    KORVEL_TRY(ensure_identity_matches(session_, failed.identity));
    // Another task already replaced the refused token: use its token.
    if (!session_.access_token.empty() && session_.access_token != failed.token) return session_.current_token();
    // The refused token may still have plenty of time left by the clock. Without this, a refresh
    // that fails for a passing reason would leave access_token() handing the same token out again.
    session_.expires_at.reset();
    KORVEL_TRY(refresh_session(session_, cancelled));
    KORVEL_TRY(ensure_identity_matches(session_, failed.identity));
    return session_.current_token();
}

lib::Result<Json> AuthClient::request_json(
    std::string_view method, std::string_view path, const std::optional<Json>& body, std::string_view token_header)
{
    auto token = KORVEL_TRY(access_token());
    auto reply = KORVEL_TRY(send_authorized(token, method, path, token_header, body));
    // The refresh and resend are over by now, so a 401 mapped here is the second one.
    auto mapped = check_service_response(std::move(reply));
    if (!mapped) return std::unexpected(describe_unconfirmed_write(method, path, std::move(mapped.error())));
    return std::move(mapped->body);
}

lib::Result<std::optional<http::JsonReply>> AuthClient::post_authorized_with_refresh(std::string_view path,
    const Json& body, const AccessToken& token, const http::RequestGuard* run, std::string_view token_header)
{
    // A run cancelled before the send sends nothing.
    if (run && run->cancelled()) return std::nullopt;
    auto outcome = send_authorized(token, "POST", path, token_header, body, run ? run->cancel_check() : CancelCheck());
    // The flag ended the exchange (or the refresh it waited for). Any other
    // outcome stands, also one that a cancel-all fired by this request's own
    // refused refresh came after.
    if (!outcome) {
        // Both conditions are needed: a cancelled error with the run's flag down came from
        // elsewhere, such as a cancel-all, and is reported as an error, while a raised flag does
        // not hide a different failure.
        if (run && outcome.error().code == lib::ErrorKind::cancelled && run->cancelled()) return std::nullopt;
        return std::unexpected(std::move(outcome.error()));
    }
    return std::optional<http::JsonReply>(std::move(*outcome));
}

// ---- the auth service and sign-in ----

lib::Result<Json> AuthClient::send_auth_request(std::string_view method, std::string_view path,
    const std::optional<Json>& body, const std::optional<std::string>& access_token, const CancelCheck& cancelled)
{
    // No lock is taken here, which lets refresh_session() and sign_out_session() call this while
    // they hold the session lock.
    http::JsonRequest request;
    request.method = std::string(method);
    request.url = services_.auth_service_url + std::string(path);
    request.headers = {
        {"apikey", services_.auth_publishable_key},
        {"content-type", "application/json"},
        {"authorization", "Bearer " + (access_token ? *access_token : services_.auth_publishable_key)},
    };
    request.json = body;
    request.timeout = kAuthTimeout;
    request.cancelled = cancelled;
    request.allow_loopback_http = services_.allow_loopback_http;
    auto reply = KORVEL_TRY(transport_(request));
    if (reply.status < 200 || reply.status > 299) return std::unexpected(check_auth_response(reply.status, reply.body));
    return std::move(reply.body);
}

lib::Result<StoredRefreshToken> AuthClient::stored_refresh_token()
{
    // Token and generation are read under one lock so that they describe the same moment;
    // accept_session() later compares both.
    std::lock_guard lock(session_mutex_);
    auto stored = KORVEL_TRY(vault_->read(kRefreshTokenEntry));
    return StoredRefreshToken {std::move(stored), session_.generation};
}

lib::Result<void> AuthClient::ensure_session_generation(std::uint64_t generation)
{
    std::lock_guard lock(session_mutex_);
    if (session_.generation != generation) return std::unexpected(identity_changed_error());
    return {};
}

lib::Result<AuthStatus> AuthClient::accept_session(const Json& reply, std::string_view typed_email,
    const std::optional<std::string>& expected_stored, std::uint64_t generation)
{
    // The reply is checked in full before the lock is taken, so a malformed or incomplete one
    // changes neither the vault nor the session.
    auto parsed = read_session_response(reply);
    if (!parsed) return std::unexpected(parse_error("Invalid authentication response: " + parsed.error()));
    if (parsed->access_token.empty() || parsed->refresh_token.empty())
        return std::unexpected(parse_error("Authentication response did not include a complete session"));
    if (!parsed->user) return std::unexpected(parse_error("Authentication response did not include a Supabase user"));
    if (parsed->user->id.empty())
        return std::unexpected(parse_error("Authentication response included an empty Supabase user id"));
    const std::string email = parsed->user->email ? *parsed->user->email : std::string(typed_email);

    {
        std::lock_guard lock(session_mutex_);
        // The generation catches a change of session in this process, the compare-and-set a change
        // of the stored token. The vault is written before session_, so a failure here keeps the
        // previous sign-in in memory.
        if (session_.generation != generation) return std::unexpected(identity_changed_error());
        if (!KORVEL_TRY(vault_->compare_and_set(kRefreshTokenEntry, expected_stored, parsed->refresh_token)))
            return std::unexpected(identity_changed_error());
        SessionState next;
        next.access_token = std::move(parsed->access_token);
        next.refresh_token = std::move(parsed->refresh_token);
        next.user_id = std::move(parsed->user->id);
        next.email = email;
        next.obtained_at = clock_->now();
        // A lifetime too large to add gives none, which token_reusable() treats as expired.
        next.expires_at = clock_->now().plus_seconds(parsed->expires_in);
        // The new state starts at generation 0, so the old value is carried over and raised.
        // Requests begun under the earlier sign-in then fail their identity check even if the same
        // user signed in again.
        next.generation = session_.generation;
        raise_generation(next.generation);
        session_ = std::move(next);
        observe(session_);
    }
    // No request of the previous session goes on.
    cancel_all_();
    return AuthStatus {true, email, false};
}

lib::Result<AuthStatus> AuthClient::status()
{
    std::lock_guard lock(session_mutex_);
    // After a restart memory holds no refresh token while the vault may: the status is then signed
    // in, but without an e-mail. A vault that cannot be read gives an error, not a signed-out
    // status.
    auto stored = KORVEL_TRY(vault_->read(kRefreshTokenEntry));
    const auto& held = session_.refresh_token;
    // The e-mail is shown only while memory and the vault agree on the sign-in.
    return AuthStatus {stored.has_value() || held.has_value(), held == stored ? session_.email : std::nullopt, false};
}

lib::Result<std::optional<std::string>> AuthClient::adopt_changed_email(
    const RequestIdentity& identity, const Json& reply)
{
    std::lock_guard lock(session_mutex_);
    KORVEL_TRY(ensure_identity_matches(session_, identity));
    // A reply without a string e-mail keeps the old address. The address is not part of the
    // identity, so no generation is raised and requests under way go on.
    if (reply.is_object())
        if (auto email = reply.find("email"); email != reply.end() && email->is_string())
            session_.email = email->get<std::string>();
    return session_.email;
}

lib::Result<void> AuthClient::sign_out_session()
{
    std::lock_guard lock(session_mutex_);
    // Copied before reset() clears it, since the sign-out request at the end needs it as its
    // bearer.
    std::optional<std::string> access;
    if (!session_.access_token.empty()) access = session_.access_token;
    std::optional<std::string> expected = session_.refresh_token;
    // Before the first refresh after a restart memory has no copy, so whatever the vault holds now
    // is taken as the expected token.
    if (!expected) expected = KORVEL_TRY(vault_->read(kRefreshTokenEntry));
    // A vault error returns from here with the session still in place, so the user stays signed in
    // and can try again.
    const bool deleted = KORVEL_TRY(vault_->compare_and_set(kRefreshTokenEntry, expected, std::nullopt));
    session_.reset();
    observe(session_);
    // Called with the session lock held, here and in refresh_session(), so the hook must not call
    // back into a method that takes that lock.
    cancel_all_();
    // The vault held another sign-in's token: this one is gone locally, but the
    // auth service is not told, and the caller learns the account changed.
    if (!deleted) return std::unexpected(identity_changed_error());
    if (access) (void)send_auth_request("POST", kLogoutPath, std::nullopt, access);
    return {};
}

// ---- the refresh grant ----

lib::Result<void> AuthClient::refresh_session(SessionState& session, const CancelCheck& cancelled)
{
    const auto stored = KORVEL_TRY(vault_->read(kRefreshTokenEntry));
    std::string presented;
    if (!session.refresh_token) {
        if (!stored) return lib::fail(lib::ErrorKind::unauthorized, std::string(kSignInToUseAi));
        presented = *stored; // the first refresh after a restart
    } else {
        // An emptied vault counts as a mismatch too: a token that was removed or replaced behind
        // this session is not presented again.
        if (stored != session.refresh_token) return std::unexpected(identity_changed_error());
        presented = *session.refresh_token;
    }
    const std::uint64_t noted_generation = session.generation;
    const std::optional<std::string> noted_user = session.user_id;

    auto reply = send_auth_request("POST", kRefreshPath, Json {{"refresh_token", presented}}, std::nullopt, cancelled);
    if (!reply) {
        // Other failures, such as a timeout or a cancel, say nothing about the refresh token, so
        // vault and session stay as they are and a later call can try again.
        if (reply.error().code != lib::ErrorKind::unauthorized) return std::unexpected(std::move(reply.error()));
        // The service refused the token: it goes, but only if it is still the stored one.
        if (!KORVEL_TRY(vault_->compare_and_set(kRefreshTokenEntry, presented, std::nullopt)))
            return std::unexpected(identity_changed_error());
        if (session.generation == noted_generation) {
            session.reset();
            observe(session);
            cancel_all_();
        }
        return std::unexpected(std::move(reply.error()));
    }

    auto parsed = read_session_response(*reply);
    if (!parsed) return std::unexpected(parse_error("Invalid refresh response: " + parsed.error()));
    if (parsed->access_token.empty())
        return std::unexpected(parse_error("Refresh response did not include an access token"));
    // A reply may leave out a new refresh token, and the presented one then stays in use. The
    // compare-and-set still runs with equal values, because it also proves that no other sign-in
    // changed the vault during the request.
    std::string rotated = parsed->refresh_token.empty() ? presented : parsed->refresh_token;
    if (!KORVEL_TRY(vault_->compare_and_set(kRefreshTokenEntry, presented, rotated)))
        return std::unexpected(identity_changed_error());

    session.access_token = std::move(parsed->access_token);
    session.refresh_token = std::move(rotated);
    if (const auto& user = parsed->user) {
        if (!user->id.empty()) {
            // The session moves to the new user but this call fails, so a request begun for the
            // old user is not sent as the new one. The raised generation invalidates identities
            // already handed out, and the cleared expiry makes the next access_token() refresh
            // first.
            if (noted_user && *noted_user != user->id) {
                // The token now belongs to another account.
                session.user_id = user->id;
                // Taken even when absent, so the previous user's address is not shown for the new
                // one.
                session.email = user->email;
                raise_generation(session.generation);
                observe(session);
                session.expires_at.reset();
                cancel_all_();
                return std::unexpected(identity_changed_error());
            }
            // On the first refresh after a restart this fills in a missing id and keeps the
            // generation; observe() below still records it as a changed identity.
            session.user_id = user->id;
        }
        if (user->email) session.email = user->email;
    }
    session.expires_at = clock_->now().plus_seconds(parsed->expires_in);
    session.obtained_at = clock_->now();
    observe(session);
    return {};
}

// ---- the account and the Cloud Sync layer ----

SyncIdentity AuthClient::sync_identity()
{
    std::lock_guard lock(sync_access_mutex_);
    return {sync_access_.user_id, sync_access_.session_generation, sync_access_.identity_generation};
}

lib::Result<AccountSummary> AuthClient::fetch_account(const AccessToken& token)
{
    // Noted before the request so that a change of identity during it can be told apart
    // afterwards.
    const std::uint64_t noted = sync_identity().identity_generation;
    auto reply = KORVEL_TRY(send_authorized(token, "GET", "/v1/me", kAuthorizationHeader, std::nullopt));
    auto mapped = KORVEL_TRY(check_service_response(std::move(reply)));
    auto summary = read_account_summary(mapped.body);
    if (!summary) return std::unexpected(parse_error("Invalid account response: " + summary.error()));
    {
        // The session lock comes before the sync lock, as in observe(); the opposite order could
        // deadlock. The confirmation counts only if the sync record still shows the token's user
        // and session and its identity generation has not moved since the start.
        std::lock_guard session_lock(session_mutex_);
        KORVEL_TRY(ensure_identity_matches(session_, token.identity));
        std::lock_guard sync_lock(sync_access_mutex_);
        const auto& identity = token.identity;
        if (sync_access_.user_id == identity.user_id && sync_access_.session_generation == identity.generation
            && sync_access_.identity_generation == noted)
            raise_generation(sync_access_.confirmations);
    }
    // This takes the session lock itself, so it has to stand outside the block above.
    KORVEL_TRY(ensure_same_identity(token.identity));
    return std::move(*summary);
}

lib::Result<void> AuthClient::refresh_sync_identity()
{
    // Both counters are noted before any waiting. Say A and B both note 3 confirmations and 5
    // attempts, and A goes first. If A succeeds, B sees 4 confirmations and returns without a
    // request; if A fails, B sees 6 attempts and returns A's failure. A caller arriving later
    // notes 6 and sends its own.
    std::uint64_t noted_confirmations = 0, noted_attempts = 0;
    {
        std::lock_guard lock(sync_access_mutex_);
        noted_confirmations = sync_access_.confirmations;
    }
    {
        std::lock_guard lock(refresh_attempt_mutex_);
        noted_attempts = refresh_attempt_.attempts;
    }
    auto token = KORVEL_TRY(access_token());
    std::lock_guard refresh_lock(account_refresh_lock_);
    // The wait for the lock can be long enough for a sign-out or another sign-in, so the token's
    // identity is checked again.
    KORVEL_TRY(ensure_same_identity(token.identity));
    {
        // Another read confirmed the account while this one waited.
        std::lock_guard lock(sync_access_mutex_);
        if (sync_access_.confirmations != noted_confirmations) return {};
    }
    {
        // A confirmation of this very identity finished meanwhile: share its outcome.
        std::lock_guard lock(refresh_attempt_mutex_);
        const auto& last = refresh_attempt_;
        // An outcome for another user or generation says nothing about this caller, which then
        // makes its own read.
        if (last.attempts != noted_attempts && last.generation == token.identity.generation
            && last.user_id == token.identity.user_id) {
            if (last.failure) return std::unexpected(*last.failure);
            return {};
        }
    }
    auto read = fetch_account(token);
    std::lock_guard lock(refresh_attempt_mutex_);
    // Failures count as attempts too, or waiting callers would not notice them. The record is
    // written while the account refresh lock is still held, so the next caller in line finds it
    // complete.
    raise_generation(refresh_attempt_.attempts);
    refresh_attempt_.generation = token.identity.generation;
    refresh_attempt_.user_id = token.identity.user_id;
    refresh_attempt_.failure = read ? std::nullopt : std::optional<lib::AppError>(read.error());
    if (!read) return std::unexpected(std::move(read.error()));
    return {};
}

} // namespace auth
