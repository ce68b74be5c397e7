/*
 * Follows an edit rating through three stages: reading the caller's JSON, preparing the request
 * body, and mapping the service's reply to a result or an error. The EditRatingRules tests call
 * those functions directly, mostly by changing one valid rating and checking the exact answer. The
 * RatingCommands tests send whole commands through the dispatcher to a fake service that keeps its
 * ratings between calls. Order matters there: signed-out refusals come before the sign-in, and
 * each later submission relies on the revision left by the one before it.
 */
#include <gtest/gtest.h>

#include "auth/account_key.h"
#include "auth/auth_client.h"
#include "auth_support.h"
#include "edit_ratings/records.h"
#include "fake_service.h"
#include "lib/setup.h"
#include "product_service.h"
#include "settings_fixtures.h"
#include "tests_support.h"

namespace edit_ratings_test {

using lib::ErrorKind;
using lib::Json;
using namespace edit_ratings;

// These ids also appear inside the expected JSON dumps, which are compared as text, so changing a
// letter's case or a hyphen here changes those strings too.
const std::string kProposal = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kGeneration = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kSubmission = "16fd2706-8baf-433b-82eb-8c7fada847da";
// Expected when a send runs out of time: the caller can't know whether the service acted, so the
// text asks for a refresh first.
const std::string kUnconfirmed
    = "The managed request may have reached the service and its outcome may still be reconciling. Refresh before "
      "trying again.";

Json no_consent() { return {{"original_sentence", false}, {"rewritten_sentence", false}, {"conversation", false}}; }

// The valid starting point that the refusal cases alter. A base_revision of 0 makes it a new
// rating, which must bring its receipt, a score and an outcome.
Json new_rating()
{
    return {{"proposal_id", kProposal}, {"generation_id", kGeneration}, {"generation_receipt", "rcpt.v1.abc"},
        {"attachment_consent", no_consent()}, {"proposal_revision", 1}, {"base_revision", 0},
        {"submission_id", kSubmission}, {"score", 4}, {"outcome", "pending"}};
}

// Runs the reader and then the preparation. Ratings given here have to pass the reader, whose own
// refusals are covered in ReaderRefusals. The fixed version and platform come back as app_version
// and platform in the expected body.
lib::Result<http::Json> prepared(const Json& rating)
{
    auto input = read_input(rating);
    EXPECT_TRUE(input) << input.error();
    return prepare_request(*input, "0.1.6", "windows");
}

// Turns the result into one string, so a case that should be refused but passes shows up as
// "accepted" against the expected message.
std::string refusal_of(const Json& rating)
{
    auto body = prepared(rating);
    return body ? std::string("accepted") : body.error().message;
}

// A row as the service sends it, without attachments or updated_at on purpose: ReaderRefusals
// checks what is filled in for them. The revision is adjustable so a test can tell which row came
// back.
http::Json row(std::uint32_t revision = 1)
{
    return {{"proposal_id", kProposal}, {"generation_id", kGeneration}, {"proposal_revision", 1},
        {"revision", revision}, {"score", 4}, {"outcome", "accepted"}, {"has_feedback", true},
        {"created_at", "2026-03-01T10:00:00Z"}};
}

fakes::Reply reply(int status, std::string body)
{
    fakes::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(EditRatingRules, FieldRules)
{
    // Three spaces are within the limit of 10, so it is the blankness that is refused.
    EXPECT_FALSE(check_text("   ", 10));
    EXPECT_FALSE(check_text("bell\x07", 10));
    EXPECT_TRUE(check_text("a\tb\nc\rd", 10));
    EXPECT_TRUE(check_text("\xF0\x9F\x98\x80", 2)); // one emoji counts 2
    // Counts 1 + 2 = 3 against a limit of 2. Counting code points would give 2 and let it through,
    // and counting bytes would already refuse the lone emoji above, which has 4.
    EXPECT_FALSE(check_text("a\xF0\x9F\x98\x80", 2));

    EXPECT_TRUE(check_uuid("proposal_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"));
    // In turn: braces around the id, no hyphens, a first group of 7 and a second of 5 (still 36
    // characters in total), and a last digit that is not hexadecimal.
    for (const char* bad : {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5bd9cb469fa16570867728950e",
             "0f8fad5-bd9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
        auto refused = check_uuid("proposal_id", bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message, "Invalid edit rating: proposal_id is not a UUID");
    }

    EXPECT_EQ(clean_token("0.1.6"), "0.1.6");
    // A character that is not allowed drops the whole token, whereas excess length is only cut: 40
    // sevens become 32.
    EXPECT_EQ(clean_token("0.1 6"), std::nullopt);
    EXPECT_EQ(clean_token(""), std::nullopt);
    EXPECT_EQ(clean_token(std::string(40, '7')), std::string(32, '7'));
}

TEST(EditRatingRules, ReaderRefusals)
{
    // Each change is applied to a fresh valid rating, so a refusal can only come from that change.
    const auto refused = [](auto change) {
        Json rating = new_rating();
        change(rating);
        return !read_input(rating).has_value();
    };
    EXPECT_TRUE(refused([](Json& r) { r["extra"] = 1; }));
    EXPECT_TRUE(refused([](Json& r) { r["score"] = 300; }));
    // Null and missing are different things here: a null receipt fails in the reader, but an
    // erased one is read and refused later by the preparation. A null score, further down, is read
    // without complaint.
    EXPECT_TRUE(refused([](Json& r) { r["generation_receipt"] = nullptr; }));
    EXPECT_TRUE(refused([](Json& r) { r["outcome"] = "kept"; }));
    EXPECT_TRUE(refused([](Json& r) { r.erase("submission_id"); }));
    EXPECT_TRUE(refused([](Json& r) { r["attachment_consent"]["colour"] = true; }));
    EXPECT_TRUE(refused([](Json& r) {
        // The message has a valid role and content; the extra tool_calls member is what gets it
        // refused, as unknown members are at the top level and inside the consent.
        r["attachments"]
            = {{"conversation", {{{"role", "assistant"}, {"content", "x"}, {"tool_calls", Json::array()}}}}};
    }));
    EXPECT_FALSE(refused([](Json& r) { r["score"] = nullptr; }));
    EXPECT_FALSE(refused([](Json& r) { r["score"] = 6; })); // the preparation refuses it
    // The right values in a positional list are no substitute for an object with named members.
    EXPECT_FALSE(read_input(Json::array({kProposal, kGeneration})));

    // Rows: unknown members ignored, missing attachments all false, an unknown one inside refused.
    auto read = EditRatingRow::from_value(row());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->attachments, AttachmentConsent {});
    // Compared as text, so member order counts: the row keeps an order of its own, unlike the
    // request body below, which comes out alphabetical. A missing updated_at is written as null
    // instead of being left out.
    EXPECT_EQ(read->serialize().dump(),
        R"({"proposal_id":")" + kProposal + R"(","generation_id":")" + kGeneration
            + R"(","proposal_revision":1,"revision":1,"score":4,"outcome":"accepted","has_feedback":true,)"
              R"("attachments":{"original_sentence":false,"rewritten_sentence":false,"conversation":false},)"
              R"("created_at":"2026-03-01T10:00:00Z","updated_at":null})");
    auto extra = row();
    extra["note"] = "ignored";
    EXPECT_TRUE(EditRatingRow::from_value(extra));
    extra["attachments"]
        = {{"original_sentence", true}, {"rewritten_sentence", false}, {"conversation", false}, {"x", 1}};
    EXPECT_FALSE(EditRatingRow::from_value(extra));
}

