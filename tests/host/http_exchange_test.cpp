#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_service.h"
#include "http/cancel_registry.h"
#include "http/exchange.h"

namespace http_exchange_test {

using std::chrono::milliseconds;

struct ExchangeFixture : ::testing::Test {
    fakes::FakeService service;

    http::JsonRequest get(std::string target = "/x", milliseconds timeout = milliseconds(5000))
    {
        http::JsonRequest request;
        request.method = "GET";
        request.url = service.base_url() + target;
        request.timeout = timeout;
        request.allow_loopback_http = true;
        return request;
    }
    static fakes::Reply reply(int status, std::string body, std::string type = "application/json")
    {
        fakes::Reply r;
        r.status = status;
        r.body = std::move(body);
        r.content_type = std::move(type);
        return r;
    }
};

TEST_F(ExchangeFixture, BodiesAreReadWhateverTheStatus)
{
    struct Case {
        fakes::Reply reply;
        http::Json body;
    };
    const std::vector<Case> cases = {
        {reply(204, "", "text/plain"), {{"message", ""}}},
        {reply(502, "<html>Bad gateway</html>", "text/html"), {{"message", "<html>Bad gateway</html>"}}},
        {reply(404, R"({"error":{"message":"gone"}})"), {{"error", {{"message", "gone"}}}}},
        {reply(200,
             "{\"text\":\"a\xff"
             "b\"}"),
            {{"text",
                "a\xEF\xBF\xBD"
                "b"}}},
        {reply(200, "[1] [2]"), {{"message", "[1] [2]"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        service.script("GET", "/case" + std::to_string(i), cases[i].reply);
        auto answer = http::send_json(get("/case" + std::to_string(i)));
        ASSERT_TRUE(answer) << i << ": " << answer.error().message;
        EXPECT_EQ(answer->status, cases[i].reply.status) << i;
        EXPECT_EQ(answer->body, cases[i].body) << i;
    }
}

TEST_F(ExchangeFixture, TheReplyLimitIsInclusive)
{
    const std::string exact(http::kReplyLimit - 2, 'a');
    auto chunked = reply(200, "\"" + exact + "\"");
    chunked.chunked = true;
    service.script("GET", "/exact", chunked);
    auto over = reply(200, "\"" + exact + "a\"");
    over.chunked = true;
    service.script("GET", "/streamed-over", over);
    service.script("GET", "/declared-over", reply(200, "\"" + exact + "a\""));

    // 8 MiB each way: the limit is under test, not the speed of a busy machine.
    const milliseconds unhurried(120000);
    auto accepted = http::send_json(get("/exact", unhurried));
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->body.get<std::string>().size(), exact.size());
    for (const char* target : {"/streamed-over", "/declared-over"}) {
        auto refused = http::send_json(get(target, unhurried));
        ASSERT_FALSE(refused) << target;
        EXPECT_EQ(refused.error(), lib::AppError::make(lib::ErrorKind::http, std::string(http::kReplyTooLarge)));
    }
}

TEST_F(ExchangeFixture, TimeOutsBeforeTheHeadAndInTheBody)
{
    auto late_head = reply(200, "{}");
    late_head.delay = milliseconds(2000);
    service.script("GET", "/late-head", late_head);
    auto stalled = reply(200, "{}");
    stalled.body_stall = milliseconds(2000);
    service.script("GET", "/stalled-body", stalled);

    EXPECT_EQ(http::send_json(get("/late-head", milliseconds(300))).error(),
        lib::AppError::make(lib::ErrorKind::timeout, "Request timed out"));
    EXPECT_EQ(http::send_json(get("/stalled-body", milliseconds(300))).error(),
        lib::AppError::make(lib::ErrorKind::timeout, "Response body timed out"));
}

TEST_F(ExchangeFixture, RefusedRequestsSendNothing)
{
    auto plain = get();
    plain.allow_loopback_http = false; // a release build speaks only https
    auto refused = http::send_json(plain);
    EXPECT_EQ(refused.error().code, lib::ErrorKind::http);
    EXPECT_TRUE(refused.error().message.starts_with("Request failed: ")) << refused.error().message;

    auto elsewhere = get();
    elsewhere.url = "http://192.0.2.1/x";
    EXPECT_EQ(http::send_json(elsewhere).error().code, lib::ErrorKind::http);

    auto bad_method = get();
    bad_method.method = "GE T";
    EXPECT_EQ(http::send_json(bad_method).error().code, lib::ErrorKind::parse);
    EXPECT_TRUE(http::send_json(bad_method).error().message.starts_with("Invalid HTTP method: "));

    auto injected = get();
    injected.headers = {{"x-note", "a\r\nx-evil: 1"}};
    EXPECT_FALSE(http::send_json(injected));

    EXPECT_TRUE(service.log().empty());
}

TEST(AddressChecks, LoopbackAndUserInfoAreDecidedByTheParseThatConnects)
{
    struct Case {
        std::string url;
        bool local; // plain http to this computer
        bool reachable; // https, or http to 127.0.0.1 where allowed
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080/v1", true, true},
        {"http://[::1]:8080/v1", true, false},
        {"http://localhost:11434/v1", true, false},
        {"HTTP://LOCALHOST:4/", true, false},
        {"http://127.1/", true, true}, // the same host, as the connection reads it
        {"https://api.example.com/v1", false, true},
        // The backslash ends a hand-written authority, but the connection reads
        // "127.0.0.1\" as a user name and goes to the host after the "@".
        {"http://127.0.0.1\\@192.0.2.1:9/", false, false},
        {"http://localhost\\@192.0.2.1:9/", false, false},
        {"http://127.0.0.1:1@192.0.2.1/", false, false},
        // User info is refused whatever the host.
        {"https://user@api.example.com/", false, false},
        {"http://ann:pw@127.0.0.1:8/", false, false},
        {"http://127.0.0.1./", false, false},
        {"http://192.0.2.1/", false, false},
        {"ftp://127.0.0.1/", false, false},
        {std::string("https://api.example.com\0@evil/", 30), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::is_local_http_address(c.url), c.local) << c.url;
        EXPECT_EQ(platform::is_reachable_address(c.url, true), c.reachable) << c.url;
    }
}

TEST_F(ExchangeFixture, AnAddressWithUserInfoIsRefusedBeforeAnythingIsSent)
{
    for (const std::string& url : {"http://127.0.0.1\\@192.0.2.1:" + std::to_string(service.port()) + "/x",
             "http://u@127.0.0.1:" + std::to_string(service.port()) + "/x"}) {
        auto request = get();
        request.url = url;
        request.allow_local_http = true;
        request.timeout = milliseconds(20000);
        auto refused = http::send_json(request);
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().message, "Request failed: addresses with a user name or password are not accepted");
    }
    EXPECT_TRUE(service.log().empty());
}

TEST_F(ExchangeFixture, ACancelledRunEndsItsExchangeAtOnce)
{
    auto stalled = reply(200, "{}");
    stalled.delay = milliseconds(3000);
    service.script("GET", "/slow", stalled);
    auto guard = http::register_request("run-exchange");
    auto request = get("/slow");
    request.cancelled = guard.cancel_check();
    std::jthread canceller([] {
        std::this_thread::sleep_for(milliseconds(100));
        http::cancel_requests_of_run("run-exchange");
    });
    const auto started = std::chrono::steady_clock::now();
    auto answer = http::send_json(request);
    EXPECT_EQ(answer.error(), http::cancelled_error());
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));
}

