/*
 * Checks how JSON from the sync service becomes typed records and how status records are written
 * back as JSON. The readers come in two kinds: documents, pages and usage fail on a wrongly typed
 * field, while lock and upload replies drop what they cannot read and carry on. Missing fields
 * take defaults in both. The writers are compared as exact text, so key order is part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include "lib/record_reader.h"
#include "sync/records.h"

namespace sync_records_test {

using cloud_sync::Value;

// Takes the value without a check, so the text given must be valid JSON; the faults under test lie
// in its shape.
Value json(std::string_view text) { return lib::records::read_value(text).value(); }

TEST(SyncRecords, RemoteDocDefaultsAndFaults)
{
    auto bare = cloud_sync::read_remote_doc(json("{}")).value();
    EXPECT_EQ(bare, cloud_sync::RemoteDoc {});
    // A null lock means no lock, but an empty object is a lock whose fields are all defaults.
    EXPECT_FALSE(cloud_sync::read_remote_doc(json(R"({"lock":null})"))->lock);
    EXPECT_EQ(cloud_sync::read_remote_doc(json(R"({"lock":{}})"))->lock, cloud_sync::RemoteLock {});
    // A null content_hash reads as absent, and the unknown "extra" member is ignored.
    auto full = cloud_sync::read_remote_doc(json(R"({"id":"d","rel_path":"a.mdann","revision":4,"content_hash":null,
        "content_encoding":"gzip","deleted":true,"lock":{"device_id":"x","device_name":"Desk","expires_at":"t"},
        "seq":9,"extra":[1]})"))
                    .value();
    EXPECT_EQ(full.revision, 4u);
    EXPECT_FALSE(full.content_hash);
    EXPECT_EQ(full.content_encoding, "gzip");
    EXPECT_TRUE(full.deleted);
    EXPECT_EQ(full.lock->device_name, "Desk");
    EXPECT_EQ(full.seq, 9u);

    // Each text breaks one rule. A revision must be a non-negative integer: 3.0 fails because it
    // is written as a fraction, and null is refused here although it is allowed for content_hash
    // and lock. A document must also be an object.
    for (const auto* text : {R"({"revision":3.0})", R"({"revision":-1})", R"({"revision":null})",
             R"({"content_hash":5})", R"({"lock":{"device_id":1}})", "null", "[]"})
        EXPECT_FALSE(cloud_sync::read_remote_doc(json(text))) << text;
    EXPECT_EQ(cloud_sync::decoding_failure("document", "x"),
        lib::AppError::make(lib::ErrorKind::parse, "Invalid document response: x"));
}

TEST(SyncRecords, PagesAndUsage)
{
    auto empty = cloud_sync::read_document_page(json("{}")).value();
    EXPECT_TRUE(empty.documents.empty());
    EXPECT_EQ(empty.latest_seq, 0u);
    EXPECT_FALSE(empty.has_more);
    // A missing list is an empty page, but an explicit null is an error.
    EXPECT_FALSE(cloud_sync::read_document_page(json(R"({"documents":null})")));
    // One unreadable document fails the whole page, so the caller never gets a page with a silent
    // gap.
    EXPECT_FALSE(cloud_sync::read_document_page(json(R"({"documents":[{"id":"a"},{"deleted":"yes"}]})")));
    auto page = cloud_sync::read_document_page(
        json(R"({"documents":[{"id":"a"},{"id":"b"}],"latest_seq":7,"has_more":true})"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->documents.size(), 2u);
    EXPECT_EQ(page->documents[1].id, "b");

    EXPECT_EQ(cloud_sync::read_usage(json(R"({"storage_bytes":10})")).value(), (cloud_sync::UsageView {10, {}, 0}));
    EXPECT_FALSE(cloud_sync::read_usage(json(R"({"quota_bytes":null})"))->quota_bytes);
    // The second argument names the reply in the error message.
    auto bad = cloud_sync::usage_from_reply(json("null"), "sync usage");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("Invalid sync usage response: ")) << bad.error().message;
}

TEST(SyncRecords, LenientLockAndUploadReplies)
{
    auto granted = cloud_sync::read_lock_reply(json(R"({"result":"acquired"})"));
    EXPECT_TRUE(granted.granted);
    EXPECT_FALSE(granted.lock || granted.revision || granted.content_hash);
    // Only the exact lowercase string "acquired" grants a lock; any other case, type or shape
    // counts as refused.
    EXPECT_FALSE(cloud_sync::read_lock_reply(json(R"({"result":"ACQUIRED"})")).granted);
    EXPECT_FALSE(cloud_sync::read_lock_reply(json(R"({"result":true})")).granted);
    EXPECT_FALSE(cloud_sync::read_lock_reply(json("null")).granted);
    // The unreadable lock is dropped by itself; the grant, revision and hash beside it are kept.
    auto odd
        = cloud_sync::read_lock_reply(json(R"({"result":"acquired","lock":"x","revision":12,"content_hash":"h"})"));
    EXPECT_TRUE(odd.granted);
    EXPECT_FALSE(odd.lock);
    EXPECT_EQ(odd.revision, 12u);
    EXPECT_EQ(odd.content_hash, "h");
    // A revision of 1.5 is left unset, not rounded.
    auto refused
        = cloud_sync::read_lock_reply(json(R"({"result":"locked","lock":{"device_name":"B"},"revision":1.5})"));
    EXPECT_FALSE(refused.granted);
    EXPECT_EQ(refused.lock->device_name, "B");
    EXPECT_FALSE(refused.revision);

    // The 4 is the fallback revision, used if the reply has none or one that is not a number, such
    // as "9" in quotes below.
    auto plain = cloud_sync::read_upload_stored(json("{}"), 4);
    EXPECT_EQ(plain.revision, 4u);
    EXPECT_EQ(plain.storage_bytes, 0u);
    EXPECT_FALSE(plain.unchanged);
    auto same = cloud_sync::read_upload_stored(json(R"({"result":"unchanged","revision":7})"), 4);
    EXPECT_EQ(same.revision, 7u);
    EXPECT_TRUE(same.unchanged);
    EXPECT_EQ(cloud_sync::read_upload_stored(json(R"({"revision":"9"})"), 4).revision, 4u);
}

TEST(SyncRecords, StatusRecordsKeepTheirKeyOrder)
{
    // Fields not set here show the defaults in the output: both flags false, state "disabled",
    // null for the rest and 0 pending.
    cloud_sync::SyncAccessStatus status;
    status.access_generation = "3:1";
    status.usage = cloud_sync::UsageView {5, std::nullopt, 1};
    status.doc = cloud_sync::DocumentSyncStatus {"a.mdann", cloud_sync::DocSyncState::lockedElsewhere,
        cloud_sync::LockView {"Desk", "2026-01-01T00:00:00Z"}, true, true};
    // The keys are not in alphabetical order, so a JSON type that sorts its keys would fail this
    // comparison.
    EXPECT_EQ(cloud_sync::to_json(status).dump(),
        R"({"feature_available":false,"enabled":false,"access_generation":"3:1","state":"disabled","message":null,)"
        R"("folder":null,"usage":{"storage_bytes":5,"quota_bytes":null,"document_count":1},"pending":0,)"
        R"("doc":{"rel_path":"a.mdann","state":"lockedElsewhere","lock":{"device_name":"Desk",)"
        R"("expires_at":"2026-01-01T00:00:00Z"},"disk_changed":true,"read_only":true},"last_synced_ms":null})");
    cloud_sync::LibraryEntry entry {"d1", "a.mdann", 3, 10, cloud_sync::DocSyncState::deletedRemote, std::nullopt};
    EXPECT_EQ(cloud_sync::to_json(entry).dump(),
        R"({"doc_id":"d1","rel_path":"a.mdann","revision":3,"size":10,"state":"deletedRemote","lock":null})");
}

} // namespace sync_records_test
