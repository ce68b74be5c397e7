#include <gtest/gtest.h>

#include "announcements/checks.h"
#include "announcements/records.h"
#include "tests_support.h"

namespace announcements_checks_test {

using namespace announcements;
using Value = lib::records::Value;

using testing_support::repeat;

const std::string kSite = "https://korvel.app";

Value item(std::string id, std::string published = "2026-03-01T10:00:00Z")
{
    return Value {{"id", std::move(id)}, {"kind", "server_feature"}, {"revision", 1}, {"published_at", published},
        {"title", "Comments on tables"}, {"summary", "Comment on a whole table.\nOr one cell."},
        {"how_to_try", {"Select a table", "Press + Comment"}}, {"auto_present", true}};
}

std::optional<Announcement> one(const Value& wire)
{
    auto read = WireAnnouncement::from_value(wire);
    if (!read) return std::nullopt;
    return from_wire(*read, kSite);
}

Value answer(std::string user, Value list) { return Value {{"user_id", std::move(user)}, {"announcements", list}}; }

TEST(AnnouncementChecks, TextRule)
{
    struct Case {
        std::string text;
        std::size_t max;
        bool multi;
        bool passes;
    };
    const Case cases[] = {
        {repeat("a", 80), 80, false, true}, {repeat("a", 81), 80, false, false},
        {repeat("\xF0\x9F\x98\x80", 80), 80, false, true}, // 80 emoji, 320 bytes
        {"", 80, false, false}, {" leading", 80, false, false}, {"trailing\n", 400, true, false},
        {"two\nlines", 400, true, true}, {"two\nlines", 80, false, false},
        {"see https://example.com", 400, true, false}, {"a <b> tag", 80, false, false},
        {"zero\xE2\x80\x8Bwidth", 80, false, false}, // U+200B
        {"no\xC2\xA0"
         "break",
            80, false, true}, // U+00A0 is fine
        {"carriage\rreturn", 400, true, false}, {"tab\there", 80, false, false},
        {"right\xE2\x80\xAEto left", 80, false, false}, // U+202E
        {"tag\xF3\xA0\x80\x81", 80, false, false}, // U+E0001
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_text(c.text, c.max, c.multi), c.passes) << c.text;
}

TEST(AnnouncementChecks, IdRule)
{
    for (const std::string& id : std::vector<std::string> {"a", "7", "0abc", "release-1.4", "a.b_c-d", repeat("x", 64)})
        EXPECT_TRUE(is_valid_id(id)) << id;
    for (const std::string& id :
        std::vector<std::string> {"", "Release-1.4", "-abc", ".abc", "_abc", "a b", "caf\xC3\xA9", repeat("x", 65)})
        EXPECT_FALSE(is_valid_id(id)) << id;
}

TEST(AnnouncementChecks, VersionsAndTimes)
{
    for (std::string v : {"1.4.0", "0.0.0", "1.0.0-alpha.1", "1.0.0-x-y.0"})
        EXPECT_TRUE(is_semver(v)) << v;
    for (std::string v : {"1.4.0+build.7", "v1.4.0", "1.4", "01.4.0", "1.0.0-01", "1.0.0-", "1.0.0-a..b", ""})
        EXPECT_FALSE(is_semver(v)) << v;
    EXPECT_EQ(normalize_time(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_time("2026-03-01T10:00:00.5+02:00"), "2026-03-01T10:00:00.5+02:00");
    EXPECT_EQ(normalize_time("yesterday"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(normalize_time("2026-03-01 10:00:00Z"), "1970-01-01T00:00:00Z");
}

TEST(AnnouncementChecks, LearnMoreLink)
{
    const std::string kept[] = {kSite, kSite + "/", kSite + "/docs/tables-1.2_x~y", kSite + "/docs/tables/"};
    for (const auto& link : kept)
        EXPECT_EQ(validate_learn_more_url(link, kSite), link) << link;
    const std::string dropped[] = {
        kSite + "//",
        kSite + "/docs//tables",
        kSite + "/a b",
        kSite + "/100%",
        kSite + "/a?b",
        kSite + "/a#b",
        kSite + "/caf\xC3\xA9",
        kSite + ":443/docs",
        kSite + ".evil.com/docs",
        kSite + "/" + repeat("a", 200 - static_cast<int>(kSite.size())), // 201 bytes
        "http://korvel.app/docs",
        "https://Korvel.app/docs",
    };
    for (const auto& link : dropped)
        EXPECT_EQ(validate_learn_more_url(link, kSite), std::nullopt) << link;
    const std::string longest = kSite + "/" + repeat("a", 199 - static_cast<int>(kSite.size()));
    EXPECT_EQ(validate_learn_more_url(longest, kSite), longest);
    // Without a configured site no link passes.
    EXPECT_EQ(validate_learn_more_url(kSite, ""), std::nullopt);
}

TEST(AnnouncementChecks, ItemRulesDropOrDerive)
{
    EXPECT_TRUE(one(item("tables")));
    const auto dropped_when = [](auto change) {
        Value wire = item("tables");
        change(wire);
        return !one(wire);
    };
    EXPECT_TRUE(dropped_when([](Value& v) { v["kind"] = "Server_feature"; }));
    EXPECT_TRUE(dropped_when([](Value& v) { v["kind"] = "feature"; }));
    EXPECT_TRUE(dropped_when([](Value& v) { v["app_version"] = "1.4.0"; })); // a feature has no version
    EXPECT_TRUE(dropped_when([](Value& v) { v["revision"] = 0; }));
    EXPECT_TRUE(dropped_when([](Value& v) { v["revision"] = 4294967296; }));
    EXPECT_TRUE(dropped_when([](Value& v) { v["revision"] = -1; }));
    EXPECT_TRUE(dropped_when([](Value& v) { v["revision"] = 1.5; }));
    EXPECT_TRUE(dropped_when([](Value& v) { v["how_to_try"] = {"1", "2", "3", "4", "5", "6"}; }));
    EXPECT_TRUE(dropped_when([](Value& v) { v.erase("how_to_try"); }));
    EXPECT_TRUE(dropped_when([](Value& v) { v["published_at"] = "2026-03-01"; }));
    EXPECT_TRUE(dropped_when([](Value& v) { v["title"] = repeat("a", 81); }));
    EXPECT_TRUE(dropped_when([](Value& v) { v["summary"] = "Ends in a line feed\n"; }));
    EXPECT_FALSE(dropped_when([](Value& v) { v["revision"] = 4294967295; }));
    EXPECT_FALSE(dropped_when([](Value& v) { v["how_to_try"] = Value::array(); }));

    Value release = item("release-1.4");
    release["kind"] = "app_release";
    for (const char* version : {"1.4.0+build.7", "v1.4.0", "1.4"}) {
        release["app_version"] = version;
        EXPECT_FALSE(one(release)) << version;
    }
    release.erase("app_version");
    EXPECT_FALSE(one(release));
    release["app_version"] = "1.4.0";
    auto kept = one(release);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->kind, AnnouncementKind::appRelease);
    EXPECT_EQ(kept->app_version, "1.4.0");

    // A bad dismissal time still counts as a dismissal.
    Value dismissed = item("tables");
    dismissed["dismissed_at"] = "not a time";
    auto derived = one(dismissed);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->dismissed_at, "1970-01-01T00:00:00Z");
    EXPECT_EQ(derived->seen_at, "1970-01-01T00:00:00Z");
    EXPECT_FALSE(derived->auto_present);

    // A failing link loses only the link; a missing auto_present reads as false.
    Value linked = item("tables");
    linked["learn_more_url"] = "http://korvel.app/docs";
    linked.erase("auto_present");
    auto unlinked = one(linked);
    ASSERT_TRUE(unlinked);
    EXPECT_EQ(unlinked->learn_more_url, std::nullopt);
    EXPECT_FALSE(unlinked->auto_present);
}

TEST(AnnouncementChecks, ServiceRecordsKeepTheLaterOfTwoMembers)
{
    auto body = lib::records::Value::parse(R"({"id":"tables","kind":"server_feature","revision":1,)"
                                           R"("published_at":"2026-03-01T10:00:00Z","title":"First","title":"Second",)"
                                           R"("summary":"s","how_to_try":[],"colour":"red"})");
    auto read = WireAnnouncement::from_value(body);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title, "Second");
    EXPECT_EQ(read->seen_at, std::nullopt);

    auto reply = WireStatusReply::from_value(Value {{"user_id", "u"}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->statuses.empty());
    EXPECT_TRUE(reply->ignored.empty());
    EXPECT_FALSE(WireStatusReply::from_value(Value {{"statuses", Value::array()}}));
    EXPECT_FALSE(
        WireStatusReply::from_value(Value {{"user_id", "u"}, {"statuses", Value::array({Value {{"seen_at", "x"}}})}}));
}

TEST(AnnouncementChecks, DecodeAnswer)
{
    auto list = decode_answer(answer("U-Ada", {item("b"), item("a")}), "u-ada", kSite);
    ASSERT_TRUE(list);
    // Same instant: ordered by id.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "a");

    auto other = decode_answer(answer("u-bob", {item("a")}), "u-ada", kSite);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
        lib::AppError::make(lib::ErrorKind::cancelled, "The announcements answer was for a different account"));
    for (const Value& bad : {Value::array(), Value {{"announcements", Value::array()}},
             Value {{"user_id", 7}, {"announcements", Value::array()}}, Value {{"user_id", "u-ada"}},
             Value {{"user_id", "u-ada"}, {"announcements", "none"}}}) {
        auto refused = decode_answer(bad, "u-ada", kSite);
        ASSERT_FALSE(refused) << bad.dump();
        EXPECT_EQ(refused.error(), lib::AppError::make(lib::ErrorKind::parse, "Invalid announcements response"));
    }

    // The first of two equal ids wins whatever its date; an unreadable one does not block a later one.
    Value first = item("dup", "2026-01-01T00:00:00Z");
    first["title"] = "First";
    Value later = item("dup", "2026-06-01T00:00:00Z");
    Value unreadable = item("x");
    unreadable.erase("title");
    Value x = item("x");
    auto dups = decode_answer(answer("u", {first, later, unreadable, x, "junk"}), "u", kSite);
    ASSERT_TRUE(dups);
    ASSERT_EQ(dups->size(), 2u);
    EXPECT_EQ((*dups)[0].id, "x");
    EXPECT_EQ((*dups)[1].title, "First");

    // Offsets count: 10:00+02:00 is 08:00Z, so "b" (09:00Z) is newer than "a".
    auto ordered = decode_answer(
        answer("u", {item("a", "2026-03-01T10:00:00+02:00"), item("b", "2026-03-01T09:00:00Z")}), "u", kSite);
    ASSERT_TRUE(ordered);
    EXPECT_EQ((*ordered)[0].id, "b");

    // 60 valid items keep the 50 newest.
    Value many = Value::array();
    for (int i = 0; i < 60; ++i) {
        char published[32];
        std::snprintf(published, sizeof published, "2026-01-01T00:%02d:00Z", i);
        many.push_back(item("item-" + std::to_string(i), published));
    }
    auto cut = decode_answer(answer("u", many), "u", kSite);
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->size(), 50u);
    EXPECT_EQ(cut->front().id, "item-59");
    EXPECT_EQ(cut->back().id, "item-10");
    EXPECT_TRUE(decode_answer(answer("u", {"junk", 7}), "u", kSite)->empty());
}

TEST(AnnouncementRecords, WritersKeepEveryMemberInOrder)
{
    Announcement a;
    a.id = "tables";
    a.revision = 3;
    a.published_at = "2026-03-01T10:00:00Z";
    a.title = "T";
    a.summary = "S";
    EXPECT_EQ(a.serialize().dump(),
        R"({"id":"tables","kind":"serverFeature","appVersion":null,"revision":3,"publishedAt":"2026-03-01T10:00:00Z",)"
        R"("title":"T","summary":"S","howToTry":[],"learnMoreUrl":null,"seenAt":null,"dismissedAt":null,"autoPresent":false})");
    AnnouncementsReply reply;
    reply.account = "12";
    reply.source = AnnouncementSource::cache;
    reply.fetched_at = 5;
    reply.failure = lib::ErrorKind::http;
    EXPECT_EQ(
        reply.serialize().dump(), R"({"account":"12","source":"cache","items":[],"fetchedAt":5,"failure":"http"})");
    EXPECT_EQ(update_values({{"a", MarkStatus::seen}, {"b", MarkStatus::dismissed}}).dump(),
        R"([{"id":"a","status":"seen"},{"id":"b","status":"dismissed"}])");
}

} // namespace announcements_checks_test
