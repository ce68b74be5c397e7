#include <gtest/gtest.h>

#include "auth/account_key.h"
#include "auth/records.h"
#include "auth/replies.h"

namespace auth_records_test {

using auth::Json;

TEST(AuthRecords, SessionResponses)
{
    auto empty = auth::read_session_response(Json::object()).value();
    EXPECT_EQ(empty.access_token, "");
    EXPECT_EQ(empty.refresh_token, "");
    EXPECT_EQ(empty.expires_in, 3600u);
    EXPECT_FALSE(empty.user);

    auto full = auth::read_session_response(Json::parse(
        R"({"access_token":"a","refresh_token":"r","expires_in":5,"user":{"id":"u","extra":[1]},"more":{}})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->user->id, "u");
    EXPECT_FALSE(full->user->email);
    EXPECT_FALSE(auth::read_session_response(Json::parse(R"({"user":null})"))->user);

    for (const char* bad : {R"({"expires_in":null})", R"({"expires_in":3600.5})", R"({"expires_in":-1})",
             R"({"access_token":null})", R"({"user":{"email":"e"}})", R"({"user":{"id":"u","email":3}})", "[]"})
        EXPECT_FALSE(auth::read_session_response(Json::parse(bad))) << bad;
    // The failure says where the problem is.
    EXPECT_EQ(
        auth::read_session_response(Json::parse(R"({"user":{"id":"u","email":3}})")).error().rfind("user.email", 0),
        0u);
}

TEST(AuthRecords, AccountSummaryReadsStrictlyAndWritesEveryMember)
{
    auto minimal = auth::read_account_summary(
        Json::parse(R"({"email":"a@b","account_type":"personal","organization":null,"x":{"y":[]}})"));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(auth::to_json(*minimal).dump(),
        R"({"email":"a@b","account_type":"personal","organization":null,"default_model":null})");

    auto member = auth::read_account_summary(Json::parse(R"({"email":"a@b","account_type":"organization",
        "organization":{"id":"o","name":"Org","role":"admin","membership":"active"},"default_model":"m"})"));
    ASSERT_TRUE(member) << member.error();
    EXPECT_EQ(auth::to_json(*member).dump(),
        R"({"email":"a@b","account_type":"organization","organization":{"id":"o","name":"Org","status":null,)"
        R"("role":"admin","membership":"active"},"default_model":"m"})");

    auto capital = auth::read_account_summary(Json::parse(R"({"email":"a@b","account_type":"Personal"})"));
    ASSERT_FALSE(capital);
    EXPECT_NE(capital.error().find("personal"), std::string::npos);
    EXPECT_NE(capital.error().find("organization"), std::string::npos);
    EXPECT_FALSE(auth::read_account_summary(Json::parse(R"({"email":"a@b","account_type":"organization",
        "organization":{"id":"o","name":"Org","role":"admin"}})")));
}

TEST(AuthRecords, OrganizationAndMembers)
{
    EXPECT_FALSE(auth::read_organization_summary(Json::parse(R"({"organization":null})")));
    auto org = auth::read_organization_summary(Json::parse(R"({"organization":{"id":"o","name":"N"}})"));
    EXPECT_EQ(auth::to_json(org.value()).dump(), R"({"organization":{"id":"o","name":"N","status":null}})");

    EXPECT_TRUE(auth::read_members_response(Json::parse(R"({"members":[]})"))->members.empty());
    EXPECT_FALSE(auth::read_members_response(Json::parse(R"({"members":null})")));
    const char* one = R"({"user_id":"u","email":"e","role":"admin","status":"active","created_at":"t"})";
    auto two = auth::read_members_response(Json::parse(std::string(R"({"members":[)") + one + "," + one + "]}"));
    ASSERT_TRUE(two);
    EXPECT_EQ(auth::to_json(*two)["members"][1].dump(), one);
    auto broken = auth::read_members_response(Json::parse(
        std::string(R"({"members":[)") + one + R"(,{"user_id":"u","email":"e","role":"r","status":"s"}]})"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "members[1]: missing field `created_at`");
}

TEST(ServiceReplies, StatusesMapToCodesAndMessages)
{
    using lib::ErrorKind;
    struct Case {
        int status;
        const char* body;
        ErrorKind code;
        const char* message;
    };
    const Case cases[] = {
        {401, R"({"error":{"message":"expired"}})", ErrorKind::unauthorized,
            "Your session is no longer valid. expired"},
        {403, R"({"msg":"no"})", ErrorKind::forbidden, "no"},
        {404, R"({"message":"none"})", ErrorKind::notFound, "none"},
        {409, R"({"error":"text"})", ErrorKind::conflict, "The service rejected the request"},
        {413, R"({"error":{"message":""}})", ErrorKind::payloadTooLarge, ""},
        {429, R"({"error":{"code":"daily_limit_reached","message":"day"}})", ErrorKind::dailyLimitReached, "day"},
        {429, R"({"error":{"code":"slow_down","message":"wait"}})", ErrorKind::rateLimited, "wait"},
        {400, R"({"error":{"code":"daily_limit_reached","message":"day"}})", ErrorKind::http,
            "Service error (400): day"},
        {503, R"({"error":{"code":"provider_rate_limited","message":"p"}})", ErrorKind::providerRateLimited, "p"},
        {503, R"({"error":{"message":"down"}})", ErrorKind::http, "Service error (503): down"},
        {504, R"({"error":{"message":"anything"}})", ErrorKind::timeout, "anything"},
        {500, R"({"message":"boom"})", ErrorKind::http, "Service error (500): boom"},
        {500, R"({"message":""})", ErrorKind::http, "Service error (500): "},
        {302, R"({})", ErrorKind::http, "Service error (302): The service rejected the request"},
    };
    for (const auto& c : cases) {
        auto mapped = auth::check_service_response({static_cast<std::uint16_t>(c.status), Json::parse(c.body)});
        ASSERT_FALSE(mapped) << c.status << c.body;
        EXPECT_EQ(mapped.error(), lib::AppError::make(c.code, c.message)) << c.status << c.body;
    }
    EXPECT_TRUE(auth::check_service_response({204, Json {{"message", ""}}}));

    const Case auth_cases[] = {
        {400, R"({"msg":"bad code"})", ErrorKind::unauthorized, "bad code"},
        {401, R"({"error":{"message":"no"}})", ErrorKind::unauthorized, "no"},
        {422, R"({"message":"weak"})", ErrorKind::conflict, "weak"},
        {409, R"({})", ErrorKind::conflict, "The service rejected the request"},
        {429, R"({"msg":"later"})", ErrorKind::rateLimited, "later"},
        {500, R"({"msg":"down"})", ErrorKind::http, "Authentication failed (500): down"},
        {403, R"({})", ErrorKind::http, "Authentication failed (403): The service rejected the request"},
    };
    for (const auto& c : auth_cases)
        EXPECT_EQ(auth::check_auth_response(static_cast<std::uint16_t>(c.status), Json::parse(c.body)),
            lib::AppError::make(c.code, c.message))
            << c.status;
}

TEST(ServiceReplies, UnconfirmedWritesAndTimeLimits)
{
    const auto timeout = lib::AppError::make(lib::ErrorKind::timeout, "Request timed out");
    const auto changed = auth::identity_changed_error();
    const std::string tail = " may have reached the service and its outcome may still be reconciling. Refresh before "
                             "trying again.";
    EXPECT_EQ(auth::describe_unconfirmed_write("GET", "/v1/me", timeout), timeout);
    EXPECT_EQ(auth::describe_unconfirmed_write("OPTIONS", "/v1/x", changed), changed);
    EXPECT_EQ(auth::describe_unconfirmed_write("POST", "/v1/feedback", timeout),
        lib::AppError::make(lib::ErrorKind::timeout, "The managed request" + tail));
    EXPECT_EQ(auth::describe_unconfirmed_write("PATCH", "/v1/organization/members/u", changed),
        lib::AppError::make(lib::ErrorKind::cancelled, "The account change" + tail));
    const auto http = lib::AppError::make(lib::ErrorKind::http, "Request failed: x");
    EXPECT_EQ(auth::describe_unconfirmed_write("POST", "/v1/feedback", http), http);
    EXPECT_EQ(auth::describe_unconfirmed_write("get", "/v1/me", timeout).message, "The managed request" + tail);

    const std::pair<const char*, int> limits[] = {{"/v1/chat/completions", 120}, {"/v1/feedback", 45},
        {"/v1/contents", 40}, {"/v1/search", 30}, {"/v1/voice/sessions", 15}, {"/v1/voice/sessions/abc", 30},
        {"/v1/chat/completions?x=1", 30}, {"/v1/me", 30}};
    for (const auto& [path, seconds] : limits)
        EXPECT_EQ(auth::timeout_for_path(path).count(), seconds) << path;
}

TEST(AccountKey, TrimmedLowerCasedFnv1a128)
{
    // FNV-1a 128 of the empty input is the offset basis.
    EXPECT_EQ(edit_ratings::account_key(""), "6c62272e07bb014262b821756295c58d");
    EXPECT_EQ(edit_ratings::account_key(" \tAnn@Example.COM\r\n"), edit_ratings::account_key("ann@example.com"));
    EXPECT_NE(edit_ratings::account_key("\vann@example.com"), edit_ratings::account_key("ann@example.com"));
    EXPECT_NE(edit_ratings::account_key("ÄNN"), edit_ratings::account_key("äNN"));
    EXPECT_EQ(edit_ratings::account_key("a"), "d228cb696f1a8caf78912b704e4a8964");
}

} // namespace auth_records_test
