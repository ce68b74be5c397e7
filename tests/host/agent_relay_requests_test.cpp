#include <gtest/gtest.h>

#include <thread>

#include "agent_relay/agent_relay.h"
#include "auth_support.h"
#include "fake_service.h"
#include "settings_fixtures.h"

namespace agent_relay_requests_test {

using std::chrono::milliseconds;
using web::Json;

const std::vector<web::ChatMessage> kHello = {{"user", "hello", std::nullopt, std::nullopt}};
const std::vector<Json> kTools = {{{"type", "function"}, {"function", {{"name", "web_search"}}}}};

fakes::Reply reply(int status, std::string body, std::string type = "application/json")
{
    fakes::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

fakes::Reply text_reply(const std::string& content, int status = 200)
{
    return reply(status, Json({{"choices", Json::array({{{"message", {{"content", content}}}}})}}).dump());
}

struct RelayFixture : ::testing::Test {
    fakes::FakeService service;
    testing_support::TempDir dir;
    settings::SettingsStore store {dir / "settings.json"};
    std::shared_ptr<testing_support::FakeSecretBackend::State> secrets
        = std::make_shared<testing_support::FakeSecretBackend::State>();
    auth::CredentialVault vault {std::make_unique<testing_support::FakeSecretBackend>(secrets)};
    std::shared_ptr<auth::CredentialVault> vault_handle {std::shared_ptr<auth::CredentialVault>(), &vault};
    auth::AuthClient client {vault_handle, {service.base_url(), service.base_url() + "/auth", "pk-test", true}};
    web::SearchApi api {service.base_url() + "/exa", true};

    void configure(settings::ProviderMode mode, std::string base_url = "", std::string model = "", bool search = true)
    {
        store.update_provider_keys(std::move(base_url), std::move(model), mode, search).value();
    }
    void store_key(const std::string& entry, const std::string& value) { secrets->entries[entry] = value; }
    lib::Result<web::ChatReply> chat(
        const std::optional<std::vector<Json>>& tools = std::nullopt, std::optional<std::string> run = std::nullopt)
    {
        return web::chat_completion(store, vault, client, kHello, tools, std::move(run));
    }
    Json body_of(std::size_t index) const { return Json::parse(service.log().at(index).body); }
};

TEST_F(RelayFixture, SignedOutNothingIsSentInEitherMode)
{
    for (auto mode : {settings::ProviderMode::managed, settings::ProviderMode::custom}) {
        configure(mode, service.base_url(), "m");
        EXPECT_EQ(chat().error(), lib::AppError::make(lib::ErrorKind::unauthorized, "Sign in to use AI"));
        EXPECT_EQ(
            web::search(store, vault, client, api, {"q"}, std::nullopt).error().code, lib::ErrorKind::unauthorized);
        EXPECT_EQ(web::search_availability(store, vault, client), false);
    }
    // Switched off, search fails before the account is looked at.
    configure(settings::ProviderMode::managed, "", "", false);
    EXPECT_EQ(web::fetch_page(store, vault, client, api, "ftp://a/", std::nullopt).error(),
        lib::AppError::make(lib::ErrorKind::notConfigured, "Web search is disabled — enable it in Settings"));
    EXPECT_TRUE(service.log().empty());
}

TEST_F(RelayFixture, ManagedTurnsResendOnceWithoutToolsWhenTheProviderRefusesThem)
{
    testing_support::sign_in_as(client, "u1");
    configure(settings::ProviderMode::managed, "https://ignored.example", "my-model");
    const auto rejected = reply(422, R"({"error":{"code":"provider_rejected","message":"no tools"}})");
    Json receipt_reply = Json::parse(text_reply("done").body);
    receipt_reply["korvel"] = {{"generation_id", "0a1b2c3d-4e5f-6789-abcd-ef0123456789"}, {"generation_receipt", "sig"},
        {"receipt_expires_at", "2026-12-13T10:00:00.000Z"}};
    service.script("POST", "/v1/chat/completions", rejected);
    service.script("POST", "/v1/chat/completions", reply(200, receipt_reply.dump()));
    auto answer = chat(kTools);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->tools_unsupported);
    ASSERT_TRUE(answer->generation);
    EXPECT_EQ(answer->generation->receipt, "sig");
    ASSERT_EQ(service.log().size(), 2u);
    EXPECT_EQ(body_of(0), Json({{"messages", {{{"role", "user"}, {"content", "hello"}}}}, {"tools", kTools}}));
    EXPECT_EQ(body_of(1), Json({{"messages", {{{"role", "user"}, {"content", "hello"}}}}})); // never a model
    EXPECT_EQ(service.log()[0].header("authorization"), "Bearer token-u1");

    // A second refusal fails with no third request; without tools there is no resend at all.
    service.script("POST", "/v1/chat/completions", rejected, 2);
    EXPECT_EQ(chat(kTools).error().message, "Service error (422): no tools");
    for (const auto& tools : {std::optional<std::vector<Json>>(), std::optional(std::vector<Json>())}) {
        service.script("POST", "/v1/chat/completions", rejected);
        EXPECT_EQ(chat(tools).error(), lib::AppError::make(lib::ErrorKind::http, "Service error (422): no tools"));
    }
    EXPECT_EQ(service.count("POST", "/v1/chat/completions"), 6u);

    // An HTML page from the service is cut before it reaches the message.
    service.script("POST", "/v1/chat/completions", reply(502, std::string(5000, 'x'), "text/html"));
    const auto message = chat().error().message;
    EXPECT_EQ(message, "Service error (502): " + std::string(300, 'x') + "\u2026");
    service.script("POST", "/v1/chat/completions", reply(504, "{}"));
    EXPECT_EQ(chat().error(), lib::AppError::make(lib::ErrorKind::timeout, std::string(web::kManagedUnconfirmed)));
}

TEST_F(RelayFixture, CustomEndpointRequestsAndTheirFailures)
{
    testing_support::sign_in_as(client, "u1");
    configure(settings::ProviderMode::custom, service.base_url() + "///", "");
    EXPECT_EQ(
        chat().error(), lib::AppError::make(lib::ErrorKind::notConfigured, std::string(web::kEndpointNotConfigured)));
    EXPECT_TRUE(service.log().empty());

    configure(settings::ProviderMode::custom, service.base_url() + "///", "local-model");
    service.script("POST", "/chat/completions", text_reply("no key"));
    ASSERT_TRUE(chat());
    EXPECT_FALSE(service.log().back().headers.contains("authorization"));

    store_key("provider-api-key:u1", "K");
    service.script("POST", "/chat/completions", text_reply("hi"));
    auto answer = chat(kTools, "run-custom");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->content, "hi");
    EXPECT_EQ(answer->generation, std::nullopt);
    EXPECT_EQ(service.log().back().header("authorization"), "Bearer K");
    EXPECT_EQ(service.log().back().header("content-type"), "application/json");
    EXPECT_EQ(Json::parse(service.log().back().body)["model"], "local-model");
    EXPECT_EQ(Json::parse(service.log().back().body)["tools"], Json(kTools));
    EXPECT_EQ(http::registrations_of("run-custom"), 0u);

