// What a write leaves behind: the folder flushed after the rename, and the
// temporary files of writes that were killed midway.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/files.h"
#include "files_fixture.h"
#include "lib/setup.h"
#include "platform/atomic_replace.h"
#include "platform/random.h"
#include "platform/utf8.h"
#include "recovery/recovery.h"

namespace files_leftovers_test {

using lib::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Read by fsync without the mutex, hence atomic. It is true only while folders_synced_by runs its
// work.
std::atomic<bool> g_watch_fsync {false};
std::mutex g_synced_mutex;
// Device and inode identify a folder whatever path or descriptor it was opened by; fsync is given
// nothing but a descriptor.
std::set<std::pair<dev_t, ino_t>> g_synced_folders;

std::pair<dev_t, ino_t> identity_of(const std::filesystem::path& path)
{
    struct stat info { };
    ::stat(path.c_str(), &info);
    return {info.st_dev, info.st_ino};
}

// The folders flushed while `work` ran.
std::set<std::pair<dev_t, ino_t>> folders_synced_by(const std::function<void()>& work)
{
    {
        // The lock ends with this block, before the work runs. The work reaches fsync, which takes
        // the same mutex, so holding it here would deadlock.
        std::lock_guard guard(g_synced_mutex);
        g_synced_folders.clear();
    }
    g_watch_fsync = true;
    work();
    g_watch_fsync = false;
    std::lock_guard guard(g_synced_mutex);
    return g_synced_folders;
}

// Sets a file's change time `minutes` into the past.
void age(const std::filesystem::path& path, int minutes)
{
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // The first entry is the access time, the second the modification time. Both move back, so 11
    // minutes means 660 seconds before now.
    times[0].tv_sec -= minutes * 60;
    times[1] = times[0];
    // Without AT_SYMLINK_NOFOLLOW, ageing a link would change the time of the file it points to.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Hidden names and subfolders are included, but not what lies inside the subfolders. A set makes
// the comparison independent of the listing order.
std::set<std::string> names_in(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A file (or link) named `name` in `folder`, aged `minutes`.
void leave(const std::filesystem::path& folder, const std::string& name, int minutes)
{
    // Writing sets a new modification time, so the ageing has to come second.
    write_file(folder / name, "partial");
    age(folder / name, minutes);
}

// Every flush of the process passes here while a test watches; the real call follows.
extern "C" int fsync(int fd)
{
    using Real = int (*)(int);
    // RTLD_NEXT finds the definition that follows this one in the search order, where a plain call
    // to fsync would come back here for ever. The lookup happens once.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    if (g_watch_fsync) {
        struct stat info { };
        // Flushes of regular files are passed over, so the set holds folders only.
        if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
            std::lock_guard guard(g_synced_mutex);
            g_synced_folders.insert({info.st_dev, info.st_ino});
        }
    }
    return real(fd);
}

TEST(Durability, EveryReplacementFlushesItsFolderAfterTheRename)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "docs");
    std::filesystem::create_directories(dir / "store");
    const auto docs = identity_of(dir / "docs");
    const auto store = identity_of(dir / "store");
    // Asking for contains rather than equality lets a write flush further folders as well.
    EXPECT_TRUE(
        folders_synced_by([&] { ASSERT_TRUE(files::atomic_write(dir / "docs/plan.mdann", "v1")); }).contains(docs));
    EXPECT_TRUE(folders_synced_by([&] {
        ASSERT_TRUE(platform::replace_file_atomically(dir / "store/settings.json", "{}"));
    }).contains(store));
    EXPECT_EQ(read_file(dir / "docs/plan.mdann"), "v1");
}

