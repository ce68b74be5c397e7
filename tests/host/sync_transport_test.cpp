/*
 * Runs the Cloud Sync transport against a fake service and checks both what the caller gets back
 * and what the service logged and stored. A test takes an access snapshot and passes it to each
 * operation; the transport compares it with the current configuration and account, so a snapshot
 * goes stale once either changes. Faults and scripted replies are queued before the request they
 * are meant for. The last two suites need no service: one follows the access generation through
 * configuration changes, the other checks how reply headers are filtered.
 */
#include <gtest/gtest.h>

#include <thread>

#include "http/cancel_registry.h"
#include "sync/transport.h"
#include "sync_support.h"

namespace sync_transport_test {

using cloud_sync::AccessSnapshot;
using cloud_sync::SyncTransport;
using nlohmann::json;
using testing_support::kRefreshTarget;

// The two refusals differ in cause: this one means that sync is still on but its configuration is
// no longer the one in the snapshot, the next that sync is not active at all.
const auto kChangedAccess = lib::AppError::make(lib::ErrorKind::cancelled, "Cloud Sync access changed");
const auto kUnavailable
    = lib::AppError::make(lib::ErrorKind::syncDisabled, "Cloud Sync is unavailable for this account");

fakes::Reply json_reply(int status, const json& body)
{
    fakes::Reply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

// Body of a successful token refresh. The user id has to be that of the signed-in account, and a
// different access token for each refresh lets a test see which one was sent.
json session_for(const std::string& user, const std::string& access)
{
    return {{"access_token", access}, {"refresh_token", "refresh-" + access}, {"expires_in", 3600},
        {"user", {{"id", user}, {"email", user + "@x"}}}};
}

struct TransportFixture : testing_support::SyncServiceFixture {
    // Built from the base fixture's sender and auth, which exist by then because base classes are
    // constructed first.
    SyncTransport transport {sender, sync_auth};
    // The configured user must be the "u1" that the base fixture signed in; with a different user
    // sync would not be active and no operation would get through.
    TransportFixture() { cloud_sync::update_config(transport, true, "u1", std::filesystem::path("/lib")); }
    // Captures access as it is now. Call it again after a configuration change or a token refresh
    // if later requests should run under the new state.
    AccessSnapshot snapshot() { return cloud_sync::request_context(transport).value(); }
    // Reads the service's own state instead of asking through the transport, so a check does not
    // rest on the code under test and adds no request to the log. An unknown id gives JSON null.
    json stored_doc(const std::string& id)
    {
        const json state = service.documents().state();
        for (const auto& doc : state["accounts"]["u1"]["documents"])
            if (doc["id"] == id) return doc;
        return nullptr;
    }
    // Works only if the latest request carried a JSON body; an upload's raw bytes or an empty GET
    // would not parse.
    json last_body() const { return json::parse(service.log().back().body); }
};

// One document goes through its whole life, and the steps depend on each other: creation leaves it
// at revision 0, the first upload makes it 1, and the later uploads, renames and deletion rely on
// that number.
TEST_F(TransportFixture, EveryOperationAgainstTheService)
{
    const auto s = snapshot();
    ASSERT_TRUE(cloud_sync::create_document(transport, s, "d1", "Plans.mdann", "dev-a"));
    // Compared as text: the keys come out sorted by name.
    EXPECT_EQ(service.log().back().body, R"({"device_id":"dev-a","id":"d1","rel_path":"Plans.mdann"})");
    EXPECT_EQ(service.log().back().header("authorization"), "Bearer token-u1");

    auto body = identity_body("hello");
    // std::get throws if the upload came back as too large, which ends the test here.
    auto stored
        = std::get<cloud_sync::UploadStored>(cloud_sync::upload_document(transport, s, "d1", 0, "dev-a", body).value());
    EXPECT_EQ(stored.revision, 1u);
    EXPECT_EQ(stored.storage_bytes, 5u);
    const auto upload = service.log().back();
    EXPECT_EQ(upload.header("x-korvel-base-revision"), "0");
    EXPECT_EQ(upload.header("x-korvel-content-encoding"), "identity");
    EXPECT_EQ(upload.header("x-korvel-device-id"), "dev-a");
    EXPECT_EQ(upload.header("content-type"), "application/octet-stream");
    // The same bytes on base revision 1 are recognised as unchanged, so the revision stays 1 and
    // does not become 2.
    auto again
        = std::get<cloud_sync::UploadStored>(cloud_sync::upload_document(transport, s, "d1", 1, "dev-a", body).value());
    EXPECT_TRUE(again.unchanged);
    EXPECT_EQ(again.revision, 1u);

    auto content = cloud_sync::download_content(transport, s, "d1").value();
    EXPECT_EQ(content.body, "hello");
    EXPECT_EQ(content.headers.at("x-korvel-revision"), "1"); // sent as X-Korvel-Revision
    EXPECT_EQ(content.headers.at("x-korvel-content-hash"), body.content_hash);

    // Locks: granted without a "lock" member, renewed by the same device,
    // refused to another with the holder, taken over when forced.
    auto granted = cloud_sync::lock_document(transport, s, "d1", "dev-a", "Desk", false).value();
    EXPECT_TRUE(granted.granted);
    EXPECT_FALSE(granted.lock);
    EXPECT_EQ(granted.revision, 1u);
    EXPECT_TRUE(cloud_sync::lock_document(transport, s, "d1", "dev-a", "Desk", false)->granted);
    auto refused = cloud_sync::lock_document(transport, s, "d1", "dev-b", "Laptop", false).value();
    EXPECT_FALSE(refused.granted);
    EXPECT_EQ(refused.lock->device_name, "Desk");
    // Device dev-a still holds the lock, so a rename by dev-b is refused with the locked kind.
    auto locked_out = cloud_sync::rename_document(transport, s, "d1", "Other.mdann", "dev-b");
    EXPECT_EQ(locked_out.error().code, lib::ErrorKind::locked);
    EXPECT_TRUE(cloud_sync::lock_document(transport, s, "d1", "dev-b", "Laptop", true)->granted);
    EXPECT_EQ(stored_doc("d1")["lock"]["device_id"], "dev-b");
    ASSERT_TRUE(cloud_sync::release_lock(transport, s, "d1", "dev-b"));
    EXPECT_TRUE(stored_doc("d1")["lock"].is_null());
    ASSERT_TRUE(cloud_sync::release_lock_now(transport, s, "d1", "dev-b")); // nothing held: still a success

    ASSERT_TRUE(cloud_sync::rename_document(transport, s, "d1", "Work/Plans.mdann", "dev-a"));
    EXPECT_EQ(last_body(), (json {{"device_id", "dev-a"}, {"rel_path", "Work/Plans.mdann"}}));
    // Counted before the call to show that a bad path is refused before anything is sent.
    const auto requests = service.log().size();
    auto bad_path = cloud_sync::rename_document(transport, s, "d1", "a:b\\c.mdann", "dev-a");
    // The message quotes the path with its backslash escaped, so the single backslash in the path
    // shows as two in this raw string.
    EXPECT_EQ(bad_path.error().message,
        R"("a:b\\c.mdann" is not a valid document path in the Library: it contains a backslash)");
    EXPECT_EQ(service.log().size(), requests);

    // Deletion names the revision it is based on. The document is at 1, so a base of 0 is a
    // conflict and 1 succeeds.
    auto stale = cloud_sync::delete_document(transport, s, "d1", "dev-a", 0);
    EXPECT_EQ(
        stale.error(), lib::AppError::make(lib::ErrorKind::revisionConflict, "The document has a newer revision"));
    ASSERT_TRUE(cloud_sync::delete_document(transport, s, "d1", "dev-a", 1));
    // A deleted document can still be read, with its last path and the deleted flag. That sets it
    // apart from an id that was never created, which reads as a success holding nothing.
    auto gone = cloud_sync::read_document(transport, s, "d1").value();
    EXPECT_TRUE(gone->deleted);
    EXPECT_EQ(gone->rel_path, "Work/Plans.mdann");
    EXPECT_EQ(stored_doc("d1")["size"], 5); // deletion keeps the bytes

    EXPECT_EQ(cloud_sync::read_document(transport, s, "missing").value(), std::nullopt);
    // For a deletion, unlike a read, an unknown id is an error.
    EXPECT_EQ(cloud_sync::delete_document(transport, s, "missing", "dev-a", 0).error(),
        lib::AppError::make(lib::ErrorKind::notFound, "Could not delete the document: it is no longer there"));
    // A deleted document counts toward neither the bytes nor the number of documents, although the
    // service still keeps its 5 bytes.
    auto usage = cloud_sync::fetch_usage(transport, s).value();
    EXPECT_EQ(usage, (cloud_sync::UsageView {0, std::nullopt, 0}));
}

TEST_F(TransportFixture, LocksExpire)
{
    // A lifetime of 0 ms makes each lock expire as soon as it is granted, so the test needs no
    // waiting.
    service.documents().configure({{"lockTtlMs", 0}});
    const auto s = snapshot();
    ASSERT_TRUE(cloud_sync::create_document(transport, s, "d1", "a.mdann", "dev-a"));
    ASSERT_TRUE(cloud_sync::lock_document(transport, s, "d1", "dev-a", "Desk", false)->granted);
    // Run out at once: another device gets it without forcing, and the record shows no lock.
    EXPECT_FALSE(cloud_sync::read_document(transport, s, "d1").value()->lock);
    EXPECT_TRUE(cloud_sync::lock_document(transport, s, "d1", "dev-b", "Laptop", false)->granted);
    EXPECT_EQ(stored_doc("d1")["lock"]["device_id"], "dev-b");
}

TEST_F(TransportFixture, ListingPagesByChangeSeq)
{
    // Creating a, b and c takes the sequence numbers 1, 2 and 3, and the lock moves a to 4. Since
    // 0 the order is thus b, c, a, and a page size of 2 leaves a for the second page.
    service.documents().configure({{"pageSize", 2}});
    const auto s = snapshot();
    for (const auto* id : {"a", "b", "c"})
        ASSERT_TRUE(cloud_sync::create_document(transport, s, id, std::string(id) + ".mdann", "dev-a"));
    // A lock change raises the seq, so other devices see it in the listing.
    ASSERT_TRUE(cloud_sync::lock_document(transport, s, "a", "dev-a", "Desk", false));
    auto first = cloud_sync::list_changed_documents(transport, s, 0).value();
    EXPECT_EQ(service.log().back().target, "/v1/documents?changed_since=0");
    ASSERT_EQ(first.documents.size(), 2u);
    EXPECT_EQ(first.documents[0].id, "b");
    EXPECT_TRUE(first.has_more);
    // This is the newest number overall, not the last on the page, which is 3.
    EXPECT_EQ(first.latest_seq, 4u);
    // The next page continues from the last document received. Continuing from latest_seq, here 4,
    // would skip a.
    auto rest = cloud_sync::list_changed_documents(transport, s, first.documents[1].seq).value();
    ASSERT_EQ(rest.documents.size(), 1u);
    EXPECT_EQ(rest.documents[0].id, "a");
    EXPECT_EQ(rest.documents[0].lock->device_name, "Desk");
    EXPECT_FALSE(rest.has_more);
}

TEST_F(TransportFixture, SizeAndQuotaRefusals)
{
    const auto s = snapshot();
    ASSERT_TRUE(cloud_sync::create_document(transport, s, "big", "Big.mdann", "dev-a"));
    // Exactly the limit is accepted; the byte added below takes it over.
    auto exact = identity_body(std::string(cloud_sync::kMaxDocumentBytes, 'x'));
    EXPECT_TRUE(std::holds_alternative<cloud_sync::UploadStored>(
        cloud_sync::upload_document(transport, s, "big", 0, "dev-a", exact).value()));
    EXPECT_EQ(stored_doc("big")["size"], cloud_sync::kMaxDocumentBytes);
    const auto requests = service.log().size();
    // The hash is not updated to match, which does not matter because the upload is refused before
    // it is sent.
    exact.bytes.push_back('x');
    EXPECT_TRUE(std::holds_alternative<cloud_sync::UploadTooLarge>(
        cloud_sync::upload_document(transport, s, "big", 1, "dev-a", exact).value()));
    EXPECT_EQ(service.log().size(), requests);

    // Sets up two refusals by the service itself. "Big.mdann" already fills kMaxDocumentBytes, so
    // 3 bytes of quota are left while a body may have 4: "12345" is too large as a body, and
    // "1234" passes that check but exceeds the quota by one byte.
    service.documents().configure({{"maxBodyBytes", 4}, {"quotaBytes", cloud_sync::kMaxDocumentBytes + 3}});
    ASSERT_TRUE(cloud_sync::create_document(transport, s, "d", "D.mdann", "dev-a"));
    // The caller gets the same too-large result whether the transport or the service refuses.
    EXPECT_TRUE(std::holds_alternative<cloud_sync::UploadTooLarge>(
        cloud_sync::upload_document(transport, s, "d", 0, "dev-a", identity_body("12345")).value()));
    auto over = cloud_sync::upload_document(transport, s, "d", 0, "dev-a", identity_body("1234"));
    EXPECT_EQ(over.error(), lib::AppError::make(lib::ErrorKind::quotaExceeded, "Your Cloud Sync storage is full"));
    EXPECT_EQ(cloud_sync::fetch_usage(transport, s)->quota_bytes, cloud_sync::kMaxDocumentBytes + 3);
}

TEST_F(TransportFixture, FailedRepliesAreWordedFromTheAction)
{
    const auto s = snapshot();
    ASSERT_TRUE(cloud_sync::create_document(transport, s, "d1", "a.mdann", "dev-a"));
    // Each row pairs a faulty reply with the error it must become. The status or the service's
    // error code picks the kind. For a general failure the text is built from the action, the
    // status and the service's message, with a stock sentence if there is none; locked and
    // rate-limited replies use the message alone. In the 429 row the nested message is the number
    // 5, so the outer "slow" is used, and a 404 ignores the message altogether.
    const struct {
        std::string target;
        json fault;
        lib::AppError expected;
    } cases[] = {
        {"/v1/documents/d1/lock", {{"status", 500}, {"body", {{"message", "x"}}}},
            lib::AppError::make(lib::ErrorKind::http, "Could not lock the document (500): x")},
        {"/v1/documents/usage", {{"status", 503}},
            lib::AppError::make(
                lib::ErrorKind::http, "Could not read sync usage (503): The service rejected the request")},
        {"/v1/documents/d1/lock",
            {{"status", 409}, {"body", {{"error", {{"code", "document_locked"}, {"message", "held"}}}}}},
            lib::AppError::make(lib::ErrorKind::locked, "held")},
        {"/v1/documents/d1/lock", {{"status", 429}, {"body", {{"error", {{"message", 5}}}, {"message", "slow"}}}},
            lib::AppError::make(lib::ErrorKind::rateLimited, "slow")},
        {"/v1/documents/d1/lock", {{"status", 404}, {"body", {{"message", "ignored"}}}},
            lib::AppError::make(lib::ErrorKind::notFound, "Could not lock the document: it is no longer there")},
    };
    for (const auto& c : cases) {
        // A copy, because the rows are const and the method and target still have to be added.
        auto fault = c.fault;
        fault["method"] = c.target.ends_with("usage") ? "GET" : "POST";
        fault["target"] = c.target;
        service.documents().add_fault(fault);
        // Stays empty if the call succeeds, which then fails the comparison with the expected
        // error.
        std::optional<lib::AppError> failure;
        if (c.target.ends_with("usage")) {
            if (auto usage = cloud_sync::fetch_usage(transport, s); !usage) failure = usage.error();
        } else if (auto lock = cloud_sync::lock_document(transport, s, "d1", "dev-a", "Desk", false); !lock) {
            failure = lock.error();
        }
        EXPECT_EQ(failure, c.expected) << c.target;
    }
    // A 2xx reply with an empty body reads as null: a lock that was not granted.
    service.documents().add_fault({{"method", "POST"}, {"target", "/v1/documents/d1/lock"}, {"status", 200}});
    // Success of the call and granting of the lock are separate: the result holds a value, and its
    // flag is false.
    EXPECT_FALSE(cloud_sync::lock_document(transport, s, "d1", "dev-a", "Desk", false)->granted);
    // "revision": 3.0 is not a revision.
    service.script("GET", "/v1/documents/d1", json_reply(200, {{"id", "d1"}, {"revision", 3.0}}));
    // The fraction makes the whole record unreadable, so the caller gets a parse error and not a
    // document with a default revision.
    auto invalid = cloud_sync::read_document(transport, s, "d1");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code, lib::ErrorKind::parse);
    EXPECT_TRUE(invalid.error().message.starts_with("Invalid document response: ")) << invalid.error().message;
}

TEST_F(TransportFixture, AnExpiredTokenIsRefreshedOnceAndSentOnceMore)
{
    const auto s = snapshot();
    // The refresh reply has to be in place before the request, since the transport asks for it by
    // itself as soon as it sees the 401.
    service.script("POST", kRefreshTarget, json_reply(200, session_for("u1", "token-u1b")));
    // Without "times" the fault is used up by one request, so the resend gets a normal answer.
    service.documents().add_fault({{"method", "GET"}, {"target", "/v1/documents/usage"}, {"expiredToken", true}});
    EXPECT_TRUE(cloud_sync::fetch_usage(transport, s));
    EXPECT_EQ(service.log().back().header("authorization"), "Bearer token-u1b");
    EXPECT_EQ(service.count("POST", kRefreshTarget), 1u);

    // 401 twice: one refresh, one resend, then unauthorized with the service's message.
    service.script("POST", kRefreshTarget, json_reply(200, session_for("u1", "token-u1c")));
    service.documents().add_fault(
        {{"method", "GET"}, {"target", "/v1/documents/usage"}, {"expiredToken", true}, {"times", 2}});
    // Expected to grow by exactly two: the first send and one resend. A loop that kept retrying
    // would show up here.
    const auto before = document_requests();
    // Takes a new snapshot, because the refresh above replaced the session's token.
    EXPECT_EQ(cloud_sync::fetch_usage(transport, snapshot()).error(),
        lib::AppError::make(lib::ErrorKind::unauthorized, "JWT expired"));
    EXPECT_EQ(document_requests(), before + 2);
    // The count runs over the whole test, so 2 means one more refresh since the first part.
    EXPECT_EQ(service.count("POST", kRefreshTarget), 2u);

    // A refresh that fails ends it: nothing more is sent.
    service.script("POST", kRefreshTarget, json_reply(500, {{"msg", "down"}}));
    service.documents().add_fault({{"method", "GET"}, {"target", "/v1/documents/usage"}, {"expiredToken", true}});
    const auto sent = document_requests();
    auto failed = cloud_sync::fetch_usage(transport, snapshot());
    ASSERT_FALSE(failed);
    // The caller sees why the refresh failed, not the 401 that led to it.
    EXPECT_NE(failed.error().code, lib::ErrorKind::unauthorized);
    EXPECT_EQ(document_requests(), sent + 1);

    // A token the service never issued is refused.
    auto foreign = s;
    foreign.access_token = "token-other";
    auto usage = cloud_sync::json_request("GET", "/v1/documents/usage", nullptr);
    // Goes below the layer that refreshes tokens, so the 401 comes back as a plain reply with its
    // status.
    EXPECT_EQ(cloud_sync::send_with_cancel(usage, transport, foreign.access_token)->status, 401);
}

TEST_F(TransportFixture, AccessChecksAroundEachSend)
{
    const auto s = snapshot();
    // A read whose reply arrives after the configuration changed is not used; a write's reply is.
    sender->after = [&] { cloud_sync::update_config(transport, true, "u1", std::filesystem::path("/elsewhere")); };
    // The hook moves the library folder between the reply and the check after it, so usage that
    // was read correctly is still thrown away.
    EXPECT_EQ(cloud_sync::fetch_usage(transport, s).error(), kChangedAccess);
    // The snapshot s belongs to the old folder and would now be refused, so the write needs one of
    // its own.
    const auto moved = snapshot();
    sender->after = [&] { cloud_sync::update_config(transport, true, "u1", std::filesystem::path("/lib")); };
    // Once the service has applied a write, reporting it as cancelled would leave the caller
    // unaware of a document that exists.
    EXPECT_TRUE(cloud_sync::create_document(transport, moved, "d1", "a.mdann", "dev-a"));

    // After a configuration change a release that must reach the service still goes out; the other does not.
    const auto held = snapshot();
    ASSERT_TRUE(cloud_sync::lock_document(transport, held, "d1", "dev-a", "Desk", false)->granted);
    // Turns sync off while the lock is still held; held keeps the access from before.
    cloud_sync::update_config(transport, false, "u1", std::filesystem::path("/lib"));
    const auto before = document_requests();
    // The ordinary release checks the configuration first and fails without sending, as the
    // unchanged request count shows.
    EXPECT_EQ(cloud_sync::release_lock(transport, held, "d1", "dev-a").error(), kUnavailable);
    EXPECT_EQ(document_requests(), before);
    ASSERT_TRUE(cloud_sync::release_lock_now(transport, held, "d1", "dev-a"));
    EXPECT_EQ(service.log().back().target, "/v1/documents/d1/lock/release");
    EXPECT_TRUE(stored_doc("d1")["lock"].is_null());

    // A PATCH ending in "/lock/release" is no release; a path going on after it neither.
    auto patch = cloud_sync::json_request("PATCH", "/v1/documents/d1/lock/release", json::object());
    // Sync is off, so the error proves that only a POST whose path ends in the release suffix gets
    // the exception.
    EXPECT_EQ(cloud_sync::send_json(transport, held, patch).error(), kUnavailable);
    auto longer = cloud_sync::json_request("POST", "/v1/documents/d1/lock/release/x", json::object());
    EXPECT_EQ(cloud_sync::send_json(transport, held, longer).error(), kUnavailable);

    // Another account signed in: even the release is refused.
    testing_support::sign_in_as(*client, "u2");
    // The exception covers configuration changes only. The lock belongs to u1, and a release must
    // not go out under u2's account.
    EXPECT_EQ(cloud_sync::release_lock_now(transport, held, "d1", "dev-a").error().message,
        "The account changed while this request was in flight");
}

TEST_F(TransportFixture, TransportFaults)
{
    const auto s = snapshot();
    ASSERT_TRUE(cloud_sync::create_document(transport, s, "d1", "a.mdann", "dev-a"));
    // Large enough that a connection dropped after 100 bytes breaks off in the middle of the
    // content.
    ASSERT_TRUE(cloud_sync::upload_document(transport, s, "d1", 0, "dev-a", identity_body(std::string(4096, 'z'))));

    service.documents().add_fault({{"method", "GET"}, {"target", "/v1/documents/d1/content"}, {"dropAfter", 100}});
    auto dropped = cloud_sync::download_content(transport, s, "d1");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().code, lib::ErrorKind::http);
    EXPECT_TRUE(dropped.error().message.starts_with("Could not read the sync response: ")) << dropped.error().message;

