/*
 * Runs two devices against one test service to check who may edit a document and what happens to
 * its lock. Opening a document asks the service for the lock and records the answer in the
 * engine's state; later passes renew that lock, take one still owed or notice that it was lost.
 * Saving, renaming, deleting, signing out and exiting all work on the same record, so the tests
 * look at three places: the answer given, the engine's state and the requests in the service's
 * log. Most log checks set a mark first and count only what came after it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "library/paths.h"
#include "sync/document_commands.h"
#include "sync/locks.h"
#include "sync_devices.h"

namespace sync_locks_test {

using namespace testing_support;
using cloud_sync::EngineState;

// Two devices that share one synced document, "doc.mdann".
struct Locks : SyncDevices {
    Device a = device("A");
    Device b = device("B");
    std::string id;

    // The order matters: A uploads the file, B's pass then finds it on the service, and the id can
    // be read only once the document exists there. The tests therefore start with both devices at
    // revision 1 and no lock held.
    Locks()
    {
        write_file(a.library / "doc.mdann", "shared");
        pass(a);
        pass(b);
        id = remote_by_path("doc.mdann")["id"];
    }
    // Lock, rename, delete and copy commands take the generation their caller last saw. One that
    // no longer matches is answered as cancelled, so a command begun under an earlier sign-in or
    // configuration does not act on the present one.
    static std::string generation(Device& d) { return cloud_sync::access_generation(d.engine->transport()); }
    // Leaving out expected uses the generation current at the time of the call; a test passes its
    // own value to play a caller that is out of date.
    static json acquire(Device& d, const fs::path& path, std::optional<std::string> expected = std::nullopt)
    {
        return answer(cloud_sync::acquire_document_lock(*d.engine, path.string(), expected.value_or(generation(d))));
    }
    static json takeover(Device& d, const fs::path& path, std::optional<std::string> expected = std::nullopt)
    {
        return answer(cloud_sync::takeover_document_lock(*d.engine, path.string(), expected.value_or(generation(d))));
    }
    // Turns both outcomes into json, so a test can compare a whole answer at once. A failure
    // becomes an object with code and message, which is why a test can recognise one by the key
    // "code".
    static json answer(const lib::Result<cloud_sync::LockStatus>& status)
    {
        if (!status)
            return {
                {"code", std::string(lib::error_kind_name(status.error().code))}, {"message", status.error().message}};
        return json::parse(cloud_sync::to_json(*status).dump());
    }
    // Keeps the order of the log, so a test can check that one request came before another. Reads
    // are left out, since a pass may make them freely.
    std::vector<std::string> posts_since(std::size_t mark)
    {
        std::vector<std::string> posts;
        for (const auto& r : log_since(mark))
            if (r.method == "POST" || r.method == "PATCH") posts.push_back(r.method + " " + r.target);
        return posts;
    }
    // Gives the holder's device id, or an empty string both for an unlocked document and for an id
    // the service does not list. The key is tested before it is read because a lock may be absent
    // as well as null.
    std::string lock_of(const std::string& doc_id)
    {
        for (const auto& doc : remote_docs())
            if (doc["id"] == doc_id && doc.contains("lock") && !doc["lock"].is_null())
                return doc["lock"]["device_id"].get<std::string>();
        return "";
    }
    // rel_path must be a document the engine already has a status for, as the result is
    // dereferenced without a test.
    static json doc_status(Device& d, const std::string& rel_path)
    {
        return json::parse(cloud_sync::to_json(*d.engine->status_for_path(rel_path).doc).dump());
    }
    static std::string message(const lib::Result<void>& r) { return r ? "ok" : r.error().message; }
};

// The answer when locking does not apply: outside the Library, with sync off, or before the
// service has the document. Revision 0 sets it apart from a granted lock on a stored document,
// which reports 1 or more.
const json kFree
    = {{"editable", true}, {"state", "synced"}, {"lock", nullptr}, {"revision", 0}, {"disk_changed", false}};

TEST_F(Locks, OneEditorAtATimeAndATakeover)
{
    // lock is null although A now holds it: the field names another device's hold, and a device's
    // own shows as editable.
    EXPECT_EQ(acquire(a, a.library / "doc.mdann"),
        (json {{"editable", true}, {"state", "synced"}, {"lock", nullptr}, {"revision", 1}, {"disk_changed", false}}));
    EXPECT_EQ(lock_of(id), "dev-A");

    // A refusal is a normal answer, not an error: it has no code, and it names the holder and when
    // the hold ends.
    const json refused = acquire(b, b.library / "doc.mdann");
    EXPECT_EQ(refused["editable"], false);
    EXPECT_EQ(refused["state"], "lockedElsewhere");
    EXPECT_EQ(refused["lock"]["device_name"], "A");
    EXPECT_FALSE(refused["lock"]["expires_at"].get<std::string>().empty());
    EXPECT_EQ(refused["revision"], 1);
    EXPECT_EQ(refused["disk_changed"], false);
    EXPECT_EQ(doc_status(b, "doc.mdann")["read_only"], true);

    const auto mark = service.log().size();
    EXPECT_EQ(takeover(b, b.library / "doc.mdann")["editable"], true);
    // Other requests may come first, so the last one is checked. The force flag in its body is
    // what lets the service move a lock that A still holds.
    const auto log = log_since(mark);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(json::parse(log.back().body)["force"], true);
    EXPECT_EQ(lock_of(id), "dev-B");

    // A learns of it from its next pass: the lock is lost, the document read-only.
    pass(a);
    // Nothing was sent to A at the takeover. Until this pass it still believed that it could edit.
    const json lost = doc_status(a, "doc.mdann");
    EXPECT_EQ(lost["state"], "lockLost");
    EXPECT_EQ(lost["read_only"], true);
    EXPECT_EQ(lost["lock"]["device_name"], "B");
}

TEST_F(Locks, WhatTheAnswerSaysOutsideAndBeforeTheService)
{
    // Outside the Library: plain, and the open document is still recorded.
    const fs::path elsewhere = dir / "elsewhere.mdann";
    write_file(elsewhere, "x");
    EXPECT_EQ(acquire(a, elsewhere), kFree);
    EXPECT_EQ(state(a, [](auto& s) { return s.editor_path; }), elsewhere.string());
    // The generation is checked before the path: even a file outside the Library gets this answer
    // when the caller's value does not match.
    const json stale = {{"code", "cancelled"}, {"message", "Cloud Sync access or configuration changed"}};
    EXPECT_EQ(takeover(a, elsewhere, ""), stale);
    EXPECT_EQ(acquire(a, a.library / "doc.mdann", ""), stale);
    a.engine->load_config(a.library, false);
    // With sync off, the call that was just refused answers as free. Sync goes back on afterwards
    // because the rest of the test needs the service.
    EXPECT_EQ(acquire(a, a.library / "doc.mdann", ""), kFree);
    a.engine->load_config(a.library, true);

    // A newer revision on the service than the index knows.
    write_file(b.library / "doc.mdann", "second");
    pass(b);
    write_file(b.library / "doc.mdann", "third");
    pass(b);
    // The fixture left revision 1 and B's two passes made 2 and 3. A has not run a pass since, so
    // its file is two revisions behind and the editor has to be told that what it loaded is old.
    const json behind = acquire(a, a.library / "doc.mdann");
    EXPECT_EQ(behind["revision"], 3);
    EXPECT_EQ(behind["disk_changed"], true);
    EXPECT_EQ(doc_status(a, "doc.mdann")["disk_changed"], true);

    // Not on the service yet: plain, a wake-up, and the next pass takes the lock.
    write_file(a.library / "new.mdann", "new");
    // Empties the signal first, so that the wake-up seen below can come only from the acquire.
    a.engine->wake_signal().take();
    const auto mark = service.log().size();
    EXPECT_EQ(acquire(a, a.library / "new.mdann"), kFree);
    EXPECT_TRUE(a.engine->wake_signal().take());
    // A device holds the lock of one open document at a time, so opening the new file gives back
    // the one taken on doc.mdann. No lock request follows, since new.mdann has no id on the
    // service to ask with.
    EXPECT_EQ(posts_since(mark), (std::vector<std::string> {"POST /v1/documents/" + id + "/lock/release"}));
    pass(a);
    const std::string created = remote_by_path("new.mdann")["id"];
    EXPECT_EQ(lock_of(created), "dev-A");
    EXPECT_TRUE(state(a, [](auto& s) { return s.editor_lock->editable && !s.editor_lock->doc_id.empty(); }));

    // Closing gives it back once.
    const auto closing = service.log().size();
    EXPECT_EQ(message(cloud_sync::release_document_lock(*a.engine, (a.library / "new.mdann").string())), "ok");
    // The first call cleared the record, so the second finds nothing to give back. It still
    // succeeds and sends no request.
    EXPECT_EQ(message(cloud_sync::release_document_lock(*a.engine, (a.library / "new.mdann").string())), "ok");
    EXPECT_EQ(posts_since(closing), (std::vector<std::string> {"POST /v1/documents/" + created + "/lock/release"}));
    EXPECT_EQ(lock_of(created), "");
    EXPECT_EQ(state(a, [](auto& s) { return s.editor_path; }), std::nullopt);
}

TEST_F(Locks, SavesMarkPendingOnce)
{
    const auto saved = (a.library / "doc.mdann").string();
    cloud_sync::notify_document_saved(*a.engine, saved);
    cloud_sync::notify_document_saved(*a.engine, saved);
    // Two saves, one document waiting: a save counts only when it moves the document into the
    // pending state.
    EXPECT_EQ(state(a, [](auto& s) { return s.pending; }), 1u);
    EXPECT_EQ(state(a, [](auto& s) { return s.docs.at("doc.mdann").state; }), DocSyncState::pending);
    EXPECT_TRUE(a.engine->wake_signal().take());

    state(a, [](auto& s) {
        cloud_sync::set_doc_state(s.docs, "doc.mdann", DocSyncState::conflict);
        s.pass_paths.clear();
        return 0;
    });
    // A save must not hide a conflict behind the pending state. The path is still queued for the
    // next pass; pass_paths was emptied above to show that this save put it there.
    cloud_sync::notify_document_saved(*a.engine, saved);
    EXPECT_EQ(state(a, [](auto& s) { return s.docs.at("doc.mdann").state; }), DocSyncState::conflict);
    EXPECT_EQ(state(a, [](auto& s) { return s.pass_paths; }), (std::set<std::string> {"doc.mdann"}));
    EXPECT_EQ(state(a, [](auto& s) { return s.pending; }), 1u);

    state(a, [](auto& s) { return s.pending = std::numeric_limits<std::uint32_t>::max(); });
    state(a, [](auto& s) {
        cloud_sync::set_doc_state(s.docs, "doc.mdann", DocSyncState::lockLost);
        return 0;
    });
    cloud_sync::notify_document_saved(*a.engine, saved);
    // At the largest 32-bit value the count stays where it is. Wrapping round would show 0, as if
    // nothing were waiting.
    EXPECT_EQ(state(a, [](auto& s) { return s.pending; }), std::numeric_limits<std::uint32_t>::max());
    cloud_sync::notify_document_saved(*a.engine, (dir / "outside.mdann").string());
    EXPECT_EQ(state(a, [](auto& s) { return s.pass_paths.size(); }), 1u);
}

TEST_F(Locks, TheLockIsRenewedEveryFiveMinutes)
{
    ASSERT_EQ(acquire(a, a.library / "doc.mdann")["editable"], true);
    auto renewals = [&](std::size_t mark) { return count_since(mark, "POST", "/v1/documents/" + id + "/lock"); };
    auto mark = service.log().size();
    *lock_clock += 299'999;
    // The clock counts milliseconds and five minutes are 300,000. At 299,999 the pass sends
    // nothing; one more millisecond makes the renewal due.
    pass(a);
    EXPECT_EQ(renewals(mark), 0u);
    *lock_clock += 1;
    mark = service.log().size();
    pass(a);
    EXPECT_EQ(renewals(mark), 1u);
    // The next five minutes run from this renewal, not from when the document was opened.
    EXPECT_EQ(state(a, [](auto& s) { return s.editor_lock->renewed_ms; }), lock_clock->load());

    // A refused renewal: the lock is lost.
    *lock_clock += 300'000;
    // The service refuses in the body of a 200 reply, so the status alone does not show that a
    // renewal worked.
    service.script("POST", "/v1/documents/" + id + "/lock", json_reply(200, {{"result", "locked"}, {"revision", 1}}));
    pass(a);
    EXPECT_EQ(doc_status(a, "doc.mdann")["state"], "lockLost");
}

TEST_F(Locks, TheExitReleaseGivesBackOnlyThisAccountsLockAndSuspendsLocking)
{
    Device idle = device("C");
    auto mark = service.log().size();
    cloud_sync::release_locks_on_exit(*idle.engine); // nothing open
    EXPECT_EQ(posts_since(mark), std::vector<std::string> {});

    ASSERT_EQ(acquire(a, a.library / "doc.mdann")["editable"], true);
    mark = service.log().size();
    cloud_sync::release_locks_on_exit(*a.engine);
    EXPECT_EQ(posts_since(mark), (std::vector<std::string> {"POST /v1/documents/" + id + "/lock/release"}));
    // The flag stays set after the release. The acquire and the pass below see it and leave the
    // lock alone, though the document still opens as editable.
    EXPECT_TRUE(state(a, [](auto& s) { return s.releasing_lock; }));
    // Nothing takes a lock that nobody would give back.
    mark = service.log().size();
    EXPECT_EQ(acquire(a, a.library / "doc.mdann"),
        (json {{"editable", true}, {"state", "synced"}, {"lock", nullptr}, {"revision", 1}, {"disk_changed", false}}));
    pass(a);
    EXPECT_EQ(count_since(mark, "POST", "/v1/documents/" + id + "/lock"), 0u);

    // A lock taken as u1 is not given back with u2's token.
    ASSERT_EQ(acquire(b, b.library / "doc.mdann")["editable"], true);
    // The record remembers which account took the lock. The signed-in account is now another one,
    // so the exit sends nothing and the service goes on showing B as holder.
    sign_in_as(*client, "u2");
    mark = service.log().size();
    cloud_sync::release_locks_on_exit(*b.engine);
    EXPECT_EQ(posts_since(mark), std::vector<std::string> {});
    EXPECT_EQ(lock_of(id), "dev-B");
}

TEST_F(Locks, RenameAndDelete)
{
    auto rename = [&](Device& d, const std::string& doc_id, const std::string& to) {
        return cloud_sync::rename_library_document(*d.engine, doc_id, to, generation(d));
    };
    write_file(a.library / "other.mdann", "other");
    pass(a);
    auto mark = service.log().size();
    auto taken = rename(a, id, "other.mdann");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "There is already a document at other.mdann");
    // The clash is found on the device, before a lock is asked for, so the service hears nothing.
    EXPECT_EQ(posts_since(mark), std::vector<std::string> {});

    // Refused by another device's lock: nothing renamed, nothing released.
    ASSERT_EQ(acquire(b, b.library / "doc.mdann")["editable"], true);
    mark = service.log().size();
    auto locked = rename(a, id, "Work/doc.mdann");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code, ErrorKind::locked);
    EXPECT_EQ(locked.error().message, "Another device is editing this document");
    // A rename takes the lock first and sends its PATCH only when that is granted. The refused
    // lock request is therefore the single write here.
    EXPECT_EQ(posts_since(mark), (std::vector<std::string> {"POST /v1/documents/" + id + "/lock"}));
    ASSERT_EQ(message(cloud_sync::release_document_lock(*b.engine, (b.library / "doc.mdann").string())), "ok");

    // The held document follows and keeps its lock.
    ASSERT_EQ(acquire(a, a.library / "doc.mdann")["editable"], true);
    mark = service.log().size();
    auto followed = rename(a, id, "Work/doc.mdann");
    ASSERT_TRUE(followed) << followed.error().message;
    // The open document's new full path is the answer, so that the editor can follow the file. The
    // index, the lock record and the open path below hold the same place relative to the Library
    // and have to change together; one left at the old name would point to a file that is gone.
    EXPECT_EQ(*followed, (a.library / "Work/doc.mdann").string());
    EXPECT_EQ(posts_since(mark),
        (std::vector<std::string> {"POST /v1/documents/" + id + "/lock", "PATCH /v1/documents/" + id}));
    EXPECT_EQ(lock_of(id), "dev-A");
    EXPECT_EQ(read_file(a.library / "Work/doc.mdann"), "shared");
    EXPECT_EQ(index(a).docs.at(id).rel_path, "Work/doc.mdann");
    EXPECT_EQ(state(a, [](auto& s) { return s.editor_lock->rel_path; }), "Work/doc.mdann");
    EXPECT_EQ(state(a, [](auto& s) { return s.open_path; }), "Work/doc.mdann");
    pass(b);
    EXPECT_EQ(read_file(b.library / "Work/doc.mdann"), "shared");
    EXPECT_EQ(index(b).docs.at(id).rel_path, "Work/doc.mdann");

    // Another document answers null and its lock goes back; a missing file fails after the service rename.
    const std::string other = remote_by_path("other.mdann")["id"];
    auto plain = rename(a, other, "other2.mdann");
    ASSERT_TRUE(plain);
    // This document is not the open one, so the editor has no path to follow, and the lock taken
    // just for the rename is released.
    EXPECT_EQ(*plain, std::nullopt);
    EXPECT_EQ(lock_of(other), "");
    fs::remove(a.library / "other2.mdann");
    // The service is renamed before the file is moved. With the file gone the move fails halfway:
    // the service already says other3.mdann while the index keeps other2.mdann.
    auto missing = rename(a, other, "other3.mdann");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("Could not move the document: ")) << missing.error().message;
    EXPECT_FALSE(remote_by_path("other3.mdann").is_null());
    EXPECT_EQ(index(a).docs.at(other).rel_path, "other2.mdann");

    // Delete: a failed service delete changes nothing; the open document answers true.
    auto remove = [&](const std::string& doc_id) {
        return cloud_sync::delete_library_document(*a.engine, doc_id, generation(a));
    };
    // The service is asked before anything local changes, so a failure leaves the file and the
    // index entry as they were and the delete can be tried again. The scripted reply serves one
    // request; the second remove reaches the real handler.
    service.script("POST", "/v1/documents/" + id + "/delete", json_reply(500, {{"error", "boom"}}));
    EXPECT_FALSE(remove(id));
    EXPECT_EQ(read_file(a.library / "Work/doc.mdann"), "shared");
    EXPECT_TRUE(index(a).docs.contains(id));
    const auto deleted = remove(id);
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_TRUE(*deleted);
    EXPECT_FALSE(fs::exists(a.library / "Work/doc.mdann"));
    // The file is moved to .trash, not erased. The distance between the two iterators is the
    // number of entries in that folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(a.library / ".trash"), fs::directory_iterator()), 1);
    EXPECT_FALSE(index(a).docs.contains(id));
    EXPECT_FALSE(state(a, [](auto& s) { return s.editor_lock.has_value() || s.open_path.has_value(); }));
    const auto unknown = remove("no-such-id");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "That document is not in the Library");
}

TEST_F(Locks, CopyingIntoTheLibrary)
{
    auto copy_in = [&](const fs::path& source) {
        return cloud_sync::move_current_into_library(*a.engine, source.string(), generation(a));
    };
    // A file already in the Library answers with its own path and is not copied a second time.
    EXPECT_EQ(copy_in(a.library / "doc.mdann").value(), (a.library / "doc.mdann").string());
    EXPECT_EQ(names_in(a.library), (std::set<std::string> {"doc.mdann"}));

    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    write_file(outside / "doc.mdann", "from elsewhere");
    const std::string copy = "doc (conflict from A " + library::format_conflict_time(library::now_ms()) + ").mdann";
    // doc.mdann is taken in the Library, so the incoming file gets a conflict name with the device
    // and the time. Neither the Library's document nor the source file is touched.
    EXPECT_EQ(copy_in(outside / "doc.mdann").value(), (a.library / copy).string());
    EXPECT_EQ(read_file(a.library / copy), "from elsewhere");
    EXPECT_EQ(read_file(outside / "doc.mdann"), "from elsewhere");
    // Decomposed names land composed.
    write_file(outside / "Cafe\xCC\x81.mdann", "accent");
    // The e followed by the accent, bytes 65 CC 81, becomes the single character C3 A9, so one
    // title does not end up under two spellings.
    EXPECT_EQ(copy_in(outside / "Cafe\xCC\x81.mdann").value(), (a.library / "Caf\xC3\xA9.mdann").string());
    write_file(outside / "notes.txt", "text");
    const auto refused = copy_in(outside / "notes.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorKind::parse);
    EXPECT_TRUE(refused.error().message.ends_with("it does not end in .mdann")) << refused.error().message;
    pass(a);
    pass(b);
    EXPECT_EQ(read_file(b.library / copy), "from elsewhere");
}

TEST_F(Locks, SigningOutForgetsTheAccountOrPutsTheRecordBack)
{
    ASSERT_EQ(acquire(a, a.library / "doc.mdann")["editable"], true);
    // A failed sign-out after the release: the record comes back, not granted, to be taken again.
    auto taken = a.engine->switch_off();
    // switch_off hands over the lock and the user id it was taken under. The release works from
    // those, as the engine's own record is no longer there to ask.
    cloud_sync::release_held_lock(*a.engine, taken.lock, taken.user_id);
    EXPECT_EQ(lock_of(id), "");
    cloud_sync::restore_after_failed_sign_out(*a.engine, taken.lock);
    // An empty doc_id, not editable and no holder together mean that a lock is still wanted. The
    // next pass looks for such a record, so the lock just given back is taken again without the
    // user doing anything.
    EXPECT_TRUE(state(a, [](auto& s) {
        const auto& held = s.editor_lock;
        return held && held->doc_id.empty() && !held->editable && !held->holder && !s.releasing_lock
            && !s.released_path;
    }));
    pass(a);
    EXPECT_EQ(lock_of(id), "dev-A");

    // A document no longer open is not put back.
    taken = a.engine->switch_off();
    state(a, [](auto& s) { return s.open_path.reset(); });
    // The document was closed while the sign-out ran. Putting its record back would make a later
    // pass take a lock that no closing editor would return.
    cloud_sync::restore_after_failed_sign_out(*a.engine, taken.lock);
    EXPECT_FALSE(state(a, [](auto& s) { return s.editor_lock.has_value(); }));

    // A completed sign-out: the account's state goes and the Library asks for a sign-in.
    cloud_sync::forget_signed_out_account(*a.engine);
    EXPECT_TRUE(state(a, [](auto& s) {
        return s.docs.empty() && s.pending == 0 && !s.last_synced_ms && !s.releasing_lock
            && s.sync_state == SyncState::authRequired && s.message == "Sign in to sync your Library.";
    }));
}

TEST_F(Locks, ADocumentOpenedWhileTheServiceWasDownGetsItsLockOnceItIsBack)
{
    const std::string lock_target = "/v1/documents/" + id + "/lock";
    auto lock_requests = [&](std::size_t mark) { return count_since(mark, "POST", lock_target); };
    fakes::Reply down;
    down.status = 503;
    down.body = "{}";

    // Opened while the service does not answer: editable here, no lock yet; a pass
    // that fails too leaves it waiting, the next that reaches the service takes it.
    service.script("POST", lock_target, down);
    // The failed request comes back as an error, but the engine keeps a record that this document
    // still wants its lock.
    EXPECT_TRUE(acquire(a, a.library / "doc.mdann").contains("code"));
    EXPECT_EQ(lock_of(id), "");
    service.script("POST", lock_target, down);
    pass(a);
    EXPECT_EQ(lock_of(id), "");
    auto mark = service.log().size();
    pass(a);
    EXPECT_EQ(lock_requests(mark), 1u);
    EXPECT_EQ(lock_of(id), "dev-A");
    EXPECT_EQ(doc_status(a, "doc.mdann")["state"], "synced");
    EXPECT_EQ(acquire(b, b.library / "doc.mdann")["editable"], false);
    // Granted: only the renewals ask again.
    mark = service.log().size();
    pass(a);
    EXPECT_EQ(lock_requests(mark), 0u);

    // A device refused with a named holder stays read-only and does not ask again.
    mark = service.log().size();
    pass(b);
    // A named holder settles the question, unlike a service that did not answer. B waits for a
    // takeover or a new opening and does not ask on every pass.
    EXPECT_EQ(lock_requests(mark), 0u);
    EXPECT_EQ(doc_status(b, "doc.mdann")["read_only"], true);
}

TEST_F(Locks, AnUploadOfTheOpenDocumentKeepsTheLockItTook)
{
    const std::string lock_target = "/v1/documents/" + id + "/lock";
    fakes::Reply down;
    down.status = 503;
    down.body = "{}";
    service.script("POST", lock_target, down);
    ASSERT_TRUE(acquire(a, a.library / "doc.mdann").contains("code"));

    // Edited offline, then uploaded: the lock the upload took stays with the open document.
    write_file(a.library / "doc.mdann", "edited offline");
    cloud_sync::notify_document_saved(*a.engine, (a.library / "doc.mdann").string());
    const auto mark = service.log().size();
    pass(a);
    EXPECT_EQ(remote_by_path("doc.mdann")["revision"], 2);
    // One request serves both purposes: the upload needs a lock, and the open document was still
    // waiting for one. Releasing it after the upload would leave the editor writing without a
    // lock, so no release may follow.
    EXPECT_EQ(count_since(mark, "POST", lock_target), 1u);
    EXPECT_EQ(count_since(mark, "POST", lock_target + "/release"), 0u);
    EXPECT_EQ(lock_of(id), "dev-A");
    EXPECT_TRUE(state(a, [&](auto& s) { return s.editor_lock->editable && s.editor_lock->doc_id == id; }));
    EXPECT_EQ(doc_status(a, "doc.mdann")["state"], "synced");
    EXPECT_EQ(acquire(b, b.library / "doc.mdann")["editable"], false);

    // A document that is not open still gives the upload's lock back at once.
    write_file(b.library / "other.mdann", "other");
    pass(b);
    pass(a);
    const std::string other = remote_by_path("other.mdann")["id"];
    write_file(a.library / "other.mdann", "other, edited");
    pass(a);
    EXPECT_EQ(remote_by_path("other.mdann")["revision"], 2);
    // B's first upload made revision 1 and A's edit made 2. A lock kept here would shut other
    // devices out of a document nobody has open.
    EXPECT_EQ(lock_of(other), "");
}

} // namespace sync_locks_test
