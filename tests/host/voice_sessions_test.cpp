/*
 * Runs the voice session calls against a scripted local HTTP service and checks both what they
 * return and what they send. The fixture joins a settings store, a credential vault and an
 * AuthClient whose transport records each request before sending it. A test scripts replies, calls
 * a voice function and then compares the result, the service log and the recorded time limits. The
 * voice switch is process-wide text, so the fixture sets it on entry and puts it back on exit. The
 * last test drives the microphone arm through the command table instead.
 */
#include <gtest/gtest.h>

#include "auth/auth_client.h"
#include "auth_support.h"
#include "fake_service.h"
#include "lib/settings/settings.h"
#include "lib/setup.h"
#include "lib/switches.h"
#include "settings_fixtures.h"
#include "tests_support.h"
#include "voice/mic_arm.h"
#include "voice/sessions.h"

namespace voice_sessions_test {

using http::Json;
using lib::ErrorKind;
using std::chrono::milliseconds;

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUserPrint = "0880956292ab1be95aa0733055c926c3"; // FNV-1a-128 of "u1"
// The first /auth is the prefix the fixture adds to the base URL, and the rest is the token path
// the client appends to it.
const std::string kRefresh = "/auth/auth/v1/token?grant_type=refresh_token";
// Expected when a start, heartbeat or end gets no answer in time. The status query changes nothing
// on the service and has a plainer message.
const std::string kUnconfirmed
    = "The managed request may have reached the service and its outcome may still be reconciling. Refresh before "
      "trying again.";

fakes::Reply reply(int status, std::string body, milliseconds delay = milliseconds(0))
{
    fakes::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.delay = delay;
    return r;
}

// Builds a start reply that passes the parser as long as session_id is, character for character,
// the id that was requested. Start and expiry lie 30 minutes apart, which gives 1800 session
// seconds.
std::string start_reply_for(const std::string& session_id)
{
    return Json {
        {"session_id", session_id},
        {"sdp", "v=0 answer"},
        {"data_channel_label", "oai-events"},
        {"model", "gpt-live-1"},
        {"started_at", "2026-03-01T10:00:00Z"},
        {"expires_at", "2026-03-01T10:30:00Z"},
        {"lease_expires_at", "2026-03-01T10:01:00Z"},
        {"max_session_seconds", 1800},
        {"heartbeat_interval_seconds", 20},
        {"budget", {{"remaining_seconds", 900}}},
        {"allowed_client_events", {"session.commentary.append", "session.thinking.append"}},
        {"delegation", "client"},
        {"privacy",
            {{"store", false}, {"backend_media_proxy", false}, {"backend_stores_content", false},
                {"transient_close_socket_may_receive_content", false}}},
    }
        .dump();
}

struct VoiceFixture : ::testing::Test {
    testing_support::TempDir dir;
    settings::SettingsStore store {dir / "settings.json"};
    std::string device_id;
    fakes::FakeService service;
    std::shared_ptr<auth::CredentialVault> vault
        = std::make_shared<auth::CredentialVault>(std::make_unique<testing_support::FakeSecretBackend>(
            std::make_shared<testing_support::FakeSecretBackend::State>()));
    // Guards seen while the transport appends to it. The lock is released before the request is
    // sent, so a slow reply does not hold it.
    std::mutex seen_mutex;
    std::vector<http::JsonRequest> seen; // as the client handed them over, time limits included
    std::optional<milliseconds> time_limit; // stands in for the real limits where a test waits for one
    std::unique_ptr<auth::AuthClient> client;
    // Captured by the member initializer, before the constructor body changes the switch, so that
    // the destructor can restore the text found at the start.
    std::string voice_text {lib::voice_editing_switch_text()};