TEST(StaleTemporaries, TheNextWriteRemovesOnlyItsTargetsOldTemporaryFiles)
{
    TempDir dir;
    // Most of the names to keep share this UUID, so each differs from a removable name in one
    // respect.
    const std::string uuid = platform::random_uuid_v4();
    std::string upper = uuid;
    // The cast to unsigned char is what toupper requires, as a negative char would be out of its
    // range.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_file(dir / "plan.mdann", "old");
    // Each pair is a name and its age in minutes. The last four lack the UUID, lack the leading
    // dot, have a further suffix, or carry 35 characters instead of 36.
    const std::vector<std::pair<std::string, int>> kept = {
        {".plan.mdann." + platform::random_uuid_v4() + ".tmp", 9}, // a write that may still run
        {".plan.mdann." + upper + ".tmp", 60}, // not our spelling of a UUID
        {".other.mdann." + uuid + ".tmp", 60}, // another target's
        {".plan.mdann.tmp", 60},
        {"plan.mdann." + uuid + ".tmp", 60},
        {".plan.mdann." + uuid + ".tmp.bak", 60},
        {".plan.mdann." + uuid.substr(0, 35) + ".tmp", 60},
    };
    for (const auto& [name, minutes] : kept)
        leave(dir.path(), name, minutes);
    const std::string old_one = ".plan.mdann." + uuid + ".tmp";
    const std::string old_two = ".plan.mdann." + platform::random_uuid_v4() + ".tmp";
    // Together with the 9 minutes above, this places the age limit between 9 and 11 minutes.
    leave(dir.path(), old_one, 11);
    leave(dir.path(), old_two, 600);
    // A folder or a link of our pattern is no temporary file of ours.
    const std::string folder = ".plan.mdann." + platform::random_uuid_v4() + ".tmp";
    // Name and age both fit here and for the link below, so the type alone must keep them.
    std::filesystem::create_directory(dir / folder);
    age(dir / folder, 60);
    const std::string link = ".plan.mdann." + platform::random_uuid_v4() + ".tmp";
    std::filesystem::create_symlink(dir / "plan.mdann", dir / link);
    age(dir / link, 60);

    ASSERT_TRUE(files::atomic_write(dir / "plan.mdann", "new"));
    // old_one and old_two are absent from the expected names, as the write must have removed both.
    std::set<std::string> expected = {"plan.mdann", folder, link};
    for (const auto& [name, minutes] : kept)
        expected.insert(name);
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(read_file(dir / "plan.mdann"), "new");
}

