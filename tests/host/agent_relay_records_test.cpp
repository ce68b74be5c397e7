/*
 * Checks how the web functions read and write chat replies, message lists, search requests and
 * replies, and page replies. The tests work on JSON and strings built in place and pass the time
 * in as a number, so they start no server and read no clock. choice_reply() and with_receipt()
 * wrap the part a case varies in an otherwise complete reply, and tables of cases carry it through
 * the parser. Several expectations compare dumped text, which makes the order of members and the
 * presence of nulls part of what is checked.
 */
#include <gtest/gtest.h>

#include "agent_relay/agent_relay.h"

namespace agent_relay_records_test {

using web::Json;

// Without a finish value the member is left out altogether, not sent as null.
Json choice_reply(const Json& message, const Json& finish = nullptr)
{
    Json choice = {{"message", message}};
    if (!finish.is_null()) choice["finish_reason"] = finish;
    return {{"choices", Json::array({choice})}};
}

// Has no "type", which the parser has to fill in, and carries its arguments as JSON text, not as
// an object.
const Json kCall = {{"id", "c1"}, {"function", {{"name", "read"}, {"arguments", "{}"}}}};

// Starts from a receipt that passes each check and overwrites only the given fields, so a refused
// case points at the field it names. An empty object leaves the valid receipt as it is.
Json with_receipt(Json fields)
{
    Json base = {{"generation_id", "0A1B2C3D-4E5F-6789-ABCD-EF0123456789"}, {"generation_receipt", "r.sig"},
        {"receipt_expires_at", "2026-12-13T10:00:00Z"}, {"model", "m"}};
    for (auto& [key, value] : fields.items())
        base[key] = value;
    Json reply = choice_reply({{"content", "ok"}});
    reply["korvel"] = base;
    return reply;
}

// A case with a failure must be refused with exactly that text; the others compare the content and
// the number of calls.
TEST(ChatReplies, TextToolCallsAndTheirFailures)
{
    struct Case {
        const char* name;
        Json reply;
        std::optional<std::string> failure;
        std::optional<std::string> content = std::nullopt;
        std::size_t calls = 0;
    };
    const std::string limit(web::kOutputLimit), none(web::kNoMessageContent);
    // A "length" finish fails the reply even though text and a call are there. Beside a call,
    // empty text stays "" while null text stays absent. One call without arguments drops the whole
    // list, the good c1 included, but the text survives.
    const std::vector<Case> cases = {
        {"text", choice_reply({{"content", "hi"}}), std::nullopt, "hi"},
        {"length with text and calls",
            choice_reply({{"content", "hi"}, {"tool_calls", Json::array({kCall})}}, "length"), limit},
        {"empty text and a call", choice_reply({{"content", ""}, {"tool_calls", Json::array({kCall})}}), std::nullopt,
            "", 1},
        {"null text and a call", choice_reply({{"content", nullptr}, {"tool_calls", Json::array({kCall})}}),
            std::nullopt, std::nullopt, 1},
        {"no choices", Json::object(), none},
        {"empty choices", {{"choices", Json::array()}}, none},
        {"content parts", choice_reply({{"content", Json::array({{{"type", "text"}}})}}), none},
        {"call without arguments drops the list",
            choice_reply({{"content", "t"},
                {"tool_calls", Json::array({kCall, {{"id", "c2"}, {"function", {{"name", "x"}}}}})}}),
            std::nullopt, "t"},
        {"tool_calls not a list", choice_reply({{"content", "t"}, {"tool_calls", "x"}}), std::nullopt, "t"},
    };
    for (const auto& c : cases) {
        auto parsed = web::parse_chat_reply(c.reply, false);
        if (c.failure) {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error(), *c.failure) << c.name;
            // A refused reply holds no value, so the checks below must not touch it.
            continue;
        }
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
        EXPECT_EQ(parsed->content, c.content) << c.name;
        EXPECT_EQ(parsed->tool_calls.size(), c.calls) << c.name;
    }
    // A call without a type reads as a function, and the answer lists it so.
    auto answer = web::to_json(*web::parse_chat_reply(choice_reply({{"tool_calls", Json::array({kCall})}}), true));
    // The true given to the parser comes out as "tools_unsupported", and absent content and
    // generation are written as null instead of being left out.
    EXPECT_EQ(answer.dump(),
        R"({"content":null,"tool_calls":[{"id":"c1","type":"function","function":)"
        R"({"name":"read","arguments":"{}"}}],"tools_unsupported":true,"generation":null})");
}

