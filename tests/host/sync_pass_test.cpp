/*
 * Runs whole sync passes for devices with a library folder each against one test service, then
 * compares files, index, engine state and logged requests; one test calls the change listing
 * directly. Devices learn of each other's edits through the service, so a change on A reaches B
 * only after a pass on A and then one on B. A pass reads usage, lists the changes above the
 * index's cursor and then brings both sides in line. The index carries ids, revisions and that
 * cursor to the next pass. Faults and scripted replies have to be set before the pass that is to
 * meet them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "sync_devices.h"

namespace sync_pass_test {

using namespace testing_support;

TEST_F(SyncDevices, AFolderIsKeptInStepAcrossTwoDevices)
{
    Device a = device("A"), b = device("B");
    write_file(a.library / "a.mdann", "written on A");
    pass(a);
    const json created = remote_by_path("a.mdann");
    ASSERT_FALSE(created.is_null());
    EXPECT_EQ(created["revision"], 1);
    EXPECT_EQ(state(a, [](auto& s) { return s.sync_state; }), SyncState::idle);
    EXPECT_EQ(state(a, [](auto& s) { return s.last_synced_ms; }), 1234);

    pass(b);
    EXPECT_EQ(read_file(b.library / "a.mdann"), "written on A");
    const auto on_b = index(b);
    EXPECT_EQ(on_b.version, 1u);
    EXPECT_EQ(on_b.owner_user_id, "u1");
    // The key is the service's id, not the path, which is what lets an entry stay the same through
    // a rename.
    const auto& entry = on_b.docs.at(created["id"].get<std::string>());
    EXPECT_EQ(entry.revision, 1u);
    EXPECT_EQ(entry.plain_hash, platform::sha256_hex("written on A"));
    EXPECT_EQ(entry.size, 12u);
    EXPECT_EQ(state(b, [](auto& s) { return s.docs.at("a.mdann").state; }), DocSyncState::synced);

    // An edit on B goes up under a short lock and comes down on A.
    write_file(b.library / "a.mdann", "edited on B");
    const auto mark = service.log().size();
    pass(b);
    std::vector<std::string> steps;
    for (const auto& r : log_since(mark))
        if (r.method == "POST") steps.push_back(r.target + " " + r.header("x-korvel-base-revision"));
    const std::string id = created["id"];
    // The lock and release requests carry no base revision, hence the space at their end. The
    // upload names revision 1, the one B last synced, so the service knows which version the edit
    // was made on.
    EXPECT_EQ(steps,
        (std::vector<std::string> {"/v1/documents/" + id + "/lock ", "/v1/documents/" + id + "/content 1",
            "/v1/documents/" + id + "/lock/release "}));
    pass(a);
    EXPECT_EQ(read_file(a.library / "a.mdann"), "edited on B");

    // A rename on A moves B's file.
    fs::create_directories(a.library / "Sub");
    fs::rename(a.library / "a.mdann", a.library / "Sub" / "b.mdann");
    pass(a);
    // The id is the same as before the move, so the service holds a renamed document and not a
    // deletion plus a new one.
    EXPECT_EQ(remote_by_path("Sub/b.mdann")["id"], id);
    pass(b);
    EXPECT_FALSE(fs::exists(b.library / "a.mdann"));
    EXPECT_EQ(read_file(b.library / "Sub" / "b.mdann"), "edited on B");
    EXPECT_EQ(index(b).docs.at(id).rel_path, "Sub/b.mdann");
    expect_libraries_match_service({&a, &b});

    // A deletion on A sends B's file to the trash.
    fs::remove(a.library / "Sub" / "b.mdann");
    pass(a);
    pass(b);
    EXPECT_FALSE(fs::exists(b.library / "Sub" / "b.mdann"));
    std::vector<std::string> trashed;
    for (const auto& e : fs::directory_iterator(b.library / ".trash"))
        trashed.push_back(e.path().filename().string());
    // The trash name is a time stamp plus the bare file name, so Sub/b.mdann ends in Z-b.mdann
    // without its folder. A single entry also shows that the earlier rename put nothing in the
    // trash.
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_TRUE(std::regex_match(trashed[0], std::regex(R"(\d{8}T\d{6}Z-b\.mdann)"))) << trashed[0];
    EXPECT_EQ(read_file(b.library / ".trash" / trashed[0]), "edited on B");
    EXPECT_TRUE(index(b).docs.empty());
    EXPECT_TRUE(index(a).docs.empty());
    expect_libraries_match_service({&a, &b});
}

TEST_F(SyncDevices, ALongBacklogDrainsPassByPass)
{
    // With one document a page, the number of list requests equals the number of documents read,
    // which makes the page limit of a pass visible.
    service.documents().configure({{"pageSize", 1}});
    Device a = device("A"), b = device("B");
    for (int i = 0; i < 45; ++i)
        write_file(a.library / ("n" + std::to_string(100 + i) + ".mdann"), "note " + std::to_string(i));
    pass(a);
    ASSERT_EQ(remote_docs().size(), 45u);

    auto mark = service.log().size();
    pass(b);
    // A pass reads at most 40 pages and works with what it has: 40 of the 45 documents now, the
    // other 5 next time.
    EXPECT_EQ(count_since(mark, "GET", "/v1/documents?changed_since="), 40u);
    const auto first = index(b);
    EXPECT_EQ(first.docs.size(), 40u);
    // Stopped at the 40th document's seq; the service's latest is further on.
    std::vector<std::uint64_t> seqs;
    for (const auto& doc : remote_docs())
        seqs.push_back(doc["seq"]);
    std::sort(seqs.begin(), seqs.end());
    // Were the cursor set to the service's latest seq instead, the five unread documents would
    // count as seen and the next pass would not list them.
    EXPECT_EQ(first.last_seen_seq, seqs[39]);

    mark = service.log().size();
    pass(b);
    EXPECT_EQ(count_since(mark, "GET", "/v1/documents?changed_since="), 5u);
    EXPECT_EQ(index(b).docs.size(), 45u);
    EXPECT_EQ(index(b).last_seen_seq, service.documents().state()["accounts"]["u1"]["seq"]);
    expect_libraries_match_service({&a, &b});
}

TEST_F(SyncDevices, TheListingEndsOnPagesThatCannotMoveIt)
{
    Device a = device("A");
    const auto context = cloud_sync::request_context(a.engine->transport()).value();
    auto doc = [](std::string id, std::uint64_t seq) {
        return json {{"id", id}, {"rel_path", id + ".mdann"}, {"revision", 1}, {"deleted", false}, {"seq", seq}};
    };
    // A page that says more but holds nothing.
    service.script("GET", "/v1/documents?changed_since=3",
        json_reply(200, {{"documents", json::array()}, {"latest_seq", 9}, {"has_more", true}}));
    auto empty = cloud_sync::fetch_changes(a.engine->transport(), context, 3).value();
    // With nothing on the page the cursor cannot advance, and asking again from 3 would only
    // repeat the request, so the listing stops and calls itself incomplete.
    EXPECT_FALSE(empty.complete);
    EXPECT_EQ(empty.latest_seq, 9u);
    // A latest_seq below the cursor never lowers it.
    service.script("GET", "/v1/documents?changed_since=20",
        json_reply(200, {{"documents", json::array()}, {"latest_seq", 4}, {"has_more", false}}));
    auto behind = cloud_sync::fetch_changes(a.engine->transport(), context, 20).value();
    EXPECT_TRUE(behind.complete);
    EXPECT_EQ(behind.latest_seq, 20u);

    // A service that repeats itself: the second page brings nothing above the cursor.
    service.script("GET", "/v1/documents?changed_since=0",
        json_reply(200, {{"documents", {doc("x", 5), doc("y", 2)}}, {"latest_seq", 8}, {"has_more", true}}));
    service.script("GET", "/v1/documents?changed_since=5",
        json_reply(
            200, {{"documents", {doc("x", 7), doc("y", 2), doc("z", 5)}}, {"latest_seq", 8}, {"has_more", true}}));
    service.script("GET", "/v1/documents?changed_since=7",
        json_reply(200, {{"documents", {doc("z", 5)}}, {"latest_seq", 8}, {"has_more", true}}));
    const auto mark = service.log().size();
    // From 0 the page holds x at 5 and y at 2, which moves the cursor to 5; from 5 it holds x at
    // 7, which moves it to 7; from 7 it holds only z at 5, which is not above 7, so the third
    // request is the last.
    auto listing = cloud_sync::fetch_changes(a.engine->transport(), context, 0).value();
    EXPECT_EQ(count_since(mark, "GET", "/v1/documents?changed_since="), 3u);
    EXPECT_FALSE(listing.complete);
    std::vector<std::pair<std::string, std::uint64_t>> kept;
    for (const auto& d : listing.documents)
        kept.emplace_back(d.id, d.seq);
    // One record per id, the greater seq winning; ascending seq.
    EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::uint64_t>> {{"y", 2}, {"z", 5}, {"x", 7}}));
}

TEST_F(SyncDevices, AnotherAccountsFolderIsLeftAlone)
{
    Device a = device("A");
    write_file(a.library / "a.mdann", "mine");
    pass(a);
    // u2 sees none of u1's documents.
    testing_support::sign_in_as(*client, "u2");
    Device c = device("C", "u2");
    pass(c);
    EXPECT_TRUE(index(c).docs.empty());
    EXPECT_FALSE(fs::exists(c.library / "a.mdann"));
    EXPECT_TRUE(service.documents().state()["accounts"]["u2"]["documents"].empty());

    // An index naming another owner, written after switching on.
    testing_support::sign_in_as(*client, "u1");
    Device d = device("D");
    write_file(d.library / ".korvel-sync.json", R"({"version":1,"owner_user_id":"u2","last_seen_seq":0,"docs":{}})");
    write_file(d.library / "b.mdann", "not sent");
    const auto mark = service.log().size();
    pass(d);
    // The owner is compared before any document request goes out, the usage read included, since
    // the count takes in every target that starts with this prefix.
    EXPECT_EQ(count_since(mark, "GET", "/v1/documents"), 0u);
    EXPECT_EQ(state(d, [](auto& s) { return s.sync_state; }), SyncState::wrongAccount);
    EXPECT_EQ(state(d, [](auto& s) { return s.message; }), std::string(cloud_sync::kWrongAccountMessage));
    EXPECT_EQ(remote_by_path("b.mdann"), nullptr);
}

TEST_F(SyncDevices, AFailingUsageReadShowsOfflineAndTheNextPassRecovers)
{
    Device a = device("A"), b = device("B");
    write_file(a.library / "a.mdann", "one");
    // Usage is read before the listing and the uploads, so this refusal ends the pass with no
    // document created.
    service.documents().add_fault({{"method", "GET"}, {"target", "/v1/documents/usage"}, {"status", 503}});
    pass(a);
    EXPECT_EQ(state(a, [](auto& s) { return s.sync_state; }), SyncState::offline);
    EXPECT_EQ(state(a, [](auto& s) { return s.message; }),
        "Could not read sync usage (503): The service rejected the request");
    EXPECT_EQ(state(a, [](auto& s) { return s.backoff; }), std::chrono::seconds(30));
    EXPECT_TRUE(remote_docs().is_null() || remote_docs().empty());
    EXPECT_EQ(*a.reports, (std::vector<std::pair<ErrorKind, std::uint8_t>> {{ErrorKind::http, 0}}));
    pass(a);
    EXPECT_EQ(state(a, [](auto& s) { return s.sync_state; }), SyncState::idle);
    EXPECT_EQ(state(a, [](auto& s) { return s.message; }), std::nullopt);
    EXPECT_EQ(state(a, [](auto& s) { return s.backoff; }), std::chrono::seconds(0));
    pass(b);
    expect_libraries_match_service({&a, &b});
}

TEST_F(SyncDevices, OneFailedUploadStaysPendingWhileTheOthersSync)
{
    Device a = device("A"), b = device("B");
    for (const char* name : {"a", "b", "c"})
        write_file(a.library / (std::string(name) + ".mdann"), std::string("first ") + name);
    pass(a);
    for (const char* name : {"a", "b", "c"})
        write_file(a.library / (std::string(name) + ".mdann"), std::string("second version ") + name);
    const std::string failing = remote_by_path("b.mdann")["id"];
    // Only one upload is refused. The pass goes on with the other documents, yet the failure still
    // decides the state shown for the whole engine: offline, with one document pending.
    service.documents().add_fault(
        {{"method", "POST"}, {"target", "/v1/documents/" + failing + "/content"}, {"status", 500}});
    pass(a);
    EXPECT_EQ(state(a, [](auto& s) { return s.docs.at("b.mdann").state; }), DocSyncState::pending);
    EXPECT_EQ(state(a, [](auto& s) { return s.docs.at("a.mdann").state; }), DocSyncState::synced);
    EXPECT_EQ(state(a, [](auto& s) { return s.pending; }), 1u);
    EXPECT_EQ(state(a, [](auto& s) { return s.sync_state; }), SyncState::offline);
    EXPECT_EQ(remote_by_path("a.mdann")["revision"], 2);
    EXPECT_EQ(remote_by_path("b.mdann")["revision"], 1);
    // The failed document holds the cursor, so the service lists it again.
    EXPECT_LT(index(a).last_seen_seq, remote_by_path("b.mdann")["seq"].get<std::uint64_t>());

    pass(a);
    EXPECT_EQ(remote_by_path("b.mdann")["revision"], 2);
    EXPECT_EQ(state(a, [](auto& s) { return s.pending; }), 0u);
    EXPECT_EQ(state(a, [](auto& s) { return s.sync_state; }), SyncState::idle);
    pass(b);
    EXPECT_EQ(read_file(b.library / "b.mdann"), "second version b");
    expect_libraries_match_service({&a, &b});
}

TEST_F(SyncDevices, ATokenThatExpiresDuringAPassIsRefreshedOnce)
{
    Device a = device("A"), b = device("B");
    write_file(a.library / "a.mdann", "through a refresh");
    service.script("POST", kRefreshTarget, json_reply(200, session_for("u1", "token-u1b")));
    // Three requests are set up to meet an expired token, in the order a pass sends them: usage,
    // list, creation. One refresh has to do for all of them.
    for (const char* target : {"/v1/documents/usage", "/v1/documents?changed_since=0"})
        service.documents().add_fault({{"method", "GET"}, {"target", target}, {"expiredToken", true}});
    service.documents().add_fault({{"method", "POST"}, {"target", "/v1/documents"}, {"expiredToken", true}});
    const auto mark = service.log().size();
    pass(a);
    EXPECT_EQ(service.count("POST", kRefreshTarget), 1u);
    EXPECT_EQ(count_since(mark, "GET", "/v1/documents/usage"), 2u);
    // count_since matches by prefix, so the requests below /v1/documents/ are taken off to leave
    // the creations: one refused, one repeated.
    EXPECT_EQ(count_since(mark, "POST", "/v1/documents") - count_since(mark, "POST", "/v1/documents/"), 2u);
    EXPECT_EQ(remote_docs().size(), 1u); // nothing duplicated
    EXPECT_EQ(state(a, [](auto& s) { return s.sync_state; }), SyncState::idle);
    pass(b);
    expect_libraries_match_service({&a, &b});
}

TEST_F(SyncDevices, ARefusedRefreshSignsOutAndTheFilesStay)
{
    Device a = device("A");
    write_file(a.library / "a.mdann", "kept");
    service.script("POST", kRefreshTarget, json_reply(400, {{"msg", "Invalid Refresh Token"}}));
    service.documents().add_fault({{"method", "GET"}, {"target", "/v1/documents/usage"}, {"expiredToken", true}});
    pass(a);
    // A refused refresh ends the session but touches no file, and no index is written, so after
    // the next sign-in the folder syncs like a new one and the file goes up.
    EXPECT_FALSE(client->current_identity());
    EXPECT_EQ(read_file(a.library / "a.mdann"), "kept");
    EXPECT_TRUE(remote_docs().is_null() || remote_docs().empty());
    EXPECT_FALSE(fs::exists(a.library / ".korvel-sync.json"));

    testing_support::sign_in_as(*client, "u1");
    pass(a);
    EXPECT_EQ(state(a, [](auto& s) { return s.sync_state; }), SyncState::idle);
    EXPECT_FALSE(remote_by_path("a.mdann").is_null());
    expect_libraries_match_service({&a});
}

TEST_F(SyncDevices, PushesByTheirContent)
{
    Device a = device("A");
    write_file(a.library / "abc.mdann", "abc");
    write_file(a.library / "empty.mdann", "");
    const auto mark = service.log().size();
    pass(a);
    // A new document goes without a lock, "abc" as itself.
    EXPECT_EQ(count_since(mark, "POST", "/v1/documents/") - count_since(mark, "POST", "/v1/documents/usage"), 1u);
    for (const auto& r : log_since(mark)) {
        EXPECT_FALSE(r.target.ends_with("/lock")) << r.target;
        if (r.target.ends_with("/content") && r.method == "POST") {
            EXPECT_EQ(r.header("x-korvel-content-encoding"), "identity");
            EXPECT_EQ(
                r.header("x-korvel-content-hash"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
            EXPECT_EQ(r.header("x-korvel-base-revision"), "0");
            EXPECT_EQ(r.body, "abc");
        }
    }
    // The empty file is created but never uploaded; it stays pending.
    EXPECT_EQ(remote_by_path("empty.mdann")["revision"], 0);
    EXPECT_EQ(state(a, [](auto& s) { return s.docs.at("empty.mdann").state; }), DocSyncState::pending);
    EXPECT_EQ(remote_by_path("abc.mdann")["content_encoding"], "identity");
}

TEST_F(SyncDevices, AQuotaRefusalHoldsUntilTheContentChangesOrTheBlockIsCleared)
{
    Device a = device("A");
    service.documents().configure({{"quotaBytes", 8}});
    write_file(a.library / "a.mdann", "more than eight bytes");
    pass(a);
    EXPECT_EQ(state(a, [](auto& s) { return s.docs.at("a.mdann").state; }), DocSyncState::overQuota);
    // The hash of the refused content is kept in the index; as long as the file still has that
    // hash, a pass does not send it again.
    const auto blocked = index(a).docs.begin()->second.quota_blocked_hash;
    EXPECT_EQ(blocked, platform::sha256_hex("more than eight bytes"));
    EXPECT_TRUE(a.reports->empty()); // counted, never reported

    auto uploads = [&] { return service.count("POST", "/v1/documents/" + index(a).docs.begin()->first + "/content"); };
    const auto tried = uploads();
    pass(a);
    EXPECT_EQ(uploads(), tried);
    EXPECT_EQ(state(a, [](auto& s) { return s.docs.at("a.mdann").state; }), DocSyncState::overQuota);

    library::clear_quota_blocks(*a.engine->bound_library()).value();
    pass(a);
    // The limit is still 8 bytes, so clearing the block buys one more try, not a success.
    EXPECT_EQ(uploads(), tried + 1);
    // New content has a new hash, which the block does not match, so it is tried without any
    // clearing.
    write_file(a.library / "a.mdann", "still more than eight bytes");
    pass(a);
    EXPECT_EQ(uploads(), tried + 2);
    service.documents().configure({{"quotaBytes", nullptr}});
    write_file(a.library / "a.mdann", "fits now");
    pass(a);
    EXPECT_EQ(state(a, [](auto& s) { return s.docs.at("a.mdann").state; }), DocSyncState::synced);
    EXPECT_EQ(remote_by_path("a.mdann")["size"], 8);
}

TEST_F(SyncDevices, AFailedMoveSkipsItsDownloadAndHoldsTheCursor)
{
    Device a = device("A"), b = device("B");
    write_file(a.library / "a.mdann", "one");
    pass(a);
    pass(b);
    // Renamed and edited on A; on B the new folder's name is taken by a file.
    fs::create_directories(a.library / "Sub");
    fs::rename(a.library / "a.mdann", a.library / "Sub" / "a.mdann");
    // A runs one pass for the rename and another for the edit, so the service takes them as
    // separate changes, while B meets both in a single pass.
    pass(a);
    write_file(a.library / "Sub" / "a.mdann", "two");
    pass(a);
    write_file(b.library / "Sub", "a file where the folder should go");
    const std::string id = remote_by_path("Sub/a.mdann")["id"];
    const auto mark = service.log().size();
    pass(b);
    // The new text is not fetched while the file cannot be moved, so a.mdann keeps "one" and the
    // document is shown as pending under its new path.
    EXPECT_EQ(count_since(mark, "GET", "/v1/documents/" + id + "/content"), 0u);
    EXPECT_EQ(read_file(b.library / "a.mdann"), "one");
    EXPECT_EQ(state(b, [](auto& s) { return s.docs.at("Sub/a.mdann").state; }), DocSyncState::pending);
    // The cursor stays below this seq, so the document is listed again and the next pass, with the
    // file Sub out of the way, makes both the move and the download.
    EXPECT_LT(index(b).last_seen_seq, remote_by_path("Sub/a.mdann")["seq"].get<std::uint64_t>());

    fs::remove(b.library / "Sub");
    pass(b);
    EXPECT_EQ(read_file(b.library / "Sub" / "a.mdann"), "two");
    EXPECT_FALSE(fs::exists(b.library / "a.mdann"));
}

TEST_F(SyncDevices, SwitchingOffMidPassWritesTheIndexButPublishesNothing)
{
    Device a = device("A");
    write_file(a.library / "a.mdann", "first");
    write_file(a.library / "b.mdann", "second");
    // Usage, list, then a.mdann's creation and upload: after those, sync is switched off.
    int exchanges = 0;
    // Runs after one exchange and arms itself again until the fourth: usage is 1, the list 2, the
    // creation 3, the upload 4. It is a named std::function because the lambda refers to itself,
    // and it must outlive the pass, being captured by reference.
    std::function<void()> hook = [&] {
        if (++exchanges < 4) {
            sender->after = hook;
            return;
        }
        a.engine->load_config(a.library, false);
        // A marker set after the switch-off: if the pass still published its own documents, they
        // would take its place.
        a.engine->with_state([](cloud_sync::EngineState& s) { s.docs["before.mdann"] = {"before.mdann"}; });
    };
    sender->after = hook;
    const auto mark = service.log().size();
    const auto outcome = raw_pass(a);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), lib::AppError::make(ErrorKind::cancelled, "Cloud Sync was switched off"));
    EXPECT_EQ(count_since(mark, "POST", "/v1/documents"), 2u); // one creation, one upload
    // The upload has already happened, so its id and revision must reach the index even though the
    // pass is cancelled; b.mdann was not started and has no entry.
    const auto written = index(a);
    ASSERT_EQ(written.docs.size(), 1u);
    EXPECT_EQ(written.docs.begin()->second.rel_path, "a.mdann");
    EXPECT_EQ(written.docs.begin()->second.revision, 1u);
    EXPECT_EQ(state(a, [](auto& s) { return s.docs.size(); }), 1u); // nothing published over it
}

TEST_F(SyncDevices, TheLastUnauthorizedFailureIsThePassesError)
{
    Device a = device("A");
    for (const char* name : {"a", "b", "c"})
        write_file(a.library / (std::string(name) + ".mdann"), std::string("first ") + name);
    pass(a);
    std::vector<std::string> ids;
    for (const auto& [id, entry] : index(a).docs) {
        ids.push_back(id);
        write_file(a.library / entry.rel_path, "changed " + id);
    }
    // The refresh has to succeed here, because a refused one would sign the user out before the
    // later uploads are tried.
    service.script("POST", kRefreshTarget, json_reply(200, session_for("u1", "token-u1")), 0);
    auto refuse = [&](const std::string& id, int status, const std::string& message, int times) {
        service.documents().add_fault({{"method", "POST"}, {"target", "/v1/documents/" + id + "/content"},
            {"status", status}, {"body", {{"error", {{"message", message}}}}}, {"times", times}});
    };
    // Two times covers the first try and the repeat after the refresh; refused only once, the
    // upload would go through on the repeat.
    refuse(ids[0], 401, "first refusal", 2);
    refuse(ids[1], 500, "down", 1);
    refuse(ids[2], 401, "second refusal", 2);
    const auto outcome = raw_pass(a);
    ASSERT_FALSE(outcome);
    // The 500 between the two refusals does not become the pass's error, and the pass did not stop
    // at ids[0], or "first refusal" would be returned.
    EXPECT_EQ(outcome.error(), lib::AppError::make(ErrorKind::unauthorized, "second refusal"));
}

} // namespace sync_pass_test
