/*
 * Drives the announcements commands end to end: a command goes through the dispatcher to the store
 * and account client, which talk HTTP to a fake product service. Tests script one-off replies for
 * a request target; when those are used up, the configured product answers again. Results are
 * checked from three sides: the command's JSON, the service's request log, and the store's queue
 * of unsent marks. Many steps depend on earlier ones, because the cache, the queue and the session
 * generation carry over within a test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "announcements/service.h"
#include "auth/auth_client.h"
#include "auth_support.h"
#include "fake_service.h"
#include "lib/setup.h"
#include "product_service.h"
#include "settings_fixtures.h"
#include "tests_support.h"

namespace announcements_commands_test {

using lib::ErrorKind;
using lib::Json;

// The first "/auth" comes from the account base address set in the fixture, the second begins the
// token path itself.
const std::string kRefresh = "/auth/auth/v1/token?grant_type=refresh_token";
// Scripts and counts go by the whole target, query included, so version and platform here must
// equal those given to the store in the fixture.
const std::string kQueryTarget = "/v1/announcements?app_version=0.1.6&platform=windows";
const std::string kStatusTarget = "/v1/announcements/status";

fakes::Reply reply(int status, std::string body)
{
    fakes::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Items start with auto_present true and no seen or dismissed time, so a change in either during a
// test comes from marks.
nlohmann::json wire_item(std::string id, std::string published = "2026-03-01T10:00:00Z")
{
    return {{"id", std::move(id)}, {"kind", "server_feature"}, {"revision", 1}, {"published_at", published},
        {"title", "Tables"}, {"summary", "Comment on tables."}, {"how_to_try", nlohmann::json::array()},
        {"auto_present", true}};
}

// The new session lasts 3600 seconds, so unlike the 30-second one it is not due for renewal again
// within the test. The token has to be one the fixture maps to the same user.
std::string session_body(const std::string& user, const std::string& token)
{
    return nlohmann::json {{"access_token", token}, {"refresh_token", "refresh-" + user}, {"expires_in", 3600},
        {"user", {{"id", user}, {"email", user + "@example.com"}}}}
        .dump();
}

// The host with its account client and announcements store, against the fake
// product service; commands go through the real dispatcher.
struct AnnouncementCommands : ::testing::Test {
    testing_support::TempDir dir;
    fakes::FakeService service;
    std::shared_ptr<auth::CredentialVault> vault
        = std::make_shared<auth::CredentialVault>(std::make_unique<testing_support::FakeSecretBackend>(
            std::make_shared<testing_support::FakeSecretBackend::State>()));
    // Empty unless a test sets it. It is declared before client and so destroyed after it, which
    // matters because the transport reads it through the fixture.
    std::function<void(const http::JsonRequest&)> before_send; // runs in the exchange, before it goes out
    std::shared_ptr<auth::AuthClient> client;
    std::shared_ptr<announcements::AnnouncementsStore> store = std::make_shared<announcements::AnnouncementsStore>(
        dir / "announcements", "0.1.6", "windows", "https://korvel.app");
    testing_support::FakeApp app;
    lib::CommandTable table = lib::build_command_table();

    AnnouncementCommands()
    {
        auth::AuthClient::Parts parts;
        // The hook is looked up at each request, not copied here, so a test can install it after
        // the client has been built.
        parts.transport = [this](const http::JsonRequest& request) {
            if (before_send) before_send(request);
            return http::send_json(request);
        };
        client = std::make_shared<auth::AuthClient>(
            vault, auth::ServiceAddresses {service.base_url(), service.base_url() + "/auth", "pk-test", true}, parts);
        app.state().manage(client);
        app.state().manage(store);
        // Only u1 has announcements. An empty list for u2 therefore shows that nothing of u1's was
        // carried over.
        service.product().configure({{"accounts", {{"token-u1", "u1"}, {"token-u2", "u2"}}},
            {"announcements", {{"u1", {wire_item("tables"), wire_item("blanks", "2026-02-01T10:00:00Z")}}}}});
    }

    // The answer as JSON, or the AppError object of the rejection.
    Json call(const std::string& name, Json args = Json::object())
    {
        return app.call_json(table, name, std::move(args));
    }
    Json fetch() { return call("announcements_fetch"); }
    Json mark(const std::string& account, Json ids, const std::string& status)
    {
        // The account argument is the session generation as text, not a user id; account() gives
        // the current one.
        return call("announcements_mark", {{"account", account}, {"ids", std::move(ids)}, {"status", status}});
    }
    // Needs a signed-in session, since the identity is dereferenced directly. Signing in again
    // gives a new value, so tests call this afresh instead of keeping the text.
    std::string account() { return std::to_string(client->current_identity()->generation); }

    // Returns copies in log order, so posts[0] is the oldest. The result does not grow with later
    // requests and has to be taken again after them.
    std::vector<fakes::LoggedRequest> posts_to(const std::string& target)
    {
        std::vector<fakes::LoggedRequest> found;
        for (const auto& r : service.log())
            if (r.method == "POST" && r.target == target) found.push_back(r);
        return found;
    }
};

// Builds the shape that call_json gives for a rejected command, so a whole answer can be compared
// at once.
Json error(ErrorKind code, std::string message)
{
    return {{"rejected", {{"code", lib::error_kind_name(code)}, {"message", std::move(message)}}}};
}

// Without a session a fetch still answers normally, with source "signedOut", while a mark is
// rejected. Neither may reach the network.
TEST_F(AnnouncementCommands, SignedOutSendsNothing)
{
    EXPECT_EQ(fetch(),
        (Json {{"account", nullptr}, {"source", "signedOut"}, {"items", Json::array()}, {"fetchedAt", nullptr},
            {"failure", nullptr}}));
    EXPECT_EQ(mark("1", {"tables"}, "seen"), error(ErrorKind::unauthorized, "Sign in to use AI"));
    // The ids are checked before the account.
    EXPECT_EQ(mark("1", {"Release-1"}, "seen"), error(ErrorKind::parse, "Invalid announcement id"));
    EXPECT_TRUE(service.log().empty());
}

// Follows one cache through its life: nothing stored, filled from the network, marked, served
// while the service fails, then replaced.
TEST_F(AnnouncementCommands, FetchMarkAndAnswerFromTheCache)
{
    testing_support::sign_in_as(*client, "u1");
    // Before any fetch a failing service gives "unavailable".
    service.script("GET", kQueryTarget, reply(500, R"({"error":{"message":"down"}})"));
    auto down = fetch();
    EXPECT_EQ(down["source"], "unavailable");
    EXPECT_EQ(down["failure"], "http");
    EXPECT_EQ(down["account"], account());

    // The scripted 500 served one request, so this fetch gets the configured answer. The count of
    // 2 below includes the failed GET.
    auto first = fetch();
    EXPECT_EQ(first["source"], "network");
    EXPECT_EQ(first["failure"], nullptr);
    ASSERT_EQ(first["items"].size(), 2u);
    EXPECT_EQ(first["items"][0]["id"], "tables");
    EXPECT_TRUE(first["fetchedAt"].is_number_integer());
    EXPECT_EQ(service.count("GET", kQueryTarget), 2u);
    EXPECT_EQ(service.log().back().header("authorization"), "Bearer token-u1");

    // The repeated id is folded before sending: two entries in the call become one update in the
    // body checked below.
    EXPECT_EQ(mark(account(), {"tables", "tables"}, "seen"), Json(nullptr));
    EXPECT_EQ(mark(account(), {"tables"}, "dismissed"), Json(nullptr));
    auto posts = posts_to(kStatusTarget);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(posts[0].body),
        (nlohmann::json {{"app_version", "0.1.6"}, {"updates", {{{"id", "tables"}, {"status", "seen"}}}}}));
    // Reads the service's own record, which proves that the dismissal arrived there and was not
    // just laid over the items locally.
    auto state = service.product().state();
    EXPECT_TRUE(state["statuses"]["u1"]["tables"]["dismissed_at"].is_string());

    // The service goes down: the same items with their marks, from the cache.
    service.script("GET", kQueryTarget, reply(503, "{}"));
    auto cached = fetch();
    EXPECT_EQ(cached["source"], "cache");
    EXPECT_EQ(cached["failure"], "http");
    // The time is that of the last successful fetch, not of this failed one.
    EXPECT_EQ(cached["fetchedAt"], first["fetchedAt"]);
    ASSERT_EQ(cached["items"].size(), 2u);
    EXPECT_TRUE(cached["items"][0]["dismissedAt"].is_string());
    // The item came from the service with auto_present true; the dismissal turns it off in the
    // answer.
    EXPECT_EQ(cached["items"][0]["autoPresent"], false);
    service.script("GET", kQueryTarget, reply(404, "{}"));
    EXPECT_EQ(fetch()["failure"], "notFound");

    // An answer for the account in other letter case counts; another account's does not, and the cache stays.
    service.script("GET", kQueryTarget,
        reply(200, nlohmann::json {{"user_id", "U1"}, {"announcements", {wire_item("solo")}}}.dump()));
    // This accepted answer replaces the two cached items with one, which the last check of the
    // test relies on.
    EXPECT_EQ(fetch()["items"].size(), 1u);
    service.script("GET", kQueryTarget,
        reply(200, nlohmann::json {{"user_id", "u2"}, {"announcements", nlohmann::json::array()}}.dump()));
    // A failed request is answered from the cache, but a successful answer for another user
    // rejects the command.
    EXPECT_EQ(fetch(), error(ErrorKind::cancelled, "The announcements answer was for a different account"));
    // Failing the GET makes the cache visible. It must still hold "solo" from the U1 answer and
    // not the empty list sent for u2.
    service.script("GET", kQueryTarget, reply(500, "{}"));
    auto kept = fetch();
    ASSERT_EQ(kept["items"].size(), 1u);
    EXPECT_EQ(kept["items"][0]["id"], "solo");
}

// Covers what a mark call refuses before it records or sends anything, then the largest batch it
// accepts.
TEST_F(AnnouncementCommands, MarkArgumentsAndAccount)
{
    testing_support::sign_in_as(*client, "u1");
    fetch();
    // sixty holds id-0 to id-49 with id-0 to id-9 twice, while fifty_one holds 51 different ids,
    // one over the limit.
    Json sixty = Json::array(), fifty_one = Json::array();
    for (int i = 0; i < 60; ++i)
        sixty.push_back("id-" + std::to_string(i % 50));
    for (int i = 0; i < 51; ++i)
        fifty_one.push_back("id-" + std::to_string(i));
    // With 52 entries this breaks both the count and the spelling rule. The error names the id, so
    // spelling is checked first.
    Json with_upper = fifty_one;
    with_upper.push_back("Release-1");
    EXPECT_EQ(mark(account(), fifty_one, "seen"), error(ErrorKind::parse, "Invalid number of announcement ids"));
    EXPECT_EQ(mark(account(), Json::array(), "seen"), error(ErrorKind::parse, "Invalid number of announcement ids"));
    EXPECT_EQ(mark(account(), with_upper, "seen"), error(ErrorKind::parse, "Invalid announcement id"));
    const auto stale = error(ErrorKind::cancelled, "The account changed before this could be recorded");
    // The leading zero leaves the number equal but the text different, and that is enough to be
    // refused.
    EXPECT_EQ(mark("0" + account(), {"tables"}, "seen"), stale);
    EXPECT_EQ(mark(std::to_string(client->current_identity()->generation - 1), {"tables"}, "seen"), stale);
    // A refused call must leave no trace: a queued mark would go out with a later fetch.
    EXPECT_TRUE(store->unsent_marks("u1").empty());
    EXPECT_TRUE(posts_to(kStatusTarget).empty());
    // An unknown status word is rejected with a plain string, not with the code and message object
    // that error() builds.
    EXPECT_TRUE(
        call("announcements_mark", {{"account", account()}, {"ids", {"tables"}}, {"status", "read"}})["rejected"]
            .is_string());
    // 60 entries holding 50 distinct ids go as one batch of 50.
    EXPECT_EQ(mark(account(), sixty, "seen"), Json(nullptr));
    auto posts = posts_to(kStatusTarget);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(posts[0].body)["updates"].size(), 50u);
}

// The reply to a status POST decides the fate of its marks: 404 drops them, while 429, 503 and a
// 200 naming another user keep them for later.
TEST_F(AnnouncementCommands, StatusOutcomesDecideWhatStaysQueued)
{
    testing_support::sign_in_as(*client, "u1");
    fetch();
    service.script("POST", kStatusTarget, reply(404, "{}"));
    mark(account(), {"a1"}, "seen");
    EXPECT_TRUE(store->unsent_marks("u1").empty());
    service.script("POST", kStatusTarget, reply(429, "{}"));
    mark(account(), {"a2"}, "seen");
    service.script("POST", kStatusTarget, reply(503, "{}"));
    mark(account(), {"a3"}, "seen");
    // An accepted answer for another account counts as a retry.
    service.script("POST", kStatusTarget, reply(200, R"({"user_id":"u2"})"));
    mark(account(), {"a4"}, "seen");
    // a2, a3 and a4 are left; a1 went with the 404.
    EXPECT_EQ(store->unsent_marks("u1").size(), 3u);

    // 120 unsent: 50 accepted, then 429 on the next 50 stops the flush; the GET still goes.
    for (int call_no = 0; call_no < 3; ++call_no) {
        Json ids = Json::array();
        for (int i = 0; i < 39; ++i)
            ids.push_back("b" + std::to_string(call_no) + "-" + std::to_string(i));
        service.script("POST", kStatusTarget, reply(503, "{}"));
        mark(account(), ids, "seen");
    }
    ASSERT_EQ(store->unsent_marks("u1").size(), 120u);
    // Baseline for the POSTs made so far, so that the checks below index just those sent by the
    // flushes.
    const auto before = posts_to(kStatusTarget).size();
    // Scripted replies are used in order: the first batch is accepted, the second meets the 429.
    service.script("POST", kStatusTarget, reply(200, R"({"user_id":"u1"})"));
    service.script("POST", kStatusTarget, reply(429, "{}"));
    EXPECT_EQ(fetch()["source"], "network");
    auto posts = posts_to(kStatusTarget);
    // Two POSTs and not three: the last 20 marks are not tried after the 429. The accepted batch
    // leaves 120 - 50 = 70 unsent.
    ASSERT_EQ(posts.size(), before + 2);
    EXPECT_EQ(nlohmann::json::parse(posts[before].body)["updates"].size(), 50u);
    EXPECT_EQ(store->unsent_marks("u1").size(), 70u);
    // Enough replies for the 70 left, which go as 50 and then 20.
    service.script("POST", kStatusTarget, reply(200, R"({"user_id":"u1"})"), 2);
    fetch();
    posts = posts_to(kStatusTarget);
    ASSERT_EQ(posts.size(), before + 4);
    EXPECT_EQ(nlohmann::json::parse(posts[before + 2].body)["updates"].size(), 50u);
    EXPECT_EQ(nlohmann::json::parse(posts[before + 3].body)["updates"].size(), 20u);
    EXPECT_TRUE(store->unsent_marks("u1").empty());
    // One GET for each of the three fetches; neither the marks nor the stopped flush added or
    // suppressed one.
    EXPECT_EQ(service.count("GET", kQueryTarget), 3u);
}

// With renewal failing, marks are accepted and queued without a status request; the next fetch
// with a working session delivers them.
TEST_F(AnnouncementCommands, OfflineMarksWaitForTheNextFetch)
{
    testing_support::sign_in_as(*client, "u1", 30); // renewal is due at once
    service.script("POST", kRefresh, reply(503, R"({"msg":"down"})"), 2);
    EXPECT_EQ(mark(account(), {"tables"}, "seen"), Json(nullptr));
    EXPECT_EQ(mark(account(), {"tables"}, "dismissed"), Json(nullptr));
    EXPECT_TRUE(posts_to(kStatusTarget).empty());
    // Both calls were for one id, so the queue holds a single entry with the stronger status.
    EXPECT_EQ(store->unsent_marks("u1"),
        (std::vector<announcements::WireStatusUpdate> {{"tables", announcements::MarkStatus::dismissed}}));
    // Renewal failing for another reason than the session: the cache's answer, no request.
    service.script("POST", kRefresh, reply(503, R"({"msg":"down"})"));
    auto offline = fetch();
    // The store has a queued mark but has not yet received any items, so the source is
    // "unavailable" and not "cache".
    EXPECT_EQ(offline["source"], "unavailable");
    EXPECT_EQ(offline["account"], account());
    EXPECT_EQ(offline["failure"], "http");
    EXPECT_EQ(service.count("GET", kQueryTarget), 0u);

    service.script("POST", kRefresh, reply(200, session_body("u1", "token-u1")));
    auto online = fetch();
    EXPECT_EQ(online["source"], "network");
    auto posts = posts_to(kStatusTarget);
    // The merged mark goes out as one update, dismissed; the earlier seen is not sent separately.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(posts[0].body)["updates"],
        (nlohmann::json {{{"id", "tables"}, {"status", "dismissed"}}}));
    EXPECT_EQ(online["items"][0]["dismissedAt"].is_string(), true);
}

// Two overlapping fetches must be served by one GET. The order is forced by fetch_seq, which has
// reached 1 after the set-up fetch, 2 after the first thread's and 3 after the second's.
TEST_F(AnnouncementCommands, CallsThatPileUpShareOneRequest)
{
    // The fetch and the failed mark leave one unsent mark, so the next fetch has a POST to make
    // before its GET. That POST is where the hook holds it.
    testing_support::sign_in_as(*client, "u1");
    fetch();
    service.script("POST", kStatusTarget, reply(503, "{}"));
    mark(account(), {"tables"}, "seen");
    // The first fetch's flush waits until the second fetch has taken its ticket.
    std::mutex mutex;
    std::condition_variable changed;
    before_send = [&](const http::JsonRequest& request) {
        if (!request.url.ends_with(kStatusTarget)) return;
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so a notification sent earlier is not needed.
        // The ten seconds keep a failure from hanging the test.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return store->fetch_seq.load() >= 3; });
    };
    const auto gets_before = service.count("GET", kQueryTarget);
    auto first = std::async(std::launch::async, [&] { return fetch(); });
    // Waiting for 2 before starting the second thread fixes which fetch came first.
    while (store->fetch_seq.load() < 2)
        std::this_thread::yield();
    auto second = std::async(std::launch::async, [&] { return fetch(); });
    while (store->fetch_seq.load() < 3)
        std::this_thread::yield();
    changed.notify_all();
    auto a = first.get(), b = second.get();
    // Both answers say "network", although just one GET was added: the second call takes over the
    // result of the first.
    EXPECT_EQ(service.count("GET", kQueryTarget), gets_before + 1);
    EXPECT_EQ(a["source"], "network");
    EXPECT_EQ(b["source"], "network");
    EXPECT_EQ(b["items"], a["items"]);
}

TEST_F(AnnouncementCommands, AnAccountSwitchInFlightCancels)
{
    testing_support::sign_in_as(*client, "u1");
    // Lets the switch happen once. Otherwise the fetch made for u2 below would sign in again
    // during its own GET and be cancelled too.
    bool switched = false;
    before_send = [&](const http::JsonRequest& request) {
        if (switched || !request.url.ends_with(kQueryTarget)) return;
        switched = true;
        // Runs after the request for u1 was built but before it is sent, so its answer returns to
        // a session that is no longer current.
        testing_support::sign_in_as(*client, "u2");
    };
    EXPECT_EQ(fetch(), error(ErrorKind::cancelled, "The account changed while this request was in flight"));
    // The new session starts with a fetch lock of its own and is answered for u2.
    auto next = fetch();
    EXPECT_EQ(next["source"], "network");
    EXPECT_EQ(next["account"], account());
    EXPECT_TRUE(next["items"].empty());
}

} // namespace announcements_commands_test
