/*
 * Checks that the file commands reach the disk only through a grant, which a test gets by choosing
 * a path in a scripted dialog. Each write also states the fingerprint it expects to replace, so a
 * file changed in between is not overwritten. The tests typically take a grant, alter the disk
 * behind the host's back, run a command, and then check both the answer and the files that must
 * have stayed as they were. The last test calls the sync gate directly, without a host.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/files.h"
#include "files_fixture.h"
#include "platform/base64.h"
#include "sync/sync_engine.h"

namespace files_grants_test {

using lib::Json;
using testing_support::read_file;
using testing_support::write_file;

// One answer for three situations: the content differs, a file exists where none was expected, or
// the expected file is gone.
const Json kConflict
    = {{"code", "revisionConflict"}, {"message", "The file changed outside Korvel. Reload it or save a copy."}};
const Json kUnknownGrant = {{"code", "blocked"}, {"message", "Choose this file through Open or Save first"}};
const Json kTooLarge
    = {{"code", "parse"}, {"message", "This file exceeds Korvel's 64 MiB limit. Split it into smaller documents."}};

// Builds arguments for the granted commands on top of the host fixture. The expected value is the
// fingerprint last seen, or null to say that no file should exist yet.
class GrantedFiles : public testing_support::HostFixture {
protected:
    Json write(const Json& grant, const std::string& contents, Json expected, bool binary = false)
    {
        return {{"grantId", grant["id"]}, {"contents", contents}, {"binary", binary}, {"expected", expected}};
    }
    Json read_args(const Json& grant, bool binary = false) { return {{"grantId", grant["id"]}, {"binary", binary}}; }
};

TEST_F(GrantedFiles, UnknownGrantIsRefusedEverywhere)
{
    // Holds the members the four commands need between them, so the grant id is the part left to
    // refuse.
    const Json unknown = {
        {"grantId", "no-such-grant"}, {"binary", false}, {"contents", "x"}, {"expected", nullptr}, {"name", "a.png"}};
    for (const char* command : {"read_granted", "write_granted", "write_granted_media", "record_recent"})
        EXPECT_EQ(err(command, unknown), kUnknownGrant) << command;
}

TEST_F(GrantedFiles, SaveNewFileThenGuardAgainstOutsideChanges)
{
    const auto path = dir / "plan.mdann";
    // The user chose "plan" with no extension; the grant adds the one for its kind. Its
    // fingerprint is null because the file does not exist yet.
    Json grant = pick("mdann", dir / "plan");
    EXPECT_EQ(grant["path"], path.string());
    EXPECT_TRUE(grant["fingerprint"].is_null());

    Json first = ok("write_granted", write(grant, "v1", nullptr));
    EXPECT_EQ(first, files::fingerprint_bytes("v1"));
    // The file exists now: "no file expected" no longer holds.
    EXPECT_EQ(err("write_granted", write(grant, "v2", nullptr)), kConflict);
    EXPECT_EQ(read_file(path), "v1");

    // Each successful write returns the fingerprint that the next one has to present, so first is
    // used here and second afterwards.
    Json second = ok("write_granted", write(grant, "v2", first));
    EXPECT_EQ(ok("read_granted", read_args(grant)), (Json {{"contents", "v2"}, {"fingerprint", second}}));

    write_file(path, "edited elsewhere");
    EXPECT_EQ(err("write_granted", write(grant, "v3", second)), kConflict);
    EXPECT_EQ(read_file(path), "edited elsewhere");

    // Fingerprints compare as exact text.
    std::string upper = files::fingerprint_bytes("edited elsewhere");
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(err("write_granted", write(grant, "v3", upper)), kConflict);

    // A write that expects content must not recreate a deleted file. Reading it is an io error
    // instead of a conflict.
    std::filesystem::remove(path);
    EXPECT_EQ(err("write_granted", write(grant, "v3", files::fingerprint_bytes("edited elsewhere"))), kConflict);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(err("read_granted", read_args(grant)), error("io", "Could not read the selected file"));
}

TEST_F(GrantedFiles, ImportedFilesAreReadOnly)
{
    write_file(dir / "report.docx", "PK");
    write_file(dir / "Plan.MDANN", "{}");
    Json docx = pick("open", dir / "report.docx");
    EXPECT_EQ(docx["fingerprint"], files::fingerprint_bytes("PK"));
    // The two bytes 0x50 0x4B encode to three base64 characters and one padding sign, "UEs=".
    EXPECT_EQ(ok("read_granted", read_args(docx, true))["contents"], "UEs=");
    const Json importing = error("blocked", "This file was opened for importing; choose an export target");
    // The fingerprint is the correct one, so the refusal comes from the import alone and not from
    // a conflict.
    EXPECT_EQ(err("write_granted", write(docx, "x", docx["fingerprint"])), importing);
    EXPECT_EQ(
        err("write_granted_media", {{"grantId", docx["id"]}, {"name", "a.png"}, {"contents", "AA=="}}), importing);

    // The extension is matched without regard to case, so Plan.MDANN counts as an editable
    // document and not as an import.
    Json plan = pick("template", dir / "Plan.MDANN");
    EXPECT_TRUE(ok("write_granted", write(plan, "{\"v\":1}", plan["fingerprint"])).is_string());
}

TEST_F(GrantedFiles, TextMustBeUtf8AndBinaryMustBeCanonical)
{
    // The byte 0xFF never occurs in UTF-8, so a text read has to fail, while a binary read returns
    // the same bytes as base64.
    write_file(dir / "odd.mdann", "ab\xff");
    Json grant = pick("open", dir / "odd.mdann");
    EXPECT_EQ(err("read_granted", read_args(grant)), error("parse", "This file is not valid UTF-8"));
    EXPECT_EQ(ok("read_granted", read_args(grant, true))["contents"], platform::base64_encode("ab\xff"));

    // This is "hello" without its padding, 7 characters where groups of 4 are required. The
    // refusal leaves the file alone, so the grant's first fingerprint still fits the next write.
    EXPECT_EQ(err("write_granted", write(grant, "aGVsbG8", grant["fingerprint"], true)),
        error("parse", "Invalid binary data"));
    Json written = ok("write_granted", write(grant, "aGVsbG8=", grant["fingerprint"], true));
    EXPECT_EQ(written, files::fingerprint_bytes("hello"));
    EXPECT_EQ(read_file(dir / "odd.mdann"), "hello");
}

// The answer text the page parses: escapes, control characters as \u00XX,
// UTF-8 and DEL as they are, a byte-order mark kept, contents before fingerprint.
TEST_F(GrantedFiles, TextAnswerIsExactJson)
{
    const std::string text = "\xef\xbb\xbfsay \"hi\"\\\r\n\t\x01\x1f\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80/";
    write_file(dir / "notes.md", text);
    Json grant = pick("open", dir / "notes.md");
    // Goes through app.call because ok() parses the answer, which would hide differences in
    // escaping and member order.
    auto reply = app.call(table, "read_granted", read_args(grant));
    ASSERT_TRUE(reply.outcome) << reply.outcome.error().payload;
    EXPECT_EQ(*reply.outcome,
        "{\"contents\":\"\xef\xbb\xbfsay \\\"hi\\\"\\\\\\r\\n\\t\\u0001\\u001f\x7f "
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80/\","
        "\"fingerprint\":\""
            + files::fingerprint_bytes(text) + "\"}");
}

TEST_F(GrantedFiles, SizeLimitOfReadsAndBase64Writes)
{
    const auto path = dir / "big.mdann";
    write_file(path, "");
    // Grows the empty file to one byte over the limit without building that content in memory.
    std::filesystem::resize_file(path, files::kMaxFileBytes + 1);
    Json grant = pick("open", path);
    EXPECT_EQ(err("read_granted", read_args(grant, true)), kTooLarge);

    // Too long to decode at all, then exactly 64 MiB once decoded.
    std::string text(files::kMaxBase64Chars + 1, 'A');
    EXPECT_EQ(err("write_granted", write(grant, text, grant["fingerprint"], true)), kTooLarge);
    text.clear();
    // Each "QUFB" decodes to three letters A, and the loop stops one group short of the maximum.
    // The closing "QQ==" adds a single A: 22,369,621 × 3 + 1 = 67,108,864 bytes, exactly 64 MiB.
    for (std::size_t i = 0; i + 4 < files::kMaxBase64Chars; i += 4)
        text += "QUFB";
    text += "QQ==";
    Json fingerprint = ok("write_granted", write(grant, text, grant["fingerprint"], true));
    EXPECT_EQ(std::filesystem::file_size(path), files::kMaxFileBytes);
    // The limit is inclusive: a file of exactly that size can still be read, here as text.
    EXPECT_EQ(ok("read_granted", read_args(grant))["fingerprint"], fingerprint);
}

TEST_F(GrantedFiles, FolderAndTargetChangesAfterTheGrant)
{
    std::filesystem::create_directories(dir / "docs");
    std::filesystem::create_directories(dir / "elsewhere");
    // The two files share a name but not their content, so a read or write that ended up in the
    // wrong folder would show.
    write_file(dir / "docs/plan.mdann", "plan");
    write_file(dir / "elsewhere/plan.mdann", "other");
    Json grant = pick("open", dir / "docs/plan.mdann");

    std::filesystem::rename(dir / "docs", dir / "moved");
    EXPECT_EQ(err("read_granted", read_args(grant)), error("io", "The selected folder is missing"));
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "docs");
    EXPECT_EQ(err("write_granted", write(grant, "x", nullptr)),
        error("blocked", "The selected folder changed; choose the file again"));

    // Removes only the link, then puts the original folder back under its name. The folder check
    // passes again, and the next refusals are about the file itself being a link.
    std::filesystem::remove(dir / "docs");
    std::filesystem::rename(dir / "moved", dir / "docs");
    std::filesystem::remove(dir / "docs/plan.mdann");
    std::filesystem::create_symlink(dir / "elsewhere/plan.mdann", dir / "docs/plan.mdann");
    const Json link = error("blocked", std::string(files::kSymlinkMessage));
    EXPECT_EQ(err("read_granted", read_args(grant)), link);
    // The fingerprint is that of the link's target, so a command that followed the link would find
    // a match and overwrite the other file.
    EXPECT_EQ(err("write_granted", write(grant, "x", files::fingerprint_bytes("other"))), link);
    EXPECT_EQ(read_file(dir / "elsewhere/plan.mdann"), "other");
}

TEST_F(GrantedFiles, AFolderSwappedForALinkDuringASaveCannotRedirectIt)
{
    std::filesystem::create_directories(dir / "docs");
    std::filesystem::create_directories(dir / "elsewhere");
    Json grant = pick("mdann", dir / "docs/new");
    // Between the folder checks and the write, the folder is moved away and a
    // link to another folder takes its name.
    files::set_checked_write_pause([&] {
        std::filesystem::rename(dir / "docs", dir / "docs.real");
        std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "docs");
    });
    auto written = app.call(table, "write_granted", write(grant, "mine", nullptr));
    // Cleared before the assertion, which can leave the test early: the hook refers to this test's
    // locals and must not run during a later write.
    files::set_checked_write_pause(nullptr);
    // The save succeeds and lands in the folder that was checked, now called docs.real, instead of
    // following the path to the link.
    ASSERT_TRUE(written.outcome) << written.outcome.error().payload;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
    EXPECT_EQ(read_file(dir / "docs.real/new.mdann"), "mine");
    // After the swap the grant no longer reaches its folder at all.
    EXPECT_EQ(
        err("read_granted", read_args(grant)), error("blocked", "The selected folder changed; choose the file again"));
}

TEST_F(GrantedFiles, TheGrantedFolderIsTheSameFolderNotTheSamePath)
{
    // A folder chosen through a link is granted on the folder it leads to.
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "via");
    Json grant = pick("mdann", dir / "via/plan");
    // The path is resolved when the grant is made, so it names real and not via.
    EXPECT_EQ(grant["path"], (dir / "real/plan.mdann").string());
    const Json first = ok("write_granted", write(grant, "one", nullptr));
    EXPECT_EQ(ok("read_granted", read_args(grant))["contents"], "one");

    // Another folder put under the granted path is not the granted folder.
    std::filesystem::rename(dir / "real", dir / "old");
    // The replacement has the same path, file name and content, so a fingerprint check alone would
    // accept it. Only the identity of the folder tells them apart.
    std::filesystem::create_directories(dir / "real");
    write_file(dir / "real/plan.mdann", "one");
    const Json changed = error("blocked", "The selected folder changed; choose the file again");
    EXPECT_EQ(err("read_granted", read_args(grant)), changed);
    EXPECT_EQ(err("write_granted", write(grant, "two", first)), changed);
    EXPECT_EQ(read_file(dir / "real/plan.mdann"), "one");
    EXPECT_EQ(read_file(dir / "old/plan.mdann"), "one");
}

// Media goes into a folder named after the export, here notes_media beside notes.md. The test did
// not create that folder, so the command has to.
TEST_F(GrantedFiles, MediaBesideMarkdownExports)
{
    Json grant = pick("md", dir / "notes");
    const Json media = {{"grantId", grant["id"]}, {"contents", platform::base64_encode("png")}};
    auto media_args = [&](const Json& grant_id, const std::string& name) {
        Json args = media;
        args["grantId"] = grant_id;
        args["name"] = name;
        return args;
    };
    auto with_name = [&](const std::string& name) { return media_args(grant["id"], name); };

    EXPECT_TRUE(ok("write_granted_media", with_name("img.png")).is_null());
    EXPECT_EQ(read_file(dir / "notes_media/img.png"), "png");
    EXPECT_TRUE(ok("write_granted_media", with_name("img.png")).is_null()); // replaced without a check

    const Json invalid = error("blocked", "Invalid export media target");
    // Separators and a colon could lead out of the media folder, and Windows drops a trailing dot
    // or space, so the file would get another name than the one asked for.
    for (const std::string name : {"a/b.png", "a\\b.png", "c:d.png", "..", ".", "", "dot.", "space "})
        EXPECT_EQ(err("write_granted_media", with_name(name)), invalid) << name;

    // The name a.png is valid, so it is the mdann kind of the grant that is refused.
    Json session = pick("mdann", dir / "session");
    EXPECT_EQ(err("write_granted_media", media_args(session["id"], "a.png")), invalid);

    // An mdannt grant gets past the kind check, which lets this case reach the check for a linked
    // folder.
    Json linked = pick("mdannt", dir / "tpl");
    std::filesystem::create_directory(dir / "target");
    std::filesystem::create_directory_symlink(dir / "target", dir / "tpl_media");
    EXPECT_EQ(err("write_granted_media", media_args(linked["id"], "a.png")),
        error("blocked", "Export media folder is a symbolic link"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "target"));
}

TEST_F(GrantedFiles, LibraryGrantsNeedCloudSync)
{
    // A path passed in by the caller, not chosen in a dialog, gets the same answer as an unknown
    // grant.
    EXPECT_EQ(err("grant_library_path", {{"path", (dir / "x.mdann").string()}}), kUnknownGrant);
}

TEST(LibraryGate, SyncStatusDecidesTheWrite)
{
    using cloud_sync::DocSyncState;
    // The document's status as the engine reports it: state, read-only, changed on disk.
    auto status = [](DocSyncState state, bool read_only, bool disk_changed) {
        return std::optional(cloud_sync::DocumentSyncStatus {"a.mdann", state, std::nullopt, disk_changed, read_only});
    };
    // An empty refused means the write may go ahead, which includes a document with no sync status
    // and one whose lock was lost. Read-only is decided first: synced, read-only and changed on
    // disk gives locked, not a conflict. A remote deletion is locked when read-only and a conflict
    // otherwise.
    struct Case {
        std::optional<cloud_sync::DocumentSyncStatus> status;
        std::optional<lib::ErrorKind> refused;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {status(DocSyncState::synced, false, false), std::nullopt},
        {status(DocSyncState::lockLost, false, false), std::nullopt},
        {status(DocSyncState::synced, true, true), lib::ErrorKind::locked},
        {status(DocSyncState::deletedRemote, true, false), lib::ErrorKind::locked},
        {status(DocSyncState::pending, false, true), lib::ErrorKind::revisionConflict},
        {status(DocSyncState::deletedRemote, false, false), lib::ErrorKind::revisionConflict},
    };
    for (const auto& c : cases) {
        auto gate = files::library_gate(c.status);
        EXPECT_EQ(gate.has_value(), !c.refused.has_value());
        // The error is read only when a refusal was both expected and given; the check above
        // already reports a mismatch.
        if (!gate && c.refused) {
            EXPECT_EQ(gate.error().code, *c.refused);
        }
    }
}

} // namespace files_grants_test