    VoiceFixture()
    {
        // The tests build their expected request bodies with this id, so it has to come from the
        // same store that the voice functions read.
        device_id = store.load_at_startup().value().sync_device_id;
        auth::ServiceAddresses services {service.base_url(), service.base_url() + "/auth", "pk-test", true};
        auth::AuthClient::Parts parts;
        // Records the request as the client made it and applies the test's own limit only to the
        // copy that is sent. A test can therefore wait 300 ms and still check that the client
        // asked for 15 s.
        parts.transport = [this](const http::JsonRequest& request) {
            {
                std::lock_guard lock(seen_mutex);
                seen.push_back(request);
            }
            auto sent = request;
            if (time_limit) sent.timeout = *time_limit;
            return http::send_json(sent);
        };
        client = std::make_unique<auth::AuthClient>(vault, services, parts);
        switch_voice(true);
    }
    // The override outlives the fixture, so leaving it in place would change the switch for later
    // tests in this process.
    ~VoiceFixture() override { lib::override_switch_texts(std::string(lib::cloud_sync_switch_text()), voice_text); }

    // The override takes both texts at once, so the current cloud sync text is handed back
    // unchanged.
    void switch_voice(bool on)
    {
        lib::override_switch_texts(std::string(lib::cloud_sync_switch_text()),
            on ? "{\"voice_editing_enabled\": true}" : "{\"voice_editing_enabled\": false}");
    }
    void sign_in() { testing_support::sign_in_as(*client, "u1"); }
    // Scripts one successful refresh for the same user. A later request carrying token-2 shows
    // that the refreshed token was used.
    void script_refresh()
    {
        service.script("POST", kRefresh,
            reply(200,
                Json {{"access_token", "token-2"}, {"refresh_token", "refresh-2"}, {"expires_in", 3600},
                    {"user", {{"id", "u1"}, {"email", "u1@example.com"}}}}
                    .dump()));
    }
    voice::StartRequest start(std::string session_id = kSession)
    {
        return {std::move(session_id), "v=0\r\noffer", "paragraph_edit"};
    }
    // Picks the voice calls out of the log, so that token refreshes do not count in the tests'
    // request totals.
    std::vector<fakes::LoggedRequest> voice_requests() const
    {
        std::vector<fakes::LoggedRequest> out;
        for (auto& r : service.log())
            if (r.target.starts_with("/v1/voice")) out.push_back(r);
        return out;
    }
    std::string backend() const { return voice::backend_fingerprint(service.base_url()); }
    static std::string wire(const lib::AppError& error) { return error.to_wire().dump(); }
};

// A 401 leads to one token refresh and one resend. The replies are used in the order they are
// scripted: 401, refresh, then 200.
TEST_F(VoiceFixture, StartSendsTheBodyOnceAndResendsOnlyAfterA401)
{
    sign_in();
    // The service must echo the id in the form it was sent. The braced form is used to show that
    // it is neither normalized on the way out nor on the way back.
    const std::string braced = "{" + kSession + "}";
    service.script("POST", "/v1/voice/sessions", reply(401, "{}"));
    script_refresh();
    service.script("POST", "/v1/voice/sessions", reply(200, start_reply_for(braced)));
    auto started = voice::start_session(store, *client, start(braced));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->session_id, braced);
    // From 10:00:00 to 10:30:00 is 1800 seconds.
    EXPECT_EQ(started->session_seconds, 1800.0);

    auto sent = voice_requests();
    ASSERT_EQ(sent.size(), 2u);
    const std::string body = R"({"device_id":")" + device_id
        + R"(","mode":"paragraph_edit","privacy_mode":"off","sdp":"v=0\r\noffer","session_id":")" + braced + R"("})";
    // The resend repeats the first body byte for byte, including the session id, and only the
    // authorization header differs.
    EXPECT_EQ(sent[0].body, body);
    EXPECT_EQ(sent[1].body, body);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer token-u1");
    EXPECT_EQ(sent[1].header("authorization"), "Bearer token-2");
    // Signing in sends nothing through the transport, so the first recorded request is the start
    // itself.
    EXPECT_EQ(seen.front().timeout, std::chrono::seconds(15));
}

