/*
 * Drives the recovery commands and checks both their JSON answers and the files they leave in the
 * recovery folder. A record has a current file, the checkpoint before it, and a set-aside name for
 * each with `.closing` in it. Holding renames between live and set-aside names, listing brings
 * set-aside files back, and loading falls back from the current file to the previous one. The
 * close tests follow a fixed order: checkpoint, hold, registration under an attempt token, close,
 * and then the window's destruction, which is the step that deletes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files_fixture.h"
#include "fs_faults.h"
#include "recovery/recovery.h"

namespace recovery_store_test {

using lib::Json;
using testing_support::read_file;
using testing_support::write_file;

// This id sorts before kB, and the tests that compare a whole listing expect the entries in that
// order.
const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kUnreadableBoth = "Both recovery checkpoints are unreadable; the records have been retained";

// The `at` value comes back as `checkpointedAt` in a listing, so two checkpoints of one id can be
// told apart by it as well as by name.
Json record(const std::string& id, const std::string& name, std::uint64_t at = 1)
{
    return {{"id", id}, {"revision", 2}, {"savedRevision", 1}, {"displayName", name}, {"checkpointedAt", at},
        {"file", {{"doc", "x"}}}, {"drafts", Json::object()}};
}

class Recovery : public testing_support::HostFixture {
protected:
    std::filesystem::path folder() const { return app.data_dir / "recovery"; }
    std::filesystem::path file(const std::string& name) const { return folder() / name; }
    void checkpoint(const Json& rec) { EXPECT_TRUE(ok("checkpoint_recovery", {{"record", rec}}).is_null()); }
    Json list() { return ok("list_recovery", Json::object()); }
    Json hold(const std::string& id, const std::string& how)
    {
        return ok("hold_recovery", {{"id", id}, {"hold", how}});
    }
    // A set makes the comparison independent of the order in which the directory is read. The
    // folder must exist, because the iterator throws on a missing path.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            out.insert(entry.path().filename());
        return out;
    }
    // A record file written by hand, in the compact form.
    void place(const std::string& name, const Json& rec) { write_file(file(name), rec.dump()); }
};

TEST_F(Recovery, ListCreatesThePrivateFolder)
{
    EXPECT_EQ(list(), Json::array());
    struct stat info { };
    ASSERT_EQ(::stat(folder().c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: full access for the owner and
    // none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(Recovery, CheckpointsKeepTheRecordBefore)
{
    checkpoint(record(kA, "first"));
    // The raw bytes are kept so that the previous file can be compared as text: it must be the
    // first checkpoint unchanged, not a rewritten equivalent.
    const std::string first = read_file(file(kA + ".json"));
    checkpoint(record(kA, "second", 2));
    EXPECT_EQ(read_file(file(kA + ".previous.json")), first);
    EXPECT_EQ(ok("load_recovery", {{"id", kA}}), record(kA, "second", 2));
    EXPECT_EQ(
        list(), (Json::array({{{"id", kA}, {"displayName", "second"}, {"checkpointedAt", 2}, {"error", nullptr}}})));

    // A damaged current file never replaces a good previous one.
    write_file(file(kA + ".json"), "{broken");
    // The current file is damaged at this point, so it is not moved to the previous name. "first"
    // stays there, although "second" was the checkpoint just before this one.
    checkpoint(record(kA, "third", 3));
    EXPECT_EQ(read_file(file(kA + ".previous.json")), first);
}

TEST_F(Recovery, ReadsFallBackToThePreviousCheckpoint)
{
    std::filesystem::create_directories(folder());
    // Two kinds of bad current file follow: kA's does not parse but has a good previous one, while
    // kB's parses but carries kA's id and has nothing to fall back to.
    place(kA + ".previous.json", record(kA, "older"));
    write_file(file(kA + ".json"), "not json");
    place(kB + ".json", record(kA, "wrong id")); // its content belongs to another id
    EXPECT_EQ(ok("load_recovery", {{"id", kA}})["displayName"], "older");
    EXPECT_EQ(err("load_recovery", {{"id", kB}}), error("parse", kUnreadableBoth));
    // An unreadable record still gets an entry, with a placeholder name, time 0 and the error
    // text, so one bad record neither hides itself nor fails the whole listing.
    EXPECT_EQ(list(),
        (Json::array({{{"id", kA}, {"displayName", "older"}, {"checkpointedAt", 1}, {"error", nullptr}},
            {{"id", kB}, {"displayName", "Unreadable recovery"}, {"checkpointedAt", 0}, {"error", kUnreadableBoth}}})));
    EXPECT_TRUE(std::filesystem::exists(file(kB + ".json")));
}

TEST_F(Recovery, ARecordWithoutCheckpointsIsMissingNotRetained)
{
    const Json missing = error("notFound", "Recovery record was removed");
    EXPECT_EQ(err("load_recovery", {{"id", kA}}), missing); // no folder yet
    checkpoint(record(kA, "one"));
    // The folder exists now, and an id without files in it gets the same answer as a missing
    // folder did.
    EXPECT_EQ(err("load_recovery", {{"id", kB}}), missing);
    EXPECT_TRUE(ok("discard_recovery", {{"id", kA}}).is_null());
    EXPECT_EQ(err("load_recovery", {{"id", kA}}), missing);
    // Only the previous checkpoint left, and it is damaged: that one was retained.
    write_file(file(kA + ".previous.json"), "{broken");
    EXPECT_EQ(err("load_recovery", {{"id", kA}}), error("parse", kUnreadableBoth));
}

TEST_F(Recovery, ListRestoresSetAsideFilesAndIgnoresOtherNames)
{
    std::filesystem::create_directories(folder());
    // Three cases for the restore: kA has just a set-aside file, which takes the live name; kB has
    // both, so the live one wins and the stale one goes; the third id has a set-aside previous
    // checkpoint and nothing else.
    place(kA + ".closing.json", record(kA, "closed"));
    place(kB + ".json", record(kB, "live"));
    place(kB + ".closing.json", record(kB, "stale"));
    const std::string c = "a5b9d0e1-2f3a-4b5c-8d6e-7f8091a2b3c4";
    place(c + ".previous.closing.json", record(c, "previous"));
    // `x.closing.json` has the right ending but no UUID before it, so the restore must leave it
    // under its name.
    for (const char* other : {"notes.json", "x.closing.json", "0f8fad5b.txt"})
        write_file(file(other), "x");

    Json entries = list();
    // The size is asserted because the indexing below needs three entries.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["displayName"], "closed");
    EXPECT_EQ(entries[1]["displayName"], "live");
    EXPECT_EQ(entries[2]["displayName"], "previous");
    EXPECT_EQ(names(),
        (std::set<std::string> {
            kA + ".json", kB + ".json", c + ".previous.json", "notes.json", "x.closing.json", "0f8fad5b.txt"}));
}

TEST_F(Recovery, HoldMovesBetweenLiveAndSetAsideNames)
{
    // With no file to move the answer is false rather than an error.
    EXPECT_FALSE(hold(kA, "closing").get<bool>());
    checkpoint(record(kA, "one"));
    // The second checkpoint creates the previous file, so the hold has two names to move.
    checkpoint(record(kA, "two"));
    EXPECT_TRUE(hold(kA, "closing").get<bool>());
    EXPECT_EQ(names(), (std::set<std::string> {kA + ".closing.json", kA + ".previous.closing.json"}));
    // Repeating a hold is harmless: it answers true and the two files stay set aside.
    EXPECT_TRUE(hold(kA, "closing").get<bool>());
    EXPECT_EQ(names().size(), 2u);
    EXPECT_TRUE(hold(kA, "live").get<bool>());
    EXPECT_EQ(names(), (std::set<std::string> {kA + ".json", kA + ".previous.json"}));
    EXPECT_EQ(ok("load_recovery", {{"id", kA}})["displayName"], "two");
    // The variant names are case sensitive. A bad one is rejected while the arguments are read, so
    // the answer is a plain text and not an error object.
    EXPECT_EQ(err("hold_recovery", {{"id", kA}, {"hold", "Live"}}),
        "invalid args `hold` for command `hold_recovery`: unknown variant, expected one of `live` or `closing`");
}

TEST_F(Recovery, RefusalsOfTheStore)
{
    const Json invalid = error("parse", "Invalid recovery record");
    EXPECT_EQ(err("checkpoint_recovery", {{"record", record("not-a-uuid", "x")}}), invalid);
    // `is_empty` throws on a missing path, so this also requires that the folder exists after the
    // refusal.
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
    // One argument object serves the four commands by carrying the keys of them all. The id would
    // step out of the folder if it were joined to the path, and each command refuses it.
    for (const char* command : {"load_recovery", "discard_recovery", "hold_recovery", "discard_recovery_on_close"})
        EXPECT_EQ(err(command, {{"id", "../x"}, {"hold", "live"}, {"attempt", "t"}}), invalid) << command;

    Json big = record(kA, "big");
    // This string alone is as long as the limit, so its quotes and the other fields push the
    // record over it.
    big["file"] = std::string(files::kMaxFileBytes, 'x');
    EXPECT_EQ(err("checkpoint_recovery", {{"record", big}}),
        error("parse", "This file exceeds Korvel's 64 MiB limit. Split it into smaller documents."));
    Json negative = record(kA, "x");
    // Revisions are unsigned, so -1 fails while the arguments are read, with a plain text instead
    // of the store's error object.
    negative["revision"] = -1;
    EXPECT_EQ(err("checkpoint_recovery", {{"record", negative}}),
        "invalid args `record` for command `checkpoint_recovery`: invalid value: integer `-1`, expected u64");
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
    // Discarding an id that has no files succeeds, so a caller need not check first.
    EXPECT_TRUE(ok("discard_recovery", {{"id", kA}}).is_null());
}

TEST_F(Recovery, AnEntryThatCannotBeReadFailsTheListButNotTheRestore)
{
    checkpoint(record(kA, "a"));
    checkpoint(record(kB, "b"));
    // The restore pass (the first listing) skips what it cannot read.
    fs_faults::fail_listing(folder(), 0, 1, EIO);
    EXPECT_EQ(list().size(), 2u);
    // The collect pass (the second) names the entry it could not read.
    fs_faults::fail_listing(folder(), 1, 1, EIO);
    EXPECT_EQ(err("list_recovery", Json::object()), error("io", "Could not read recovery entry"));
    // Clearing the injected fault shows that the failed listing did no damage: both records are
    // still there.
    fs_faults::reset();
    EXPECT_EQ(list().size(), 2u);
}

// The close of a window that discards its unsaved work.
class CloseDiscard : public Recovery {
protected:
    // Leaves a record set aside and registered for deletion under the given token. Its display
    // name is its own id, which the crash test reads back.
    void set_aside(const std::string& id, const std::string& attempt)
    {
        checkpoint(record(id, id));
        EXPECT_TRUE(hold(id, "closing").get<bool>());
        EXPECT_TRUE(ok("discard_recovery_on_close", {{"id", id}, {"attempt", attempt}}).get<bool>());
    }
    // Asks for the close but deletes nothing yet; the files go when `destroy` reports that the
    // window is gone.
    void close(const std::string& attempt)
    {
        EXPECT_TRUE(ok("close_window_discarding_recovery", {{"attempt", attempt}}).is_null());
    }
    void destroy() { lib::on_window_destroyed(app); }
    // Looks for the current checkpoint under either name. A previous checkpoint alone does not
    // count.
    bool has_files(const std::string& id) const
    {
        return std::filesystem::exists(file(id + ".closing.json")) || std::filesystem::exists(file(id + ".json"));
    }
};

TEST_F(CloseDiscard, OnlyTheDestroyedAttemptDeletes)
{
    set_aside(kA, "T");
    set_aside(kB, "U");
    close("T");
    EXPECT_EQ(app.destroy_requests, std::vector<std::string> {"main"});
    destroy();
    EXPECT_FALSE(has_files(kA));
    EXPECT_TRUE(has_files(kB));
    // This listing also restores kB's set-aside file, which is why the live name exists on the
    // next line.
    EXPECT_EQ(list().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(file(kB + ".json")));
}

TEST_F(CloseDiscard, ALaterRegistrationReplacesTheToken)
{
    set_aside(kA, "A");
    EXPECT_TRUE(ok("discard_recovery_on_close", {{"id", kA}, {"attempt", "B"}}).get<bool>());
    // Token A was replaced by B, so this close succeeds but matches no record, and the destruction
    // after it deletes nothing.
    close("A");
    destroy();
    EXPECT_TRUE(has_files(kA));
    EXPECT_TRUE(ok("discard_recovery_on_close", {{"id", kA}, {"attempt", "B"}}).get<bool>());
    close("B");
    destroy();
    EXPECT_FALSE(has_files(kA));
}

TEST_F(CloseDiscard, FailedCloseOrExplicitDiscardLeavesNothingPending)
{
    set_aside(kA, "T");
    // A refused close must also drop its token. Otherwise the next destruction, for whatever
    // reason it came, would delete kA's work.
    app.destroy_succeeds = false;
    EXPECT_EQ(err("close_window_discarding_recovery", {{"attempt", "T"}}), error("io", "Could not close the window"));
    destroy(); // a later destruction without a new token
    EXPECT_TRUE(has_files(kA));

    set_aside(kB, "U");
    app.destroy_succeeds = true;
    close("U");
    // The explicit discard comes between the close and the destruction and cancels the pending
    // deletion. The checkpoint written next under the same id must therefore survive.
    ok("discard_recovery", {{"id", kB}});
    checkpoint(record(kB, "after"));
    destroy();
    EXPECT_TRUE(has_files(kB));
}

TEST_F(CloseDiscard, RegistrationNeedsACurrentOrSetAsideFile)
{
    EXPECT_FALSE(ok("discard_recovery_on_close", {{"id", kA}, {"attempt", "T"}}).get<bool>());
    checkpoint(record(kA, "a"));
    // A live current file is enough; the record need not be held first.
    EXPECT_TRUE(ok("discard_recovery_on_close", {{"id", kA}, {"attempt", "T"}}).get<bool>());
    std::filesystem::create_directories(folder());
    // A previous checkpoint alone does not allow a registration, although it can still be loaded.
    place(kB + ".previous.json", record(kB, "b"));
    EXPECT_FALSE(ok("discard_recovery_on_close", {{"id", kB}, {"attempt", "T"}}).get<bool>());
}

TEST_F(CloseDiscard, ACrashBeforeDestructionOffersTheRecordAgain)
{
    set_aside(kA, "T");
    close("T");
    // The process dies here; the next start builds a new store over the same folder.
    recovery::RecoveryStore next(folder());
    auto entries = next.list();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().display_name, kA);
    EXPECT_TRUE(std::filesystem::exists(file(kA + ".json")));
}

} // namespace recovery_store_test
