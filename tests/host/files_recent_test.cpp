/*
 * Covers the recent-documents list from recording to removal, through the host commands and the
 * JSON file behind them. A document is first picked, which yields a grant; record_recent takes the
 * grant's id, and list_recent gives entries whose own ids serve open_recent and remove_recent.
 * Several tests also read or write the file directly, to fix its exact text, its limit of twenty
 * entries and the rule that an unreadable file stays untouched. One test forks two processes to
 * check that updates to a shared file are not lost.
 */
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/files.h"
#include "files_fixture.h"

namespace files_recent_test {

using lib::Json;
using testing_support::read_file;
using testing_support::write_file;

class RecentDocuments : public testing_support::HostFixture {
protected:
    std::filesystem::path recent_file() const { return app.data_dir / "recent-documents.json"; }

    // Records a new document named `name` and answers its grant.
    Json record(const std::string& name)
    {
        // The content equals the name, which the fingerprint check on reopened documents relies
        // on.
        write_file(dir / name, name);
        Json grant = pick("open", dir / name);
        // ASSERT_TRUE would not compile here, as it returns without a value and this method
        // returns the grant.
        EXPECT_TRUE(ok("record_recent", {{"grantId", grant["id"]}}).is_null());
        return grant;
    }
    Json list() { return ok("list_recent", Json::object()); }
};

const Json kUnreadable = {{"code", "parse"}, {"message", "Recent document metadata is unreadable"}};

TEST_F(RecentDocuments, FirstRecordCreatesACompactPrivateFile)
{
    // Listing with no file gives an empty array and must not create the file.
    EXPECT_EQ(list(), Json::array());
    EXPECT_FALSE(std::filesystem::exists(recent_file()));
    record("plan.mdann");

    Json entries = list();
    ASSERT_EQ(entries.size(), 1u);
    const Json& entry = entries[0];
    EXPECT_EQ(entry["path"], (dir / "plan.mdann").string());
    EXPECT_FALSE(entry["missing"].get<bool>());
    // Times count milliseconds; seconds since 1970 would fall far below this bound.
    EXPECT_GT(entry["openedAt"].get<std::uint64_t>(), 1'600'000'000'000u);
    // The text is put together by hand, so key order and the lack of spaces are checked too, which
    // comparing parsed JSON would miss.
    EXPECT_EQ(read_file(recent_file()),
        "[{\"id\":" + entry["id"].dump() + ",\"path\":" + entry["path"].dump()
            + ",\"openedAt\":" + entry["openedAt"].dump() + ",\"missing\":false}]");
    struct stat info { };
    ::stat(recent_file().c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RecentDocuments, NewestFirstTwentyAtMostOnePerPath)
{
    // 21 records for 20 places: doc0 drops out, leaving doc20 first and doc1 last.
    for (int i = 0; i < 21; ++i)
        record("doc" + std::to_string(i) + ".mdann");
    Json entries = list();
    ASSERT_EQ(entries.size(), 20u);
    EXPECT_EQ(entries.front()["path"], (dir / "doc20.mdann").string());
    EXPECT_EQ(entries.back()["path"], (dir / "doc1.mdann").string());

    // Index 5 holds doc15. Recording it again moves it to the front under a new id instead of
    // adding an entry, and the old id stops working.
    const std::string old_id = entries[5]["id"];
    const Json grant = pick("open", entries[5]["path"].get<std::string>());
    ok("record_recent", {{"grantId", grant["id"]}});
    Json after = list();
    ASSERT_EQ(after.size(), 20u);
    EXPECT_EQ(after.front()["path"], entries[5]["path"]);
    EXPECT_NE(after.front()["id"], old_id);
    EXPECT_EQ(err("open_recent", {{"id", old_id}}), error("notFound", "Recent document was removed"));

    // Paths compare as exact text.
    record("DOC20.mdann");
    EXPECT_EQ(list().size(), 20u);
    // The new path goes in front and pushes out doc1, the oldest, so the count stays 20 and doc15
    // moves from first to second.
    EXPECT_EQ(list()[1]["path"], (dir / "doc15.mdann").string());
}

TEST_F(RecentDocuments, MissingIsComputedOnEveryList)
{
    record("gone.mdann");
    record("folder.mdann");
    record("here.mdann");
    std::filesystem::remove(dir / "gone.mdann");
    std::filesystem::remove(dir / "folder.mdann");
    // Something exists at this path again, but a folder is no document and still counts as
    // missing.
    std::filesystem::create_directory(dir / "folder.mdann");
    // The newest comes first, so the indexes 0, 1 and 2 are here, folder and gone.
    Json entries = list();
    EXPECT_FALSE(entries[0]["missing"].get<bool>());
    EXPECT_TRUE(entries[1]["missing"].get<bool>());
    EXPECT_TRUE(entries[2]["missing"].get<bool>());
    // The flag is worked out for the answer and not written back to the file.
    EXPECT_EQ(read_file(recent_file()).find("\"missing\":true"), std::string::npos);
}

TEST_F(RecentDocuments, ReopenedGrantsAreWritableOnlyForSessions)
{
    for (const char* name : {"a.MDANN", "b.md", "c.docx", "d.pptx", "e.mdannt"})
        record(name);
    for (const auto& entry : list()) {
        Json grant = ok("open_recent", {{"id", entry["id"]}});
        EXPECT_EQ(grant["path"], entry["path"]);
        const std::string path = entry["path"];
        EXPECT_EQ(grant["fingerprint"], files::fingerprint_bytes(std::filesystem::path(path).filename().string()));
        auto written = app.call(table, "write_granted",
            Json {{"grantId", grant["id"]}, {"contents", "x"}, {"binary", false}, {"expected", grant["fingerprint"]}});
        // The extension is compared without regard to case, so ".MDANN" is writable, but ".mdannt"
        // is not.
        EXPECT_EQ(written.outcome.has_value(), path.ends_with(".MDANN")) << path;
    }
}

TEST_F(RecentDocuments, RemoveOneAllOrOnAnEmptyList)
{
    // A null id means the whole list. With no file yet, this still succeeds and writes an empty
    // array.
    EXPECT_TRUE(ok("remove_recent", {{"id", nullptr}}).is_null());
    EXPECT_EQ(read_file(recent_file()), "[]");
    record("a.mdann");
    record("b.mdann");
    // The first entry is b, the newer one, so a is left.
    ok("remove_recent", {{"id", list()[0]["id"]}});
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0]["path"], (dir / "a.mdann").string());
    // An object without an id acts like a null id and removes everything.
    ok("remove_recent", Json::object());
    EXPECT_EQ(list(), Json::array());
}