TEST_F(VoiceFixture, StartRefusalsCarryEvidenceOfTheReplyThatWasRefused)
{
    sign_in();
    // Evidence needs a reply whose status and error code are both recognized. In the first row the
    // first 401 has no code, but the second one does, so the evidence names attempt 2. A 500, or a
    // 403 with the code banned, gives an error without evidence. The last row answers 200 with a
    // braced id for a plain one, which is a parse error.
    struct Case {
        std::string name;
        std::vector<fakes::Reply> replies;
        bool refresh_fails;
        std::string wire;
        // Counts voice requests only: the row with two 401 replies expects 2, although a refresh
        // runs between them.
        std::size_t requests;
    } cases[] = {
        {"401 twice", {reply(401, "{}"), reply(401, R"({"error":{"code":"unauthorized"}})")}, false,
            R"({"code":"unauthorized","evidence":{"attempt":2,"backend":")" + backend()
                + R"(","refusal":"unauthorized","sessionId":")" + kSession + R"(","user":")" + kUserPrint
                + R"("},"message":"Your session is no longer valid. The service rejected the request"})",
            2},
        {"voice disabled", {reply(403, R"({"error":{"code":"voice_disabled","message":"Voice is off"}})")}, false,
            R"({"code":"forbidden","evidence":{"attempt":1,"backend":")" + backend()
                + R"(","refusal":"forbidden","sessionId":")" + kSession + R"(","user":")" + kUserPrint
                + R"("},"message":"Voice is off"})",
            1},
        {"daily limit", {reply(429, R"({"error":{"code":"daily_limit_reached","message":"Used up"}})")}, false,
            R"({"code":"dailyLimitReached","evidence":{"attempt":1,"backend":")" + backend()
                + R"(","refusal":"dailyLimitReached","sessionId":")" + kSession + R"(","user":")" + kUserPrint
                + R"("},"message":"Used up"})",
            1},
        {"refresh refused", {reply(401, R"({"error":{"code":"unauthorized"}})")}, true,
            R"({"code":"unauthorized","evidence":{"attempt":1,"backend":")" + backend()
                + R"(","refusal":"unauthorized","sessionId":")" + kSession + R"(","user":")" + kUserPrint
                + R"("},"message":"expired"})",
            1},
        {"server error", {reply(500, "{}")}, false,
            R"({"code":"http","message":"Service error (500): The service rejected the request"})", 1},
        {"unlisted code", {reply(403, R"({"error":{"code":"banned","message":"No"}})")}, false,
            R"({"code":"forbidden","message":"No"})", 1},
        {"other session echoed", {reply(200, start_reply_for("{" + kSession + "}"))}, false,
            R"({"code":"parse","message":"The voice service returned an unsupported response."})", 1},
    };
    for (auto& c : cases) {
        // An earlier row may have replaced the tokens or failed to refresh them, so each row signs
        // in again.
        sign_in();
        // The service log grows through the whole loop, so each row is measured by the difference
        // from here.
        const std::size_t before = voice_requests().size();
        for (auto& r : c.replies)
            service.script("POST", "/v1/voice/sessions", r);
        // Only the row with two replies gets as far as a resend, and it needs a working refresh in
        // between.
        if (c.replies.size() > 1) script_refresh();
        // The refresh itself fails here, so there is no second voice request. The evidence stays
        // at attempt 1 and the message is the one from the refresh reply.
        if (c.refresh_fails)
            service.script("POST", kRefresh, reply(400, R"({"error_description":"expired","msg":"expired"})"));
        auto outcome = voice::start_session(store, *client, start());
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(wire(outcome.error()), c.wire) << c.name;
        EXPECT_EQ(voice_requests().size() - before, c.requests) << c.name;
    }
}

