#include <gtest/gtest.h>

#include <filesystem>

#include "library/paths.h"
#include "settings_fixtures.h"
#include "tests_support.h"

namespace library_paths_test {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

std::string refusal(std::string_view path)
{
    auto checked = library::validate_rel_path(path);
    if (checked) return "valid";
    EXPECT_EQ(checked.error().code, lib::ErrorKind::parse);
    const std::string marker = " is not a valid document path in the Library: ";
    const auto at = checked.error().message.find(marker);
    return at == std::string::npos ? checked.error().message : checked.error().message.substr(at + marker.size());
}

TEST(LibraryPaths, RulesAreCheckedInOrder)
{
    const std::string two_byte_512 = [] {
        std::string s;
        for (int i = 0; i < 506; ++i)
            s += "\xc3\xa9";
        return s + ".mdann";
    }();
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {"", "it is empty"},
        {two_byte_512, "valid"},
        {std::string(507, 'a') + ".mdann", "it is longer than 512 characters"},
        {"a:b\\c.mdann", "it contains a backslash"},
        {"a:b.mdann", "it contains a colon"},
        {"a\x7f.mdann", "it contains a control character"},
        {"Notes.MDANN", "it does not end in .mdann"},
        {".mdann", "it does not end in .mdann"},
        {"a//b.mdann", "it has an empty path segment"},
        {"/b.mdann", "it has an empty path segment"},
        {"./b.mdann", "it has a . or .. segment"},
        {".git/b.mdann", "a path segment starts with a dot"},
        {"a./b.mdann", "a path segment ends in a dot or a space"},
        {"a /b.mdann", "a path segment ends in a dot or a space"},
        {"aux/./b.mdann", "a path segment is a name Windows reserves for a device"},
        {"Con.notes.mdann", "a path segment is a name Windows reserves for a device"},
        {"lpt9.mdann", "a path segment is a name Windows reserves for a device"},
        {"COM0.mdann", "valid"},
        {"com10.mdann", "valid"},
        {"console.mdann", "valid"},
        {"Projects/Plans/Q3 review.mdann", "valid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.path), c.reason) << c.path;
}

TEST(LibraryPaths, RefusalQuotesThePathAsALiteral)
{
    auto checked = library::validate_rel_path("a\t\"b\\\x01.mdann");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
        R"("a\t\"b\\\u{1}.mdann" is not a valid document path in the Library: it contains a backslash)");
}

struct LibraryFolderFixture : ::testing::Test {
    TempDir dir;
    fs::path library = dir / "Library";
    fs::path outside = dir / "Outside";
    LibraryFolderFixture()
    {
        fs::create_directories(library / "Projects");
        fs::create_directories(outside);
    }
};

TEST_F(LibraryFolderFixture, ResolvingStaysInsideTheFolder)
{
    // A missing document whose folders do not exist yet is fine.
    EXPECT_EQ(library::resolve_library_path(library, "New/Deep/x.mdann").value(), library / "New/Deep/x.mdann");
    write_file(outside / "t.mdann", "x");
    fs::create_symlink(outside / "t.mdann", library / "link.mdann");
    fs::create_directory_symlink(outside, library / "Away");
    const struct {
        std::string rel;
        std::string message;
    } refused[] = {
        {"link.mdann", (library / "link.mdann").string() + " is not inside the Library folder: it is a symlink"},
        {"Away/t.mdann",
            (library / "Away/t.mdann").string()
                + " is not inside the Library folder: a folder on the way to it leaves the Library"},
        {"Away/new/t.mdann",
            (library / "Away/new/t.mdann").string()
                + " is not inside the Library folder: a folder on the way to it leaves the Library"},
    };
    for (const auto& r : refused) {
        auto resolved = library::resolve_library_path(library, r.rel);
        ASSERT_FALSE(resolved) << r.rel;
        EXPECT_EQ(resolved.error(), lib::AppError::make(lib::ErrorKind::parse, r.message));
    }
    EXPECT_FALSE(library::resolve_library_path(library, "a:b.mdann"));
}

TEST_F(LibraryFolderFixture, RelativePathsOfFilesOnDisk)
{
    write_file(library / "Projects" / "Plan.mdann", "x");
    EXPECT_EQ(
        library::relative_document_path(library, library / "Projects" / "Plan.mdann").value(), "Projects/Plan.mdann");
    // Written with a trailing separator or a doubled one, the folder is the same.
    EXPECT_EQ(library::relative_document_path(library.string() + "//", library / "Projects/./Plan.mdann").value(),
        "Projects/Plan.mdann");
    // A file that does not exist yet, below a folder that does not either.
    EXPECT_EQ(library::relative_document_path(library, library / "New" / "b.mdann").value(), "New/b.mdann");
    // A decomposed accented name comes back as it is named on disk, which is another name than the composed one.
    write_file(library / "Cafe\xcc\x81.mdann", "decomposed");
    EXPECT_EQ(library::relative_document_path(library, library / "Cafe\xcc\x81.mdann").value(), "Cafe\xcc\x81.mdann");
    EXPECT_EQ(library::relative_document_path(library, library / "Caf\xc3\xa9.mdann").value(), "Caf\xc3\xa9.mdann");
    EXPECT_TRUE(library::same_document_name("Cafe\xcc\x81.mdann", "Caf\xc3\xa9.mdann"));
    EXPECT_FALSE(library::same_document_name("Cafe.mdann", "Caf\xc3\xa9.mdann"));

    auto itself = library::relative_document_path(library, library);
    ASSERT_FALSE(itself);
    EXPECT_EQ(itself.error().message, "\"\" is not a valid document path in the Library: it is empty");
    auto away = library::relative_document_path(library, outside / "t.mdann");
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error(),
        lib::AppError::make(
            lib::ErrorKind::parse, (outside / "t.mdann").string() + " is not inside the Library folder"));
    auto not_text = library::relative_document_path(library, library / "bad\xff.mdann");
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().message, "That file's name is not valid text");
    auto no_folder = library::relative_document_path(dir / "missing", library / "x.mdann");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().code, lib::ErrorKind::io);
}