    // Cuts the timeout to 300 ms, far below the 5000 ms the faults wait, so the timeouts are
    // certain and the test stays short.
    auto quick = [](std::string method, std::string path) {
        auto request = cloud_sync::json_request(std::move(method), std::move(path), json::object());
        request.timeout = std::chrono::milliseconds(300);
        return request;
    };
    service.documents().add_fault({{"method", "GET"}, {"target", "/v1/documents/d1"}, {"stallMs", 5000}});
    // A stall is reported as the response timing out; the delayed reply below is reported as the
    // request timing out.
    EXPECT_EQ(cloud_sync::send_json(transport, s, quick("GET", "/v1/documents/d1")).error(),
        lib::AppError::make(lib::ErrorKind::timeout, "Sync response timed out"));
    // A delay after applying: the rename happened though no reply came.
    service.documents().add_fault({{"method", "PATCH"}, {"target", "/v1/documents/d1"}, {"delayMs", 5000}});
    auto rename = quick("PATCH", "/v1/documents/d1");
    // Replaces the empty object that quick puts in, since a rename needs the device and the new
    // path.
    rename.body = json {{"device_id", "dev-a"}, {"rel_path", "b.mdann"}}.dump();
    EXPECT_EQ(cloud_sync::send_json(transport, s, rename).error(),
        lib::AppError::make(lib::ErrorKind::timeout, "Sync request timed out"));
    // A timeout on a write therefore does not mean that it failed; a caller has to look at the
    // service's state before deciding.
    EXPECT_EQ(stored_doc("d1")["rel_path"], "b.mdann");