TEST_F(VoiceFixture, UnansweredRequestsGiveUpWithTheirOwnWords)
{
    sign_in();
    // The replies are held back for 3000 ms, so a limit of 300 ms runs out well before any of them
    // arrives.
    time_limit = milliseconds(300);
    const auto late = reply(200, "{}", milliseconds(3000));
    const std::string heartbeat = "/v1/voice/sessions/" + kSession + "/heartbeat";
    const std::string end = "/v1/voice/sessions/" + kSession + "/end";
    const std::string status = "/v1/voice/sessions/" + kSession;
    service.script("POST", "/v1/voice/sessions", late);
    service.script("POST", heartbeat, late);
    service.script("POST", end, late);
    service.script("GET", status, late);

    // Start, heartbeat and end may have taken effect although no answer came, so all three give
    // the same warning about an open outcome.
    const auto unconfirmed = lib::AppError::make(ErrorKind::timeout, kUnconfirmed);
    EXPECT_EQ(voice::start_session(store, *client, start()).error(), unconfirmed);
    EXPECT_EQ(voice::heartbeat_session(store, *client, kSession).error(), unconfirmed);
    EXPECT_EQ(voice::end_session(store, *client, kSession, "completed").error(), unconfirmed);
    EXPECT_EQ(
        voice::session_status(*client, kSession).error(), lib::AppError::make(ErrorKind::timeout, "Request timed out"));
    // The count covers the whole transport, so neither a resend nor a token refresh can have
    // happened after a timeout.
    ASSERT_EQ(seen.size(), 4u); // one request each, no resend
    // Only the start has the shorter limit of 15 s; heartbeat, end and status each ask for 30 s.
    EXPECT_EQ(seen[0].timeout, std::chrono::seconds(15));
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(seen[i].timeout, std::chrono::seconds(30)) << seen[i].url;
}

// Privacy mode stops new sessions, while one that is already open can still be renewed, ended and
// queried.
TEST_F(VoiceFixture, PrivacyModeRefusesOpeningFirstButNotRenewingOrEnding)
{
    ASSERT_TRUE(store.set_privacy_mode(true));
    const auto privacy = lib::AppError::make(ErrorKind::blocked, "Voice editing is unavailable in privacy mode.");
    // The client is signed out in both rounds and the switch is off in the second, yet the privacy
    // error is the one returned. Privacy mode is thus checked ahead of the switch and the sign-in.
    for (bool on : {true, false}) {
        switch_voice(on); // signed out, switched either way
        EXPECT_EQ(voice::start_preflight(store, *client, start()).error(), privacy);
        EXPECT_EQ(voice::start_session(store, *client, start()).error(), privacy);
    }
    switch_voice(true);
    sign_in();
    service.script("POST", "/v1/voice/sessions/" + kSession + "/heartbeat",
        reply(200,
            R"({"status":"active","expires_at":"2026-03-01T10:30:00Z","lease_expires_at":"2026-03-01T10:29:30Z","remaining_seconds":1.5})"));
    service.script("POST", "/v1/voice/sessions/" + kSession + "/end", reply(200, R"({"status":"closed"})"));
    service.script(
        "GET", "/v1/voice/sessions/" + kSession, reply(202, R"({"status":"settling","retry_after_seconds":3})"));
    // The lease ends at 10:29:30 and the session at 10:30:00, which leaves 30 seconds between
    // them.
    EXPECT_EQ(voice::heartbeat_session(store, *client, kSession).value().lease_before_expiry_seconds, 30.0);
    EXPECT_EQ(
        voice::end_session(store, *client, kSession, "privacy_mode").value().status, voice::VoiceSessionStatus::closed);
    // A 202 with the status settling is a valid answer, and its retry hint is passed on as the
    // whole number 3.
    EXPECT_EQ(voice::session_status(*client, kSession).value().retry_after_seconds, 3u);
    auto sent = voice_requests();
    ASSERT_EQ(sent.size(), 3u);
    // The heartbeat sends only the device id and the end adds its reason. The status query is a
    // GET with an empty body.
    EXPECT_EQ(sent[0].body, R"({"device_id":")" + device_id + R"("})");
    EXPECT_EQ(sent[1].body, R"({"device_id":")" + device_id + R"(","reason":"privacy_mode"})");
    EXPECT_EQ(sent[2].method, "GET");
    EXPECT_EQ(sent[2].body, "");
}