// A failed check costs only the generation: the reply itself must still parse. The model is judged
// more mildly, since a bad one becomes absent while the receipt is kept.
TEST(ChatReplies, TheReceiptStandsOnlyWhenEveryCheckPasses)
{
    struct Case {
        const char* name;
        Json fields;
        bool kept;
        std::optional<std::string> model = "m";
    };
    // The misplaced hyphen keeps the id at 36 bytes, so only its position can refuse it. Length
    // limits are tried on both sides: 4096 and 4097 for the receipt, 200 and 201 for the model.
    const std::vector<Case> cases = {
        {"upper-case id", Json::object(), true},
        {"hyphen at 9", {{"generation_id", "0A1B2C3D4-E5F-6789-ABCD-EF0123456789"}}, false},
        {"35 bytes", {{"generation_id", "0A1B2C3D-4E5F-6789-ABCD-EF012345678"}}, false},
        {"37 bytes", {{"generation_id", "0A1B2C3D-4E5F-6789-ABCD-EF01234567890"}}, false},
        {"receipt of 4096", {{"generation_receipt", std::string(4096, 'r')}}, true},
        {"receipt of 4097", {{"generation_receipt", std::string(4097, 'r')}}, false},
        {"receipt with a space", {{"generation_receipt", "r s"}}, false},
        {"expiry of 19", {{"receipt_expires_at", "2026-12-13T10:00:00"}}, false},
        {"expiry without T", {{"receipt_expires_at", "2026-12-13 10:00:00Z"}}, false},
        {"expiry not ASCII", {{"receipt_expires_at", "2026-12-13T10:00:00\xC3\xA9"}}, false},
        {"model of 200", {{"model", std::string(200, 'm')}}, true, std::string(200, 'm')},
        {"model of 201", {{"model", std::string(201, 'm')}}, true, std::nullopt},
        {"empty model", {{"model", ""}}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = web::parse_managed_chat_reply(with_receipt(c.fields), false);
        ASSERT_TRUE(parsed) << c.name;
        // Must stop the test on a mismatch, because the lines after it read through the optional.
        ASSERT_EQ(parsed->generation.has_value(), c.kept) << c.name;
        if (!c.kept) continue;
        // The id comes back in the case it was sent in, not lowered.
        EXPECT_EQ(parsed->generation->id, "0A1B2C3D-4E5F-6789-ABCD-EF0123456789") << c.name;
        EXPECT_EQ(parsed->generation->model, c.model) << c.name;
    }
    Json no_model = with_receipt(Json::object());
    // A missing model is treated like an overlong or empty one: the receipt stays and the model is
    // written as null.
    no_model["korvel"].erase("model");
    EXPECT_EQ(web::to_json(*web::parse_managed_chat_reply(no_model, false))["generation"].dump(),
        R"({"id":"0A1B2C3D-4E5F-6789-ABCD-EF0123456789","receipt":"r.sig","receiptExpiresAt":"2026-12-13T10:00:00Z",)"
        R"("model":null})");
}

TEST(ChatMessages, ReadStrictlyAndWrittenWithoutAbsentMembers)
{
    auto read = [](const char* text) { return web::read_messages(lib::Json::parse(text)); };
    // A message may be an object or a list in the order role, content, tool calls. The unknown
    // member "extra" is passed over.
    auto messages = read(R"([{"role":"user","content":null,"extra":1},
        ["assistant", null, [{"id":"c","function":{"name":"n","arguments":"{}"}}]],
        {"role":"tool","tool_call_id":"c","content":"{}"}])");
    ASSERT_TRUE(messages) << messages.error();
    auto body = web::chat_request_body(std::nullopt, *messages, nullptr);
    // The absent model, absent tools and null content leave no member behind, so the first message
    // shrinks to its role. The call gains its "type".
    EXPECT_EQ(body.dump(),
        R"({"messages":[{"role":"user"},{"role":"assistant","tool_calls":[{"function":)"
        R"({"arguments":"{}","name":"n"},"id":"c","type":"function"}]},)"
        R"({"content":"{}","role":"tool","tool_call_id":"c"}]})");

    struct Bad {
        const char* text;
        const char* reason;
    };
    // Stricter than reading a reply: here a call without arguments refuses the whole list, where
    // parse_chat_reply only drops the calls.
    for (const Bad& bad : std::vector<Bad> {
             {R"([{"content":"x"}])", "missing field `role`"},
             {R"([{"role":1}])", "invalid type: integer, expected a string"},
             {R"([{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"n"}}]}])",
                 "missing field `arguments`"},
             {R"({"role":"user"})", "invalid type: map, expected a sequence"},
         }) {
        auto refused = read(bad.text);
        ASSERT_FALSE(refused) << bad.text;
        EXPECT_EQ(refused.error(), bad.reason);
    }
    // Tools go out only as a non-empty list; a model only when given.
    const std::vector<Json> none, one = {{{"type", "function"}}};
    // An empty list has the same effect as the null pointer passed earlier: no "tools" member.
    EXPECT_FALSE(web::chat_request_body("m", {}, &none).contains("tools"));
    EXPECT_EQ(web::chat_request_body("m", {}, &one)["tools"], Json(one));
}

