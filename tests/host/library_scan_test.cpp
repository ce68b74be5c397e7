/*
 * Runs the folder scan and the single-file readers of the library against real files in a
 * temporary folder. Tests lay out files, links and folders, scan them, and compare what comes
 * back: documents with hash, size and time, paths that can't be used, and folders that were
 * listed. A sync index passed to the scan can stand in for reading a file, but only while its size
 * and time match, so several tests set file times by hand to steer that choice.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "library/scan.h"
#include "platform/sha256.h"
#include "settings_fixtures.h"
#include "tests_support.h"

namespace library_scan_test {

namespace fs = std::filesystem;
using testing_support::write_file;

// The initializer of folder reads dir, and members are built in the order they are declared, so
// dir has to stay first. The constructor creates the Library folder because a scan of a missing
// one is an error.
struct ScanFixture : ::testing::Test {
    testing_support::TempDir dir;
    fs::path folder = dir / "Library";
    ScanFixture() { fs::create_directories(folder); }

    // Unwraps the result with value(), so it suits scans that are expected to succeed. A failing
    // scan is tested by calling scan_library directly.
    library::LibraryScan scan(const library::SyncIndex& index = {}, const std::set<std::string>& rehash = {})
    {
        return library::scan_library(folder, index, rehash).value();
    }
    static std::vector<std::string> paths(const library::LibraryScan& scan)
    {
        std::vector<std::string> out;
        for (const auto& doc : scan.documents)
            out.push_back(doc.rel_path);
        return out;
    }
};

TEST_F(ScanFixture, WhatCountsAsADocument)
{
    fs::create_directories(folder / ".trash");
    write_file(folder / ".trash" / "old.mdann", "x");
    write_file(folder / ".korvel-sync.json", "{}");
    write_file(folder / ".korvel-sync.lock", "");
    // The trash holds an .mdann file, yet it adds neither a document nor a listed folder, and the
    // two sync files aren't reported either.
    EXPECT_TRUE(scan().documents.empty());
    EXPECT_EQ(scan().listed_folders, (std::set<std::string> {""}));

    write_file(folder / "b.mdann", "bee");
    fs::create_directories(folder / "Work" / "Deep");
    write_file(folder / "Work" / "Deep" / "a.mdann", "ay");
    write_file(folder / "Notes.MDANN", "n");
    write_file(folder / "x.txt", "t");
    fs::create_directories(folder / ".git");
    write_file(folder / ".git" / "c.mdann", "c");
    fs::create_symlink(folder / "b.mdann", folder / "link.mdann");
    fs::create_directory_symlink(folder / "Work", folder / "Linked");
    // Decomposed "é" is listed as named on disk: that is the name it is opened by.
    write_file(folder / "Cafe\xcc\x81.mdann", "cafe");

    const auto found = scan();
    // The order is by bytes of the whole path: "C" is 0x43, "W" 0x57 and "b" 0x62, which puts
    // b.mdann at index 2 for the checks below. Neither link shows up, nor anything from .git.
    EXPECT_EQ(paths(found), (std::vector<std::string> {"Cafe\xcc\x81.mdann", "Work/Deep/a.mdann", "b.mdann"}));
    EXPECT_EQ(found.documents[2].content_hash, platform::sha256_hex("bee"));
    EXPECT_EQ(found.documents[2].size, 3u);
    // The ending in capitals makes the file unusable rather than ignored, so its path stays taken.
    // x.txt is in neither list.
    EXPECT_EQ(found.unusable_paths, (std::set<std::string> {"Notes.MDANN"}));
    EXPECT_EQ(found.listed_folders, (std::set<std::string> {"", "Work", "Work/Deep"}));

    EXPECT_FALSE(found.path_is_free("b.mdann"));
    EXPECT_FALSE(found.path_is_free("Notes.MDANN"));
    EXPECT_TRUE(found.path_is_free("gone.mdann"));
    EXPECT_TRUE(found.path_is_free("Work/gone.mdann"));
    EXPECT_FALSE(found.path_is_free("Elsewhere/gone.mdann")); // a folder not listed
}

TEST_F(ScanFixture, AnUnchangedStampTrustsTheIndexUnlessSaved)
{
    write_file(folder / "a.mdann", "real");
    struct stat info { };
    ASSERT_EQ(::stat((folder / "a.mdann").c_str(), &info), 0);
    // Has to come out exactly as the scan computes it, in whole milliseconds: 1 s and 234,567,890
    // ns give 1234.
    const std::int64_t mtime_ms = info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    // The recorded hash is not the file's: reading the file would show.
    library::SyncIndex index;
    index.docs["d1"] = {"a.mdann", 1, "", "recorded", "", 4, mtime_ms};
    EXPECT_EQ(scan(index).documents.at(0).content_hash, "recorded");
    // Naming the path in the rehash set forces a reading although size and time still match the
    // index.
    EXPECT_EQ(scan(index, {"a.mdann"}).documents.at(0).content_hash, platform::sha256_hex("real"));
    index.docs["d1"].plain_hash.clear();
    EXPECT_EQ(scan(index).documents.at(0).content_hash, platform::sha256_hex("real"));
    // The time still matches but the size is 5 where "real" has 4 bytes, so the recorded hash is
    // passed over.
    index.docs["d1"] = {"a.mdann", 1, "", "recorded", "", 5, mtime_ms};
    EXPECT_EQ(scan(index).documents.at(0).content_hash, platform::sha256_hex("real"));
}

TEST_F(ScanFixture, StableReadingsOldTimesAndFreshOnes)
{
    const fs::path file = folder / "a.mdann";
    write_file(file, "abc");
    // A time before 1970 must stay negative, -5 s becoming -5000 ms, and not be mistaken for the 0
    // that means no time was kept.
    timespec times[2] = {{-5, 0}, {-5, 0}}; // 1969-12-31T23:59:55Z
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto state = std::get<library::LocalFileState>(library::local_file_state(file).value());
    EXPECT_EQ(state.bytes, "abc");
    EXPECT_EQ(state.content_hash, platform::sha256_hex("abc"));
    EXPECT_EQ(state.mtime_ms, -5000);
    EXPECT_EQ(scan().documents.at(0).mtime_ms, -5000);

    // Written less than two seconds before the reading: no time to keep, so the
    // next scan hashes it even if a write in the same tick left size and time.
    for (const auto& [age, kept] :
        {std::pair {std::chrono::milliseconds(0), false}, {std::chrono::milliseconds(500), false},
            {std::chrono::milliseconds(10'000), true}, {std::chrono::milliseconds(3'600'000), true}}) {
        write_file(file, "abc");
        const auto when = fs::file_time_type::clock::now() - age;
        fs::last_write_time(file, when);
        // The file clock may count from another epoch than the system clock, so the time is
        // converted before it is compared in milliseconds.
        const std::int64_t written = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::file_clock::to_sys(when).time_since_epoch())
                                         .count();
        const auto stamp = std::get<library::FileStamp>(library::local_file_stamp(file).value());
        const auto read = std::get<library::LocalFileState>(library::local_file_state(file).value());
        EXPECT_EQ(stamp.mtime_ms, kept ? written : 0) << age.count();
        EXPECT_EQ(read.mtime_ms, kept ? written : 0) << age.count();
        EXPECT_EQ(stamp.content_hash, platform::sha256_hex("abc"));
    }

    auto missing = library::local_file_stamp(folder / "gone.mdann");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, lib::ErrorKind::io);
    EXPECT_TRUE(missing.error().message.starts_with("Could not read " + (folder / "gone.mdann").string() + ": "));

    // Without the Library folder itself there is nothing to scan.
    auto gone = library::scan_library(dir / "Nowhere", {}, {});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message.starts_with("Could not read "));
}

} // namespace library_scan_test