// The two ways to open a session check in a different order. Signed out with the switch off, the
// preflight reports the switch, while start_session reports the missing sign-in and gets to the
// switch only once there is a user.
TEST_F(VoiceFixture, SwitchedOffOpeningIsRefusedWhileEndAndStatusStillReachTheService)
{
    switch_voice(false);
    const auto disabled
        = lib::AppError::make(ErrorKind::voiceDisabled, "Voice editing is not available in this version of Korvel.");
    const auto signed_out = lib::AppError::make(ErrorKind::unauthorized, "Sign in to use AI");
    EXPECT_EQ(voice::start_preflight(store, *client, start()).error(), disabled);
    EXPECT_EQ(voice::start_session(store, *client, start()).error(), signed_out);
    EXPECT_EQ(voice::heartbeat_session(store, *client, kSession).error(), signed_out);
    sign_in();
    EXPECT_EQ(voice::start_session(store, *client, start()).error(), disabled);
    EXPECT_EQ(voice::heartbeat_session(store, *client, kSession).error(), disabled);
    // With the switch off the heartbeat answers that even for an id that is no UUID.
    EXPECT_EQ(voice::heartbeat_session(store, *client, "1234").error(), disabled);
    // Every refusal above was decided locally, before a request was made.
    EXPECT_TRUE(voice_requests().empty());

    // Ending and querying ignore the switch, so a session opened earlier can still be closed after
    // voice editing is turned off.
    service.script("POST", "/v1/voice/sessions/" + kSession + "/end", reply(202, R"({"status":"terminating"})"));
    service.script("GET", "/v1/voice/sessions/" + kSession, reply(200, R"({"status":"closed","reason":"done"})"));
    EXPECT_EQ(voice::end_session(store, *client, kSession, "user_stopped").value().status,
        voice::VoiceSessionStatus::terminating);
    EXPECT_EQ(voice::session_status(*client, kSession).value().reason, "done");
    EXPECT_EQ(voice_requests().size(), 2u);
}

// The preflight gives the caller the local refusals in advance, without opening anything on the
// service.
TEST_F(VoiceFixture, PreflightChecksEverythingAndSendsNothing)
{
    EXPECT_EQ(voice::start_preflight(store, *client, start()).error(),
        lib::AppError::make(ErrorKind::unauthorized, "Sign in to use AI"));
    sign_in();
    EXPECT_TRUE(voice::start_preflight(store, *client, start()));
    EXPECT_EQ(voice::start_preflight(store, *client, start("1234")).error(),
        lib::AppError::make(ErrorKind::blocked, "Invalid voice session or device identifier."));
    auto request = start();
    // The mode is compared with its case, so the same word in capitals is refused.
    request.mode = "PARAGRAPH_EDIT";
    EXPECT_EQ(voice::start_preflight(store, *client, request).error(),
        lib::AppError::make(ErrorKind::blocked, "Invalid voice session request."));
    // Looks at the whole log rather than the voice requests, so a token refresh would be noticed
    // too.
    EXPECT_TRUE(service.log().empty());
}

// The 404 decides the kind, even though the body carries the code unauthorized. This evidence
// holds backend, session id and user, but no attempt or refusal.
TEST_F(VoiceFixture, NotFoundCarriesEvidenceFromEndAndStatusButNotFromTheHeartbeat)
{
    sign_in();
    const auto gone = reply(404, R"({"error":{"code":"unauthorized","message":"No such session"}})");
    service.script("POST", "/v1/voice/sessions/" + kSession + "/heartbeat", gone);
    service.script("POST", "/v1/voice/sessions/" + kSession + "/end", gone);
    service.script("GET", "/v1/voice/sessions/" + kSession, gone);
    const std::string with_evidence = R"({"code":"notFound","evidence":{"backend":")" + backend() + R"(","sessionId":")"
        + kSession + R"(","user":")" + kUserPrint + R"("},"message":"No such session"})";
    EXPECT_EQ(wire(voice::heartbeat_session(store, *client, kSession).error()),
        R"({"code":"notFound","message":"No such session"})");
    EXPECT_EQ(wire(voice::end_session(store, *client, kSession, "completed").error()), with_evidence);
    EXPECT_EQ(wire(voice::session_status(*client, kSession).error()), with_evidence);

    // The end pairs statuses strictly; the status query does not.
    service.script("POST", "/v1/voice/sessions/" + kSession + "/end", reply(200, R"({"status":"active"})"));
    // The same 200 with the status active is an error for the end call, since the session was not
    // closed, and an ordinary answer for the query.
    service.script("GET", "/v1/voice/sessions/" + kSession, reply(200, R"({"status":"active"})"));
    EXPECT_EQ(wire(voice::end_session(store, *client, kSession, "completed").error()),
        R"({"code":"parse","message":"The voice service returned an unsupported response."})");
    EXPECT_TRUE(voice::session_status(*client, kSession));
}