// Every case must give its exact message, since the text is what tells one failed check from
// another. The accepted rating at the end is compared as a whole body, so an additional member
// would fail too.
TEST(EditRatingRules, PreparationOrderAndBody)
{
    struct Case {
        std::function<void(Json&)> change;
        std::string message;
    };
    const std::string kOutcomeOnly = "Outcome updates cannot carry report text or new consent";
    // A missing receipt and an empty one have different messages. Consent without the matching
    // text is refused. The blank feedback contains U+2003, an em space, so trimming has to cover
    // Unicode spaces and not just ASCII ones. The overlong feedback is 1001 characters, one past
    // the limit.
    const Case cases[] = {
        {[](Json& r) { r["submission_id"] = "x"; }, "Invalid edit rating: submission_id is not a UUID"},
        {[](Json& r) { r.erase("generation_receipt"); }, "A new rating requires its generation receipt"},
        {[](Json& r) { r["generation_receipt"] = "has space"; }, "Invalid generation receipt"},
        {[](Json& r) { r["generation_receipt"] = std::string(4097, 'r'); }, "Invalid generation receipt"},
        {[](Json& r) { r["generation_receipt"] = ""; }, "Invalid generation receipt"},
        {[](Json& r) { r["attachment_consent"]["original_sentence"] = true; },
            "Invalid edit rating attachment selection or limits"},
        {[](Json& r) {
             // An empty conversation does not satisfy the consent any more than a missing one
             // does.
             r["attachment_consent"]["conversation"] = true;
             r["attachments"] = {{"conversation", Json::array()}};
         },
            "Invalid edit rating attachment selection or limits"},
        {[](Json& r) { r["update_kind"] = "outcome"; }, kOutcomeOnly},
        {[](Json& r) {
             // Even with the score gone and a base revision of 2, this still carries its receipt
             // and a null feedback, and is refused as an outcome update.
             r["update_kind"] = "outcome";
             r["base_revision"] = 2;
             r.erase("score");
             r["feedback"] = nullptr;
         },
            kOutcomeOnly},
        {[](Json& r) { r["proposal_revision"] = 0; }, "Invalid edit rating: proposal_revision starts at 1"},
        {[](Json& r) { r["score"] = 7; }, "Invalid edit rating: score must be 1 to 5"},
        {[](Json& r) { r["score"] = 0; }, "Invalid edit rating: score must be 1 to 5"},
        {[](Json& r) { r.erase("outcome"); }, "Invalid edit rating: a new rating needs a score and an outcome"},
        {[](Json& r) {
             // With base_revision 3 this is a change to an existing rating, so score and outcome
             // may be absent, but then nothing remains to send.
             r["base_revision"] = 3;
             r.erase("score");
             r.erase("outcome");
         },
            "Invalid edit rating: nothing to change"},
        {[](Json& r) { r["feedback"] = " \xE2\x80\x83 "; },
            "Invalid edit rating: feedback is empty — send null to remove it"},
        {[](Json& r) { r["feedback"] = "a\x01z"; }, "Invalid edit rating: feedback contains control characters"},
        {[](Json& r) { r["feedback"] = std::string(1001, 'f'); }, "Feedback is limited to 1000 characters"},
    };
    for (const auto& c : cases) {
        Json rating = new_rating();
        c.change(rating);
        EXPECT_EQ(refusal_of(rating), c.message) << rating.dump();
    }

    // The accepted path: the spaces around the feedback are trimmed, and the consent for the
    // conversation is matched by a conversation with one message.
    Json rating = new_rating();
    rating["feedback"] = "  Good edit  ";
    rating["attachment_consent"]["conversation"] = true;
    rating["attachments"] = {{"conversation", {{{"role", "user"}, {"content", "Shorter please"}}}}};
    rating["update_kind"] = "report";
    auto body = prepared(rating);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->dump(),
        R"({"app_version":"0.1.6","attachment_consent":{"conversation":true,"original_sentence":false,)"
        R"("rewritten_sentence":false},"attachments":{"conversation":[{"content":"Shorter please","role":"user"}]},)"
        R"("base_revision":0,"feedback":"Good edit","generation_id":")"
            + kGeneration + R"(","generation_receipt":"rcpt.v1.abc","outcome":"pending","platform":"windows",)"
            + R"("proposal_id":")" + kProposal + R"(","proposal_revision":1,"score":4,"submission_id":")" + kSubmission
            + R"(","update_kind":"report"})");
    // Null removes the note; without the member no note is sent.
    Json removing = new_rating();
    removing["feedback"] = nullptr;
    EXPECT_TRUE((*prepared(removing))["feedback"].is_null());
    EXPECT_FALSE(prepared(new_rating())->contains("feedback"));
}

