/*
 * Exercises the auth client against a scripted HTTP service, an in-memory secret store and a
 * hand-set clock, so token expiry, refresh, sign-in, sign-out and cancellation can be staged
 * deterministically. Each test scripts replies per method and path, drives the client, then checks
 * the returned value or error, the requests the service logged and the refresh token left in the
 * store. The client's transport is wrapped to record requests, shorten timeouts and pause a thread
 * between a reply and its handling. Races are built from delayed replies and helper threads, so
 * the delays in a test have to keep their relative order. Tests about a changed account compare
 * session generations as well as user names, because signing in again as the same user is also a
 * change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <latch>
#include <thread>

#include "auth/auth_client.h"
#include "auth_support.h"
#include "fake_service.h"
#include "settings_fixtures.h"

namespace auth_client_test {

using auth::Json;
using std::chrono::milliseconds;

// Relative to the auth address, which ends in "/auth", so the fixture prepends that part when it
// scripts or counts refreshes. The query string is part of the path being matched.
const std::string kRefresh = "/auth/v1/token?grant_type=refresh_token";
// The one error expected wherever an operation finds that the session, or the stored token it
// started from, has been replaced.
const auto kChanged = auth::identity_changed_error();

// Time moves only when a test assigns seconds. The field is atomic because requests on other
// threads may read the clock.
class TestClock final : public auth::MonotonicClock {
public:
    auth::MonotonicTime now() override { return {seconds.load(), 0}; }
    std::atomic<std::uint64_t> seconds {1000};
};

fakes::Reply json_reply(int status, const Json& body, milliseconds delay = milliseconds(0))
{
    fakes::Reply reply;
    reply.status = status;
    reply.body = body.dump();
    reply.delay = delay;
    return reply;
}

// Builds the reply to a token grant, with a lifetime of 3600 seconds. Passing nullopt for refresh
// leaves the key out altogether, which is how a service that does not rotate the refresh token
// answers.
Json session_for(const std::string& user, const std::string& access, std::optional<std::string> refresh)
{
    Json body = {{"access_token", access}, {"expires_in", 3600}, {"user", {{"id", user}, {"email", user + "@x"}}}};
    if (refresh) body["refresh_token"] = *refresh;
    return body;
}

// The email matches the one session_for gives user A, so this account summary agrees with a
// session signed in as A.
const Json kSummary = {{"email", "A@x"}, {"account_type", "personal"}};

struct ClientFixture : ::testing::Test {
    fakes::FakeService service;
    // The test keeps its own reference to the backend's state, so it can change entries or inject
    // a read failure behind the client's back. Direct access to entries takes the state's mutex.
    std::shared_ptr<testing_support::FakeSecretBackend::State> secrets
        = std::make_shared<testing_support::FakeSecretBackend::State>();
    std::shared_ptr<auth::CredentialVault> vault
        = std::make_shared<auth::CredentialVault>(std::make_unique<testing_support::FakeSecretBackend>(secrets));
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // Counts how often the client asks for everything to be cancelled. Tests compare against a
    // value taken after sign-in, so that only later cancellations are measured.
    std::atomic<int> cancel_alls {0};
    std::mutex seen_mutex;
    std::vector<http::JsonRequest> seen; // what the client handed its transport
    std::optional<milliseconds> time_limit; // stands in for the real limits where a test waits for one
    std::function<void(const http::JsonRequest&)> after_send; // runs once the transport has answered
    // Must stay the last member: make_client uses the service, vault and clock, and its lambdas
    // reach the other fields through this. Members are initialised in declaration order and
    // destroyed in reverse, so the client is built after everything it uses and goes away before
    // it.
    std::unique_ptr<auth::AuthClient> client = make_client();

    // Each call gives a client with its own session state on the same vault, clock and service,
    // which is how a restart is simulated.
    std::unique_ptr<auth::AuthClient> make_client()
    {
        auth::ServiceAddresses services {service.base_url(), service.base_url() + "/auth", "pk-test", true};
        auth::AuthClient::Parts parts;
        parts.clock = clock;
        parts.transport = [this](const http::JsonRequest& request) {
            {
                // The lock covers only the record, not the send, so two requests can be in flight
                // at once.
                std::lock_guard lock(seen_mutex);
                seen.push_back(request);
            }
            // The timeout is overridden on a copy, after the original was recorded, so seen still
            // shows the limit the client chose.
            auto sent = request;
            if (time_limit) sent.timeout = *time_limit;
            auto reply = http::send_json(sent);
            // Runs on the requesting thread before the client sees the reply, so blocking here
            // holds the client just short of reacting to it. Set it before starting threads, since
            // it is read without a lock.
            if (after_send) after_send(request);
            return reply;
        };
        parts.cancel_all = [this] {
            // Counts the call and then really cancels, so runs registered with http observe the
            // effect as well.
            ++cancel_alls;
            http::cancel_all_requests();
        };
        return std::make_unique<auth::AuthClient>(vault, services, parts);
    }

    // For user A the tests then expect access token "token-A" and stored refresh token
    // "refresh-A".
    void sign_in(const std::string& user) { testing_support::sign_in_as(*client, user); }
    std::optional<std::string> stored() { return vault->read(auth::kRefreshTokenEntry).value(); }
    std::size_t refreshes() const { return service.count("POST", "/auth" + kRefresh); }
    void script_refresh(const Json& body, int status = 200, milliseconds delay = milliseconds(0), int times = 1)
    {
        service.script("POST", "/auth" + kRefresh, json_reply(status, body, delay), times);
    }
    // The clock once the signed-in token (3600 s from t=1000) has `left` seconds to live.
    void leave(std::uint64_t left) { clock->seconds = 1000 + 3600 - left; }
};

TEST_F(ClientFixture, SignedOutSendsNothing)
{
    EXPECT_EQ(client->status().value(), (auth::AuthStatus {false, std::nullopt, false}));
    const auto sign_in_first = lib::AppError::make(lib::ErrorKind::unauthorized, "Sign in to use AI");
    EXPECT_EQ(client->access_token().error(), sign_in_first);
    EXPECT_EQ(client->request_json("GET", "/v1/me", std::nullopt).error(), sign_in_first);
    EXPECT_TRUE(service.log().empty());

    // A vault that cannot be read is reported as a secret store error and must not pass for being
    // signed out.
    secrets->read_failure = platform::SecretFailure {false, "locked"};
    EXPECT_EQ(client->status().error(),
        lib::AppError::make(lib::ErrorKind::secretStore, "Could not read the credential vault: locked"));
}

TEST_F(ClientFixture, TheTokenIsReusedOnlyWithMoreThanSixtySecondsLeft)
{
    sign_in("A");
    // With a count of 0 this reply answers both refreshes in the test.
    script_refresh(session_for("A", "token-A2", "refresh-A2"), 200, milliseconds(0), 0);
    const auto generation = client->current_identity()->generation;

    // At 61 seconds left the token is still handed out without a request; at 60 it is replaced.
    // The two calls pin the boundary from both sides.
    leave(61);
    EXPECT_EQ(client->access_token()->token, "token-A");
    EXPECT_EQ(refreshes(), 0u);

    leave(60);
    auto refreshed = client->access_token().value();
    EXPECT_EQ(refreshed.token, "token-A2");
    // A refresh for the same user keeps the generation, so work started under the old token still
    // belongs to this session.
    EXPECT_EQ(refreshed.identity, (auth::RequestIdentity {"A", generation}));
    EXPECT_EQ(stored(), "refresh-A2");
    const auto grant = service.log().back();
    EXPECT_EQ(Json::parse(grant.body), (Json {{"refresh_token", "refresh-A"}}));
    EXPECT_EQ(grant.header("apikey"), "pk-test");
    EXPECT_EQ(grant.header("authorization"), "Bearer pk-test");

    // The token was renewed at t=4540, so by its expiry alone it would look valid for a very long
    // time at t=10. A clock that has gone backwards forces a refresh instead.
    clock->seconds = 10; // the clock reads earlier than the token was obtained
    client->access_token().value();
    EXPECT_EQ(refreshes(), 2u);
}

TEST_F(ClientFixture, ASecond401IsAnsweredAfterExactlyOneRefresh)
{
    sign_in("A");
    // Both the first send and the resend after the refresh are refused. The client must then give
    // up with the service's message appended, not refresh again: two GETs, one refresh.
    service.script("GET", "/v1/me", json_reply(401, {{"error", {{"message", "expired"}}}}), 2);
    script_refresh(session_for("A", "token-A2", std::nullopt)); // no rotation: the stored token stays

    EXPECT_EQ(client->request_json("GET", "/v1/me", std::nullopt).error(),
        lib::AppError::make(lib::ErrorKind::unauthorized, "Your session is no longer valid. expired"));
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(service.count("GET", "/v1/me"), 2u);
    EXPECT_EQ(service.log().back().header("authorization"), "Bearer token-A2");
    EXPECT_EQ(stored(), "refresh-A");
}

TEST_F(ClientFixture, TwoRequestsRefusedTogetherShareOneRefresh)
{
    sign_in("A");
    service.script("GET", "/v1/x", json_reply(401, Json::object()), 2);
    service.script("GET", "/v1/x", json_reply(200, {{"ok", true}}), 0);
    // The delay keeps the first refresh in flight while the second task reaches the same point, so
    // the second has to wait and reuse its result.
    script_refresh(session_for("A", "token-A2", "refresh-A2"), 200, milliseconds(300));
    const auto token = client->access_token().value();
    // Neither task may go on to refresh before both have been refused.
    std::latch refused(2);
    after_send = [&](const http::JsonRequest& request) {
        // Only sends with the old token touch the latch. The resends carry token-A2, and counting
        // them too would take the latch below zero, which is undefined behaviour.
        const std::pair<std::string, std::string> old_token {"authorization", "Bearer token-A"};
        if (request.url.ends_with("/v1/x") && std::ranges::count(request.headers, old_token) > 0)
            refused.arrive_and_wait();
    };

    std::barrier start(2);
    std::vector<lib::Result<http::JsonReply>> replies(2);
    {
        std::vector<std::jthread> tasks;
        for (int i = 0; i < 2; ++i)
            tasks.emplace_back([&, i] {
                start.arrive_and_wait();
                replies[i] = client->send_authorized(token, "GET", "/v1/x", "authorization", std::nullopt);
            });
    }
    for (const auto& reply : replies)
        EXPECT_EQ(reply.value().status, 200);
    EXPECT_EQ(refreshes(), 1u);
    // Two refused sends plus two resends.
    EXPECT_EQ(service.count("GET", "/v1/x"), 4u);
}

TEST_F(ClientFixture, ARefusedRefreshEndsTheSessionIfTheTokenIsStillStored)
{
    sign_in("A");
    // Registered after the sign-in, so a cancellation seen on this run comes from the refused
    // refresh.
    auto run = http::register_request("run-refused");
    const int fired = cancel_alls;
    const auto generation = client->current_identity()->generation;
    script_refresh({{"msg", "Invalid Refresh Token"}}, 400);
    leave(10);

    EXPECT_EQ(
        client->access_token().error(), lib::AppError::make(lib::ErrorKind::unauthorized, "Invalid Refresh Token"));
    // The stored token is still the one the service refused, so it is removed, the generation
    // moves on by one and running requests are cancelled.
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(client->current_identity());
    EXPECT_EQ(client->lock_session().generation(), generation + 1);
    EXPECT_EQ(cancel_alls, fired + 1);
    EXPECT_TRUE(run.cancelled());
    // With the session gone the next call fails locally, which is why the refresh count stays at
    // 1.
    EXPECT_EQ(client->access_token().error().message, "Sign in to use AI");
    EXPECT_EQ(refreshes(), 1u);
}

TEST_F(ClientFixture, ARefusedRefreshLeavesATokenStoredMeanwhileAlone)
{
    sign_in("A");
    const auto before = client->current_identity();
    const int fired = cancel_alls;
    script_refresh({{"msg", "Invalid Refresh Token"}}, 401, milliseconds(300));
    leave(10);
    // The store changes at 100 ms, while the refusal arrives at 300 ms. The refusal then concerns
    // a token that is no longer stored, so neither the new entry nor the session may be touched.
    std::jthread outside([this] {
        std::this_thread::sleep_for(milliseconds(100));
        std::lock_guard lock(secrets->mutex);
        secrets->entries["refresh-token"] = "outside";
    });
    EXPECT_EQ(client->access_token().error(), kChanged);
    outside.join();
    EXPECT_EQ(stored(), "outside");
    EXPECT_EQ(client->current_identity(), before);
    EXPECT_EQ(cancel_alls, fired);
}

TEST_F(ClientFixture, ARefreshNamingAnotherUserMovesTheSessionAndCancelsEverything)
{
    sign_in("A");
    auto run = http::register_request("run-other-user");
    const auto generation = client->current_identity()->generation;
    const auto identity_generation = client->sync_identity().identity_generation;
    service.script("GET", "/v1/me", json_reply(401, Json::object()));
    // The refused GET triggers a refresh whose reply names user B. The session becomes B's and B's
    // token is stored, but the caller, who asked as A, gets the identity error.
    script_refresh(session_for("B", "token-B", "refresh-B"));

    EXPECT_EQ(client->request_json("GET", "/v1/me", std::nullopt).error(), kChanged);
    EXPECT_EQ(client->current_identity(), (auth::RequestIdentity {"B", generation + 1}));
    EXPECT_EQ(client->sync_identity().identity_generation, identity_generation + 1);
    EXPECT_TRUE(run.cancelled());
    EXPECT_EQ(service.count("GET", "/v1/me"), 1u); // no resend for another account
    EXPECT_EQ(stored(), "refresh-B");
    // The new token counts as expired: the next request refreshes again.
    script_refresh(session_for("B", "token-B2", "refresh-B2"));
    EXPECT_EQ(client->access_token()->token, "token-B2");
}

TEST_F(ClientFixture, ARestartedClientRestoresTheSessionFromTheVault)
{
    sign_in("A");
    auto restarted = make_client();
    // A stored refresh token is enough to report signed in, without any request. The email is
    // unknown until a refresh reply supplies it.
    EXPECT_EQ(restarted->status().value(), (auth::AuthStatus {true, std::nullopt, false}));
    EXPECT_TRUE(service.log().empty());

    script_refresh(session_for("A", "token-A2", std::nullopt));
    auto token = restarted->access_token().value();
    // Restoring from the vault is not a change of session, so the generation is still 0, whereas
    // the sync identity moves to 1 once the user is known.
    EXPECT_EQ(token.identity, (auth::RequestIdentity {"A", 0}));
    EXPECT_EQ(restarted->sync_identity().identity_generation, 1u);
    EXPECT_EQ(restarted->status().value(), (auth::AuthStatus {true, "A@x", false}));
    EXPECT_EQ(stored(), "refresh-A"); // a reply without a refresh token keeps the one presented
}

TEST_F(ClientFixture, TimeLimitsByPathAndWritesThatMayHaveReachedTheService)
{
    sign_in("A");
    const auto token = client->access_token().value();
    for (const char* path : {"/v1/chat/completions", "/v1/voice/sessions", "/v1/voice/sessions/s1", "/v1/search"})
        service.script("POST", path, json_reply(200, Json::object()));
    client->send_api_request(token, "POST", "/v1/chat/completions", "authorization", Json::object()).value();
    client->send_api_request(token, "POST", "/v1/voice/sessions", "authorization", std::nullopt).value();
    client->send_api_request(token, "POST", "/v1/voice/sessions/s1", "authorization", std::nullopt).value();
    client->send_api_request(token, "POST", "/v1/search", "x-api-key", Json::object()).value();
    {
        std::lock_guard lock(seen_mutex);
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].timeout, std::chrono::seconds(120));
        // The shorter limit belongs to the exact path for creating a voice session; a path below
        // it, as in the next check, gets 30 seconds.
        EXPECT_EQ(seen[1].timeout, std::chrono::seconds(15));
        EXPECT_EQ(seen[2].timeout, std::chrono::seconds(30));
    }
    auto log = service.log();
    EXPECT_EQ(log[0].header("authorization"), "Bearer token-A");
    // Under x-api-key the token is sent bare, without the Bearer prefix, and no authorization
    // header goes along.
    EXPECT_EQ(log[3].header("x-api-key"), "token-A");
    EXPECT_EQ(log[3].header("authorization"), "");

    // From here requests give up after 200 ms, well before the replies delayed by 1500 ms.
    time_limit = milliseconds(200);
    // A POST that times out may already have taken effect, so its error warns against simply
    // repeating it. Organization paths speak of an account change, a GET gets the plain timeout
    // text, and a 504 reply to a POST is treated like a local timeout.
    const std::string tail = " may have reached the service and its outcome may still be reconciling. Refresh before "
                             "trying again.";
    service.script("POST", "/v1/feedback", json_reply(200, Json::object(), milliseconds(1500)));
    service.script("POST", "/v1/organization/members/u/approve", json_reply(200, Json::object(), milliseconds(1500)));
    service.script("GET", "/v1/organization", json_reply(200, Json::object(), milliseconds(1500)));
    service.script("POST", "/v1/slow", json_reply(504, {{"error", {{"message", "gateway"}}}}));
    EXPECT_EQ(client->request_json("POST", "/v1/feedback", Json::object()).error(),
        lib::AppError::make(lib::ErrorKind::timeout, "The managed request" + tail));
    EXPECT_EQ(client->request_json("POST", "/v1/organization/members/u/approve", Json::object()).error(),
        lib::AppError::make(lib::ErrorKind::timeout, "The account change" + tail));
    EXPECT_EQ(client->request_json("GET", "/v1/organization", std::nullopt).error(),
        lib::AppError::make(lib::ErrorKind::timeout, "Request timed out"));
    EXPECT_EQ(client->request_json("POST", "/v1/slow", Json::object()).error(),
        lib::AppError::make(lib::ErrorKind::timeout, "The managed request" + tail));
}

TEST_F(ClientFixture, ASignInDuringAReadFailsTheRead)
{
    sign_in("A");
    service.script("GET", "/v1/me", json_reply(200, kSummary, milliseconds(300)));
    const auto token = client->access_token().value();
    std::jthread other([this] {
        std::this_thread::sleep_for(milliseconds(100));
        sign_in("B");
    });
    // Held until the test ends, so the sign-ins on the other threads have to finish while this
    // thread owns it; otherwise the joins would never return.
    auto lock = client->lock_account_refresh();
    // The service answers 200 at 300 ms, but B signed in at 100 ms. The reply belongs to the
    // previous session and must be discarded.
    EXPECT_EQ(client->fetch_account(token).error(), kChanged);
    other.join();
    // A write that met the change may have reached the service.
    service.script("POST", "/v1/feedback", json_reply(200, Json::object(), milliseconds(300)));
    std::jthread third([this] {
        std::this_thread::sleep_for(milliseconds(100));
        sign_in("C");
    });
    auto write = client->send_authorized(
        client->access_token().value(), "POST", "/v1/feedback", "authorization", Json::object());
    EXPECT_EQ(write.error().code, lib::ErrorKind::cancelled);
    EXPECT_TRUE(write.error().message.starts_with("The managed request may have reached")) << write.error().message;
}

TEST_F(ClientFixture, AnAgentPostEndsAsSoonAsItsRunIsCancelled)
{
    sign_in("A");
    const auto token = client->access_token().value();
    {
        auto run = http::register_request("run-pre");
        // A run cancelled beforehand yields an empty optional, not an error, and nothing is sent.
        http::cancel_requests_of_run("run-pre");
        EXPECT_EQ(client->post_authorized_with_refresh("/v1/chat/completions", Json::object(), token, &run).value(),
            std::nullopt);
        EXPECT_TRUE(service.log().empty());
    }
    service.script("POST", "/v1/chat/completions", json_reply(200, Json::object(), milliseconds(3000)));
    // The two paths are cancelled at different stages: the chat post while waiting for its own
    // slow reply, the search post after an immediate 401, while waiting for the refresh.
    service.script("POST", "/v1/search", json_reply(401, Json::object()));
    script_refresh(session_for("A", "token-A2", "refresh-A2"), 200, milliseconds(3000));
    for (const char* path : {"/v1/chat/completions", "/v1/search"}) {
        auto run = http::register_request(std::string("run-") + path);
        // Declared after run, so it is joined before the run it refers to is destroyed.
        std::jthread cancel([&run] {
            std::this_thread::sleep_for(milliseconds(150));
            http::cancel_requests_of_run(run.run_id());
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(client->post_authorized_with_refresh(path, Json::object(), token, &run).value(), std::nullopt)
            << path;
        // The bound lies between the cancel at 150 ms and the reply at 3000 ms, so it fails if the
        // call waits for the service.
        EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1500)) << path;
    }
    // The refresh cancelled on the way stored nothing, and the lock is free
    // again; the refused token counts as expired, so the next one refreshes
    // from the same stored token.
    EXPECT_EQ(stored(), "refresh-A");
    script_refresh(session_for("A", "token-A3", "refresh-A3"));
    auto after = client->access_token();
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->token, "token-A3");
    EXPECT_EQ(Json::parse(service.log().back().body)["refresh_token"], "refresh-A");

    // An error status other than a refused token comes back as a reply, leaving the caller to read
    // the status and body.
    service.script("POST", "/v1/chat/completions", json_reply(422, {{"error", {{"code", "provider_rejected"}}}}));
    auto run = http::register_request("run-reply");
    EXPECT_EQ(
        client->post_authorized_with_refresh("/v1/chat/completions", Json::object(), token, &run)->value().status, 422);
}

TEST_F(ClientFixture, ConfirmationsWaitingForEachOtherShareOneRead)
{
    sign_in("A");
    for (const auto& [status, body] : {std::pair {200, kSummary}, std::pair {500, Json {{"message", "boom"}}}}) {
        // The delay lets the second task arrive while the first read is still running. Both must
        // then report the same outcome, including a failure, without a second GET.
        service.script("GET", "/v1/me", json_reply(status, body, milliseconds(300)));
        const auto reads = service.count("GET", "/v1/me");
        std::vector<lib::Result<void>> outcomes(2);
        {
            std::vector<std::jthread> tasks;
            for (int i = 0; i < 2; ++i)
                tasks.emplace_back([&, i] { outcomes[i] = client->refresh_sync_identity(); });
        }
        EXPECT_EQ(service.count("GET", "/v1/me"), reads + 1) << status;
        EXPECT_EQ(outcomes[0], outcomes[1]) << status;
        EXPECT_EQ(outcomes[0].has_value(), status == 200);
        if (status == 500) {
            EXPECT_EQ(outcomes[1].error(), lib::AppError::make(lib::ErrorKind::http, "Service error (500): boom"));
        }
        // Let the next round read again: a new session for the same user is a new identity.
        sign_in("A");
    }
}

TEST_F(ClientFixture, AdoptionAndSignOutSettleRacesByGenerationAndCompareAndSet)
{
    const auto reply = session_for("A", "token-A", "refresh-A");
    auto start = client->stored_refresh_token().value();
    {
        // Changes the store after the starting token and generation were taken, as another process
        // would.
        std::lock_guard lock(secrets->mutex);
        secrets->entries["refresh-token"] = "rotated";
    }
    // Adoption requires both the stored token and the generation to equal what the caller saw at
    // the start. Here the token differs, and in the next attempt only the generation does; each
    // mismatch alone is refused and leaves the store as it was.
    EXPECT_EQ(client->accept_session(reply, "typed", start.token, start.generation).error(), kChanged);
    EXPECT_EQ(stored(), "rotated");
    EXPECT_FALSE(client->current_identity());
    EXPECT_EQ(client->accept_session(reply, "typed", "rotated", start.generation + 1).error(), kChanged);
    auto adopted = client->accept_session(session_for("A", "t", "r"), "typed", "rotated", start.generation).value();
    // The email in the reply wins over the typed one.
    EXPECT_EQ(adopted, (auth::AuthStatus {true, "A@x", false}));

    // Sign-out meets another sign-in's token: the session still ends, nobody is told.
    auto identity = client->current_identity().value();
    {
        std::lock_guard lock(secrets->mutex);
        secrets->entries["refresh-token"] = "someone else";
    }
    // The stored entry is not this session's token "r", so it is left in place, yet the local
    // session ends all the same.
    EXPECT_EQ(client->sign_out_session().error(), kChanged);
    EXPECT_FALSE(client->current_identity());
    EXPECT_EQ(stored(), "someone else");
    EXPECT_TRUE(service.log().empty());
    bool ran = false;
    // The identity was captured before the sign-out, so the action must be refused without being
    // run.
    EXPECT_EQ(client
                  ->with_unchanged_identity(identity,
                      [&]() -> lib::Result<void> {
                          ran = true;
                          return {};
                      })
                  .error(),
        kChanged);
    EXPECT_FALSE(ran);

    // Nobody signed in: sign-out still succeeds and moves both generations on.
    {
        std::lock_guard lock(secrets->mutex);
        secrets->entries.clear();
    }
    const auto sync_before = client->sync_identity().identity_generation;
    const auto generation = client->lock_session().generation();
    EXPECT_TRUE(client->sign_out_session());
    EXPECT_EQ(client->lock_session().generation(), generation + 1);
    EXPECT_EQ(client->sync_identity().identity_generation, sync_before + 1);
    EXPECT_TRUE(service.log().empty());
}

} // namespace auth_client_test
