#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "library/index.h"
#include "settings_fixtures.h"
#include "tests_support.h"

namespace library_index_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

struct IndexFixture : ::testing::Test {
    testing_support::TempDir dir;
    fs::path folder = dir / "Library";
    fs::path file = folder / ".korvel-sync.json";
    library::LibraryFolder bound {folder};
    IndexFixture() { fs::create_directories(folder); }

    library::SyncIndex load() { return library::load_bound_index(bound).value(); }
    fs::file_time_type stamp() { return fs::last_write_time(file); }
};

const std::string kEntry
    = R"({"rel_path":"a.mdann","revision":2,"stored_hash":"s","plain_hash":"p","quota_blocked_hash":"","size":3,"mtime_ms":-4})";

TEST_F(IndexFixture, LoadingFreshDamagedAndForeignFiles)
{
    EXPECT_EQ(load(), library::SyncIndex {});
    EXPECT_EQ(library::read_index_owner(bound).value(), std::nullopt);

    write_file(file, R"({"version":1,"owner_user_id":"u1","last_seen_seq":5,"docs":{"d1":)" + kEntry + "}}");
    auto current = load();
    EXPECT_EQ(current.owner_user_id, "u1");
    EXPECT_EQ(current.last_seen_seq, 5u);
    EXPECT_EQ(current.docs.at("d1").mtime_ms, -4);
    EXPECT_EQ(library::read_index_owner(bound).value(), "u1");

    const struct {
        std::string text;
        std::optional<std::string> owner; // none: damaged
    } cases[] = {
        {R"({"version":2,"owner_user_id":"u1","last_seen_seq":5,"docs":{"d1":)" + kEntry + "}}", "u1"},
        {R"({"owner_user_id":"u1","last_seen_seq":5})", "u1"},
        {R"({"version":1,"owner_user_id":"u1","docs":[]})", "u1"},
        {R"({"version":1,"owner_user_id":null,"docs":[]})", std::nullopt},
        {R"({"version":1,"docs":[]})", ""},
        {R"({"version":1,"owner_user_id":"u1","docs":{"d":{"quota_blocked_hash":null}}})", "u1"},
        {R"({"version":1,"owner_user_id" :  "u\"2", "docs": {"d": )", "u\"2"},
        {R"({"owner_user_id" x: "u1", "owner_user_id": "u2")", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        auto loaded = library::load_bound_index(bound);
        if (!c.owner) {
            ASSERT_FALSE(loaded) << c.text;
            EXPECT_EQ(loaded.error().code, lib::ErrorKind::parse);
            EXPECT_EQ(loaded.error().message,
                file.string()
                    + " is damaged, and does not say which account this folder belongs to. Move it aside or delete it "
                      "to rebuild the Library's sync index.");
            continue;
        }
        ASSERT_TRUE(loaded) << c.text;
        library::SyncIndex expected;
        expected.owner_user_id = *c.owner;
        EXPECT_EQ(*loaded, expected) << c.text;
    }
    // A version-1 index without an owner keeps its documents.
    write_file(file, R"({"version":1,"docs":{"d1":)" + kEntry + "}}");
    EXPECT_EQ(load().docs.size(), 1u);
    EXPECT_EQ(library::read_index_owner(bound).value(), std::nullopt);
}

TEST_F(IndexFixture, WritersKeepTheFormatAndSkipNeedlessWrites)
{
    using library::update::Put;
    library::IndexEntry entry {"b.mdann", 1, "", "p", "q", 3, 4};
    auto written = library::commit_pass_updates(bound, "u1", {Put {"z", entry}, Put {"a", entry}}, 9).value();
    EXPECT_EQ(written.owner_user_id, "u1");
    EXPECT_EQ(written.version, 1u);
    const std::string text = read_file(file);
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"owner_user_id\": \"u1\",\n  \"last_seen_seq\": 9,\n  "
                                 "\"docs\": {\n    \"a\": {\n      \"rel_path\""))
        << text;
    EXPECT_LT(text.find("\"a\""), text.find("\"z\""));
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(library::load_index(file).value(), written);

    // Nothing new and no higher cursor: not written; clearing no quota blocks: not written.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto before = stamp();
    library::commit_pass_updates(bound, "u2", {}, 9).value();
    EXPECT_EQ(stamp(), before);
    // The entries carry the block "q": the first clear writes, the second has nothing to clear.
    library::clear_quota_blocks(bound).value();
    EXPECT_NE(stamp(), before);
    EXPECT_EQ(read_file(file).find("\"quota_blocked_hash\": \"q\""), std::string::npos);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    const auto cleared_stamp = stamp();
    library::clear_quota_blocks(bound).value();
    EXPECT_EQ(stamp(), cleared_stamp);

    // An old version is rewritten as version 1 even with nothing to change.
    write_file(file, R"({"version":0,"owner_user_id":"u1","last_seen_seq":0,"docs":{}})");
    library::commit_pass_updates(bound, "u1", {}, 0).value();
    EXPECT_EQ(read_file(file),
        "{\n  \"version\": 1,\n  \"owner_user_id\": \"u1\",\n  \"last_seen_seq\": 0,\n  \"docs\": {}\n}");
}