TEST(LibraryNames, CleaningAndStems)
{
    EXPECT_EQ(library::clean_name_part("  My:PC\t\n"), "My PC");
    EXPECT_EQ(library::clean_name_part("a\xc2\xa0\xe3\x80\x80"
                                       "b"),
        "a b"); // no-break space, ideographic space
    EXPECT_EQ(library::clean_name_part("\"*/:<>?\\|"), "");
    EXPECT_EQ(library::clean_file_stem("a/b/Report.MDANN"), "Report");
    EXPECT_EQ(library::clean_file_stem("a/.mdann"), "Document");
    EXPECT_EQ(library::clean_file_stem("a/???.mdann"), "Document");
    EXPECT_EQ(library::strip_document_extension("x.txt"), std::nullopt);
    EXPECT_EQ(library::format_conflict_time(0), "1970-01-01");
    EXPECT_EQ(library::format_conflict_time(-1), "1969-12-31");
    EXPECT_EQ(library::format_conflict_time(1772892903000), "2026-03-07");
    EXPECT_EQ(cloud_sync::join_library_path("", "a.mdann"), "a.mdann");
    EXPECT_EQ(cloud_sync::join_library_path("x/y", "a.mdann"), "x/y/a.mdann");
}

TEST_F(LibraryFolderFixture, FreeNamesConflictCopiesAndTheTrash)
{
    write_file(library / "X.mdann", "x");
    EXPECT_EQ(library::unique_name(library, "X").value(), library / "X-2.mdann");
    for (int n = 2; n <= 999; ++n)
        write_file(library / ("X-" + std::to_string(n) + ".mdann"), "x");
    auto full = library::unique_name(library, "X");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "Too many files already named like X in " + library.string());

    // A device name made only of removed characters leaves two spaces before the date.
    EXPECT_EQ(library::conflict_copy_name(library, "Plans", "::", "2026-03-07").value(),
        "Plans (conflict from  2026-03-07).mdann");
    write_file(library / "Plans (conflict from Office PC 2026-03-07).mdann", "x");
    EXPECT_EQ(library::conflict_copy_name(library, "Plans", " Office\tPC ", "2026-03-07").value(),
        "Plans (conflict from Office PC 2026-03-07)-2.mdann");

    write_file(library / "Projects" / "Plans.mdann", "plans");
    const auto moved = library::move_to_trash(library, "Projects/Plans.mdann", 1772892903000).value();
    EXPECT_EQ(moved, library / ".trash" / "20260307T141503Z-Plans.mdann");
    EXPECT_EQ(testing_support::read_file(moved), "plans");
    EXPECT_FALSE(fs::exists(library / "Projects" / "Plans.mdann"));
    write_file(library / "Projects" / "Plans.mdann", "again");
    EXPECT_EQ(library::move_to_trash(library, "Projects/Plans.mdann", 1772892903000).value(),
        library / ".trash" / "20260307T141503Z-Plans-2.mdann");

    EXPECT_FALSE(library::destination_occupied(library / "X.mdann", library / "none.mdann"));
    EXPECT_FALSE(library::destination_occupied(library / "X.mdann", library / "Projects/../X.mdann"));
    EXPECT_TRUE(library::destination_occupied(library / "X.mdann", library / "X-2.mdann"));
}

} // namespace library_paths_test