    // Past the reply limit the body is not read.
    service.script("GET", "/v1/documents/huge", fakes::Reply {200, std::string(cloud_sync::kReplyLimit + 1, ' ')});
    auto huge = cloud_sync::read_document(transport, s, "huge");
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().message.starts_with("Could not read the sync response: ")) << huge.error().message;

    // Cancelling every request ends the one in flight.
    service.documents().add_fault({{"method", "GET"}, {"target", "/v1/documents/d1/content"}, {"stallMs", 5000}});
    // Waits 200 ms so that the download is under way when the cancellation comes; the 5000 ms
    // stall keeps it open until then.
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        http::cancel_all_requests();
    });
    EXPECT_EQ(cloud_sync::download_content(transport, s, "d1").error(), http::cancelled_error());
    // The thread must be joined before it is destroyed, or the program terminates. The check above
    // is an EXPECT for that reason: an ASSERT would return before this line.
    canceller.join();
}

TEST_F(TransportFixture, IdsAreOnePathSegment)
{
    // A slash inside an id must not split the path: "/" becomes %2F, a space %20 and "%" itself
    // %25, while the suffix is added as it is.
    EXPECT_EQ(cloud_sync::document_path("a/b c%", "/lock").value(), "/v1/documents/a%2Fb%20c%25/lock");
    const auto s = snapshot();
    ASSERT_TRUE(cloud_sync::create_document(transport, s, "a/b c", "x.mdann", "dev-a"));
    EXPECT_EQ(cloud_sync::read_document(transport, s, "a/b c").value()->rel_path, "x.mdann");
    const auto before = service.log().size();
    // These cannot be made into a segment of their own: an empty id leaves nothing between the
    // slashes, and "." and ".." are resolved away as relative segments in a URL. They are refused
    // before anything is sent.
    for (const auto* id : {"", ".", ".."}) {
        auto refused = cloud_sync::lock_document(transport, s, id, "dev-a", "Desk", false);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error().code, lib::ErrorKind::parse);
    }
    EXPECT_EQ(service.log().size(), before);
}