TEST(Redaction, ErrorTextsLoseUserInfoAndQuery)
{
    const std::string url = "https://ann:s3cret@api.example.com/v1/x?token=abc&k=2#frag";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Could not resolve host for " + url, "Could not resolve host for https://api.example.com/v1/x"},
        {"user ann:s3cret rejected", "user  rejected"},
        {"bad query token=abc&k=2", "bad query "},
        {"Failed to connect to api.example.com port 443", "Failed to connect to api.example.com port 443"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(platform::redact_address(text, url), expected);

    // A real failure of an address that carries both.
    http::JsonRequest request;
    request.method = "GET";
    request.url = "http://ann:s3cret@127.0.0.1:1/x?token=abc";
    request.allow_loopback_http = true;
    auto failed = http::send_json(request);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.find("s3cret"), std::string::npos) << failed.error().message;
    EXPECT_EQ(failed.error().message.find("token=abc"), std::string::npos) << failed.error().message;
}

TEST(CancelRegistry, RunsShareOneFlagUntilTheirLastRegistrationEnds)
{
    {
        auto first = http::register_request("run-a");
        auto second = http::register_request("run-a");
        auto other = http::register_request("run-b");
        EXPECT_EQ(http::registrations_of("run-a"), 2u);
        http::cancel_requests_of_run("run-a");
        EXPECT_TRUE(first.cancelled() && second.cancelled() && first.changed());
        EXPECT_FALSE(other.cancelled());
        // A registration under a run that is already cancelled reads so at once.
        auto late = http::register_request("run-a");
        EXPECT_EQ(http::check_cancelled(late).error(), http::cancelled_error());
        EXPECT_FALSE(late.changed());
    }
    EXPECT_EQ(http::registrations_of("run-a"), 0u);
    // Nothing is remembered for a run that is not registered.
    http::cancel_requests_of_run("run-a");
    auto fresh = http::register_request("run-a");
    EXPECT_TRUE(http::check_cancelled(fresh));

    // A request without a run id cannot be named, only reached by cancel-all.
    auto anonymous = http::register_request(std::nullopt);
    EXPECT_EQ(anonymous.run_id().front(), '\0');
    EXPECT_TRUE(anonymous.run_id().starts_with(std::string(1, '\0') + "anonymous:"));
    http::cancel_requests_of_run(anonymous.run_id().substr(1));
    EXPECT_FALSE(anonymous.cancelled());
    http::cancel_all_requests();
    EXPECT_TRUE(anonymous.cancelled() && fresh.cancelled());
}

TEST_F(ExchangeFixture, TheFakeChoosesAReplyByTheRequestBody)
{
    auto when = [](std::string text, std::string needle) {
        auto r = reply(200, text);
        r.when_body_contains = std::move(needle);
        return r;
    };
    service.script("POST", "/chat", when(R"({"said":"first"})", "alpha"));
    service.script("POST", "/chat", when(R"({"said":"second"})", "beta"));
    service.script("POST", "/chat", reply(200, R"({"said":"any"})"));
    auto post = [&](std::string word) {
        auto request = get("/chat");
        request.method = "POST";
        request.json = http::Json {{"text", word}};
        auto answer = http::send_json(request);
        return answer ? answer->body.value("said", std::string()) : answer.error().message;
    };
    // Asked in the other order, each request still gets the reply meant for it;
    // one that meets no condition takes the first unconditional reply.
    EXPECT_EQ(post("beta"), "second");
    EXPECT_EQ(post("gamma"), "any");
    EXPECT_EQ(post("alpha"), "first");
    EXPECT_EQ(service.count("POST", "/chat"), 3u);
}

} // namespace http_exchange_test
