#include <gtest/gtest.h>
#include <sys/stat.h>

#include "announcements/checks.h"
#include "announcements/store.h"
#include "platform/sha256.h"
#include "settings_fixtures.h"

namespace announcements_store_test {

using namespace announcements;

const std::string kSite = "https://korvel.app";
constexpr std::int64_t kNow = 1'800'000'000'000;

Announcement item(std::string id)
{
    Announcement a;
    a.id = std::move(id);
    a.revision = 1;
    a.published_at = "2026-03-01T10:00:00Z";
    a.title = "Title";
    a.summary = "Summary";
    a.auto_present = true;
    return a;
}

PendingMark mark(std::string id, MarkStatus status, std::int64_t queued, bool sent = false)
{
    return {std::move(id), status, "2026-03-02T00:00:00Z", queued, sent};
}

std::vector<std::string> ids_of(const std::vector<PendingMark>& marks)
{
    std::vector<std::string> out;
    for (const auto& m : marks)
        out.push_back(m.id + ":" + std::string(status_name(m.status)) + (m.sent ? ":sent" : ""));
    return out;
}

std::string cache_text(const std::vector<Announcement>& items, const std::vector<PendingMark>& pending)
{
    CacheFile file;
    file.fetched_at = 42;
    file.items = items;
    file.pending = pending;
    return file.serialize();
}

mode_t mode_of(const std::filesystem::path& path)
{
    struct stat info { };
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

struct AnnouncementStoreTest : ::testing::Test {
    testing_support::TempDir dir;
    std::int64_t now = kNow;
    AnnouncementsStore store {dir / "announcements", "0.1.6", "windows", kSite, [this] { return now; }};

    std::vector<PendingMark> pending_in_file(const std::string& user)
    {
        return deserialize_cache_file(testing_support::read_bytes(*store.file_of(user)))->pending;
    }
};

TEST(AnnouncementCacheFile, ReadingRules)
{
    // Round trip, and a missing fetchedAt reads as none.
    CacheFile file;
    file.items = {item("a")};
    file.pending = {mark("a", MarkStatus::seen, 5)};
    EXPECT_EQ(read_cache_file(file.serialize(), kSite), file);
    EXPECT_EQ(read_cache_file(R"({"version":1,"items":[],"pending":[]})", kSite).fetched_at, std::nullopt);

    for (const char* unreadable : {
             R"({"version":2,"fetchedAt":1,"items":[],"pending":[]})",
             R"({"version":1,"fetchedAt":1,"items":[]})",
             R"({"version":1,"version":1,"fetchedAt":1,"items":[],"pending":[]})",
             R"({"version":1,"items":[],"pending":[{"id":"a","status":"seen","at":"x","queuedAtMs":1}]})",
             R"([1])",
             "",
         }) {
        EXPECT_EQ(read_cache_file(unreadable, kSite), CacheFile {}) << unreadable;
    }
    // An item without autoPresent makes the whole file unreadable.
    std::string text = cache_text({item("a")}, {});
    text.replace(text.find(R"(,"autoPresent":true)"), 19, "");
    EXPECT_EQ(read_cache_file(text, kSite), CacheFile {});

    // Items go through the rules again: of 60, 10 bad then 50 good keep the 50;
    // 60 good keep the first 50.
    std::vector<Announcement> items;
    for (int i = 0; i < 60; ++i) {
        items.push_back(item("i" + std::to_string(i)));
        if (i < 10) items.back().title = "<b>bad</b>";
    }
    auto kept = read_cache_file(cache_text(items, {}), kSite).items;
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.front().id, "i10");
    for (auto& i : items)
        i.title = "Fine";
    EXPECT_EQ(read_cache_file(cache_text(items, {}), kSite).items.back().id, "i49");

    // A mark with an invalid id goes alone.
    auto marks = read_cache_file(
        cache_text(
            {}, {mark("a", MarkStatus::seen, 1), mark("Bad", MarkStatus::seen, 2), mark("c", MarkStatus::seen, 3)}),
        kSite)
                     .pending;
    EXPECT_EQ(ids_of(marks), (std::vector<std::string> {"a:seen", "c:seen"}));
}

TEST(AnnouncementQueue, ExpiryAndCap)
{
    CacheFile entry;
    entry.pending = {mark("old", MarkStatus::seen, kNow - kMarkLifetimeMs),
        mark("young", MarkStatus::seen, kNow - kMarkLifetimeMs + 1), mark("future", MarkStatus::seen, kNow + 1000)};
    expire_and_cap(entry, kNow);
    EXPECT_EQ(ids_of(entry.pending), (std::vector<std::string> {"young:seen", "future:seen"}));

    // 201 marks: the smallest queuedAtMs goes; of equal ones the earlier in the queue.
    CacheFile full;
    for (int i = 0; i < 199; ++i)
        full.pending.push_back(mark("m" + std::to_string(i), MarkStatus::seen, kNow - 10));
    full.pending.push_back(mark("tie-first", MarkStatus::seen, kNow - 20));
    full.pending.push_back(mark("tie-second", MarkStatus::seen, kNow - 20));
    expire_and_cap(full, kNow);
    ASSERT_EQ(full.pending.size(), 200u);
    EXPECT_EQ(full.pending.front().id, "tie-second");
    EXPECT_EQ(full.pending[1].id, "m0");
}

TEST_F(AnnouncementStoreTest, MarksMergeAndOverlay)
{
    store.replace_items("u1", {item("a"), item("b")});
    // Seen then dismissed: one dismissed mark at the place of the first.
    EXPECT_EQ(store.record_marks("u1", {"a", "b"}, MarkStatus::seen, "2026-03-02T00:00:00Z"),
        (std::vector<std::string> {"a", "b"}));
    EXPECT_EQ(store.record_marks("u1", {"a"}, MarkStatus::dismissed, "2026-03-03T00:00:00Z"),
        (std::vector<std::string> {"a"}));
    // Dismissed then seen: the dismissal stays, and as it is unsent the id is reported again.
    EXPECT_EQ(
        store.record_marks("u1", {"a"}, MarkStatus::seen, "2026-03-04T00:00:00Z"), (std::vector<std::string> {"a"}));
    EXPECT_EQ(store.unsent_marks("u1"),
        (std::vector<WireStatusUpdate> {{"a", MarkStatus::dismissed}, {"b", MarkStatus::seen}}));

    // The reply lays the marks over the items; the stored items keep no times.
    auto reply = store.answer_from_cache("u1", std::nullopt, 7);
    EXPECT_EQ(reply.account, "7");
    EXPECT_EQ(reply.source, AnnouncementSource::network);
    EXPECT_EQ(reply.fetched_at, kNow);
    EXPECT_EQ(reply.items[0].seen_at, "2026-03-03T00:00:00Z");
    EXPECT_EQ(reply.items[0].dismissed_at, "2026-03-03T00:00:00Z");
    EXPECT_FALSE(reply.items[0].auto_present);
    EXPECT_EQ(reply.items[1].seen_at, "2026-03-02T00:00:00Z");
    EXPECT_TRUE(reply.items[1].auto_present);
    EXPECT_EQ(store.answer_from_cache("u1", std::nullopt, 7).items[1].dismissed_at, std::nullopt);

    // A status the service already holds records nothing.
    auto seen = item("c");
    seen.seen_at = "2026-01-01T00:00:00Z";
    store.replace_items("u1", {item("a"), item("b"), seen});
    EXPECT_TRUE(store.record_marks("u1", {"c"}, MarkStatus::seen, "2026-03-05T00:00:00Z").empty());
}

TEST_F(AnnouncementStoreTest, StatusOutcomesAndPruning)
{
    store.replace_items("u1", {item("a"), item("b"), item("c")});
    store.record_marks("u1", {"a", "b", "c", "gone"}, MarkStatus::seen, "2026-03-02T00:00:00Z");
    store.record_marks("u1", {"c"}, MarkStatus::dismissed, "2026-03-02T00:00:00Z");
    // The service took "a" and "c" as seen and ignores "gone"; "c" was re-marked dismissed meanwhile.
    WireStatusReply reply {
        "U1", {{"a", std::nullopt, "not a time", true}, {"b", "2026-03-02T01:00:00Z", std::nullopt, true}}, {"gone"}};
    store.apply_status_outcome("u1",
        {{"a", MarkStatus::seen}, {"b", MarkStatus::seen}, {"c", MarkStatus::seen}, {"gone", MarkStatus::seen}},
        {StatusOutcome::Kind::accepted, reply});
    EXPECT_EQ(store.unsent_marks("u1"), (std::vector<WireStatusUpdate> {{"c", MarkStatus::dismissed}}));
    auto items = store.answer_from_cache("u1", std::nullopt, 1).items;
    EXPECT_EQ(items[0].seen_at, "1970-01-01T00:00:00Z");
    EXPECT_EQ(items[0].dismissed_at, "1970-01-01T00:00:00Z");
    EXPECT_FALSE(items[0].auto_present);
    EXPECT_EQ(items[1].seen_at, "2026-03-02T01:00:00Z");
    EXPECT_TRUE(items[1].auto_present);

    // A rejection drops exactly the batch's id and status pairs.
    store.apply_status_outcome("u1", {{"c", MarkStatus::seen}}, {StatusOutcome::Kind::rejected, std::nullopt});
    EXPECT_EQ(store.unsent_marks("u1").size(), 1u);
    store.apply_status_outcome("u1", {{"c", MarkStatus::dismissed}}, {StatusOutcome::Kind::rejected, std::nullopt});
    EXPECT_TRUE(store.unsent_marks("u1").empty());

    // Installing items: a sent mark whose item now has its time goes, an
    // unsent one whose item lacks it stays, a sent one for a vanished item goes.
    store.record_marks("u1", {"b"}, MarkStatus::dismissed, "2026-03-03T00:00:00Z");
    store.apply_status_outcome(
        "u1", {{"b", MarkStatus::dismissed}}, {StatusOutcome::Kind::accepted, WireStatusReply {"u1", {}, {}}});
    store.record_marks("u1", {"c"}, MarkStatus::dismissed, "2026-03-03T00:00:00Z");
    auto a_seen = item("a");
    a_seen.seen_at = "2026-03-02T00:00:00Z";
    store.replace_items("u1", {a_seen, item("c")});
    EXPECT_EQ(store.unsent_marks("u1"), (std::vector<WireStatusUpdate> {{"c", MarkStatus::dismissed}}));
    EXPECT_EQ(store.answer_from_cache("u1", lib::ErrorKind::http, 1).source, AnnouncementSource::cache);
    // Without an entry in memory an outcome changes nothing and reads no file.
    store.apply_status_outcome("u9", {{"a", MarkStatus::seen}}, {StatusOutcome::Kind::rejected, std::nullopt});
    EXPECT_EQ(store.answer_from_cache("u9", lib::ErrorKind::http, 1).source, AnnouncementSource::unavailable);
}

TEST_F(AnnouncementStoreTest, FilesArePrivateNamedByHashAndForgotten)
{
    store.replace_items("User-Ada", {item("a")});
    store.record_marks("User-Ada", {"a"}, MarkStatus::dismissed, "2026-03-02T00:00:00Z");
    store.persist("User-Ada");
    const auto folder = dir / "announcements";
    const auto file = folder / (platform::sha256_hex("user-ada") + ".json");
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    const std::string bytes = testing_support::read_bytes(file);
    EXPECT_EQ(bytes.find("Ada"), std::string::npos);
    EXPECT_EQ(bytes.find("ada"), std::string::npos);

    // Another run, and an id differing in case, reads the same file.
    AnnouncementsStore later(folder, "0.1.6", "windows", kSite, [] { return kNow; });
    auto reply = later.answer_from_cache("user-ADA", lib::ErrorKind::http, 3);
    EXPECT_EQ(reply.source, AnnouncementSource::cache);
    ASSERT_EQ(reply.items.size(), 1u);
    EXPECT_EQ(reply.items[0].dismissed_at, "2026-03-02T00:00:00Z");
    EXPECT_EQ(later.unsent_marks("user-ada").size(), 1u);

    // The fetch's forget of the current account removes its file; without a
    // current account nothing goes; a sign-out without identity removes the folder.
    store.replace_items("other", {item("b")});
    store.persist("other");
    EXPECT_EQ(store.forget_current_account().source, AnnouncementSource::signedOut);
    EXPECT_TRUE(std::filesystem::exists(file));
    store.set_current_account("User-Ada");
    store.forget_current_account();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(*store.file_of("other")));
    store.clear_account(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(AnnouncementStoreTest, FetchLockAndQuery)
{
    auto first = store.fetch_lock(4);
    EXPECT_EQ(store.fetch_lock(4), first);
    auto next = store.fetch_lock(5);
    EXPECT_NE(next, first);
    EXPECT_FALSE(next->last);
    EXPECT_NE(store.fetch_lock(4), first); // the old generation's lock is not kept
    EXPECT_EQ(store.announcements_query(), "app_version=0.1.6&platform=windows");
    AnnouncementsStore odd(std::nullopt, "1.0 beta+1/é", "windows", kSite);
    EXPECT_EQ(odd.announcements_query(), "app_version=1.0+beta%2B1%2F%C3%A9&platform=windows");
}

} // namespace announcements_store_test