TEST_F(TransportFixture, DeviceNamesInLockRequests)
{
    const auto s = snapshot();
    ASSERT_TRUE(cloud_sync::create_document(transport, s, "d1", "a.mdann", "dev-a"));
    // The letter takes two bytes, so 64 of them are 128 bytes. A limit counted in bytes would cut
    // the name at 32 letters.
    std::string two_byte_64, two_byte_70;
    for (int i = 0; i < 64; ++i)
        two_byte_64 += "\xc3\xa9";
    two_byte_70 = two_byte_64 + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    // Each pair is the name given and the name sent. Surrounding white space is trimmed, including
    // the wide space e3 80 80, a blank name becomes "This device", and anything longer than 64
    // characters is cut to 64.
    const std::pair<std::string, std::string> cases[] = {
        {"   ", "This device"},
        {"\t Desk \xe3\x80\x80", "Desk"},
        {std::string(70, 'n'), std::string(64, 'n')},
        {two_byte_70, two_byte_64},
    };
    for (const auto& [given, sent] : cases) {
        ASSERT_TRUE(cloud_sync::lock_document(transport, s, "d1", "dev-a", given, false));
        EXPECT_EQ(last_body()["device_name"], sent);
    }
    EXPECT_EQ(last_body(), (json {{"device_id", "dev-a"}, {"device_name", two_byte_64}, {"force", false}}));
}