// The start date is midnight UTC of the day that lies the given number of days back. Noon on 13
// December less 7 days is noon on 6 December, cut to 00:00.
TEST(WebSearch, RequestBodyAndStartDate)
{
    const std::int64_t now = 1797163200; // 2026-12-13T12:00:00Z
    EXPECT_EQ(web::start_published_date(now, 7), "2026-12-06T00:00:00.000Z");
    EXPECT_EQ(web::start_published_date(now, 1), "2026-12-12T00:00:00.000Z");
    // One day before the epoch gives a negative time, which must still come out as a proper date.
    EXPECT_EQ(web::start_published_date(0, 1), "1969-12-31T00:00:00.000Z");

    struct Case {
        std::optional<std::uint32_t> days;
        std::optional<std::string> domain;
        std::optional<std::string> category;
    };
    // Zero days means no date limit, the same as none given. Domains match exactly: "news" passes
    // through and "research_paper" becomes "publication", but "News" with a capital and "research
    // paper" with a space yield no category.
    for (const Case& c : std::vector<Case> {{std::nullopt, "web", std::nullopt}, {0, std::nullopt, std::nullopt},
             {7, "news", "news"}, {std::nullopt, "research_paper", "publication"}, {std::nullopt, "News", std::nullopt},
             {std::nullopt, "research paper", std::nullopt}}) {
        auto body = web::search_request_body({"q", c.days, c.domain}, now);
        EXPECT_EQ(body.contains("startPublishedDate"), c.days.value_or(0) != 0);
        EXPECT_EQ(body.contains("category") ? std::optional<std::string>(body["category"]) : std::nullopt, c.category);
        EXPECT_EQ(body["contents"], Json({{"highlights", {{"query", "q"}, {"maxCharacters", 400}}}}));
        // The same six that parse_search_reply keeps at most.
        EXPECT_EQ(body["numResults"], 6);
    }
}

TEST(WebSearch, RepliesBecomeAtMostSixHits)
{
    Json results = Json::array();
    for (int i = 0; i < 10; ++i)
        results.push_back({{"url", "https://e.com/" + std::to_string(i)}});
    auto ten = web::parse_search_reply("q", {{"results", results}});
    EXPECT_EQ(ten.results.size(), 6u);
    EXPECT_TRUE(ten.truncated);

    // Nine entries, of which three fall away for a missing, empty or non-string url. Exactly six
    // remain, so the reply does not count as truncated: the limit applies after the dropping.
    Json six = Json::array({{{"url", "https://www.www.a.org/x"}, {"title", " \u00a0 "}},
        {{"url", "not a url"}, {"title", "  T  "}}, {{"title", "no url"}}, {{"url", ""}}, {{"url", 5}},
        {{"url", "https://b.net"}, {"highlights", Json::array({"one", 2, "two"})}},
        {{"url", "https://c.net"}, {"highlights", Json::array({std::string(300, 'x'), std::string(300, 'y')})}},
        {{"url", "https://d.net"}}, {{"url", "https://e.net"}}});
    auto hits = web::parse_search_reply("q", {{"results", six}});
    EXPECT_FALSE(hits.truncated);
    ASSERT_EQ(hits.results.size(), 6u);
    EXPECT_EQ(hits.results[0].title, "https://www.www.a.org/x");
    EXPECT_EQ(hits.results[0].site, "a.org");
    EXPECT_EQ(hits.results[1].title, "T");
    // A url that cannot be parsed still makes a hit, with its own text as the site.
    EXPECT_EQ(hits.results[1].site, "not a url");
    // The number between the two highlights is skipped and leaves no empty piece in the joined
    // text.
    EXPECT_EQ(hits.results[2].snippet, "one \u2026 two");
    // The cut is at 400 characters: 300 x, 3 for the separator and 97 y. The ellipsis counts as
    // one character although it takes three bytes in UTF-8.
    EXPECT_EQ(hits.results[3].snippet, std::string(300, 'x') + " \u2026 " + std::string(97, 'y'));
    EXPECT_EQ(hits.results[4].snippet, "");

    // A missing or malformed result list reads as no hits, not as an error.
    for (const Json& reply : {Json::object(), Json({{"results", "x"}})}) {
        auto empty = web::parse_search_reply("q", reply);
        EXPECT_TRUE(empty.results.empty());
        EXPECT_FALSE(empty.truncated);
    }
    // The message is found both inside an error object and as a plain string; without either the
    // status stands alone.
    EXPECT_EQ(web::search_error(500, {{"error", {{"message", "boom"}}}}), "Search failed (500): boom");
    EXPECT_EQ(web::search_error(500, {{"error", "boom"}}), "Search failed (500): boom");
    EXPECT_EQ(web::search_error(500, Json::object()), "Search failed (500)");
    EXPECT_EQ(web::search_error(403, Json::object()), "Search key was rejected — check Settings");
    EXPECT_EQ(web::search_error(429, Json::object()), "Search is rate-limited — try again shortly");
}

