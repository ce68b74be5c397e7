// The Library against the file system as it is: names at and past its length
// limit, names in decomposed form, and links put where the Library keeps its
// own files.
#include <gtest/gtest.h>

#include <filesystem>

#include "library/paths.h"
#include "sync_devices.h"

namespace sync_library_names_test {

using namespace testing_support;

const std::string kComposed = "Caf\xc3\xa9.mdann"; // "Café", é as one code point
const std::string kDecomposed = "Cafe\xcc\x81.mdann"; // e and a combining acute accent

std::string repeated(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

struct NamesOnDisk : SyncDevices {
    Device a = device("A");
    Device b = device("B");

    // A document put on the service as another device would, with its bytes stored.
    std::string put_remote(const std::string& rel_path, const std::string& bytes)
    {
        auto& transport = a.engine->transport();
        const auto context = cloud_sync::request_context(transport).value();
        const std::string id = platform::random_uuid_v4();
        EXPECT_TRUE(cloud_sync::create_document(transport, context, id, rel_path, "dev-elsewhere"));
        EXPECT_TRUE(cloud_sync::upload_document(transport, context, id, 0, "dev-elsewhere", identity_body(bytes)));
        return id;
    }
    std::size_t writes_since(std::size_t mark)
    {
        std::size_t n = 0;
        for (const auto& r : log_since(mark))
            if (r.method != "GET") ++n;
        return n;
    }
    std::size_t exact_creates_since(std::size_t mark)
    {
        std::size_t n = 0;
        for (const auto& r : log_since(mark))
            if (r.method == "POST" && r.target == "/v1/documents") ++n;
        return n;
    }
    // The texts of every document file in the device's Library.
    static std::multiset<std::string> texts_in(Device& d)
    {
        std::multiset<std::string> texts;
        for (const auto& name : names_in(d.library))
            texts.insert(read_file(d.library / name));
        return texts;
    }
    static DocSyncState doc_state(Device& d, const std::string& rel_path)
    {
        return state(d, [&](auto& s) { return s.docs.at(rel_path).state; });
    }
};

TEST_F(NamesOnDisk, NamesOfTheFullLengthTravelBothWays)
{
    // 255 bytes: 83 three-byte characters and ".mdann".
    const std::string name = repeated("\xe6\x96\x87", 83) + ".mdann";
    ASSERT_EQ(name.size(), 255u);
    write_file(a.library / name, "first");
    pass(a);
    pass(b);
    EXPECT_EQ(read_file(b.library / name), "first");
    write_file(b.library / name, "second");
    pass(b);
    pass(a);
    EXPECT_EQ(read_file(a.library / name), "second");
    EXPECT_EQ(state(a, [](auto& s) { return s.sync_state; }), SyncState::idle);
    expect_libraries_match_service({&a, &b});
}

TEST_F(NamesOnDisk, AConflictOnAFullLengthNameKeepsBothTextsInNamesThatFit)
{
    const std::string name = repeated("\xe6\x96\x87", 83) + ".mdann";
    write_file(a.library / name, "agreed");
    pass(a);
    pass(b);
    write_file(b.library / name, "changed on B");
    write_file(a.library / name, "changed on A");
    pass(a);
    pass(b);
    pass(a);
    for (Device* d : {&a, &b}) {
        EXPECT_EQ(texts_in(*d), (std::multiset<std::string> {"changed on A", "changed on B"})) << d->library;
        for (const auto& file : names_in(d->library))
            EXPECT_LE(file.size(), 255u);
    }
    EXPECT_EQ(state(b, [](auto& s) { return s.sync_state; }), SyncState::idle);
    // Another pass finds the copy it made rather than making another.
    pass(b);
    EXPECT_EQ(names_in(b.library).size(), 2u);
    expect_libraries_match_service({&a, &b});
}

TEST_F(NamesOnDisk, ANameTheDiskCannotHoldWaitsWithoutHoldingUpTheRest)
{
    // Both within the path rules' 512 characters, both past 255 bytes.
    for (const std::string& name : {repeated("\xc3\xa9", 200) + ".mdann", std::string(294, 'n') + ".mdann"}) {
        SCOPED_TRACE(name.size());
        const std::string id = put_remote(name, "far");
        const std::string other = "other-" + std::to_string(name.size()) + ".mdann";
        put_remote(other, "near");
        auto mark = service.log().size();
        pass(b);
        EXPECT_EQ(state(b, [](auto& s) { return s.sync_state; }), SyncState::idle);
        EXPECT_EQ(read_file(b.library / other), "near");
        EXPECT_EQ(doc_state(b, name), DocSyncState::nameTooLong);
        EXPECT_EQ(count_since(mark, "GET", "/v1/documents/" + id + "/content"), 0u);
        const auto latest = service.documents().state()["accounts"]["u1"]["seq"].get<std::uint64_t>();
        EXPECT_EQ(index(b).last_seen_seq, latest);

        // The next pass neither fetches it again nor forgets why it is missing.
        mark = service.log().size();
        pass(b);
        EXPECT_EQ(count_since(mark, "GET", "/v1/documents/" + id), 0u);
        EXPECT_EQ(doc_state(b, name), DocSyncState::nameTooLong);
        const auto rows = b.engine->list_library().value();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.doc_id == id; });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->rel_path, name);
        EXPECT_EQ(row->state, DocSyncState::nameTooLong);

        // Renamed elsewhere to a name that fits, it arrives.
        const auto context = cloud_sync::request_context(a.engine->transport()).value();
        const std::string shorter = "short-" + std::to_string(name.size()) + ".mdann";
        ASSERT_TRUE(cloud_sync::rename_document(a.engine->transport(), context, id, shorter, "dev-elsewhere"));
        pass(b);
        EXPECT_EQ(read_file(b.library / shorter), "far");
        EXPECT_EQ(doc_state(b, shorter), DocSyncState::synced);
        EXPECT_FALSE(state(b, [&](auto& s) { return s.docs.contains(name); }));
    }
}