TEST(SyncConfig, TheEpochRisesWithEveryStoredChange)
{
    // Stands in for the account side, with an identity the test sets directly. Requests for a
    // token fail, and an action guarded by the identity simply runs, so the results below depend
    // on the configuration and this identity alone.
    struct NoAuth final : cloud_sync::SyncAuth {
        lib::Result<cloud_sync::TokenSnapshot> access_token() override
        {
            return lib::fail(lib::ErrorKind::unauthorized, "x");
        }
        lib::Result<void> ensure_same_identity(const cloud_sync::TokenSnapshot&) override { return {}; }
        lib::Result<cloud_sync::TokenSnapshot> refresh_after_unauthorized(const cloud_sync::TokenSnapshot&) override
        {
            return lib::fail(lib::ErrorKind::unauthorized, "x");
        }
        cloud_sync::SyncIdentity current_identity() override { return identity; }
        void fetch_account() override { }
        lib::Result<void> with_unchanged_identity(
            const cloud_sync::TokenSnapshot&, const std::function<lib::Result<void>()>& action) override
        {
            return action();
        }
        cloud_sync::SyncIdentity identity;
    };
    auto auth = std::make_shared<NoAuth>();
    // No sender is given, so nothing here may send a request.
    SyncTransport transport {nullptr, auth};
    auto epoch = [&] { return cloud_sync::access_generation(transport); };
    // The first number comes from the identity, the second counts stored configuration changes.
    EXPECT_EQ(epoch(), "0:0");
    cloud_sync::update_config(transport, true, "u1", std::filesystem::path("/a/lib"));
    EXPECT_EQ(epoch(), "0:1");
    // The same folder spelled with extra slashes is no change, so the count stays at 1 and
    // existing snapshots remain valid.
    cloud_sync::update_config(transport, true, "u1", std::filesystem::path("/a//lib/"));
    EXPECT_EQ(epoch(), "0:1");
    EXPECT_FALSE(cloud_sync::sync_active(transport)); // nobody signed in
    // The 3 becomes the first number of the generation; the configuration's own count is not
    // affected.
    auth->identity = {"u1", 1, 3};
    EXPECT_EQ(epoch(), "3:1");
    EXPECT_TRUE(cloud_sync::sync_active(transport));
    cloud_sync::update_config(transport, true, "u2", std::filesystem::path("/a/lib"));
    EXPECT_EQ(epoch(), "3:2");
    // Sync is active only if the configured user is the one signed in; a configuration without a
    // user, as set next, is inactive too.
    EXPECT_FALSE(cloud_sync::sync_active(transport));
    cloud_sync::update_config(transport, true, std::nullopt, std::filesystem::path("/a/lib"));
    EXPECT_FALSE(cloud_sync::sync_active(transport));

    cloud_sync::update_config(transport, true, "u1", std::filesystem::path("/a/lib"));
    // The last two numbers must match the current generation, 3:4. The configuration was stored
    // for u1, then u2, then no user, then u1 again, which makes four changes; the respelled path
    // did not count.
    const AccessSnapshot snapshot {"u1", "t", 1, 3, 4};
    EXPECT_TRUE(cloud_sync::verify_access_unchanged(transport, snapshot));
    cloud_sync::update_config(transport, true, "u1", std::filesystem::path("/b"));
    EXPECT_EQ(cloud_sync::verify_access_unchanged(transport, snapshot).error(), kChangedAccess);
    cloud_sync::update_config(transport, false, "u1", std::filesystem::path("/b"));
    // The generation differs here as well, but sync being off is reported first.
    EXPECT_EQ(cloud_sync::verify_access_unchanged(transport, snapshot).error(), kUnavailable);
}

TEST(SyncReplies, HeadersKeepOnlyVisibleAscii)
{
    // Names are lowercased and later duplicates win. A value with a byte outside visible ASCII is
    // dropped, except that a tab is allowed. For x-dup the third value holds the control byte 01
    // and is skipped, so "second" stands.
    auto headers = cloud_sync::reply_headers({{"X-Korvel-Revision", "3"}, {"x-a", "one\ttwo"}, {"x-b", "caf\xc3\xa9"},
        {"X-Dup", "first"}, {"x-dup", "second"}, {"x-dup", "bad\x01"}});
    EXPECT_EQ(headers.at("x-korvel-revision"), "3");
    EXPECT_EQ(headers.at("x-a"), "one\ttwo");
    EXPECT_FALSE(headers.contains("x-b"));
    EXPECT_EQ(headers.at("x-dup"), "second");
}

} // namespace sync_transport_test