    struct Case {
        fakes::Reply reply;
        lib::AppError error;
    };
    const std::string limit(http::kReplyTooLarge);
    const std::string head = R"({"choices":[{"message":{"content":")", tail = R"("}}]})";
    auto sized = [&](std::size_t size, bool chunked) {
        auto r = reply(200, head + std::string(size - head.size() - tail.size(), 'a') + tail);
        r.chunked = chunked;
        return r;
    };
    using lib::ErrorKind;
    const std::vector<Case> cases = {
        {reply(401, R"({"error":{"message":"bad key"}})"), {ErrorKind::http, "Endpoint error (401): bad key"}},
        {reply(400, R"({"detail":"x"})"), {ErrorKind::http, R"(Endpoint error (400): {"detail":"x"})"}},
        {reply(502, "<html><body>Bad gateway</body></html>", "text/html"),
            {ErrorKind::http, "The service returned invalid JSON"}},
        {reply(200, R"({"choices":[{"finish_reason":"length","message":{"content":"cut"}}]})"),
            {ErrorKind::parse, std::string(web::kOutputLimit)}},
        {sized(http::kReplyLimit + 1, true), {ErrorKind::http, limit}},
        {sized(http::kReplyLimit + 1, false), {ErrorKind::http, limit}},
    };
    for (const auto& c : cases) {
        service.script("POST", "/chat/completions", c.reply);
        EXPECT_EQ(chat().error(), c.error) << c.error.message;
    }
    service.script("POST", "/chat/completions", sized(http::kReplyLimit, true));
    EXPECT_EQ(chat()->content->size(), http::kReplyLimit - head.size() - tail.size());
}