// Some error statuses are still results: a conflict that brings the current row, or a reached
// rating limit, comes back as a value with a status. The other failures below become an AppError.
TEST(EditRatingRules, ReplyMapping)
{
    const auto mapped = [](int status, http::Json body) {
        return read_reply(http::JsonReply {static_cast<std::uint16_t>(status), std::move(body), {}});
    };
    auto saved = mapped(201, {{"rating", row(2)}});
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->serialize()["status"], "saved");
    EXPECT_EQ(saved->serialize()["rating"]["revision"], 2);
    auto conflict = mapped(409, {{"error", {{"code", "revision_conflict"}}}, {"current", row(5)}});
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->serialize()["status"], "revisionConflict");
    // A numeric resets_at is not passed on, yet the reply still counts as a limit and the time
    // becomes null. The command test below shows a text time coming through unchanged.
    auto limited = mapped(429, {{"error", {{"code", "edit_rating_limit_reached"}}}, {"resets_at", 1760000000}});
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->serialize().dump(), R"({"status":"limitReached","resets_at":null})");

    // A 201 whose row can't be read must not be reported as saved; the first case expects an error
    // for it.
    auto lacking = row();
    lacking.erase("score");
    struct Case {
        int status;
        http::Json body;
        ErrorKind code;
        std::string message;
    };
    // The status alone does not decide. A 409 with revision_conflict but no current row gets a
    // fixed text, while any other code given here keeps the service's message. A 400 puts the
    // service's message after a fixed prefix, or "invalid request" when there is none.
    const Case cases[] = {
        {201, {{"rating", lacking}}, ErrorKind::http, "The rating service answered in a shape this app can't read"},
        {409, {{"error", {{"code", "revision_conflict"}}}}, ErrorKind::revisionConflict,
            "This rating was changed somewhere else. Reopen the document to see it."},
        {409, {{"error", {{"code", "other"}, {"message", "Busy"}}}}, ErrorKind::conflict, "Busy"},
        {429, {{"error", {{"code", "daily_limit_reached"}, {"message", "Enough"}}}}, ErrorKind::dailyLimitReached,
            "Enough"},
        {400, http::Json::object(), ErrorKind::parse, "The rating was refused: invalid request"},
        {400, {{"error", {{"message", "bad score"}}}}, ErrorKind::parse, "The rating was refused: bad score"},
        {504, {{"error", {{"message", "Upstream slow"}}}}, ErrorKind::timeout, "Upstream slow"},
    };
    for (const auto& c : cases) {
        auto failed = mapped(c.status, c.body);
        ASSERT_FALSE(failed) << c.status;
        EXPECT_EQ(failed.error(), lib::AppError::make(c.code, c.message)) << c.status << c.body.dump();
    }
}

