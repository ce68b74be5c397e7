/*
 * Exercises what happens when two devices change the same document: the version on the service
 * keeps the name, and the local bytes move to a conflict copy beside it. Simulated devices share
 * one fake service and exchange changes only when a test runs a pass on one of them, so the order
 * of passes decides whose version arrives first. Some tests go through whole passes, others call
 * the conflict step or the reload command directly to stop it halfway. Throughout, the checks are
 * that no version is lost and that no copy is made twice.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "library/paths.h"
#include "sync/document_commands.h"
#include "sync/documents.h"
#include "sync_devices.h"

namespace sync_conflicts_test {

using namespace testing_support;

// Uses the library's own format, so that the copy names expected below are spelled the same way.
std::string today() { return library::format_conflict_time(library::now_ms()); }

// Two devices that agree on one document, then both change it.
struct Conflicts : SyncDevices {
    Device a = device("A");
    // This name appears in the conflict copies, because in these tests it is mostly this device
    // that finds the conflict.
    Device b = device("Laptop");
    // Set by agree_on, and read by resolve. A test that does not call agree_on has to fill it in
    // before using resolve.
    std::string id;

    // The first pass uploads from A and the second brings the bytes to B, which leaves both
    // indexes at revision 1. The order matters: B has nothing to download until A has sent it.
    void agree_on(const std::string& rel_path, const std::string& bytes)
    {
        fs::create_directories((a.library / rel_path).parent_path());
        write_file(a.library / rel_path, bytes);
        pass(a);
        pass(b);
        ASSERT_EQ(read_file(b.library / rel_path), bytes);
        id = remote_by_path(rel_path)["id"];
    }
    // Both files change but only A runs a pass, so its bytes become revision 2 while B still
    // stands at 1 with an unsent change. The conflict is left for B to meet in whatever the test
    // calls next.
    void both_change(const std::string& rel_path)
    {
        write_file(b.library / rel_path, "changed on Laptop");
        write_file(a.library / rel_path, "changed on A");
        pass(a);
        ASSERT_EQ(remote_by_path(rel_path)["revision"], 2);
    }
    // Counts creations of documents only. The target is compared whole, since requests about
    // existing documents also begin with /v1/documents.
    std::size_t exact_creates(std::size_t mark)
    {
        std::size_t n = 0;
        for (const auto& r : log_since(mark))
            if (r.method == "POST" && r.target == "/v1/documents") ++n;
        return n;
    }
    cloud_sync::AccessSnapshot snapshot(Device& d)
    {
        return cloud_sync::request_context(d.engine->transport()).value();
    }
    // Runs the conflict step alone, outside a pass. The caller supplies the access snapshot, the
    // index and the work, so a test can repeat the step with the same old index and inspect the
    // changes and states it collected, also after a failure. The device must have a bound Library.
    lib::Result<void> resolve(Device& d, const cloud_sync::AccessSnapshot& context, const library::SyncIndex& seen,
        cloud_sync::SyncWork& work, const std::string& rel_path, bool skip_open_check = false)
    {
        const cloud_sync::DocumentScope scope {*d.engine, *d.engine->bound_library(), context, seen, work};
        return cloud_sync::resolve_conflict(scope, {id, rel_path, skip_open_check});
    }
    // Calls the reload with the current generation, so that a refusal is about the document and
    // not about changed access.
    lib::Result<void> reload(Device& d, const fs::path& path)
    {
        return cloud_sync::reload_synced_document(
            *d.engine, path.string(), cloud_sync::access_generation(d.engine->transport()));
    }
    static std::string message(const lib::Result<void>& r) { return r ? std::string("ok") : r.error().message; }
};

// B meets the conflict in its pass, uploads its own bytes as a new document and takes A's version
// under the old name. A then receives the copy.
TEST_F(Conflicts, BothSidesEndUpOnBothDevicesOnce)
{
    agree_on("a/b/notes.mdann", "agreed");
    both_change("a/b/notes.mdann");

    pass(b);
    const std::string copy = "notes (conflict from Laptop " + today() + ").mdann";
    EXPECT_EQ(read_file(b.library / "a/b/notes.mdann"), "changed on A");
    EXPECT_EQ(read_file(b.library / "a/b" / copy), "changed on Laptop");
    // The state marks the original, where the user has to look; the copy is an ordinary synced
    // document.
    EXPECT_EQ(state(b, [](auto& s) { return s.docs.at("a/b/notes.mdann").state; }), DocSyncState::conflict);
    EXPECT_EQ(state(b, [&](auto& s) { return s.docs.at("a/b/" + copy).state; }), DocSyncState::synced);
    const json remote_copy = remote_by_path("a/b/" + copy);
    ASSERT_FALSE(remote_copy.is_null());
    EXPECT_EQ(remote_copy["revision"], 1);
    // The copy is a document of its own, with a new id and its own first revision, not a revision
    // of the original.
    EXPECT_NE(remote_copy["id"], id);
    EXPECT_EQ(index(b).docs.at(remote_copy["id"]).plain_hash, platform::sha256_hex("changed on Laptop"));
    EXPECT_EQ(index(b).docs.at(id).revision, 2u);

    pass(a);
    EXPECT_EQ(read_file(a.library / "a/b" / copy), "changed on Laptop");
    // From here both sides are settled. One more pass on each must create nothing, or copies would
    // multiply with every pass.
    const auto mark = service.log().size();
    pass(a);
    pass(b);
    EXPECT_EQ(exact_creates(mark), 0u);
    EXPECT_EQ(names_in(b.library / "a/b"), (std::set<std::string> {"notes.mdann", copy}));
    EXPECT_EQ(names_in(a.library / "a/b"), (std::set<std::string> {"notes.mdann", copy}));
    expect_libraries_match_service({&a, &b});
}

// Neither device has a common version to start from. A's pass claims the path, B's turns its own
// file into a copy, and A's second pass fetches that copy.
TEST_F(Conflicts, BothCreatingOnePathKeepsEachVersionSomewhere)
{
    write_file(a.library / "New.mdann", "new on A");
    write_file(b.library / "New.mdann", "new on Laptop");
    pass(a);
    pass(b);
    pass(a);
    const std::string copy = "New (conflict from Laptop " + today() + ").mdann";
    for (Device* d : {&a, &b}) {
        EXPECT_EQ(read_file(d->library / "New.mdann"), "new on A") << d->library;
        EXPECT_EQ(read_file(d->library / copy), "new on Laptop") << d->library;
    }
    expect_libraries_match_service({&a, &b});
}

TEST_F(Conflicts, IdenticalBytesAreNoConflict)
{
    // What a device killed after its downloads' writes, before the index write, finds on restart.
    write_file(a.library / "x.mdann", "same bytes");
    pass(a);
    write_file(b.library / "x.mdann", "same bytes");
    // Written a while ago, so that its time is kept (one just written keeps none).
    const auto written = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    // The index entry is expected to carry exactly this time, so it also shows that the file was
    // not written again.
    fs::last_write_time(b.library / "x.mdann", written);
    const auto mark = service.log().size();
    pass(b);
    EXPECT_EQ(names_in(b.library), (std::set<std::string> {"x.mdann"}));
    EXPECT_EQ(exact_creates(mark), 0u);
    const auto entry = index(b).docs.at(remote_by_path("x.mdann")["id"]);
    EXPECT_EQ(entry.revision, 1u);
    EXPECT_EQ(entry.plain_hash, platform::sha256_hex("same bytes"));
    // The file clock's epoch may differ from the system clock's, so the time is converted before
    // it is cut to milliseconds.
    EXPECT_EQ(entry.mtime_ms,
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::file_clock::to_sys(written).time_since_epoch())
            .count());
    EXPECT_EQ(state(b, [](auto& s) { return s.docs.at("x.mdann").state; }), DocSyncState::synced);
}

TEST_F(Conflicts, AFileThatCannotBeReadBackRecordsNothing)
{
    // Identical bytes, but the file is gone by the time it is read back: nothing says it is synced.
    write_file(a.library / "x.mdann", "same bytes");
    pass(a);
    // No agree_on here, because B must not have the document in its index, so the id that resolve
    // uses is set by hand.
    id = remote_by_path("x.mdann")["id"];
    write_file(b.library / "x.mdann", "same bytes");
    // Takes the file away once a request has been made. Running again does no harm: removing a
    // missing file is not an error.
    sender->after = [&] { fs::remove(b.library / "x.mdann"); };
    cloud_sync::SyncWork work;
    const auto result = resolve(b, snapshot(b), index(b), work, "x.mdann");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        lib::AppError::make(
            ErrorKind::io, "Could not read " + (b.library / "x.mdann").string() + ": No such file or directory"));
    // Neither an index change nor a state may be left behind, since either would claim a file that
    // is no longer there.
    EXPECT_TRUE(work.changes.empty());
    EXPECT_FALSE(work.states.contains("x.mdann"));
}

TEST_F(Conflicts, CopyNamesAtTheRootForOddDevicesAndTakenNames)
{
    // The colon cannot stay in the copy's file name, so this device appears there as "My PC".
    Device pc = device("My:PC");
    agree_on("notes.mdann", "agreed");
    pass(pc);
    write_file(pc.library / "notes.mdann", "changed on My:PC");
    write_file(a.library / "notes.mdann", "changed on A");
    pass(a);
    // A copy from another device name with the same bytes is not this device's.
    const std::string base = "notes (conflict from My PC " + today() + ")";
    write_file(pc.library / ("notes (conflict from Other " + today() + ").mdann"), "changed on My:PC");
    // The name this device would use is taken by other bytes. That file must stay as it is, and
    // the copy gets the next name, ending in "-2".
    write_file(pc.library / (base + ".mdann"), "someone else's file");
    pass(pc);
    EXPECT_EQ(read_file(pc.library / (base + "-2.mdann")), "changed on My:PC");
    EXPECT_EQ(read_file(pc.library / (base + ".mdann")), "someone else's file");
    EXPECT_FALSE(remote_by_path(base + "-2.mdann").is_null());
}

TEST_F(Conflicts, ARunAfterAFailedFinalDownloadReusesTheCopy)
{
    agree_on("notes.mdann", "agreed");
    both_change("notes.mdann");
    const auto context = snapshot(b);
    const auto seen = index(b);
    cloud_sync::SyncWork work;
    // Marks the document as open, which makes the last step, replacing the file, refuse. By then
    // the copy has already been written and uploaded.
    state(b, [](auto& s) { return s.open_path = "notes.mdann"; });
    EXPECT_EQ(message(resolve(b, context, seen, work, "notes.mdann")),
        "That document was opened while its download was in flight");
    state(b, [](auto& s) { return s.open_path.reset(); });
    const std::string copy = "notes (conflict from Laptop " + today() + ").mdann";
    EXPECT_EQ(read_file(b.library / copy), "changed on Laptop");

    const auto mark = service.log().size();
    // Repeats the step with the same old index and the same work. It has to recognise the copy
    // from the first run: no creation and no other POST for a document, just the download that was
    // missing.
    EXPECT_EQ(message(resolve(b, context, seen, work, "notes.mdann")), "ok");
    EXPECT_EQ(exact_creates(mark), 0u);
    EXPECT_EQ(count_since(mark, "POST", "/v1/documents/"), 0u);
    EXPECT_EQ(names_in(b.library), (std::set<std::string> {"notes.mdann", copy}));
    EXPECT_EQ(read_file(b.library / "notes.mdann"), "changed on A");
    EXPECT_EQ(work.states.at("notes.mdann").state, DocSyncState::conflict);
}

TEST_F(Conflicts, FailuresAlongTheWayKeepTheLocalBytes)
{
    agree_on("notes.mdann", "agreed");
    both_change("notes.mdann");
    const std::string copy = "notes (conflict from Laptop " + today() + ").mdann";
    const auto context = snapshot(b);
    const auto seen = index(b);

    // A quota refusal of the copy's upload.
    service.documents().configure({{"quotaBytes", 20}});
    cloud_sync::SyncWork refused;
    const auto outcome = resolve(b, context, seen, refused, "notes.mdann");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorKind::quotaExceeded);
    EXPECT_EQ(read_file(b.library / "notes.mdann"), "changed on Laptop");
    EXPECT_EQ(read_file(b.library / copy), "changed on Laptop");
    ASSERT_EQ(refused.changes.size(), 2u);
    // The copy enters the index with revision 0 and empty hashes, since the service has no version
    // of it. The block comes second because it refers to that entry by id; it stores the hash of
    // the bytes that were refused.
    const auto& placeholder = std::get<library::update::Put>(refused.changes[0]);
    EXPECT_EQ(placeholder.entry, (library::IndexEntry {copy, 0, "", "", "", 0, 0}));
    const auto& blocked = std::get<library::update::SetQuotaBlocked>(refused.changes[1]);
    EXPECT_EQ(blocked.doc_id, placeholder.doc_id);
    EXPECT_EQ(blocked.hash, platform::sha256_hex("changed on Laptop"));
    service.documents().configure({{"quotaBytes", nullptr}});
    // Removed so that the second half starts without a copy to reuse.
    fs::remove(b.library / copy);

    // The file changes after it was read: the copy keeps what was read, the file is not replaced.
    cloud_sync::SyncWork moved;
    // The hook after the first request only arms the second one, so the edit lands after the next
    // request, when the copy has already been taken from the bytes read earlier.
    sender->after = [&] { sender->after = [&] { write_file(b.library / "notes.mdann", "edited meanwhile"); }; };
    EXPECT_EQ(message(resolve(b, context, seen, moved, "notes.mdann")),
        "That document changed on this device while its download was in flight");
    EXPECT_EQ(read_file(b.library / copy), "changed on Laptop");
    EXPECT_EQ(read_file(b.library / "notes.mdann"), "edited meanwhile");
    // The copy counts as synced although the step as a whole failed: its upload was complete
    // before the edit was noticed.
    EXPECT_EQ(moved.states.at(copy).state, DocSyncState::synced);
}

TEST_F(Conflicts, ReloadKeepsALocalChangeAndOtherwiseJustDownloads)
{
    agree_on("notes.mdann", "agreed");
    both_change("notes.mdann");
    const auto mark = service.log().size();
    EXPECT_EQ(message(reload(b, b.library / "notes.mdann")), "ok");
    const std::string copy = "notes (conflict from Laptop " + today() + ").mdann";
    EXPECT_EQ(read_file(b.library / "notes.mdann"), "changed on A");
    EXPECT_EQ(read_file(b.library / copy), "changed on Laptop");
    // One creation, for the copy. The original is only downloaded.
    EXPECT_EQ(exact_creates(mark), 1u);
    EXPECT_FALSE(remote_by_path(copy).is_null());
    EXPECT_EQ(state(b, [](auto& s) { return s.docs.at("notes.mdann").state; }), DocSyncState::conflict);
    EXPECT_EQ(index(b).docs.at(id).revision, 2u);

    // No local change: the service's newer version comes down, no copy.
    write_file(a.library / "notes.mdann", "third on A");
    pass(a);
    const auto again = service.log().size();
    EXPECT_EQ(message(reload(b, b.library / "notes.mdann")), "ok");
    EXPECT_EQ(read_file(b.library / "notes.mdann"), "third on A");
    EXPECT_EQ(exact_creates(again), 0u);
    EXPECT_EQ(names_in(b.library).size(), 2u);
    // The earlier conflict state is cleared by a reload that finds no local change.
    EXPECT_EQ(state(b, [](auto& s) { return s.docs.at("notes.mdann").state; }), DocSyncState::synced);
}

TEST_F(Conflicts, ReloadRefusals)
{
    agree_on("notes.mdann", "agreed");
    // The three refusals that need no answer about a document: not a Library document, a path in
    // another device's Library, and a file inside the Library that the index does not know.
    write_file(b.library / "loose.txt", "x");
    EXPECT_EQ(message(reload(b, b.library / "loose.txt")), "That document is not in the Cloud Sync Library");
    EXPECT_EQ(message(reload(b, a.library / "notes.mdann")), "That document is not in the Cloud Sync Library");
    write_file(b.library / "unknown.mdann", "x");
    EXPECT_EQ(message(reload(b, b.library / "unknown.mdann")), "That document is not in the Library");

    // Scripts the service's next answer about the document. The base is an undeleted revision 3 at
    // the same path, newer than the local 1, and each case overrides just the fields it is about.
    auto record = [&](json fields) {
        json doc = {{"id", id}, {"rel_path", "notes.mdann"}, {"revision", 3}, {"deleted", false}, {"seq", 9}};
        doc.update(fields);
        service.script("GET", "/v1/documents/" + id, json_reply(200, doc));
    };
    struct Case {
        json record; // null: 404
        std::string message;
    };
    // Two cases carry two reasons at once and so fix the order of the checks: deletion is reported
    // before a rename, and a rename before an unreadable content format.
    const std::vector<Case> cases = {
        {nullptr, "That document is no longer on the service"},
        {{{"deleted", true}, {"rel_path", "moved.mdann"}}, "That document was deleted on another device"},
        {{{"rel_path", "moved.mdann"}, {"content_encoding", "zstd"}},
            "That document was renamed on another device. Close and reopen it to follow the new name."},
        {{{"content_encoding", ""}}, "This version uses a content format this build cannot read"},
    };
    for (const auto& c : cases) {
        if (c.record.is_null())
            service.script("GET", "/v1/documents/" + id, json_reply(404, {{"error", "not_found"}}));
        else
            record(c.record);
        const auto outcome = reload(b, b.library / "notes.mdann");
        EXPECT_EQ(message(outcome), c.message);
        if (!outcome) {
            // A missing record counts as an http error, while every case with a record is a
            // conflict.
            EXPECT_EQ(outcome.error().code, c.record.is_null() ? ErrorKind::http : ErrorKind::conflict);
        }
    }
    // After all these refusals the local file still has the agreed bytes.
    EXPECT_EQ(read_file(b.library / "notes.mdann"), "agreed");

    // Index changes made before a failure are written.
    write_file(b.library / "notes.mdann", "changed on Laptop");
    write_file(a.library / "notes.mdann", "changed on A");
    pass(a);
    service.documents().configure({{"quotaBytes", 20}});
    const auto outcome = reload(b, b.library / "notes.mdann");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorKind::quotaExceeded);
    const std::string copy = "notes (conflict from Laptop " + today() + ").mdann";
    // Here the index is read back. Called directly, the conflict step leaves its changes in the
    // work it was given; the reload has to write them itself, even though it reports a failure.
    // Otherwise the copy's quota block would be forgotten.
    const auto written = index(b);
    const auto copy_id = written.find_by_path(copy);
    ASSERT_TRUE(copy_id);
    EXPECT_EQ(written.docs.at(*copy_id).quota_blocked_hash, platform::sha256_hex("changed on Laptop"));
}

} // namespace sync_conflicts_test
