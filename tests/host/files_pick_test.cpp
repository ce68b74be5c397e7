/*
 * Drives the pick_document command with scripted dialog answers, and choose_folder directly. A
 * test queues answers in app.dialogs before the call that uses them, and reads the requests made
 * from app.dialogs_shown. A successful pick gives a grant with an id, a path and a fingerprint;
 * the tests compare these with the files on disk and pass them on to write_granted to see whether
 * the grant allows writing.
 */
#include <gtest/gtest.h>

#include "files/files.h"
#include "files_fixture.h"

namespace files_pick_test {

using lib::Json;
using testing_support::write_file;

class PickDocument : public testing_support::HostFixture {
protected:
    // Without a default name the argument is sent as null, not left out.
    lib::Json pick_args(const std::string& kind, Json default_name = nullptr)
    {
        return {{"kind", kind}, {"defaultName", default_name}};
    }
};

TEST_F(PickDocument, UnknownKindsShowNoDialog)
{
    // Kinds match by exact text, so "MD" is refused although "md" is known.
    for (const char* kind : {"pdf", "MD", "Open", ""})
        EXPECT_EQ(err("pick_document", pick_args(kind)), error("blocked", "Unknown file picker")) << kind;
    EXPECT_TRUE(app.dialogs_shown.empty());
}

TEST_F(PickDocument, DialogOfEachKind)
{
    // Cancelling is a normal outcome and answers null, not an error.
    app.dialogs.push({{"cancel", true}});
    EXPECT_TRUE(ok("pick_document", pick_args("open", "Report.docx")).is_null());
    app.dialogs.push({{"cancel", true}});
    EXPECT_TRUE(ok("pick_document", pick_args("pptx")).is_null());
    ASSERT_EQ(app.dialogs_shown.size(), 2u);
    EXPECT_EQ(app.dialogs_shown[0],
        (nlohmann::json {{"dialog", "open"},
            {"filter", {{"name", "Documents"}, {"extensions", {"mdann", "mdannt", "md", "docx", "pptx"}}}},
            {"defaultName", "Report.docx"}}));
    // A save dialog filters on the one extension of its kind, where the open dialog above offers
    // five at once.
    EXPECT_EQ(app.dialogs_shown[1],
        (nlohmann::json {{"dialog", "save"}, {"filter", {{"name", "PowerPoint"}, {"extensions", {"pptx"}}}},
            {"defaultName", nullptr}}));
}

TEST_F(PickDocument, SaveTargetsCarryTheirExtension)
{
    // "typed" is what the dialog returns, "granted" what the grant must name. "notes.markdown"
    // does not end in ".md" and becomes "notes.markdown.md", while "NOTES.MD" stays, as case is
    // ignored. ".mdannt" counts as having its extension already.
    struct Case {
        std::string kind, typed, granted;
    } cases[] = {
        {"md", "notes", "notes.md"},
        {"md", "notes.markdown", "notes.markdown.md"},
        {"md", "NOTES.MD", "NOTES.MD"},
        {"docx", "report.txt", "report.txt.docx"},
        {"mdannt", ".mdannt", ".mdannt"},
    };
    for (const auto& c : cases) {
        Json grant = pick(c.kind, dir / c.typed);
        EXPECT_EQ(grant["path"], (dir / c.granted).string()) << c.typed;
    }
}

TEST_F(PickDocument, AppendedExtensionOverExistingFileAsksFirst)
{
    // The user picks "report.txt", which does not exist, so the dialog had no reason to warn about
    // the file that the appended name would hit.
    write_file(dir / "report.txt.md", "keep");
    app.dialogs.push({{"path", (dir / "report.txt").string()}});
    // Answers are used in order: first the path, then the reply to the overwrite question. A
    // refusal ends like a cancel, with null.
    app.dialogs.push({{"confirm", false}});
    EXPECT_TRUE(ok("pick_document", pick_args("md")).is_null());
    EXPECT_EQ(app.dialogs_shown.back(), (nlohmann::json {{"confirmOverwrite", (dir / "report.txt.md").string()}}));

    app.dialogs.push({{"path", (dir / "report.txt").string()}});
    app.dialogs.push({{"confirm", true}});
    Json grant = ok("pick_document", pick_args("md"));
    // The grant describes the file about to be replaced, and shows that confirming has not yet
    // changed it.
    EXPECT_EQ(grant["fingerprint"], files::fingerprint_bytes("keep"));

    // A name that already carries the extension was confirmed by the dialog itself.
    const auto shown = app.dialogs_shown.size();
    pick("md", dir / "report.txt.md");
    // The one further dialog is the save dialog, with no overwrite question after it.
    EXPECT_EQ(app.dialogs_shown.size(), shown + 1);
}

TEST_F(PickDocument, AnswersOtherThanAFile)
{
    app.dialogs.push({{"url", "https://example.invalid/a.md"}});
    EXPECT_EQ(err("pick_document", pick_args("open")), error("blocked", "Choose a local file"));
    // Unlike a cancel, a picker that closes without an answer is an error.
    app.dialogs.push({{"close", true}});
    EXPECT_EQ(err("pick_document", pick_args("open")), error("cancelled", "File picker closed"));
    app.dialogs.push({{"cancel", true}});
    EXPECT_TRUE(ok("pick_document", pick_args("image")).is_null());
}

TEST_F(PickDocument, WritableOnlyForSavesAndOpenedSessions)
{
    // Each file contains its own name, so the loop can work out the expected fingerprint from the
    // name.
    for (const char* name : {"a.mdann", "b.MdAnn", "c.md", "d.docx", "e.png"})
        write_file(dir / name, name);
    // An opened "c.md" is read-only, but the same file picked as a save target is writable. The
    // refused write in between must leave it as it was, or its second fingerprint would not match.
    struct Case {
        std::string kind, name;
        bool writable;
    } cases[] = {
        {"open", "a.mdann", true},
        {"template", "b.MdAnn", true},
        {"open", "c.md", false},
        {"open", "d.docx", false},
        {"image", "e.png", false},
        {"md", "c.md", true},
    };
    for (const auto& c : cases) {
        Json grant = pick(c.kind, dir / c.name);
        EXPECT_EQ(grant["fingerprint"], files::fingerprint_bytes(c.name));
        // The grant's own fingerprint is passed as the expected one, so a refusal cannot come from
        // changed content.
        auto written = app.call(table, "write_granted",
            Json {
                {"grantId", grant["id"]}, {"contents", "new"}, {"binary", false}, {"expected", grant["fingerprint"]}});
        EXPECT_EQ(written.outcome.has_value(), c.writable) << c.kind << " " << c.name;
    }
}

TEST_F(PickDocument, ChosenLinkIsRefused)
{
    write_file(dir / "real.mdann", "x");
    std::filesystem::create_symlink(dir / "real.mdann", dir / "link.mdann");
    app.dialogs.push({{"path", (dir / "link.mdann").string()}});
    EXPECT_EQ(err("pick_document", pick_args("open")), error("blocked", std::string(files::kSymlinkMessage)));
}

TEST(ChooseFolder, AnswersEachKindOfChoiceOnce)
{
    std::vector<nlohmann::json> shown;
    files::ScriptedFileDialogs dialogs(nlohmann::json::array({{{"path", "/home/ada/Library"}}, {{"cancel", true}},
                                           {{"url", "smb://x/y"}}, {{"close", true}}}),
        [&](const nlohmann::json& request) { shown.push_back(request); });
    // Three outcomes fit in one answer: a path, an empty optional for a cancel, and an error.
    std::vector<lib::Result<std::optional<std::string>>> answers;
    for (int i = 0; i < 4; ++i)
        files::choose_folder(
            dialogs, [&](lib::Result<std::optional<std::string>> chosen) { answers.push_back(chosen); });
    // Nothing runs between the loop and this check, so each of the four calls must already have
    // answered, and just once.
    ASSERT_EQ(answers.size(), 4u);
    ASSERT_TRUE(answers[0] && answers[1]);
    EXPECT_EQ(*answers[0], std::optional<std::string>("/home/ada/Library"));
    EXPECT_EQ(*answers[1], std::optional<std::string>());
    ASSERT_FALSE(answers[2]);
    EXPECT_EQ(answers[2].error().message, "Choose a local folder");
    // A dialog that goes away unanswered still answers, as closed.
    ASSERT_FALSE(answers[3]);
    EXPECT_EQ(answers[3].error().code, lib::ErrorKind::cancelled);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0]["dialog"], "folder");
}

} // namespace files_pick_test