// Ratings and feedback through the dispatcher against the fake's stateful product service.
struct RatingCommands : ::testing::Test {
    // The service, the request list and the time limit are declared before the client because its
    // transport uses them through this; members are destroyed in reverse order, so they outlive
    // the fixture's own client and app.
    fakes::FakeService service;
    std::shared_ptr<auth::CredentialVault> vault
        = std::make_shared<auth::CredentialVault>(std::make_unique<testing_support::FakeSecretBackend>(
            std::make_shared<testing_support::FakeSecretBackend::State>()));
    std::vector<http::JsonRequest> seen;
    // When set, replaces the timeout of each request on its way out, so a test can reach a timeout
    // without waiting for the real one.
    std::optional<std::chrono::milliseconds> time_limit;
    std::shared_ptr<auth::AuthClient> client;
    testing_support::FakeApp app;
    lib::CommandTable table = lib::build_command_table();

    RatingCommands()
    {
        auth::AuthClient::Parts parts;
        parts.transport = [this](const http::JsonRequest& request) {
            // Recorded before the time limit is replaced, so the tests see the timeout the code
            // asked for.
            seen.push_back(request);
            auto sent = request;
            if (time_limit) sent.timeout = *time_limit;
            return http::send_json(sent);
        };
        client = std::make_shared<auth::AuthClient>(
            vault, auth::ServiceAddresses {service.base_url(), service.base_url() + "/auth", "pk-test", true}, parts);
        // The commands get the same client the tests hold, which is why signing in through client
        // changes what the commands answer.
        app.state().manage(client);
        service.product().configure({{"accounts", {{"token-u1", "u1"}}}, {"ratingLimit", 1}});
    }