TEST_F(RelayFixture, TheEndpointKeyTravelsOnlyOverHttpsOrToThisComputer)
{
    testing_support::sign_in_as(client, "u1");
    store_key("provider-api-key:u1", "K");
    configure(settings::ProviderMode::custom, "http://192.0.2.7:8080/v1", "m");
    EXPECT_EQ(chat().error(),
        lib::AppError::make(
            lib::ErrorKind::http, "Request failed: only https addresses, or plain http to this computer, may be used"));
    // A failure names neither the address's user info nor its query.
    configure(settings::ProviderMode::custom, "https://ann:s3cret@127.0.0.1:1/v1?key=abc", "m");
    const auto failed = chat().error().message;
    EXPECT_TRUE(failed.starts_with("Request failed: ")) << failed;
    EXPECT_EQ(failed.find("s3cret"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("abc"), std::string::npos) << failed;
    // A redirect is answered, not followed.
    configure(settings::ProviderMode::custom, "http://localhost:" + std::to_string(service.port()), "m");
    auto moved = reply(307, R"({"error":{"message":"moved"}})");
    service.script("POST", "/chat/completions", moved);
    EXPECT_EQ(chat().error().message, "Endpoint error (307): moved");
    EXPECT_EQ(service.log().size(), 1u);
}

TEST_F(RelayFixture, ACancelledRunEndsItsRequestsAndLeavesLaterRunsAlone)
{
    testing_support::sign_in_as(client, "u1");
    http::cancel_requests_of_run("run-later"); // nothing registered: nothing remembered
    configure(settings::ProviderMode::managed);
    service.script("POST", "/v1/chat/completions", text_reply("fine"));
    EXPECT_TRUE(chat(std::nullopt, "run-later"));

    auto stalled = text_reply("late");
    stalled.delay = milliseconds(4000);
    for (auto mode : {settings::ProviderMode::managed, settings::ProviderMode::custom}) {
        configure(mode, service.base_url(), "m");
        service.script(
            "POST", mode == settings::ProviderMode::managed ? "/v1/chat/completions" : "/chat/completions", stalled);
        std::jthread cancel([] {
            std::this_thread::sleep_for(milliseconds(200));
            http::cancel_requests_of_run("run-stalled");
        });
        const auto started = std::chrono::steady_clock::now();
        auto answer = chat(std::nullopt, "run-stalled");
        EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
        EXPECT_EQ(answer.error().code, lib::ErrorKind::cancelled);
        EXPECT_EQ(answer.error().message,
            mode == settings::ProviderMode::managed ? std::string(web::kManagedCancelled) : "cancelled");
        EXPECT_EQ(http::registrations_of("run-stalled"), 0u);
    }
}

TEST_F(RelayFixture, SearchAndPageReadingInBothModes)
{
    testing_support::sign_in_as(client, "u1");
    configure(settings::ProviderMode::managed);
    EXPECT_EQ(web::search_availability(store, vault, client), true);
    const Json hits = {{"results", Json::array({{{"url", "https://www.a.org/"}, {"title", "A"}}})}};
    service.script("POST", "/v1/search", reply(200, hits.dump()));
    auto found = web::search(store, vault, client, api, {"q", 7, "news"}, "run-s");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(web::to_json(*found).dump(),
        R"({"query":"q","results":[{"title":"A","url":"https://www.a.org/","site":"a.org","snippet":""}],)"
        R"("truncated":false})");
    EXPECT_EQ(service.log().back().header("x-api-key"), "token-u1");
    EXPECT_EQ(body_of(0)["category"], "news");

    const Json page = {{"results", Json::array({{{"text", "words"}, {"title", "T"}}})}};
    service.script("POST", "/v1/contents", reply(200, page.dump()));
    auto read = web::fetch_page(store, vault, client, api, "https://a.org/p", std::nullopt);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->url, "https://a.org/p");
    EXPECT_EQ(body_of(1),
        Json({{"urls", {"https://a.org/p"}}, {"text", {{"maxCharacters", 10000}, {"verbosity", "compact"}}},
            {"livecrawlTimeout", 15000}, {"maxAgeHours", 24}}));
    EXPECT_EQ(web::fetch_page(store, vault, client, api, "http://2130706433/", std::nullopt).error().code,
        lib::ErrorKind::blocked);

    // Own keys: the search API with the stored key, once there is one.
    configure(settings::ProviderMode::custom);
    EXPECT_EQ(web::search_availability(store, vault, client), false);
    EXPECT_EQ(web::search(store, vault, client, api, {"q"}, std::nullopt).error(),
        lib::AppError::make(lib::ErrorKind::notConfigured, std::string(web::kSearchNotConfigured)));
    store_key("search-api-key:u1", "");
    EXPECT_EQ(web::search_availability(store, vault, client), false);
    store_key("search-api-key:u1", "S");
    EXPECT_EQ(web::search_availability(store, vault, client), true);
    service.script("POST", "/exa/search", reply(200, hits.dump()));
    ASSERT_TRUE(web::search(store, vault, client, api, {"q"}, std::nullopt));
    EXPECT_EQ(service.log().back().header("x-api-key"), "S");
    service.script("POST", "/exa/contents", reply(500, R"({"error":"down"})"));
    EXPECT_EQ(web::fetch_page(store, vault, client, api, "https://a.org/p", std::nullopt).error(),
        lib::AppError::make(lib::ErrorKind::http, "Search failed (500): down"));
    service.script("POST", "/exa/contents", reply(200, "<html>", "text/html"));
    EXPECT_EQ(web::fetch_page(store, vault, client, api, "https://a.org/p", std::nullopt).error().message,
        "The service returned invalid JSON");
    EXPECT_EQ(service.log().size(), 5u);
}

} // namespace agent_relay_requests_test