TEST_F(NamesOnDisk, ADecomposedNameIsTheFileOfThatName)
{
    // Named as a Mac names it: uploaded, kept on both devices, never deleted.
    write_file(a.library / kDecomposed, "from a Mac");
    pass(a);
    ASSERT_NE(remote_by_path(kDecomposed), nullptr);
    EXPECT_EQ(doc_state(a, kDecomposed), DocSyncState::synced);
    pass(b);
    EXPECT_EQ(read_file(b.library / kDecomposed), "from a Mac");
    const auto mark = service.log().size();
    pass(b);
    pass(a);
    pass(b);
    EXPECT_EQ(writes_since(mark), 0u);
    EXPECT_EQ(names_in(b.library), (std::set<std::string> {kDecomposed}));
    expect_libraries_match_service({&a, &b});
}

TEST_F(NamesOnDisk, ADecomposedFileCreatedUnderItsComposedNameIsUploadedAsThatDocument)
{
    // What an earlier build left: the document created under the composed name, its upload never made.
    const std::string id = platform::random_uuid_v4();
    const auto context = cloud_sync::request_context(a.engine->transport()).value();
    ASSERT_TRUE(cloud_sync::create_document(a.engine->transport(), context, id, kComposed, "dev-A"));
    library::IndexEntry entry;
    entry.rel_path = kComposed;
    ASSERT_TRUE(library::apply_index_updates(*a.engine->bound_library(), {library::update::Put {id, entry}}));
    write_file(a.library / kDecomposed, "never uploaded");
    const auto mark = service.log().size();
    pass(a);
    EXPECT_EQ(count_since(mark, "POST", "/v1/documents/" + id + "/content"), 1u);
    EXPECT_EQ(count_since(mark, "DELETE", "/v1/documents"), 0u);
    EXPECT_EQ(exact_creates_since(mark), 0u);
    const auto recorded = index(a).docs.at(id);
    EXPECT_EQ(recorded.rel_path, kDecomposed);
    EXPECT_EQ(recorded.revision, 1u);
    EXPECT_EQ(doc_state(a, kDecomposed), DocSyncState::synced);
    pass(b);
    EXPECT_EQ(read_file(b.library / kComposed), "never uploaded");
}

TEST_F(NamesOnDisk, ComposedAndDecomposedSpellingsOfOneTitleAreOneConflict)
{
    write_file(a.library / kComposed, "from A");
    pass(a);
    write_file(b.library / kDecomposed, "from B");
    pass(b);
    pass(a);
    pass(b);
    // Both texts on both devices: the service's at the name, B's in its conflict copy.
    for (Device* d : {&a, &b})
        EXPECT_EQ(texts_in(*d), (std::multiset<std::string> {"from A", "from B"})) << d->library;
    EXPECT_EQ(read_file(b.library / kDecomposed), "from A");
    std::size_t live = 0;
    for (const auto& doc : remote_docs())
        if (!doc["deleted"].get<bool>()) ++live;
    EXPECT_EQ(live, 2u);
}

TEST_F(NamesOnDisk, LinksInPlaceOfTheLibrarysOwnFilesAreNeverFollowed)
{
    write_file(a.library / "doc.mdann", "keep me");
    pass(a);
    pass(b);
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);

    // A deletion from another device: the document does not leave the Library through a linked trash.
    fs::create_directory_symlink(outside, b.library / ".trash");
    fs::remove(a.library / "doc.mdann");
    pass(a);
    pass(b);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(read_file(b.library / "doc.mdann"), "keep me");
    EXPECT_EQ(state(b, [](auto& s) { return s.sync_state; }), SyncState::error);
    EXPECT_EQ(state(b, [](auto& s) { return s.message; }), library::internal_link_error(".trash").message);
    fs::remove(b.library / ".trash");
    pass(b);
    EXPECT_FALSE(fs::exists(b.library / "doc.mdann"));
    EXPECT_EQ(state(b, [](auto& s) { return s.sync_state; }), SyncState::idle);

    // A lock file or an index replaced by a link: nothing is made or read at its target.
    for (const std::string name : {".korvel-sync.lock", ".korvel-sync.json"}) {
        SCOPED_TRACE(name);
        const fs::path kept = dir / "kept";
        fs::rename(b.library / name, kept);
        fs::create_symlink(outside / "target", b.library / name);
        pass(b);
        EXPECT_FALSE(fs::exists(outside / "target"));
        EXPECT_EQ(state(b, [](auto& s) { return s.sync_state; }), SyncState::error);
        EXPECT_EQ(state(b, [](auto& s) { return s.message; }), library::internal_link_error(name).message);
        fs::remove(b.library / name);
        fs::rename(kept, b.library / name);
        pass(b);
        EXPECT_EQ(state(b, [](auto& s) { return s.sync_state; }), SyncState::idle);
    }
}

TEST_F(NamesOnDisk, ALibraryFolderThatIsALinkTheUserChoseWorks)
{
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "C");
    Device c = device("C");
    write_file(a.library / "doc.mdann", "shared");
    pass(a);
    pass(c);
    EXPECT_EQ(read_file(dir / "real/doc.mdann"), "shared");
    fs::remove(a.library / "doc.mdann");
    pass(a);
    pass(c);
    EXPECT_FALSE(fs::exists(dir / "real/doc.mdann"));
    EXPECT_EQ(names_in(dir / "real/.trash").size(), 1u);
    EXPECT_EQ(state(c, [](auto& s) { return s.sync_state; }), SyncState::idle);
}

} // namespace sync_library_names_test