    // Gives one JSON value for both outcomes. A refusal is wrapped as {"rejected": ...}, holding
    // the parsed error object or the plain text, so tests can compare it directly with
    // rejection().
    Json call(const std::string& name, Json args)
    {
        auto answer = app.call(table, name, std::move(args));
        if (!answer.outcome) {
            const auto& rejection = answer.outcome.error();
            return Json {{"rejected", rejection.is_object ? Json::parse(rejection.payload) : Json(rejection.payload)}};
        }
        return Json::parse(*answer.outcome);
    }
    Json submit(Json rating, std::string account = edit_ratings::account_key("u1@example.com"))
    {
        return call("submit_edit_rating", {{"rating", std::move(rating)}, {"account", std::move(account)}});
    }
    // Counts by method and target, so other requests in the log don't disturb the check that no
    // rating was sent.
    std::size_t posts(const std::string& target) const
    {
        std::size_t n = 0;
        for (const auto& r : service.log())
            if (r.method == "POST" && r.target == target) ++n;
        return n;
    }
};

Json rejection(ErrorKind code, std::string message)
{
    return {{"rejected", {{"code", lib::error_kind_name(code)}, {"message", std::move(message)}}}};
}

TEST_F(RatingCommands, SavedThenAnOutcomeUpdateBuildsOnItsRevision)
{
    // The score of 7 passes the reader and is refused by the preparation, and that happens before
    // the client looks for a sign-in.
    Json bad = new_rating();
    bad["score"] = 7;
    // Checked before any token: signed out still hears about the score.
    EXPECT_EQ(submit(bad), rejection(ErrorKind::parse, "Invalid edit rating: score must be 1 to 5"));
    EXPECT_EQ(submit(new_rating()), rejection(ErrorKind::unauthorized, "Sign in to use AI"));
    EXPECT_TRUE(service.log().empty());

    testing_support::sign_in_as(*client, "u1");
    const std::string other_key = edit_ratings::account_key("someone@example.com");
    // Both an empty key and another person's key are refused, so a rating is never sent without a
    // matching account.
    for (const std::string& account : {std::string(), other_key})
        EXPECT_EQ(submit(new_rating(), account),
            rejection(ErrorKind::cancelled,
                "This rating was made under a different account from the one now signed in, so it was not sent."));
    EXPECT_EQ(posts("/v1/edit-ratings"), 0u);
    // Blanks and letter case of the e-mail do not change the key.
    auto saved = submit(new_rating(), edit_ratings::account_key("  U1@Example.COM\t"));
    ASSERT_EQ(saved["status"], "saved") << saved.dump();
    EXPECT_EQ(saved["rating"]["revision"], 1);
    EXPECT_EQ(saved["rating"]["score"], 4);
    EXPECT_EQ(seen.back().timeout, std::chrono::seconds(30));

    // An outcome update may not carry the score, so it is removed along with the receipt. The base
    // is the revision just saved, 1, and the submission gets an id of its own.
    Json update = new_rating();
    update.erase("generation_receipt");
    update.erase("score");
    update["update_kind"] = "outcome";
    update["outcome"] = "accepted";
    update["base_revision"] = saved["rating"]["revision"];
    update["submission_id"] = "16fd2706-8baf-433b-82eb-8c7fada847db";
    auto updated = submit(update);
    ASSERT_EQ(updated["status"], "saved") << updated.dump();
    EXPECT_EQ(updated["rating"]["revision"], 2);
    EXPECT_EQ(updated["rating"]["outcome"], "accepted");
    // The update did not mention the score, so the stored 4 has to survive it.
    EXPECT_EQ(updated["rating"]["score"], 4);

    // The same stale base again: the service's current row comes back.
    auto stale = submit(update);
    // The update still says base 1 while the stored row is at 2. That is answered as a status with
    // the row, not as a rejection.
    EXPECT_EQ(stale["status"], "revisionConflict");
    EXPECT_EQ(stale["rating"]["revision"], 2);

    // A second new rating is past the fake's limit of one.
    Json another = new_rating();
    // A different proposal makes this a new rating instead of a change to the first, so it counts
    // against the limit.
    another["proposal_id"] = "1f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(submit(another), (Json {{"status", "limitReached"}, {"resets_at", "2030-01-01T00:00:00Z"}}));
    EXPECT_EQ(service.product().state()["ratings"].size(), 1u);
}