TEST_F(RecentDocuments, ArgumentsThatAreNoObjectRemoveNothing)
{
    record("a.mdann");
    const std::string before = read_file(recent_file());
    // As a missing id clears the list, arguments that are no object must be refused rather than
    // taken to have no id.
    for (const auto& [args, type] : std::vector<std::pair<Json, std::string>> {
             {Json(42), "integer"}, {Json::array(), "sequence"}, {Json(nullptr), "null"}, {Json(true), "boolean"}})
        EXPECT_EQ(err("remove_recent", args),
            "invalid args `id` for command `remove_recent`: invalid type: " + type + ", expected a map")
            << args.dump();
    EXPECT_EQ(read_file(recent_file()), before);
}

TEST_F(RecentDocuments, TwoProcessesOnOneDataFolderLoseNoUpdate)
{
    constexpr int kEach = 10; // two processes fill the list exactly
    std::vector<pid_t> children;
    for (const std::string side : {"a", "b"}) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A process of its own: its own grants, mutex and lock handle.
            auto grants = files::new_grant_table(recent_file());
            // The child reports through its exit status, since a failed expectation in it would
            // not reach the parent's test result.
            bool all = true;
            for (int i = 0; i < kEach; ++i) {
                const auto path = dir / (side + std::to_string(i) + ".mdann");
                write_file(path, side);
                auto grant = files::grant_path(*grants, path, true);
                // The order matters: the grant's id is read only once the grant is known to exist.
                all = all && grant && files::record_recent_entry(*grants, grant->id);
            }
            ::_exit(all ? 0 : 1);
        }
        // The parent goes on to fork the second child before it waits, so both can write at the
        // same time.
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> paths;
    for (const auto& entry : list())
        paths.insert(entry["path"].get<std::string>());
    // Two times ten equals the limit of twenty, so no entry is dropped for lack of room and a
    // smaller count means a lost update.
    EXPECT_EQ(paths.size(), 2u * kEach);
}

