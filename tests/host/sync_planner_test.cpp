/*
 * Checks the plan that merge_remote_list makes from the local index, a scan of the files on disk,
 * the service's listing, this device's id and the path of the open document. Small builders fill
 * in records with defaults, and each row of one table changes just the fields its rule depends on.
 * The test loop turns a row into an index and a scan, asks for the plan and compares it with the
 * expected actions. Order counts in that comparison: actions for files and index entries that the
 * listing does not settle stand before those for remote documents, as in the rows that expect
 * several.
 */
#include <gtest/gtest.h>

#include "sync/planner.h"

namespace sync_planner_test {

using namespace cloud_sync;
using namespace cloud_sync::action;
using cloud_sync::DocSyncState;

// Passed to the planner as this device's id. A lock held by this id lets an edited file be pushed,
// while a lock held by "dev-other" turns the same edit into the lockedElsewhere state.
constexpr std::string_view kMe = "dev-me";
// Three distinct hashes of 64 characters, the length of a SHA-256 in hex. A file with K whose
// entry records H counts as edited; with H on both sides it counts as unchanged.
const std::string H = std::string(64, 'a');
const std::string K = std::string(64, 'b');
const std::string Q = std::string(64, 'c');
// The same visible name in two byte sequences: kNfc holds one composed letter (c3 a9), kNfd a
// plain "e" followed by a combining accent (cc 81). They differ as strings, so a planner that
// compared raw bytes would see a rename or two separate documents in the spelling rows.
const std::string kNfc = "Caf\xc3\xa9.mdann";
const std::string kNfd = "Cafe\xcc\x81.mdann";

// The plain hash comes before the stored one here because nearly every row needs it, while the
// stored and quota hashes matter in one row each. An empty hash stands for one that was not
// recorded.
library::IndexEntry entry(
    std::string path, std::uint64_t revision, std::string plain, std::string stored = "", std::string quota = "")
{
    // The record itself takes the stored hash before the plain one, the reverse of the parameters.
    // Both are strings, so swapping them would still compile and would quietly change what the
    // rows test.
    return {std::move(path), revision, std::move(stored), std::move(plain), std::move(quota), 10, 1};
}

// The size defaults to 10, well under the limit, so only rows about size have to give one.
library::ScannedDocument file(std::string path, std::string hash, std::uint64_t size = 10)
{
    return {std::move(path), std::move(hash), size, 1};
}

// Revision 0 means that the service knows the document but has no content for it, so the hash and
// the encoding stay unset. Any higher revision gets both.
RemoteDoc remote(std::string id, std::string path, std::uint64_t revision, std::uint64_t seq)
{
    RemoteDoc doc;
    doc.id = std::move(id);
    doc.rel_path = std::move(path);
    doc.revision = revision;
    doc.seq = seq;
    if (doc.revision > 0) {
        // This hash differs from H, K and Q and from an entry's empty stored hash. A higher
        // revision is therefore taken for new content; only the row that sets a matching hash
        // through with_hash gets RecordRevision for it.
        doc.content_hash = std::string(64, 'f');
        doc.content_encoding = "gzip";
    }
    return doc;
}

// This and the next three helpers take a document by value and return the changed copy, so they
// can be nested around remote() inside a table row.
RemoteDoc deleted(RemoteDoc doc)
{
    doc.deleted = true;
    return doc;
}

RemoteDoc locked_by(RemoteDoc doc, std::string device)
{
    doc.lock = RemoteLock {std::move(device), "Laptop", "2026-01-01T00:00:00Z"};
    return doc;
}

// Takes an optional so that a row can tell a missing encoding from an empty one. Nothing at all
// leads to a Download, as "gzip" and "GZIP" do, while "" and "br" end in the conflict state.
RemoteDoc with_encoding(RemoteDoc doc, std::optional<std::string> encoding)
{
    doc.content_encoding = std::move(encoding);
    return doc;
}

RemoteDoc with_hash(RemoteDoc doc, std::string hash)
{
    doc.content_hash = std::move(hash);
    return doc;
}

struct Case {
    const char* name;
    // Keyed by document id. Two entries are therefore two documents, even if the listing gives
    // them the same path.
    std::map<std::string, library::IndexEntry> index;
    std::vector<library::ScannedDocument> files;
    std::vector<RemoteDoc> listing;
    // The full plan in order. An empty list is a claim of its own: the planner must do nothing.
    std::vector<SyncAction> expected;
    // Relative path of the document open in the editor, or nothing. For an open document the
    // planner leaves the file alone: a newer remote revision gives only SetState, where the same
    // input without this field gives Download.
    std::optional<std::string> open = std::nullopt;
    // Folders the scan managed to read, with "" for the Library's root. A missing file counts as
    // deleted only if its folder is in this set; with the default, a missing "Sub/a.mdann" yields
    // no action, while a missing "a.mdann" can become DeleteRemote.
    std::set<std::string> listed_folders = {""};
};

// Renders a plan for the failure message as one bracket per action: the position of its type in
// the variant, its ids and its path, or "-" if it has none. Revisions and states are not printed,
// so if "got" and "want" read the same, the plans differ in one of the fields left out.
std::string describe(const std::vector<SyncAction>& plan)
{
    std::string out;
    for (const auto& a : plan) {
        out += "[" + std::to_string(a.index());
        for (const auto& id : action_ids(a))
            out += " " + id;
        out += " @" + action_state_path(a).value_or("-") + "]";
    }
    return out;
}

TEST(SyncPlanner, Table)
{
    // The limit is inclusive. A file of exactly this size becomes a Create; one byte more gives
    // TooLarge, and such a file is not matched as a move either, although its hash equals that of
    // the missing "old.mdann", which is then planned as a deletion.
    const std::uint64_t limit = kDocumentSizeLimit;
    // A row reads: name, index, files, listing, expected plan, then the open path and the listed
    // folders if they differ from the defaults. In the first row the entry d1 holds revision 2
    // with hash H and the file has K, so the content changed locally and the plan is a Push on
    // base revision 2. Where several rules could apply, rows fix which one wins: the quota state
    // comes before the size check, and the size check before the lock.
    const std::vector<Case> cases = {
        {"an empty listing still plans local work", {{"d1", entry("a.mdann", 2, H)}}, {file("a.mdann", K)}, {},
            {Push {"d1", "a.mdann", 2}}},
        {"the largest document syncs", {}, {file("a.mdann", H, limit)}, {}, {Create {"a.mdann", std::nullopt}}},
        {"one byte more is too large, without an id or a move", {{"d1", entry("old.mdann", 1, H)}},
            {file("a.mdann", H, limit + 1)}, {}, {TooLarge {"", "a.mdann"}, DeleteRemote {"d1", "old.mdann", 1}}},
        {"a copy inside the Library is a Create", {{"d1", entry("a.mdann", 1, H)}},
            {file("a.mdann", H), file("b.mdann", H)}, {}, {Create {"b.mdann", std::nullopt}}},
        {"a move renames on the service", {{"d1", entry("a.mdann", 1, H)}}, {file("b.mdann", H)}, {},
            {RenameRemote {"d1", "a.mdann", "b.mdann"}}},
        {"of two moved copies the first in path order is the move", {{"d1", entry("a.mdann", 1, H)}},
            {file("b.mdann", H), file("c.mdann", H)}, {},
            {RenameRemote {"d1", "a.mdann", "b.mdann"}, Create {"c.mdann", std::nullopt}}},
        {"a move without a recorded hash is a Create and a deletion", {{"d1", entry("a.mdann", 2, "")}},
            {file("b.mdann", H)}, {}, {Create {"b.mdann", std::nullopt}, DeleteRemote {"d1", "a.mdann", 2}}},
        {"a file gone from a folder the walk did not see is no deletion", {{"d1", entry("Sub/a.mdann", 1, H)}}, {}, {},
            {}},
        {"an entry that never held content and has no file: nothing", {{"d1", entry("a.mdann", 0, H)}}, {}, {}, {}},
        {"an unindexed file over an empty remote document reuses its id", {}, {file("a.mdann", H)},
            {remote("r1", "a.mdann", 0, 4)}, {Create {"a.mdann", "r1"}}},
        {"an unindexed file over a remote document with content conflicts", {}, {file("a.mdann", H)},
            {remote("r1", "a.mdann", 3, 4)}, {Conflict {"r1", "a.mdann", std::nullopt}}},
        {"the open document deleted remotely only gets a state", {{"d1", entry("a.mdann", 1, H)}}, {file("a.mdann", H)},
            {deleted(remote("d1", "a.mdann", 1, 5))}, {SetState {"d1", "a.mdann", DocSyncState::deletedRemote}},
            "a.mdann"},
        {"the open document renamed remotely is not moved", {{"d1", entry("a.mdann", 1, H)}}, {file("a.mdann", H)},
            {remote("d1", "b.mdann", 2, 5)}, {SetState {"d1", "a.mdann", DocSyncState::synced}}, "a.mdann"},
        {"the open document with a newer revision is not fetched", {{"d1", entry("a.mdann", 1, H)}},
            {file("a.mdann", H)}, {remote("d1", "a.mdann", 2, 5)}, {SetState {"d1", "a.mdann", DocSyncState::synced}},
            "a.mdann"},
        {"the open document changed on both sides gets no copy", {{"d1", entry("a.mdann", 1, H)}}, {file("a.mdann", K)},
            {remote("d1", "a.mdann", 2, 5)}, {SetState {"d1", "a.mdann", DocSyncState::conflict}}, "a.mdann"},
        {"a change locked by another device waits", {{"d1", entry("a.mdann", 1, H)}}, {file("a.mdann", K)},
            {locked_by(remote("d1", "a.mdann", 1, 5), "dev-other")},
            {SetState {"d1", "a.mdann", DocSyncState::lockedElsewhere}}},
        {"our own lock is no obstacle", {{"d1", entry("a.mdann", 1, H)}}, {file("a.mdann", K)},
            {locked_by(remote("d1", "a.mdann", 1, 5), std::string(kMe))}, {Push {"d1", "a.mdann", 1}}},
        {"the open document is pushed whoever locks it", {{"d1", entry("a.mdann", 1, H)}}, {file("a.mdann", K)},
            {locked_by(remote("d1", "a.mdann", 1, 5), "dev-other")}, {Push {"d1", "a.mdann", 1}}, "a.mdann"},
        {"quota before size", {{"d1", entry("a.mdann", 1, H, "", Q)}}, {file("a.mdann", Q, limit + 1)}, {},
            {SetState {"d1", "a.mdann", DocSyncState::overQuota}}},
        {"size before lock", {{"d1", entry("a.mdann", 1, H)}}, {file("a.mdann", K, limit + 1)},
            {locked_by(remote("d1", "a.mdann", 1, 5), "dev-other")}, {TooLarge {"d1", "a.mdann"}}},
        {"a new content hash the entry already stored only raises the revision",
            {{"d1", entry("a.mdann", 1, H, "ABCDEF" + std::string(58, '0'))}}, {file("a.mdann", H)},
            {with_hash(remote("d1", "a.mdann", 4, 5), "abcdef" + std::string(58, '0'))}, {RecordRevision {"d1", 4}}},
        {"the same revision is recorded", {{"d1", entry("a.mdann", 3, H)}}, {file("a.mdann", H)},
            {remote("d1", "a.mdann", 3, 5)}, {RecordRevision {"d1", 3}}},
        {"a newer revision is fetched", {{"d1", entry("a.mdann", 1, H)}}, {file("a.mdann", H)},
            {remote("d1", "a.mdann", 2, 5)}, {Download {"d1", "a.mdann"}}},
        {"a remote rename with a newer revision moves, then fetches", {{"d1", entry("a.mdann", 1, H)}},
            {file("a.mdann", H)}, {remote("d1", "Sub/b.mdann", 2, 5)},
            {MoveLocal {"d1", "a.mdann", "Sub/b.mdann"}, Download {"d1", "Sub/b.mdann"}}},
        {"a remote rename over a local edit pushes at the old path", {{"d1", entry("a.mdann", 1, H)}},
            {file("a.mdann", K)}, {remote("d1", "b.mdann", 1, 5)}, {Push {"d1", "a.mdann", 1}}},
        {"changes on both sides conflict", {{"d1", entry("a.mdann", 1, H)}}, {file("a.mdann", K)},
            {remote("d1", "a.mdann", 2, 5)}, {Conflict {"d1", "a.mdann", std::nullopt}}},
        {"a remote deletion trashes an unchanged file; its successor in the index is left alone",
            {{"d1", entry("a.mdann", 1, H)}, {"d2", entry("z.mdann", 1, K)}}, {file("a.mdann", H), file("z.mdann", K)},
            {deleted(remote("d1", "a.mdann", 1, 5)), remote("d2", "a.mdann", 1, 6)},
            {TrashLocal {"d1", "a.mdann"}, MoveLocal {"d2", "z.mdann", "a.mdann"}}},
        {"a remote deletion with a successor not in the index: the successor waits", {{"d1", entry("a.mdann", 1, H)}},
            {file("a.mdann", H)}, {deleted(remote("d1", "a.mdann", 1, 5)), remote("n1", "a.mdann", 1, 6)},
            {TrashLocal {"d1", "a.mdann"}, SetState {"n1", "a.mdann", DocSyncState::pending}}},
        {"a remote deletion of a changed file whose path was taken conflicts with the successor",
            {{"d1", entry("a.mdann", 1, H)}}, {file("a.mdann", K)},
            {deleted(remote("d1", "a.mdann", 1, 5)), remote("n1", "a.mdann", 2, 6)},
            {Conflict {"n1", "a.mdann", "d1"}}},
        {"a remote deletion of a changed file recreates it", {{"d1", entry("a.mdann", 1, H)}}, {file("a.mdann", K)},
            {deleted(remote("d1", "a.mdann", 1, 5))}, {Recreate {"d1", "a.mdann", std::nullopt}}},
        {"a missing file with a newer remote revision is restored", {{"d1", entry("a.mdann", 1, H)}}, {},
            {remote("d1", "a.mdann", 2, 5)}, {Restore {"d1", "a.mdann"}}},
        {"a missing file is deleted on the service", {{"d1", entry("a.mdann", 2, H)}}, {},
            {remote("d1", "a.mdann", 2, 5)}, {DeleteRemote {"d1", "a.mdann", 2}}},
        {"a new remote document held by an unindexed file: phase one named it", {}, {file("a.mdann", H)},
            {remote("r1", "a.mdann", 2, 5)}, {Conflict {"r1", "a.mdann", std::nullopt}}},
        {"a new remote document held by a too large file waits", {}, {file("a.mdann", H, limit + 1)},
            {remote("r1", "a.mdann", 2, 5)},
            {TooLarge {"", "a.mdann"}, SetState {"r1", "a.mdann", DocSyncState::pending}}},
        {"new remote documents by encoding, path and id", {}, {},
            {with_encoding(remote("g", "g.mdann", 1, 1), "GZIP"), with_encoding(remote("n", "n.mdann", 1, 2), {}),
                with_encoding(remote("b", "b.mdann", 1, 3), "br"), with_encoding(remote("e", "e.mdann", 1, 4), ""),
                remote("p", "bad:name.mdann", 1, 5), remote(".", "dot.mdann", 1, 6), remote("z", "z.mdann", 0, 7),
                deleted(remote("x", "x.mdann", 1, 8)), remote("q", "", 1, 9)},
            {Download {"g", "g.mdann"}, Download {"n", "n.mdann"}, SetState {"b", "b.mdann", DocSyncState::conflict},
                SetState {"e", "e.mdann", DocSyncState::conflict},
                SetState {"p", "bad:name.mdann", DocSyncState::conflict},
                SetState {".", "dot.mdann", DocSyncState::conflict}}},
        {"a new remote document whose name, or a folder's, is past the disk's limit only gets its state", {}, {},
            {remote("r1", std::string(250, 'n') + ".mdann", 1, 1),
                remote("r2", std::string(256, 'f') + "/a.mdann", 1, 2),
                remote("r3", std::string(249, 'k') + ".mdann", 1, 3)},
            {SetState {"r1", std::string(250, 'n') + ".mdann", DocSyncState::nameTooLong},
                SetState {"r2", std::string(256, 'f') + "/a.mdann", DocSyncState::nameTooLong},
                Download {"r3", std::string(249, 'k') + ".mdann"}}},
        {"a remote rename past the disk's limit leaves the file where it is", {{"d1", entry("a.mdann", 1, H)}},
            {file("a.mdann", H)}, {remote("d1", std::string(300, 'n') + ".mdann", 1, 5)},
            {SetState {"d1", "a.mdann", DocSyncState::nameTooLong}}},
        {"an unindexed decomposed file over the composed remote document conflicts", {}, {file(kNfd, H)},
            {remote("r1", kNfc, 3, 4)}, {Conflict {"r1", kNfd, std::nullopt}}},
        {"a composed new remote document beside an indexed decomposed file waits", {{"d1", entry(kNfd, 1, H)}},
            {file(kNfd, H)}, {remote("r2", kNfc, 1, 5)}, {SetState {"r2", kNfc, DocSyncState::pending}}},
        {"another spelling of the indexed name on the service is no rename", {{"d1", entry(kNfd, 1, H)}},
            {file(kNfd, H)}, {remote("d1", kNfc, 1, 5)}, {RecordRevision {"d1", 1}}},
        {"a never uploaded document recorded under another spelling is the file's", {{"d1", entry(kNfc, 0, "")}},
            {file(kNfd, K)}, {}, {Push {"d1", kNfd, 0}}},
        {"of two live documents at one path the later stands", {}, {file("a.mdann", H)},
            {remote("r1", "a.mdann", 2, 5), remote("r2", "a.mdann", 0, 6)},
            {Create {"a.mdann", "r2"}, SetState {"r1", "a.mdann", DocSyncState::pending}}},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so no entry or file carries over from the row before.
        library::SyncIndex index;
        index.docs = c.index;
        library::LibraryScan scan;
        scan.documents = c.files;
        // Puts the files in path order whatever order a row lists them in. Move detection depends
        // on it: of two files with the missing file's hash, "b.mdann" becomes the rename and
        // "c.mdann" a new document.
        std::sort(scan.documents.begin(), scan.documents.end(),
            [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
        scan.listed_folders = c.listed_folders;
        const auto plan = merge_remote_list(index, scan, c.listing, kMe, c.open);
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of those after it.
        // The row's name is the only thing that tells them apart in the output.
        EXPECT_EQ(plan, c.expected) << c.name << "\n got " << describe(plan) << "\nwant " << describe(c.expected);
    }
}

} // namespace sync_planner_test