TEST_F(RatingCommands, FeedbackIsPosted)
{
    const auto feedback = [&](std::string kind, std::string title = "Tables") {
        return call("send_feedback",
            {{"title", std::move(title)}, {"body", "Please add tables."}, {"kind", std::move(kind)},
                {"submissionId", kSubmission}});
    };
    // The kind is checked before the sign-in, and letter case matters: "Bug" is unknown, while
    // "bug" is accepted below.
    EXPECT_EQ(feedback("Bug"), rejection(ErrorKind::parse, "Unknown feedback type: Bug"));
    EXPECT_EQ(feedback(""), rejection(ErrorKind::parse, "Unknown feedback type: "));
    EXPECT_EQ(feedback("feature"), rejection(ErrorKind::unauthorized, "Sign in to use AI"));
    EXPECT_TRUE(service.log().empty());

    testing_support::sign_in_as(*client, "u1");
    // An empty title is allowed, and success is answered with null.
    EXPECT_EQ(feedback("feature", ""), Json(nullptr));
    EXPECT_EQ(seen.back().timeout, std::chrono::seconds(45));
    auto recorded = service.product().state()["feedback"];
    ASSERT_EQ(recorded.size(), 1u);
    // The names change on the way out: kind becomes type and submissionId becomes submission_id.
    // The version and platform are added by the host.
    EXPECT_EQ(recorded[0],
        (nlohmann::json {{"title", ""}, {"body", "Please add tables."}, {"type", "feature"}, {"app_version", "0.1.6"},
            {"platform", "windows"}, {"submission_id", kSubmission}}));

    // Past its time limit (shortened here from the 45 s the request asked for) the send may still have landed.
    auto slow = reply(201, "{}");
    slow.delay = std::chrono::milliseconds(1500);
    service.script("POST", "/v1/feedback", slow);
    // The reply is held for 1500 ms, so a 300 ms limit runs out first and the scripted 201 does
    // not arrive in time.
    time_limit = std::chrono::milliseconds(300);
    EXPECT_EQ(feedback("bug"), rejection(ErrorKind::timeout, kUnconfirmed));
}

} // namespace edit_ratings_test