TEST_F(IndexFixture, UpdatesAndLookups)
{
    using namespace library::update;
    library::IndexEntry entry {"a.mdann", 5, "", "p", "", 1, 7};
    auto index = library::apply_index_updates(bound,
        {Put {"d2", entry}, Put {"d1", entry}, RaiseRevision {"d1", 3}, RaiseRevision {"d2", 8}, ResetMtime {"d2"},
            SetQuotaBlocked {"d1", "h"}, Remove {"none"},
            RaiseRevision {"none",
                9}}).value();
    EXPECT_EQ(index.docs.at("d1").revision, 5u);
    EXPECT_EQ(index.docs.at("d1").quota_blocked_hash, "h");
    EXPECT_EQ(index.docs.at("d2").revision, 8u);
    EXPECT_EQ(index.docs.at("d2").mtime_ms, 0);
    EXPECT_EQ(index.find_by_path("a.mdann"), "d1");
    EXPECT_EQ(index.find_by_path("A.mdann"), std::nullopt);
    EXPECT_EQ(library::rename_index_entry(bound, "d2", "b.mdann").value().docs.at("d2").rel_path, "b.mdann");
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto before = stamp();
    EXPECT_EQ(library::forget_document(bound, "missing").value().docs.size(), 2u);
    EXPECT_NE(stamp(), before); // forgetting always writes
    EXPECT_EQ(library::forget_document(bound, "d1").value().docs.size(), 1u);
}

TEST_F(IndexFixture, LocksOfTheFolder)
{
    // A writer creates a missing folder; a reader of a folder that does not exist reads fresh.
    library::LibraryFolder missing {dir / "New" / "Library"};
    EXPECT_EQ(library::load_bound_index(missing).value(), library::SyncIndex {});
    EXPECT_FALSE(fs::exists(missing.folder));
    library::commit_pass_updates(missing, "u1", {}, 1).value();
    EXPECT_TRUE(fs::exists(missing.folder / ".korvel-sync.lock"));
    EXPECT_EQ(library::read_index_owner(missing).value(), "u1");

    // A shared lock held elsewhere does not stop another reader.
    auto held = library::lock_folder_shared(folder).value();
    ASSERT_TRUE(held);
    EXPECT_TRUE(library::load_bound_index(bound));

    // A folder whose lock file cannot be created is read under the mutex alone.
    fs::path locked = dir / "ReadOnly";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    if (::geteuid() != 0) {
        library::LibraryFolder read_only {locked};
        EXPECT_TRUE(library::load_bound_index(read_only));
    }
    ::chmod(locked.c_str(), 0700);
}

} // namespace library_index_test