TEST_F(RecentDocuments, HandEditedDuplicatesOfAnId)
{
    write_file(dir / "first.mdann", "1");
    write_file(dir / "second.mdann", "2");
    std::filesystem::create_directories(app.data_dir);
    // Both entries share an id. The unknown "extra" key and the stored "missing":true must not
    // make the file unreadable.
    write_file(recent_file(),
        "[{\"id\":\"same\",\"path\":\"" + (dir / "first.mdann").string()
            + "\",\"openedAt\":2,\"missing\":false,\"extra\":{\"x\":[1]}},"
              "{\"id\":\"same\",\"path\":\""
            + (dir / "second.mdann").string() + "\",\"openedAt\":1,\"missing\":true}]");
    // Opening takes the first entry with the id, while removing takes out all that have it.
    EXPECT_EQ(ok("open_recent", {{"id", "same"}})["path"], (dir / "first.mdann").string());
    ok("remove_recent", {{"id", "same"}});
    EXPECT_EQ(read_file(recent_file()), "[]");
}

TEST_F(RecentDocuments, UnreadableFileIsNeverOverwritten)
{
    std::filesystem::create_directories(app.data_dir);
    write_file(dir / "a.mdann", "a");
    const Json grant = pick("open", dir / "a.mdann");
    // A valid entry, also used in the last two bad texts, where only what surrounds it is wrong.
    const std::string entry = "{\"id\":\"x\",\"path\":\"/p\",\"openedAt\":1,\"missing\":false}";
    // The cases are an object instead of an array, an empty file, a missing field, a repeated key,
    // a negative time, a time with a decimal point, text after the array and a byte order mark
    // before it.
    for (const std::string& text :
        {std::string("{}"), std::string(""), std::string("[{\"id\":\"x\",\"path\":\"/p\",\"openedAt\":1}]"),
            std::string("[{\"id\":\"x\",\"id\":\"y\",\"path\":\"/p\",\"openedAt\":1,\"missing\":false}]"),
            std::string("[{\"id\":\"x\",\"path\":\"/p\",\"openedAt\":-1,\"missing\":false}]"),
            std::string("[{\"id\":\"x\",\"path\":\"/p\",\"openedAt\":1.0,\"missing\":false}]"), "[" + entry + "] x",
            "\xef\xbb\xbf[" + entry + "]"}) {
        write_file(recent_file(), text);
        EXPECT_EQ(err("list_recent", Json::object()), kUnreadable) << text;
        EXPECT_EQ(err("record_recent", {{"grantId", grant["id"]}}), kUnreadable) << text;
        EXPECT_EQ(err("remove_recent", {{"id", nullptr}}), kUnreadable) << text;
        // The two commands that write must fail before they touch the file, so its bytes stay as
        // they were.
        EXPECT_EQ(read_file(recent_file()), text);
    }
    // The same entry in a plain array is accepted, so the file recovers once its text is valid.
    write_file(recent_file(), "[" + entry + "]");
    EXPECT_EQ(list().size(), 1u);
}

} // namespace files_recent_test