TEST(StaleTemporaries, NamesUpToTheLimitSaveAndTheirOldTemporaryFilesAreKnown)
{
    TempDir dir;
    // 255 bytes: 83 three-byte characters and ".mdann"; 214 bytes (the first too long before); a short name.
    // 254 bytes of two-byte characters, whose cut must step back off a character's middle.
    std::string cjk, accented;
    for (int i = 0; i < 83; ++i)
        cjk += "\xe6\x96\x87";
    for (int i = 0; i < 124; ++i)
        accented += "\xc3\xa9";
    // The dots, the UUID and ".tmp" add 1 + 1 + 36 + 4 = 42 bytes to a name. A name of 214 bytes
    // would thus give 256, one over the limit of 255, so the long names have to be cut.
    const std::vector<std::string> targets
        = {cjk + ".mdann", std::string(208, 'a') + ".mdann", accented + ".mdann", "plan.mdann"};
    for (const auto& name : targets) {
        SCOPED_TRACE(name.size());
        const std::string temp = files::temporary_name(name);
        EXPECT_LE(temp.size(), 255u);
        EXPECT_TRUE(temp.starts_with('.') && temp.ends_with(".tmp"));
        // Recognition has to work for a shortened name too, or the old temporary files of long
        // targets would never be removed.
        EXPECT_TRUE(files::is_temporary_of(temp, name));
        // The part of the name it carries is whole characters.
        EXPECT_TRUE(platform::is_valid_utf8(temp));
        // A second call gives another name for the same target, which is then put on disk and made
        // old.
        const std::string old_one = files::temporary_name(name);
        leave(dir.path(), old_one, 11);
        ASSERT_TRUE(files::atomic_write(dir / name, "saved"));
        EXPECT_EQ(read_file(dir / name), "saved");
        EXPECT_FALSE(std::filesystem::exists(dir / old_one));
    }
    // The targets themselves all remain, so cleaning up for one has not touched the others.
    std::set<std::string> expected(targets.begin(), targets.end());
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(StaleTemporaries, AKillDuringASaveLeavesNothingOldAfterTheNextWrite)
{
    TempDir dir;
    const auto target = dir / "plan.mdann";
    write_file(target, "v0");
    // A child killed while it writes a large document, as a crash would.
    for (int round = 0; round < 3; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves by _exit, which skips destructors, so it does not delete the TempDir
        // its parent still uses. Its 64 MiB of content make the write long enough for the kill to
        // land inside it.
        if (child == 0) {
            (void)files::atomic_write(target, std::string(64 << 20, 'x'));
            ::_exit(0);
        }
        // Killed once its temporary file exists, or after it finished.
        for (int i = 0; i < 2000 && names_in(dir.path()).size() < 2; ++i)
            ::usleep(1000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    // Whatever was left is made old; the next write removes it.
    for (const auto& name : names_in(dir.path()))
        if (name != "plan.mdann") age(dir / name, 11);
    ASSERT_TRUE(files::atomic_write(target, "v1"));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string> {"plan.mdann"}));
    EXPECT_EQ(read_file(target), "v1");
}

TEST(StaleTemporaries, TheStoresOfTheDataFolderAreCleanedAtStartUp)
{
    TempDir dir;
    const auto data = dir / "data";
    std::filesystem::create_directories(data / "recovery");
    const std::string id = platform::random_uuid_v4();
    // Two patterns go from the data folder: ".tmp" with six letters or digits, and a temporary
    // file of recent-documents.json.
    const std::vector<std::string> removed_in_data
        = {".tmpAb3dE9", ".recent-documents.json." + platform::random_uuid_v4() + ".tmp"};
    // Near misses: five characters, seven, a hyphen among six, no leading dot, and a store that is
    // not known.
    const std::vector<std::string> kept_in_data
        = {".tmpAb3dE", ".tmpAb3dE9x", ".tmp-b3dE9", "notes.tmp", ".other.json." + platform::random_uuid_v4() + ".tmp"};
    // In the recovery folder the stem has to be a UUID, followed by ".json" or ".previous.json".
    const std::vector<std::string> removed_in_recovery = {"." + id + ".json." + platform::random_uuid_v4() + ".tmp",
        "." + id + ".previous.json." + platform::random_uuid_v4() + ".tmp"};
    // "x" is no UUID and ".closing" no known part. ".tmpAb3dE9" would go from the data folder but
    // stays here, so each folder has its own patterns. The last name is a finished store.
    const std::vector<std::string> kept_in_recovery = {".x.json." + platform::random_uuid_v4() + ".tmp",
        "." + id + ".closing.json." + platform::random_uuid_v4() + ".tmp", ".tmpAb3dE9", id + ".json"};
    for (const auto& name : removed_in_data)
        leave(data, name, 30);
    for (const auto& name : kept_in_data)
        leave(data, name, 30);
    for (const auto& name : removed_in_recovery)
        leave(data / "recovery", name, 30);
    for (const auto& name : kept_in_recovery)
        leave(data / "recovery", name, 30);
    // The name fits the six-character pattern, so only its age of one minute keeps it.
    leave(data, ".tmpFresh1", 1);

    lib::remove_stale_store_temporaries(data);
    std::set<std::string> data_left(kept_in_data.begin(), kept_in_data.end());
    // The recovery folder lies inside the data folder and so appears among its names.
    data_left.insert({".tmpFresh1", "recovery"});
    EXPECT_EQ(names_in(data), data_left);
    EXPECT_EQ(names_in(data / "recovery"), std::set<std::string>(kept_in_recovery.begin(), kept_in_recovery.end()));
}

} // namespace files_leftovers_test
