/*
 * Checks the rules for voice messages and the microphone arm without any network. Replies are
 * built as text plus parsed JSON and given to the parsers directly, mostly by editing one member
 * of a valid reply at a time. The expected outputs are compared as complete JSON text, so member
 * order and number format count as well. The arm tests use a clock that moves only when the test
 * moves it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lib/dispatcher.h"
#include "platform/rfc3339.h"
#include "voice/mic_arm.h"
#include "voice/wire.h"

namespace voice_wire_test {

using http::Json;
using lib::ErrorKind;

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kDevice = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A reply as the transport hands it over: the text as received and its parse.
http::JsonReply reply_of(int status, const std::string& text)
{
    // The last argument turns exceptions off, so text that is not JSON becomes a discarded value
    // and still reaches the parser under test. The original text is kept because a parsed object
    // no longer shows a repeated member.
    auto body = Json::parse(text, nullptr, false);
    return http::JsonReply {static_cast<std::uint16_t>(status), body, text};
}
// Goes through the serialized text, so that text and parsed body agree.
http::JsonReply reply_json(int status, const Json& body) { return reply_of(status, body.dump()); }

// A valid reply that the tests copy and edit. Its half second in expires_at and quarter second in
// the budget show that fractions survive, and the member unlisted shows that unknown members are
// ignored.
Json start_reply()
{
    return {
        {"session_id", kSession},
        {"sdp", "v=0\r\nanswer"},
        {"data_channel_label", "oai-events"},
        {"model", "gpt-live-1"},
        {"started_at", "2026-03-01T10:00:00Z"},
        {"expires_at", "2026-03-01T10:30:00.5Z"},
        {"lease_expires_at", "2026-03-01T10:01:00Z"},
        {"max_session_seconds", 1800},
        {"heartbeat_interval_seconds", 20},
        {"budget", {{"remaining_seconds", 900.25}}},
        {"allowed_client_events", {"session.update", "session.commentary.append", "session.thinking.append"}},
        {"delegation", "client"},
        {"privacy",
            {{"store", false}, {"backend_media_proxy", false}, {"backend_stores_content", false},
                {"transient_close_socket_may_receive_content", true}}},
        {"unlisted", {{"anything", {1, 2}}}},
    };
}

std::string unsupported() { return voice::unsupported_response_error().message; }

TEST(VoiceWire, StartBodyChecksIdentifiersModeAndOfferInOrder)
{
    // Each row must fail with the error of the first check it breaks. Blank offers are refused
    // too, and the ideographic space U+3000 counts as blank. An offer of 32769 bytes breaks the
    // offer limit and is blocked, while one of 32768 bytes passes that check and then makes the
    // whole body too large.
    struct Case {
        std::string session, mode, sdp, device;
        ErrorKind code;
        std::string message;
    } refused[] = {
        {"1234", "paragraph_edit", "v=0", kDevice, ErrorKind::blocked, "Invalid voice session or device identifier."},
        {kSession, "paragraph_edit", "v=0", "", ErrorKind::blocked, "Invalid voice session or device identifier."},
        // The identifier check comes before the mode check.
        {"1234", "PARAGRAPH_EDIT", "", kDevice, ErrorKind::blocked, "Invalid voice session or device identifier."},
        {kSession, "PARAGRAPH_EDIT", "v=0", kDevice, ErrorKind::blocked, "Invalid voice session request."},
        {kSession, "paragraph_edit", " \r\n\t\u3000 ", kDevice, ErrorKind::blocked, "Invalid voice session request."},
        {kSession, "paragraph_edit", std::string(32769, 'a'), kDevice, ErrorKind::blocked,
            "Invalid voice session request."},
        // Within the offer limit, but the body around it is longer.
        {kSession, "paragraph_edit", std::string(32768, 'a'), kDevice, ErrorKind::payloadTooLarge,
            "The voice connection description is too large."},
    };
    for (const auto& c : refused) {
        auto body = voice::start_request_body(c.session, c.sdp, c.mode, c.device);
        ASSERT_FALSE(body) << c.session << " " << c.mode;
        EXPECT_EQ(body.error(), lib::AppError::make(c.code, c.message)) << c.session << " " << c.mode;
    }

    // The identifier forms are sent exactly as given.
    for (std::string id : std::vector<std::string> {"0F8FAD5BD9CB469FA16570867728950E",
             "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", kSession}) {
        // Capitals, missing hyphens, braces and the urn prefix are all valid forms. None is
        // rewritten, because the service's reply is later compared with the same text.
        auto body = voice::start_request_body(id, "v=0\r\n", "paragraph_edit", kDevice);
        ASSERT_TRUE(body) << id;
        EXPECT_EQ(body->dump(),
            R"({"device_id":")" + kDevice
                + R"(","mode":"paragraph_edit","privacy_mode":"off","sdp":"v=0\r\n","session_id":")" + id + R"("})");
    }
    // A body of exactly the limit passes; one byte more does not.
    const std::size_t frame = voice::start_request_body(kSession, "x", "paragraph_edit", kDevice)->dump().size() - 1;
    // The frame is the size of the body without its offer, measured with a one-byte offer and
    // reduced by 1. An x needs no JSON escape, so 32768 - frame of them give a body of exactly
    // 32768 bytes.
    EXPECT_TRUE(voice::start_request_body(kSession, std::string(32768 - frame, 'x'), "paragraph_edit", kDevice));
    EXPECT_EQ(
        voice::start_request_body(kSession, std::string(32769 - frame, 'x'), "paragraph_edit", kDevice).error().code,
        ErrorKind::payloadTooLarge);
}

TEST(VoiceWire, TimeSpansAreInstantsToTheNanosecondAcrossOffsets)
{
    // A span is accepted from 0 up to 31536000 seconds, which is 365 days of 86400 seconds.
    // Offsets are applied first: 11:00 at +01:00 is 10:00 UTC, and 23:30 at -02:30 is 02:00 on the
    // next day. Digits after the ninth are dropped, so .123456789123 leaves 0.876543211 to the
    // next full second. Lower-case t and z are allowed, but a space, a missing offset, an offset
    // without its colon or a day that does not exist is not.
    struct Case {
        std::string earlier, later;
        bool accepted;
        double seconds;
    } cases[] = {
        {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", true, 0},
        {"2026-03-01T10:00:00Z", "2026-03-01T09:59:59Z", false, -1},
        {"2026-03-01T10:00:00.000000001Z", "2026-03-01T11:00:00.000000003+01:00", true, 2e-9},
        {"2026-03-01T23:30:00-02:30", "2026-03-02T02:00:00z", true, 0},
        {"2026-03-01t10:00:00.123456789123Z", "2026-03-01T10:00:01Z", true, 0.876543211},
        {"2025-03-01T00:00:00Z", "2026-03-01T00:00:00Z", true, 31536000},
        {"2025-03-01T00:00:00Z", "2026-03-01T00:00:00.001Z", false, 31536000.001},
        {"2024-02-29T00:00:00Z", "2024-03-01T00:00:00Z", true, 86400},
        {"2023-02-29T00:00:00Z", "2023-03-01T00:00:00Z", false, 0},
        {"2026-03-01 10:00:00Z", "2026-03-01T10:00:00Z", false, 0},
        {"2026-03-01T10:00:00", "2026-03-01T10:00:00Z", false, 0},
        {"2026-03-01T10:00:00+0100", "2026-03-01T10:00:00Z", false, 0},
        {"2026-03-01T10:00:00.Z", "2026-03-01T10:00:00Z", false, 0},
        {"2026-13-01T10:00:00Z", "2026-03-01T10:00:00Z", false, 0},
        {"2026-03-01T24:00:00Z", "2026-03-01T10:00:00Z", false, 0},
    };
    for (const auto& c : cases) {
        auto span = voice::timestamps_plausible(c.earlier, c.later);
        EXPECT_EQ(span.accepted, c.accepted) << c.earlier << " " << c.later;
        // The length is compared only where both times can be read; for the other rows the refusal
        // is all that is checked.
        if (platform::read_rfc3339(c.earlier) && platform::read_rfc3339(c.later)) {
            // The tolerance lies far below the 2e-9 of the nanosecond row, so an error of a single
            // nanosecond would fail there.
            EXPECT_NEAR(span.seconds, c.seconds, 1e-12) << c.earlier << " " << c.later;
        }
    }
}

TEST(VoiceWire, StartReplyPassesOnlyWhenEveryRuleHolds)
{
    // The status is 201 here and 200 further down, and the parser takes both.
    auto started = voice::parse_start_reply(reply_json(201, start_reply()), kSession);
    ASSERT_TRUE(started) << started.error().message;
    // Members come out in the order they are written, not sorted as in the request body. From
    // 10:00:00 to 10:30:00.5 is 1800.5 seconds, and from the lease end at 10:01:00 to the expiry
    // is 1740.5.
    EXPECT_EQ(voice::to_json(*started).dump(),
        R"({"sessionId":")" + kSession
            + R"(","sdp":"v=0\r\nanswer","maxSessionSeconds":1800,"heartbeatIntervalSeconds":20,)"
              R"("sessionSeconds":1800.5,"leaseBeforeExpirySeconds":1740.5,"remainingSeconds":900.25,)"
              R"("allowedClientEvents":["session.update","session.commentary.append","session.thinking.append"]})");

    using Edit = std::function<void(Json&)>;
    // Edits at the edge of a rule that must still pass. A lease may end exactly at the expiry,
    // 12:30:00.5 at +02:00 is the same instant as before, and the year from March 2026 has 365
    // days. The answer only has to be non-empty, so a single space is enough, unlike in the offer.
    const std::vector<std::pair<std::string, Edit>> accepted = {
        {"remaining 0 and integer", [](Json& b) { b["budget"]["remaining_seconds"] = 0; }},
        {"lease at expiry", [](Json& b) { b["lease_expires_at"] = b["expires_at"]; }},
        {"expiry in another zone", [](Json& b) { b["expires_at"] = "2026-03-01T12:30:00.5+02:00"; }},
        {"a year exactly", [](Json& b) { b["expires_at"] = "2027-03-01T10:00:00Z"; }},
        {"retention null", [](Json& b) { b["privacy"]["zero_data_retention"] = nullptr; }},
        {"retention true", [](Json& b) { b["privacy"]["zero_data_retention"] = true; }},
        {"white space answer", [](Json& b) { b["sdp"] = " "; }},
    };
    for (const auto& [name, edit] : accepted) {
        // Each edit gets a fresh copy, so that one case cannot affect the next.
        Json body = start_reply();
        edit(body);
        EXPECT_TRUE(voice::parse_start_reply(reply_json(200, body), kSession)) << name;
    }
    // The budget is kept as a floating-point number, so a whole 120 in the reply is written back
    // as 120.0.
    Json whole_budget = start_reply();
    whole_budget["budget"]["remaining_seconds"] = 120;
    auto whole = voice::parse_start_reply(reply_json(200, whole_budget), kSession);
    EXPECT_EQ(voice::to_json(whole.value())["remainingSeconds"].dump(), "120.0");

    // Each edit breaks one rule, and each must give the same error. Texts are compared exactly: a
    // trailing space in the label or a capital in the model is enough. The counts must be written
    // as integers that fit 32 bits, so 30.0 fails, and so does 4294967296, one more than the
    // largest such value. The privacy flags must be present as well as false.
    const std::vector<std::pair<std::string, Edit>> refused = {
        {"other session id", [](Json& b) { b["session_id"] = "{" + kSession + "}"; }},
        {"empty answer", [](Json& b) { b["sdp"] = ""; }},
        {"label", [](Json& b) { b["data_channel_label"] = "oai-events "; }},
        {"model", [](Json& b) { b["model"] = "GPT-live-1"; }},
        {"delegation", [](Json& b) { b["delegation"] = "server"; }},
        {"no session time", [](Json& b) { b["max_session_seconds"] = 0; }},
        {"no heartbeat", [](Json& b) { b["heartbeat_interval_seconds"] = 0; }},
        {"negative budget", [](Json& b) { b["budget"]["remaining_seconds"] = -0.5; }},
        {"stored", [](Json& b) { b["privacy"]["store"] = true; }},
        {"store missing", [](Json& b) { b["privacy"].erase("store"); }},
        {"media proxy", [](Json& b) { b["privacy"]["backend_media_proxy"] = true; }},
        {"content stored", [](Json& b) { b["privacy"]["backend_stores_content"] = true; }},
        {"event missing", [](Json& b) { b["allowed_client_events"] = {"session.commentary.append"}; }},
        {"lease after expiry", [](Json& b) { b["lease_expires_at"] = "2026-03-01T10:30:00.6Z"; }},
        {"expiry before start", [](Json& b) { b["expires_at"] = "2026-03-01T09:59:59Z"; }},
        {"a year and a millisecond", [](Json& b) { b["expires_at"] = "2027-03-01T10:00:00.001Z"; }},
        {"unreadable time", [](Json& b) { b["started_at"] = "yesterday"; }},
        {"integer with a point", [](Json& b) { b["max_session_seconds"] = 30.0; }},
        {"past 32 bits", [](Json& b) { b["max_session_seconds"] = 4294967296; }},
        {"negative integer", [](Json& b) { b["heartbeat_interval_seconds"] = -1; }},
        {"string for a number", [](Json& b) { b["budget"]["remaining_seconds"] = "1"; }},
        {"null required", [](Json& b) { b["model"] = nullptr; }},
        {"member missing", [](Json& b) { b.erase("delegation"); }},
    };
    for (const auto& [name, edit] : refused) {
        Json body = start_reply();
        edit(body);
        auto outcome = voice::parse_start_reply(reply_json(200, body), kSession);
        ASSERT_FALSE(outcome) << name;
        EXPECT_EQ(outcome.error(), voice::unsupported_response_error()) << name;
    }

    // Texts the parsed value cannot show: a member twice, an exponent, a body that is no object.
    std::string text = start_reply().dump();
    // The first text drops the closing brace and adds model again with the same value, so it is
    // the repetition that is refused and not the value. The last two are valid JSON that is no
    // object, and text that does not parse at all.
    for (const std::string& raw : {text.substr(0, text.size() - 1) + R"(,"model":"gpt-live-1"})",
             std::string(R"({"max_session_seconds":1e3,)") + text.substr(1), std::string("[1]"),
             std::string("not json")}) {
        auto outcome = voice::parse_start_reply(reply_of(200, raw), kSession);
        ASSERT_FALSE(outcome) << raw.substr(0, 40);
        EXPECT_EQ(outcome.error().message, unsupported());
    }

    // A refusal keeps the status mapping's own error.
    EXPECT_EQ(voice::parse_start_reply(reply_json(500, Json::object()), kSession).error(),
        lib::AppError::make(ErrorKind::http, "Service error (500): The service rejected the request"));
    // The code voice_disabled on a 403 becomes the kind forbidden, with the service's own message.
    // The rules for a valid body are not applied to a refusal.
    EXPECT_EQ(voice::parse_start_reply(
                  reply_of(403, std::string(R"({"error":{"code":"voice_disabled","message":"off"}})")), kSession)
                  .error(),
        lib::AppError::make(ErrorKind::forbidden, "off"));
}

// A heartbeat counts as successful only if the session is still active, so any other status is
// treated as an unsupported reply.
TEST(VoiceWire, HeartbeatReplyMustBeActiveWithALeaseBeforeExpiry)
{
    const Json good = {{"status", "active"}, {"expires_at", "2026-03-01T10:30:00Z"},
        {"lease_expires_at", "2026-03-01T10:29:00+00:00"}, {"remaining_seconds", 60}};
    // The lease ends at 10:29:00 and the session at 10:30:00, written with different forms of the
    // same offset, which gives 60.0.
    auto beat = voice::parse_heartbeat_reply(reply_json(200, good));
    ASSERT_TRUE(beat);
    EXPECT_EQ(
        voice::to_json(*beat).dump(), R"({"status":"active","leaseBeforeExpirySeconds":60.0,"remainingSeconds":60.0})");
    // Covers a known status other than active, the wrong case, a lease one second past the expiry,
    // a negative remainder and a missing one.
    for (auto edit : std::vector<std::function<void(Json&)>> {
             [](Json& b) { b["status"] = "settling"; },
             [](Json& b) { b["status"] = "Active"; },
             [](Json& b) { b["lease_expires_at"] = "2026-03-01T10:30:01Z"; },
             [](Json& b) { b["remaining_seconds"] = -1; },
             [](Json& b) { b.erase("remaining_seconds"); },
         }) {
        Json body = good;
        edit(body);
        EXPECT_EQ(voice::parse_heartbeat_reply(reply_json(200, body)).error(), voice::unsupported_response_error())
            << body.dump();
    }
}

TEST(VoiceWire, EndRepliesPairStatusesOnlyWhenStrict)
{
    // Strict parsing ties the HTTP status to the session status: 200 goes with closed or
    // mint_failed, 202 with a session that is still settling, and 201 with none of the rows here.
    // Without it, the status word alone decides. In the written form a missing reason becomes
    // null, while a missing or null retry hint is left out.
    struct Case {
        int http;
        std::string body;
        bool strict_ok;
        std::string written; // as a status reply
    } cases[] = {
        {200, R"({"status":"closed","reason":"done","retry_after_seconds":5})", true,
            R"({"status":"closed","reason":"done","retryAfterSeconds":5})"},
        {200, R"({"status":"mint_failed"})", true, R"({"status":"mint_failed","reason":null})"},
        {202, R"({"status":"settling","reason":null,"retry_after_seconds":null})", true,
            R"({"status":"settling","reason":null})"},
        {200, R"({"status":"active"})", false, R"({"status":"active","reason":null})"},
        {202, R"({"status":"closed"})", false, R"({"status":"closed","reason":null})"},
        {201, R"({"status":"terminating"})", false, R"({"status":"terminating","reason":null})"},
        {201, R"({"status":"closed"})", false, R"({"status":"closed","reason":null})"},
    };
    for (const auto& c : cases) {
        auto strict = voice::parse_end_reply(reply_of(c.http, c.body), true);
        EXPECT_EQ(strict.has_value(), c.strict_ok) << c.http << c.body;
        if (!strict) {
            EXPECT_EQ(strict.error(), voice::unsupported_response_error());
        }
        // The same reply is read again without strict pairing, and every row must pass with its
        // fields intact.
        auto status = voice::parse_end_reply(reply_of(c.http, c.body), false);
        ASSERT_TRUE(status) << c.http << c.body;
        EXPECT_EQ(voice::to_json(*status).dump(), c.written);
    }
    // Bodies that fail even without strict pairing: an unknown status, a repeated member, a
    // fractional retry hint, a reason that is a number and a missing status.
    for (const std::string raw : {R"({"status":"gone"})", R"({"status":"closed","status":"closed"})",
             R"({"status":"closed","retry_after_seconds":1.5})", R"({"status":"closed","reason":7})", R"({})"})
        EXPECT_EQ(voice::parse_end_reply(reply_of(200, raw), false).error(), voice::unsupported_response_error())
            << raw;
    // An HTTP error is mapped before the body rules apply, so strict parsing still reports
    // notFound here.
    EXPECT_EQ(voice::parse_end_reply(reply_of(404, std::string(R"({"error":{"message":"gone"}})")), true).error(),
        lib::AppError::make(ErrorKind::notFound, "gone"));
}

TEST(VoiceWire, RefusalsAreReadFromStatusAndErrorCodeOnly)
{
    // A refusal is recognized only if the status and the error code fit together. The code
    // unauthorized counts on a 401 but not on a 404, and forbidden does not count on a 500. Codes
    // are compared exactly, so a capital or a leading space gives no refusal. An error that is a
    // plain string and a body that is an array give none either.
    struct Case {
        int status;
        std::string body;
        std::optional<ErrorKind> refusal;
    } cases[] = {
        {401, R"({"error":{"code":"unauthorized"}})", ErrorKind::unauthorized},
        {401, R"({"error":{"code":"Unauthorized"}})", std::nullopt},
        {401, R"({"error":"unauthorized"})", std::nullopt},
        {401, R"({})", std::nullopt},
        {403, R"({"error":{"code":"forbidden"}})", ErrorKind::forbidden},
        {403, R"({"error":{"code":"voice_disabled"}})", ErrorKind::forbidden},
        {403, R"({"error":{"code":"other"}})", std::nullopt},
        {413, R"({"error":{"code":"payload_too_large"}})", ErrorKind::payloadTooLarge},
        {429, R"({"error":{"code":"rate_limited"}})", ErrorKind::rateLimited},
        {429, R"({"error":{"code":"daily_limit_reached"}})", ErrorKind::dailyLimitReached},
        {429, R"({"error":{"code":" rate_limited"}})", std::nullopt},
        {404, R"({"error":{"code":"unauthorized"}})", std::nullopt},
        {500, R"({"error":{"code":"forbidden"}})", std::nullopt},
        {401, R"(["unauthorized"])", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(voice::classify_refusal(reply_of(c.status, c.body)), c.refusal) << c.status << c.body;
}

TEST(VoiceWire, EvidenceFingerprintsAndTheErrorObjectInByteOrder)
{
    auto empty = voice::refusal_evidence("", kSession, std::nullopt, std::nullopt, "b");
    EXPECT_EQ(empty.user, "6c62272e07bb014262b821756295c58d"); // the offset basis itself
    // One byte takes the hash through one round, an exclusive or followed by a multiplication, so
    // this checks the step that the empty id skips.
    EXPECT_EQ(voice::refusal_evidence("a", kSession, std::nullopt, std::nullopt, "b").user,
        "d228cb696f1a8caf78912b704e4a8964");
    EXPECT_EQ(voice::backend_fingerprint("http://127.0.0.1:9"), "8225ff17c48160a369f9310dc9b6e781");

    auto error = lib::AppError::make(ErrorKind::unauthorized, "Your session is no longer valid. x");
    error.evidence
        = voice::to_json(voice::refusal_evidence("u1", "{" + kSession + "}", ErrorKind::unauthorized, 2, "be"));
    // The evidence keeps the session id as it was sent, braces included, while the user appears
    // only as a fingerprint. Members are sorted by name, both in the error and inside the
    // evidence.
    EXPECT_EQ(error.to_wire().dump(),
        R"({"code":"unauthorized","evidence":{"attempt":2,"backend":"be","refusal":"unauthorized","sessionId":"{)"
            + kSession
            + R"(}","user":"0880956292ab1be95aa0733055c926c3"},"message":"Your session is no longer valid. x"})");

    auto not_found
        = voice::with_not_found_evidence(lib::AppError::make(ErrorKind::notFound, "gone"), "u1", kSession, "be");
    // Refusal and attempt are not set for this kind of evidence and are left out rather than
    // written as null.
    EXPECT_EQ(lib::Json(*not_found.evidence).dump(),
        R"({"backend":"be","sessionId":")" + kSession + R"(","user":"0880956292ab1be95aa0733055c926c3"})");
    // Only a notFound error gains evidence; any other kind is returned as it was.
    auto other = voice::with_not_found_evidence(lib::AppError::make(ErrorKind::http, "x"), "u1", kSession, "be");
    EXPECT_EQ(other.to_wire().dump(), R"({"code":"http","message":"x"})");
}

// Time for the arm tests, starting at the clock's epoch and changed only by adding to now.
struct ManualClock {
    std::chrono::steady_clock::time_point now {};
    voice::MicArm::Clock reader()
    {
        // The reader refers to this object, so the clock must outlive the arm that uses it. The
        // tests declare the clock first for that reason.
        return [this] { return now; };
    }
};

TEST(MicArm, OneMicrophoneRequestWithinThirtySecondsOfTheArm)
{
    using std::chrono::seconds;
    ManualClock clock;
    voice::MicArm arm(clock.reader());
    // Each call is a real request and uses up a valid arm, so the order of the checks below
    // matters.
    const auto mic = [&] { return voice::on_permission_request(arm, voice::Permission::microphone); };

    EXPECT_FALSE(mic()); // never armed
    arm.arm("r1");
    // 29 seconds is inside the window, so the request is granted and the arm is spent.
    clock.now += seconds(29);
    EXPECT_TRUE(mic());
    EXPECT_FALSE(mic()); // consumed

    arm.arm("r2");
    clock.now += seconds(31);
    EXPECT_FALSE(mic()); // too old, and gone with it
    // The refused request has already removed the arm, and moving the clock on does not bring it
    // back.
    clock.now += seconds(1);
    EXPECT_FALSE(mic());

    // 29.999 s is 29 whole seconds; 30 s is not under 30.
    arm.arm("r3");
    // Age is cut to whole seconds before it is compared, which makes this the last millisecond
    // that still passes.
    clock.now += std::chrono::milliseconds(29999);
    EXPECT_TRUE(mic());
    arm.arm("r4");
    clock.now += seconds(30);
    EXPECT_FALSE(mic());

    // A new arm replaces the old one and restarts the time.
    arm.arm("a");
    // The arm for a is 20 seconds old when b replaces it. At the request a would be 40 seconds old
    // and too late, but b is only 20. Disarming a does nothing, because b is the id now held.
    clock.now += seconds(20);
    arm.arm("b");
    clock.now += seconds(20);
    arm.disarm("a");
    EXPECT_TRUE(mic());

    arm.arm("b");
    // Ids must match exactly, so neither the capital letter nor the trailing space removes the
    // arm.
    arm.disarm("B");
    arm.disarm("b ");
    EXPECT_TRUE(mic());
    arm.arm("b");
    // The exact id does remove it, although no time has passed since arming.
    arm.disarm("b");
    EXPECT_FALSE(mic());
    arm.disarm("b"); // empty: nothing changes
}

// An arm covers a request for the microphone alone. Asking for microphone and camera together is
// refused like the others.
TEST(MicArm, EveryOtherPermissionIsRefusedAndLeavesTheArmAlone)
{
    ManualClock clock;
    voice::MicArm arm(clock.reader());
    arm.arm("r1");
    for (auto kind : {voice::Permission::camera, voice::Permission::microphone_and_camera,
             voice::Permission::desktop_capture, voice::Permission::pointer_lock, voice::Permission::notifications,
             voice::Permission::geolocation, voice::Permission::other})
        EXPECT_FALSE(voice::on_permission_request(arm, kind)) << static_cast<int>(kind);
    // The clock has not moved, so this succeeds only if none of the refused requests used up the
    // arm.
    EXPECT_TRUE(voice::on_permission_request(arm, voice::Permission::microphone));
}

} // namespace voice_wire_test