TEST(PageReading, PrivateAndLocalAddressesAreRefused)
{
    const std::string private_text = "That URL points at a private or local address, which cannot be read";
    for (const char* url : {"http://127.0.0.1/", "http://2130706433/", "http://0x7f.1/", "http://0177.0.0.1/",
             "http://10.1.2.3/", "http://172.31.0.1/", "http://192.168.0.1/", "http://169.254.1.1/", "http://[::1]/",
             "http://[fe80::1]/", "http://[fd00::1]/", "http://[::ffff:10.0.0.1]/", "http://localhost./",
             "http://a.b.localhost./", "http://LOCALHOST:8080/", "http://0.0.0.0/", "http://%31%32%37.0.0.1/",
             "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xE3\x80\x82\xEF\xBC\x90\xE3\x80\x82\xEF\xBC\x90\xE3\x80\x82"
             "\xEF\xBC\x91/",
             "http://user@127.0.0.1:80/", "http://evil.com@10.0.0.1/"})
        EXPECT_EQ(web::validate_page_url(url), std::optional(private_text)) << url;
    for (const char* url : {"http://172.32.0.1/", "http://100.64.0.1/", "http://[::10.0.0.1]/",
             "https://example.com/a?b#c", "http://127.0.0.1.example.com/", "https://evil.com\\@127.0.0.1/x"})
        EXPECT_EQ(web::validate_page_url(url), std::nullopt) << url;
    EXPECT_EQ(web::validate_page_url("ftp://a/"), "Only http and https pages can be read (got ftp:)");
    EXPECT_EQ(web::validate_page_url("mailto:a@b"), "Only http and https pages can be read (got mailto:)");
    // 256 does not fit the last part of an IPv4 address, and a host ending in a number is not
    // taken for a name. The message repeats the url as it was given.
    for (const char* url : {"not a url", "http://", "http://a b/", "http://1.2.3.256/", "http://[::1/"})
        EXPECT_EQ(web::validate_page_url(url), "Not a valid URL: " + std::string(url)) << url;
}

TEST(PageReading, RepliesAndTheTextLimit)
{
    // Reads error() without asking first, so it is only for replies that must be refused.
    auto failure = [](const Json& reply) { return web::parse_page_reply("https://a/", reply).error(); };
    EXPECT_EQ(
        failure({{"statuses", Json::array({{{"status", "error"}}})}}), "The page could not be retrieved (unknown)");
    EXPECT_EQ(
        failure({{"statuses",
            Json::array({{{"status", "error"}, {"error", {{"tag", "CRAWL_NOT_FOUND"}, {"httpStatusCode", 404}}}}})}}),
        "The page could not be retrieved (CRAWL_NOT_FOUND, HTTP 404)");
    // Only a whole, non-negative status code is shown; otherwise the tag stands alone.
    for (const Json& code : {Json(-1), Json(1.5)})
        EXPECT_EQ(failure({{"statuses",
                      Json::array({{{"status", "error"}, {"error", {{"tag", "T"}, {"httpStatusCode", code}}}}})}}),
            "The page could not be retrieved (T)");
    // Blank text, the ideographic space included, counts as no text and gives the same message as
    // an empty result list.
    EXPECT_EQ(failure({{"results", Json::array({{{"text", " \n\u3000 "}}})}}), "The page could not be retrieved");
    EXPECT_EQ(failure({{"results", Json::array()}}), "The page could not be retrieved");

    auto page = web::parse_page_reply("https://a/", {{"results", Json::array({{{"text", "body"}}})}});
    ASSERT_TRUE(page);
    EXPECT_EQ(web::to_json(*page).dump(), R"({"url":"https://a/","title":"","text":"body","truncated":false})");

    // 9999 letters and one four-byte character make 10000 characters but 10003 bytes, so this
    // passes uncut only if characters are counted.
    const std::string exact = std::string(9999, 'a') + "\xF0\x9F\x98\x80";
    EXPECT_EQ(web::truncate_chars(exact, 10000), std::pair(exact, false));
    // One character more is cut off and reported, with the four-byte character before it left
    // whole.
    EXPECT_EQ(web::truncate_chars(exact + "b", 10000), std::pair(exact, true));
}

} // namespace agent_relay_records_test