// Heartbeat, end and start send the device id and so need one. The status query sends only the
// session id, in its URL.
TEST_F(VoiceFixture, AMissingDeviceIdBlocksHeartbeatAndEndButNotStatus)
{
    sign_in();
    // The constructor has already loaded an id, but the calls below no longer find one once the
    // file is gone.
    std::filesystem::remove(dir / "settings.json"); // defaults: an empty sync_device_id
    const auto invalid = lib::AppError::make(ErrorKind::blocked, "Invalid voice session or device identifier.");
    EXPECT_EQ(voice::heartbeat_session(store, *client, kSession).error(), invalid);
    EXPECT_EQ(voice::end_session(store, *client, kSession, "completed").error(), invalid);
    EXPECT_EQ(voice::start_session(store, *client, start()).error(), invalid);
    EXPECT_EQ(voice::heartbeat_session(store, *client, "1234").error(), invalid);
    EXPECT_TRUE(voice_requests().empty());
    // The id goes into the path in the form given, here with its urn:uuid: prefix.
    service.script("GET", "/v1/voice/sessions/urn:uuid:" + kSession, reply(200, R"({"status":"closed"})"));
    EXPECT_TRUE(voice::session_status(*client, "urn:uuid:" + kSession));
    EXPECT_EQ(voice::session_status(*client, "1234").error(), invalid);
    // The query for 1234 was refused before sending, so only the urn form reached the service.
    EXPECT_EQ(voice_requests().size(), 1u);
}

// Arming checks in the opposite order to opening a session: the switch first, then privacy mode.
TEST_F(VoiceFixture, ArmingAsksTheSwitchThenPrivacyModeAndARefusalKeepsTheEarlierArm)
{
    testing_support::FakeApp app;
    // The fixture owns the store, so this pointer has an empty deleter. The app is local to the
    // test body and is gone before the store is.
    auto settings = std::shared_ptr<settings::SettingsStore>(&store, [](settings::SettingsStore*) {});
    app.state().manage(settings);
    auto arm = std::make_shared<voice::MicArm>();
    app.state().manage(arm);
    const auto table = lib::build_command_table();
    // A success is the JSON text null, and a failure carries the wire form of the error as its
    // payload.
    const auto arm_call = [&](const std::string& id) {
        return app.call(table, "voice_arm_microphone", lib::Json {{"requestId", id}}).outcome;
    };
    EXPECT_EQ(arm_call("a").value(), "null");
    ASSERT_TRUE(store.set_privacy_mode(true));
    EXPECT_EQ(arm_call("b").error().payload,
        R"({"code":"blocked","message":"Voice editing is unavailable in privacy mode."})");
    // Privacy mode is still on here, so the voiceDisabled answer shows that the switch is asked
    // first.
    switch_voice(false);
    EXPECT_EQ(arm_call("c").error().payload,
        R"({"code":"voiceDisabled","message":"Voice editing is not available in this version of Korvel."})");
    // Disarming succeeds with the switch off and privacy mode on. The id b was never armed, so the
    // arm made for a stays.
    EXPECT_EQ(app.call(table, "voice_disarm_microphone", lib::Json {{"requestId", "b"}}).outcome.value(), "null");
    // The arm made before privacy mode still admits its one request.
    EXPECT_TRUE(voice::on_permission_request(*arm, voice::Permission::microphone));
    // The request above used up the arm, so a second one is refused.
    EXPECT_FALSE(voice::on_permission_request(*arm, voice::Permission::microphone));
}

} // namespace voice_sessions_test
