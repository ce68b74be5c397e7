/*
 * Drives single downloads and uploads of document d1 on one device, without running a whole pass.
 * A test scripts the service's reply or prepares its documents, calls fetch or push, and then
 * checks the error, the files in the folder, and the index changes and document states gathered in
 * work. The sender's after hook alters the device between the arrival of the bytes and the checks
 * that precede the write. Work and the engine's state carry over between calls within a test, so
 * the order of steps matters.
 */
#include <gtest/gtest.h>

#include "gzip_support.h"
#include "sync/documents.h"
#include "sync_devices.h"

namespace sync_documents_test {

using namespace testing_support;

// The members are initialized in the order they are declared: snapshot needs the engine in a, and
// a needs the sender and folder set up by the base. The snapshot is taken once, so a later change
// of the engine's access makes it out of date, which one of the tests relies on.
struct Transfers : SyncDevices {
    Device a = device("A");
    cloud_sync::AccessSnapshot snapshot = cloud_sync::request_context(a.engine->transport()).value();
    library::SyncIndex index_seen;
    cloud_sync::SyncWork work;

    // Results come back through work, which is not cleared between calls. A test therefore resets
    // it, counts what has gathered, or looks at the last change. The index seen stays empty here,
    // so the expectation about the local file comes from the request.
    cloud_sync::DocumentScope scope() { return {*a.engine, *a.engine->bound_library(), snapshot, index_seen, work}; }
    // The expected value is the hash of the plain bytes the caller believes are at the path.
    // Leaving it out means that no file should be there, and an existing one is then a conflict.
    lib::Result<void> fetch(
        const std::string& rel_path, std::optional<std::string> expected = std::nullopt, bool skip_open_check = false)
    {
        return cloud_sync::download(scope(), {"d1", rel_path, std::move(expected), skip_open_check});
    }
    void serve(std::string body, std::vector<std::pair<std::string, std::string>> headers)
    {
        fakes::Reply reply;
        reply.body = std::move(body);
        reply.content_type = "application/octet-stream";
        reply.headers = std::move(headers);
        // The target carries the same d1 that fetch asks for. A different id in either place would
        // leave the scripted reply unused.
        service.script("GET", "/v1/documents/d1/content", reply);
    }
    void serve_plain(const std::string& body, const std::string& revision = "3")
    {
        serve(body,
            {{"X-Korvel-Revision", revision}, {"X-Korvel-Content-Hash", platform::sha256_hex(body)},
                {"X-Korvel-Content-Encoding", "identity"}});
    }
    // An empty result means that no state was recorded for the path, which the tests keep apart
    // from a recorded state such as pending.
    std::optional<DocSyncState> state_of(const std::string& path)
    {
        auto found = work.states.find(path);
        if (found == work.states.end()) return std::nullopt;
        return found->second.state;
    }
};

// Every name in a folder, temporary files included.
std::set<std::string> every_name_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

std::string upper(std::string text)
{
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// One leading plus is accepted, but no minus, space or second plus. The largest 64-bit value
// passes and the next is refused instead of wrapping round to 0. Zero is a number but not a valid
// revision for a download.
TEST(SyncDownload, RevisionHeaders)
{
    EXPECT_EQ(cloud_sync::download_revision("+7"), 7u);
    EXPECT_EQ(cloud_sync::download_revision("18446744073709551615"), 18446744073709551615u);
    for (const char* bad : {"0", "-7", "7a", " 7", "", "+", "++7", "18446744073709551616"})
        EXPECT_EQ(cloud_sync::download_revision(bad), std::nullopt) << bad;
}

TEST_F(Transfers, TheReplyIsProvenBeforeAnythingIsWritten)
{
    const std::string body = "document bytes";
    const std::string hash = platform::sha256_hex(body);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Headers headers;
        std::string failure; // empty: written
    };
    const std::string revision_fault = "The download did not carry a valid document revision";
    const std::string hash_fault = "The download did not carry a valid content hash";
    // Uppercase hash digits and encoding names are accepted. Hashes of 63 or 65 digits, or with a
    // "g" in them, fail on their form, while a well-formed hash of other bytes gets the separate
    // mismatch message. An absent encoding and an unknown one are also told apart, the latter by
    // naming it.
    const std::vector<Case> cases = {
        {{{"X-Korvel-Revision", "+7"}, {"X-Korvel-Content-Hash", hash}, {"X-Korvel-Content-Encoding", "identity"}}, ""},
        {{{"X-Korvel-Revision", "0"}, {"X-Korvel-Content-Hash", hash}, {"X-Korvel-Content-Encoding", "identity"}},
            revision_fault},
        {{{"X-Korvel-Revision", "7a"}, {"X-Korvel-Content-Hash", hash}, {"X-Korvel-Content-Encoding", "identity"}},
            revision_fault},
        {{{"X-Korvel-Revision", "18446744073709551616"}, {"X-Korvel-Content-Hash", hash},
             {"X-Korvel-Content-Encoding", "identity"}},
            revision_fault},
        {{{"X-Korvel-Content-Hash", hash}, {"X-Korvel-Content-Encoding", "identity"}}, revision_fault},
        // The revision is judged first, then the hash's form, before any hashing.
        {{{"X-Korvel-Revision", "x"}, {"X-Korvel-Content-Hash", "short"}}, revision_fault},
        {{{"X-Korvel-Revision", "3"}, {"X-Korvel-Content-Hash", upper(hash)},
             {"X-Korvel-Content-Encoding", "IDENTITY"}},
            ""},
        {{{"X-Korvel-Revision", "3"}, {"X-Korvel-Content-Hash", hash.substr(0, 63)}}, hash_fault},
        {{{"X-Korvel-Revision", "3"}, {"X-Korvel-Content-Hash", hash + "0"}}, hash_fault},
        {{{"X-Korvel-Revision", "3"}, {"X-Korvel-Content-Hash", std::string(63, 'a') + "g"}}, hash_fault},
        {{{"X-Korvel-Revision", "3"}, {"X-Korvel-Content-Hash", platform::sha256_hex("other")},
             {"X-Korvel-Content-Encoding", "identity"}},
            "The downloaded document did not match its content hash"},
        {{{"X-Korvel-Revision", "3"}, {"X-Korvel-Content-Hash", hash}},
            "The download did not carry a content encoding"},
        {{{"X-Korvel-Revision", "3"}, {"X-Korvel-Content-Hash", hash}, {"X-Korvel-Content-Encoding", "br"}},
            "This document was stored with an encoding this version cannot read (br)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh path for each case keeps a file written by an earlier one from being taken for a
        // local conflict.
        const std::string rel_path = "case" + std::to_string(n++) + ".mdann";
        serve(body, c.headers);
        // Without this reset, the checks for exactly one change or none would also count what
        // earlier cases left.
        work = {};
        // Hidden names are part of this listing, so a temporary file left by a refused download
        // shows up in the comparison below.
        const auto before = every_name_in(a.library);
        auto fetched = fetch(rel_path);
        if (c.failure.empty()) {
            ASSERT_TRUE(fetched) << rel_path << ": " << fetched.error().message;
            EXPECT_EQ(read_file(a.library / rel_path), body);
            ASSERT_EQ(work.changes.size(), 1u);
            const auto& put = std::get<library::update::Put>(work.changes[0]);
            EXPECT_EQ(put.entry.plain_hash, hash);
            EXPECT_EQ(put.entry.stored_hash, "");
            EXPECT_EQ(put.entry.size, body.size());
            // Written just now: no time kept, so the next scan hashes it again.
            EXPECT_EQ(put.entry.mtime_ms, 0);
            EXPECT_EQ(state_of(rel_path), DocSyncState::synced);
        } else {
            ASSERT_FALSE(fetched) << rel_path;
            EXPECT_EQ(fetched.error(), lib::AppError::make(ErrorKind::parse, c.failure)) << rel_path;
            EXPECT_FALSE(fs::exists(a.library / rel_path));
            EXPECT_EQ(every_name_in(a.library), before) << rel_path << ": nothing left behind";
            EXPECT_TRUE(work.changes.empty());
            EXPECT_EQ(state_of(rel_path), std::nullopt);
        }
    }
}

TEST_F(Transfers, GzipBodiesAndTheirLimit)
{
    const auto gzip = gzip_bytes;
    const std::string text(5000, 'z');
    const std::string packed = gzip(text);
    // The hash covers the body as stored: the gzip bytes.
    serve(packed,
        {{"X-Korvel-Revision", "2"}, {"X-Korvel-Content-Hash", platform::sha256_hex(packed)},
            {"X-Korvel-Content-Encoding", "GZIP"}});
    ASSERT_TRUE(fetch("small.mdann"));
    EXPECT_EQ(read_file(a.library / "small.mdann"), text);

    const auto before = every_name_in(a.library);
    // The text is one byte over the limit, but a run of a single letter packs to far less, so it
    // is the unpacked size that is judged. The hash sent with it is correct, which leaves the
    // limit as the reason for the failure.
    const std::string over = gzip(std::string(cloud_sync::kMaxDocumentBytes + 1, 'a'));
    serve(over,
        {{"X-Korvel-Revision", "2"}, {"X-Korvel-Content-Hash", platform::sha256_hex(over)},
            {"X-Korvel-Content-Encoding", "gzip"}});
    EXPECT_EQ(fetch("big.mdann").error(),
        lib::AppError::make(ErrorKind::parse, "This document decompresses past the size Cloud Sync supports"));
    EXPECT_FALSE(fs::exists(a.library / "big.mdann"));
    EXPECT_EQ(every_name_in(a.library), before);
}

TEST_F(Transfers, TheBytesWaitBesideTheDocumentUntilTheChecksPass)
{
    // A file that appears once the bytes have arrived: nothing of the download stays.
    sender->after = [&] { write_file(a.library / "late.mdann", "local"); };
    // Taken before the hook has run, so late.mdann is not in it yet and is added to the expected
    // names below. A leftover temporary file would be one name too many.
    const auto before = every_name_in(a.library);
    serve_plain("remote");
    EXPECT_EQ(fetch("late.mdann").error().code, ErrorKind::conflict);
    auto expected = before;
    expected.insert("late.mdann");
    EXPECT_EQ(every_name_in(a.library), expected);
    EXPECT_EQ(read_file(a.library / "late.mdann"), "local");

    // The file's permission bits stay those of the file it replaces.
    fs::permissions(a.library / "late.mdann", fs::perms(0640));
    serve_plain("remote");
    // The hash of "local" matches what is on disk, so the same path that was a conflict above may
    // now be replaced.
    ASSERT_TRUE(fetch("late.mdann", platform::sha256_hex("local")));
    EXPECT_EQ(read_file(a.library / "late.mdann"), "remote");
    EXPECT_EQ(fs::status(a.library / "late.mdann").permissions(), fs::perms(0640));
    EXPECT_EQ(every_name_in(a.library), expected);

    // A folder that is not there yet is made for the document.
    serve_plain("remote");
    ASSERT_TRUE(fetch("new/inside.mdann"));
    EXPECT_EQ(read_file(a.library / "new/inside.mdann"), "remote");

    // A folder replaced while the bytes arrived: they go into the one that stands there now.
    fs::create_directories(a.library / "sub");
    sender->after = [&] {
        fs::rename(a.library / "sub", a.library / "sub-old");
        fs::create_directories(a.library / "sub");
    };
    serve_plain("remote");
    ASSERT_TRUE(fetch("sub/doc.mdann"));
    EXPECT_EQ(read_file(a.library / "sub/doc.mdann"), "remote");
    // This is the folder that stood at the path when the request began. Anything in it would mean
    // that the temporary file or the document went to a place chosen before the bytes arrived.
    EXPECT_TRUE(every_name_in(a.library / "sub-old").empty());
}

TEST_F(Transfers, NothingIsOverwrittenThatMovedMeanwhile)
{
    // No content on the service: pending, and a parse failure rather than not-found.
    EXPECT_EQ(fetch("none.mdann").error(),
        lib::AppError::make(ErrorKind::parse, "That document has no content on the service yet"));
    EXPECT_EQ(state_of("none.mdann"), DocSyncState::pending);

    // A file that appeared where none was expected, and one expected but gone.
    write_file(a.library / "appeared.mdann", "local");
    serve_plain("remote");
    EXPECT_EQ(fetch("appeared.mdann").error(),
        lib::AppError::make(
            ErrorKind::conflict, "That document changed on this device while its download was in flight"));
    EXPECT_EQ(read_file(a.library / "appeared.mdann"), "local");
    EXPECT_EQ(state_of("appeared.mdann"), DocSyncState::conflict);
    // The count also shows that the download without content added no change. A conflict records
    // no Put, so the index does not take on the downloaded revision. The file's kept time is reset
    // instead, so that the next scan hashes the local bytes again.
    ASSERT_EQ(work.changes.size(), 1u);
    EXPECT_EQ(std::get<library::update::ResetMtime>(work.changes[0]).doc_id, "d1");
    serve_plain("remote");
    EXPECT_EQ(fetch("gone.mdann", platform::sha256_hex("local")).error().code, ErrorKind::conflict);
    EXPECT_FALSE(fs::exists(a.library / "gone.mdann"));
    // The file the caller saw is replaced.
    serve_plain("remote");
    ASSERT_TRUE(fetch("appeared.mdann", platform::sha256_hex("local")));
    EXPECT_EQ(read_file(a.library / "appeared.mdann"), "remote");

    // The open document is left alone, unless the reload asks for it.
    a.engine->with_state([](cloud_sync::EngineState& s) { s.open_path = "open.mdann"; });
    serve_plain("remote");
    EXPECT_EQ(fetch("open.mdann").error(),
        lib::AppError::make(ErrorKind::conflict, "That document was opened while its download was in flight"));
    EXPECT_FALSE(fs::exists(a.library / "open.mdann"));
    serve_plain("remote");
    ASSERT_TRUE(fetch("open.mdann", std::nullopt, true));
    EXPECT_EQ(read_file(a.library / "open.mdann"), "remote");

    // Access that changed while the request ran stops it before the write.
    sender->after = [&] { a.engine->load_config(dir / "Elsewhere", true); };
    serve_plain("remote");
    EXPECT_EQ(fetch("late.mdann").error(), lib::AppError::make(ErrorKind::cancelled, "Cloud Sync access changed"));
    EXPECT_FALSE(fs::exists(a.library / "late.mdann"));
}

TEST_F(Transfers, TheEditorLocksRevisionsOnlyRise)
{
    // The lock names another path but the same document id, so the match has to be made by id. A
    // download of revision 7 raises the local revision from 2 to 7 and leaves the remote one at 9,
    // because 7 would lower it.
    a.engine->with_state([](cloud_sync::EngineState& s) {
        s.editor_lock = cloud_sync::EditorLock {
            .rel_path = "other.mdann", .doc_id = "d1", .local_revision = 2, .remote_revision = 9};
    });
    serve_plain("remote", "7");
    ASSERT_TRUE(fetch("x.mdann"));
    a.engine->with_state([](cloud_sync::EngineState& s) {
        EXPECT_EQ(s.editor_lock->local_revision, 7u);
        EXPECT_EQ(s.editor_lock->remote_revision, 9u);
    });
}

TEST_F(Transfers, AStaleBaseWithTheSameBytesCountsAsStored)
{
    auto& transport = a.engine->transport();
    ASSERT_TRUE(cloud_sync::create_document(transport, snapshot, "d1", "a.mdann", "dev-other"));
    // The three uploads are based on revisions 0, 1 and 2 and so produce 1, 2 and 3. The bytes of
    // revision 3 equal those of revision 1, with different ones between them.
    ASSERT_TRUE(cloud_sync::upload_document(transport, snapshot, "d1", 0, "dev-other", identity_body("same")));
    ASSERT_TRUE(cloud_sync::upload_document(transport, snapshot, "d1", 1, "dev-other", identity_body("newer")));
    ASSERT_TRUE(cloud_sync::upload_document(transport, snapshot, "d1", 2, "dev-other", identity_body("same")));
    write_file(a.library / "a.mdann", "same");
    // Base 1 is behind the service's revision 3, but the local bytes equal what is stored there.
    // The push succeeds and the index entry takes revision 3, not the base it was given.
    ASSERT_TRUE(cloud_sync::push(scope(), {"d1", "a.mdann", 1}));
    const auto& put = std::get<library::update::Put>(work.changes.back());
    EXPECT_EQ(put.entry.revision, 3u);
    EXPECT_EQ(put.entry.plain_hash, platform::sha256_hex("same"));

    // Other bytes: the stale base stands, and the editor lock learns the newer revision.
    a.engine->with_state([](cloud_sync::EngineState& s) {
        s.editor_lock = cloud_sync::EditorLock {.rel_path = "a.mdann", .doc_id = "d1"};
    });
    // These bytes differ from the service's current ones, so base 1 can no longer be accepted as
    // already stored.
    write_file(a.library / "a.mdann", "mine");
    EXPECT_EQ(cloud_sync::push(scope(), {"d1", "a.mdann", 1}).error().code, ErrorKind::revisionConflict);
    a.engine->with_state([](cloud_sync::EngineState& s) {
        EXPECT_EQ(s.editor_lock->remote_revision, 3u);
        // The open document was waiting for its lock: it keeps the one the upload took.
        EXPECT_TRUE(s.editor_lock->editable);
        s.editor_lock.reset();
    });
    // The failed push left the service's lock with dev-A, the id that device("A") was given. It
    // must be released first, or the other device's request below would not be granted.
    ASSERT_TRUE(cloud_sync::release_lock(transport, snapshot, "d1", "dev-A"));

    // Locked by another device: nothing is uploaded.
    ASSERT_TRUE(cloud_sync::lock_document(transport, snapshot, "d1", "dev-other", "Laptop", false)->granted);
    // Counted beforehand because this test has already uploaded to the same target, so an
    // unchanged number shows that nothing more was sent. Base 3 is the current revision, which
    // leaves the other device's lock as the reason for the refusal.
    const auto uploads = service.count("POST", "/v1/documents/d1/content");
    EXPECT_EQ(cloud_sync::push(scope(), {"d1", "a.mdann", 3}).error(),
        lib::AppError::make(ErrorKind::locked, "Another device is editing this document"));
    EXPECT_EQ(service.count("POST", "/v1/documents/d1/content"), uploads);
}

} // namespace sync_documents_test
