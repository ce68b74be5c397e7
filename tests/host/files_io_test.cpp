/*
 * Runs the file functions against real folders and checks both the results and what stays on disk.
 * Each test that touches the disk builds its own TempDir, calls atomic_write, fingerprint_file or
 * read_limited, then looks at bytes, mode bits or leftover temporary files. Failures come from
 * real system conditions, such as a file-size limit, a folder in the target's place or a plain
 * file in the middle of a path, so several expected messages end in the system's own error text.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "files/files.h"
#include "settings_fixtures.h"
#include "tests_support.h"

namespace files_io_test {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
// compares directly with an octal such as 0640.
mode_t mode_of(const std::filesystem::path& path)
{
    struct stat info { };
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Everything in the folder whose name ends in ".tmp".
std::vector<std::string> leftovers(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    // extension() starts at the last dot, so ".plan.mdann.<uuid>.tmp" is listed, while a file
    // named just ".tmp" has no extension and is not.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
}

TEST(AtomicWrite, CreatesMissingFoldersAndKeepsTargetBits)
{
    TempDir dir;
    // None of a, b and c exists yet, so the first write has to create the whole chain.
    const auto target = dir / "a/b/c/plan.mdann";
    ASSERT_TRUE(files::atomic_write(target, "one"));
    EXPECT_EQ(read_file(target), "one");

    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(files::atomic_write(target, "two"));
    EXPECT_EQ(read_file(target), "two");
    // The rename puts a new file in place of the old one, so the 0640 set above survives only if
    // the write carries it over.
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

TEST(AtomicWrite, PrivateStoresAreOwnerOnly)
{
    TempDir dir;
    const auto target = dir / "data/store.json";
    // The audience governs the folder created on the way as well as the file.
    ASSERT_TRUE(files::atomic_write(target, "[]", files::Audience::private_store));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(target.parent_path()), 0700u);
}

TEST(AtomicWrite, TemporaryNameBesideTheTarget)
{
    const auto temp = files::temporary_path("/docs/plan.mdann");
    const std::string name = temp.filename().string();
    EXPECT_EQ(temp.parent_path(), "/docs");
    // 36 is the length of a UUID and 4 that of ".tmp", so this name has 12 + 36 + 4 = 52 bytes.
    ASSERT_EQ(name.size(), std::string(".plan.mdann.").size() + 36 + 4);
    EXPECT_TRUE(name.starts_with(".plan.mdann."));
    EXPECT_TRUE(name.ends_with(".tmp"));
    // Two writes to one target must not share a temporary file.
    EXPECT_NE(files::temporary_path("/docs/plan.mdann"), temp);

    // A name that is not UTF-8 is replaced by "document".
    EXPECT_TRUE(files::temporary_path("/docs/bad\xff.md").filename().string().starts_with(".document."));
    // A bare file name has an empty parent, so the current folder is named explicitly and the
    // temporary file still lies beside its target.
    EXPECT_EQ(files::temporary_path("plan.md").parent_path(), ".");
}

TEST(AtomicWrite, FailureMidwayKeepsOldBytesAndLeavesNoTemporaryFile)
{
    TempDir dir;
    const auto target = dir / "plan.mdann";
    write_file(target, "old content");

    // The file-size limit makes the write stop part way, as a full disk would.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit drops, so it can be raised again. With SIGXFSZ ignored, a write past
    // 4096 bytes returns an error instead of ending the process.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and checked after the limit is restored, because the limit holds for the
    // whole process and would break later writes too.
    auto written = files::atomic_write(target, std::string(100'000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, lib::ErrorKind::io);
    EXPECT_EQ(written.error().message, "Could not write " + target.string() + ": File too large");
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(AtomicWrite, FailedRenameNamesTheTargetAndRemovesTheTemporaryFile)
{
    TempDir dir;
    const auto target = dir / "busy";
    // A file cannot be renamed onto a folder, so the temporary file is written in full and only
    // the last step fails.
    std::filesystem::create_directories(target / "inside");
    auto written = files::atomic_write(target, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Could not write " + target.string() + ": Is a directory");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(AtomicWrite, UncreatableFolderIsReported)
{
    TempDir dir;
    write_file(dir / "file", "x");
    // "file" is a regular file, so "file/sub" cannot be created. The message names that folder,
    // not the document.
    auto written = files::atomic_write(dir / "file/sub/plan.md", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Could not create " + (dir / "file/sub").string() + ": Not a directory");
}

TEST(Fingerprint, OfFilesAndBytes)
{
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "a", "same");
    write_file(dir / "b", "same");
    write_file(dir / "c", "diff");
    std::filesystem::create_directory(dir / "folder");

    auto empty = files::fingerprint_file(dir / "empty");
    // The outer result tells whether reading worked, the inner optional whether the file exists. A
    // missing file is therefore a success without a value, while a folder is an error.
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ(**empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*files::fingerprint_file(dir / "a"), *files::fingerprint_file(dir / "b"));
    EXPECT_NE(*files::fingerprint_file(dir / "a"), *files::fingerprint_file(dir / "c"));
    EXPECT_EQ(**files::fingerprint_file(dir / "a"), files::fingerprint_bytes("same"));

    auto missing = files::fingerprint_file(dir / "nothing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto folder = files::fingerprint_file(dir / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Could not read the selected file");

    // Larger than one 64 KiB chunk.
    const std::string big(200'000, 'q');
    write_file(dir / "big", big);
    EXPECT_EQ(**files::fingerprint_file(dir / "big"), files::fingerprint_bytes(big));
}

TEST(ReadLimited, SixtyFourMebibytesAndNotOneByteMore)
{
    TempDir dir;
    const auto path = dir / "big";
    write_file(path, "");
    // Growing the file by resize sets its length without writing 64 MiB of data from the test.
    std::filesystem::resize_file(path, files::kMaxFileBytes);
    auto read = files::read_limited(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), files::kMaxFileBytes);

    std::filesystem::resize_file(path, files::kMaxFileBytes + 1);
    auto over = files::read_limited(path);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), lib::AppError::parse(files::kTooLargeMessage));
}

TEST(ReadLimited, RefusesLinksAndNonFiles)
{
    TempDir dir;
    write_file(dir / "real", "text");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    ::mkfifo((dir / "pipe").c_str(), 0600);
    struct Case {
        std::string name;
        lib::ErrorKind code;
        std::string message;
    } cases[] = {
        {"link", lib::ErrorKind::blocked, std::string(files::kSymlinkMessage)},
        {"pipe", lib::ErrorKind::io, "Could not read the selected file"},
        {"missing", lib::ErrorKind::io, "Could not read the selected file"},
    };
    // Opening a pipe that has no writer normally blocks, so the "pipe" case would hang if
    // read_limited waited for one.
    for (const auto& c : cases) {
        auto read = files::read_limited(dir / c.name);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), lib::AppError::make(c.code, c.message)) << c.name;
    }
    // The link's target reads well by its own name, so the refusal above is due to the link.
    EXPECT_EQ(*files::read_limited(dir / "real"), "text");
}

} // namespace files_io_test
