/*
 * Drives SettingsStore against a real folder on disk and judges each result by what is left there:
 * the parsed record, the raw bytes, the names in the folder and the file's inode. A typical test
 * plants a record past the store, calls the store, then reads the file back without it. The early
 * tests cover start-up, where migration, identity repair and the telemetry marker meet; the middle
 * ones cover single updates and reads. The last ones fail writes on purpose and let other
 * instances, threads and forked processes compete for the same file, with the lock file as the one
 * thing they share.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lib/settings/settings.h"
#include "settings_fixtures.h"

namespace settings_store_test {

using settings::ProviderMode;
using settings::Settings;
using settings::SettingsStore;
using testing_support::folder_names;
using testing_support::read_bytes;
using testing_support::write_bytes;

// Both ids are already in canonical form (lower case, hyphens, no braces) and differ from each
// other, so a record holding them needs no identity repair.
constexpr const char* kInstall = "0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90";
constexpr const char* kDevice = "7d1e2f3a-4b5c-4d6e-8f90-a1b2c3d4e5f6";

// GoogleTest builds a new fixture for each test, so no test sees another's files. The members
// depend on their order: folder is built from dir, file from folder and store from file. The data
// folder itself is not created here, because the first-launch test needs it to be absent.
struct StoreFixture : ::testing::Test {
    testing_support::TempDir dir;
    std::filesystem::path folder = dir / "data";
    std::filesystem::path file = folder / "settings.json";
    std::filesystem::path marker = folder / "telemetry-disabled";
    SettingsStore store {file};

    // Plants a record without going through the store, so a test can put old versions and
    // malformed ids on disk that the store would repair. It takes no lock.
    void write_record(const Settings& s)
    {
        std::filesystem::create_directories(folder);
        write_bytes(file, settings::settings_text(s).value());
    }
    // Parses the file directly instead of asking the store, so a check does not depend on the code
    // it checks. value() throws if the text does not parse, which fails the test.
    Settings stored() const { return settings::parse_settings(read_bytes(file)).value(); }
    // A replaced file gets a new inode: an unchanged one proves nothing was written.
    ino_t inode() const
    {
        struct stat info { };
        ::stat(file.c_str(), &info);
        return info.st_ino;
    }
};

// A record that start-up has no reason to rewrite: the newest version and two sound ids, the rest
// at defaults. Tests change a field or two of it, so a later rewrite can be traced to those
// fields. The telemetry choice stays unset.
Settings current_record()
{
    Settings s;
    s.version = 2;
    s.install_id = kInstall;
    s.sync_device_id = kDevice;
    return s;
}

// An id is canonical when canonicalising changes nothing. The upper-case spelling of kInstall
// would come back in lower case and compare unequal.
bool is_canonical_uuid(const std::string& id) { return settings::canonical_identity(id) == id; }

TEST_F(StoreFixture, FirstLaunchCreatesTheFileAndSecondStartupWritesNothing)
{
    // Neither the folder nor the file exists yet, so this one call has to create both, along with
    // the lock file.
    auto startup = store.load_at_startup();
    ASSERT_TRUE(startup) << startup.error().message;
    struct stat info { };
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the folder is open to its
    // owner alone, and the file below is 0600 for the same reason.
    EXPECT_EQ(info.st_mode & 0777, 0700);
    // The comparison is with the whole folder, so a temporary file left behind by the write would
    // fail it.
    EXPECT_EQ(folder_names(folder), (std::vector<std::string> {"settings.json", "settings.lock"}));
    ::stat(file.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    Settings s = stored();
    EXPECT_EQ(s.version, 2u);
    EXPECT_EQ(s.provider_mode, ProviderMode::managed);
    EXPECT_FALSE(s.telemetry_enabled.has_value());
    EXPECT_TRUE(is_canonical_uuid(s.install_id));
    EXPECT_TRUE(is_canonical_uuid(s.sync_device_id));
    EXPECT_NE(s.install_id, s.sync_device_id);
    // The version digit opens the third group: 8 digits, a hyphen, 4 digits and a hyphen take
    // indexes 0 to 13, so it stands at index 14.
    EXPECT_EQ(s.install_id[14], '4'); // version 4
    EXPECT_EQ(startup->install_id, s.install_id);
    EXPECT_EQ(startup->sync_device_id, s.sync_device_id);
    // An unset choice with no marker counts as allowed; the file still records it as unset, as
    // checked above.
    EXPECT_TRUE(startup->telemetry_allowed);

    // Equal bytes alone would not show a rewrite with the same content, so the inode is compared
    // as well.
    const auto before = inode();
    const auto bytes = read_bytes(file);
    ASSERT_TRUE(store.load_at_startup());
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(read_bytes(file), bytes);
}

TEST_F(StoreFixture, StartupMigrationsAndIdentityRepair)
{
    // Each case edits a sound record in prepare, lets start-up run on it, and inspects the outcome
    // in check. The name goes into the failure trace.
    struct Case {
        std::string name;
        std::function<void(Settings&)> prepare;
        std::function<void(const Settings& before, const Settings& after)> check;
    } cases[] = {
        {"upper-case install id is rewritten",
            [](Settings& s) { s.install_id = "0B6B3C8E-8A4F-4C1E-9F0E-2D7A5C3B1E90"; },
            [](const Settings&, const Settings& a) {
                EXPECT_EQ(a.install_id, kInstall);
                EXPECT_EQ(a.sync_device_id, kDevice);
            }},
        {"braced device id is rewritten", [](Settings& s) { s.sync_device_id = std::string("{") + kDevice + "}"; },
            [](const Settings&, const Settings& a) { EXPECT_EQ(a.sync_device_id, kDevice); }},
        {"empty device, no folder: device is new", [](Settings& s) { s.sync_device_id = ""; },
            [](const Settings&, const Settings& a) {
                EXPECT_EQ(a.install_id, kInstall);
                // With no sync folder set, nothing ties the device to an older identity, so it
                // gets a fresh id and the install id stays.
                EXPECT_TRUE(is_canonical_uuid(a.sync_device_id));
                EXPECT_NE(a.sync_device_id, kInstall);
            }},
        {"empty device with a folder: the old install id names the device",
            [](Settings& s) {
                s.sync_device_id = "";
                s.sync_folder = "/lib";
            },
            [](const Settings&, const Settings& a) {
                // A sync folder with no device id means the install id served as the device's
                // identity. It therefore moves to the device field, and the install id is the one
                // generated anew, which keeps the two distinct.
                EXPECT_EQ(a.sync_device_id, kInstall);
                EXPECT_TRUE(is_canonical_uuid(a.install_id));
                EXPECT_NE(a.install_id, kInstall);
            }},
        {"equal identities count as an empty device", [](Settings& s) { s.sync_device_id = kInstall; },
            [](const Settings&, const Settings& a) {
                // Here no sync folder is set, so the clash is settled as in the empty-device case
                // without a folder: the install id stays and the device id changes.
                EXPECT_EQ(a.install_id, kInstall);
                EXPECT_NE(a.sync_device_id, kInstall);
            }},
        {"nil install id is replaced", [](Settings& s) { s.install_id = "00000000000000000000000000000000"; },
            [](const Settings&, const Settings& a) {
                EXPECT_TRUE(is_canonical_uuid(a.install_id));
                EXPECT_NE(a.install_id, kDevice);
                EXPECT_EQ(a.sync_device_id, kDevice);
            }},
        {"version 1 keeps the custom provider",
            [](Settings& s) {
                // This case and the next differ in the starting version alone. Both end at version
                // 2, but the custom provider survives from version 1 and falls back to managed
                // from version 0.
                s.version = 1;
                s.provider_mode = ProviderMode::custom;
            },
            [](const Settings&, const Settings& a) {
                EXPECT_EQ(a.version, 2u);
                EXPECT_EQ(a.provider_mode, ProviderMode::custom);
            }},
        {"version 0 drops the custom provider",
            [](Settings& s) {
                s.version = 0;
                s.provider_mode = ProviderMode::custom;
            },
            [](const Settings&, const Settings& a) {
                EXPECT_EQ(a.version, 2u);
                EXPECT_EQ(a.provider_mode, ProviderMode::managed);
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh record and overwrites the file, so the cases do not
        // depend on their order; just the lock file carries over.
        Settings before = current_record();
        c.prepare(before);
        write_record(before);
        auto startup = store.load_at_startup();
        ASSERT_TRUE(startup) << startup.error().message;
        const Settings after = stored();
        c.check(before, after);
        // What start-up returns has to be what it stored, otherwise the running process would use
        // ids that the next start does not find.
        EXPECT_EQ(startup->install_id, after.install_id);
        EXPECT_EQ(startup->sync_device_id, after.sync_device_id);
        // The marker must be absent too, since none of the cases sets a telemetry choice.
        EXPECT_EQ(folder_names(folder), (std::vector<std::string> {"settings.json", "settings.lock"}));
    }
}

TEST_F(StoreFixture, StartupKeepsTheMarkerAndTheChoiceInStep)
{
    // The marker outranks both a stored yes and an unset choice: in either round the stored choice
    // becomes false.
    for (std::optional<bool> choice : {std::optional<bool>(true), std::optional<bool>()}) {
        Settings s = current_record();
        s.telemetry_enabled = choice;
        write_record(s);
        // The odd content shows that the marker counts by existing, not by what it says; start-up
        // then rewrites it to the standard text.
        write_bytes(marker, "stale");
        auto startup = store.load_at_startup();
        ASSERT_TRUE(startup);
        EXPECT_FALSE(startup->telemetry_allowed);
        EXPECT_EQ(stored().telemetry_enabled, false);
        EXPECT_EQ(read_bytes(marker), "disabled\n");
    }

    // Now the other direction: the stored choice is false and the marker is missing. Start-up
    // creates the marker, and since the record already agrees, the settings file keeps its inode.
    std::filesystem::remove(marker);
    Settings s = current_record();
    s.telemetry_enabled = false;
    write_record(s);
    const auto before = inode();
    auto startup = store.load_at_startup();
    ASSERT_TRUE(startup);
    EXPECT_FALSE(startup->telemetry_allowed);
    EXPECT_EQ(read_bytes(marker), "disabled\n");
    EXPECT_EQ(inode(), before);
}

TEST_F(StoreFixture, UnparsableFileIsNeverRewritten)
{
    std::filesystem::create_directories(folder);
    // The text stops before the closing brace, yet a lenient reader could still pick out the
    // telemetry choice.
    const std::string broken = "{\n  \"telemetry_enabled\": false,\n  \"version\": 2,\n";
    write_bytes(file, broken);

    auto startup = store.load_at_startup();
    ASSERT_FALSE(startup);
    EXPECT_EQ(startup.error().code, lib::ErrorKind::parse);
    // The false visible in the broken text must not be acted on, so no marker appears.
    EXPECT_FALSE(std::filesystem::exists(marker));

    // Reads and updates alike report the parse error. An update that fell back to defaults here
    // would overwrite the ids and words a user could still rescue by hand.
    EXPECT_EQ(store.read_custom_words().error().code, lib::ErrorKind::parse);
    EXPECT_EQ(store.read_privacy_mode().error().code, lib::ErrorKind::parse);
    EXPECT_EQ(store.add_custom_word("word").error().code, lib::ErrorKind::parse);
    EXPECT_EQ(store.remove_custom_word("word").error().code, lib::ErrorKind::parse);
    EXPECT_EQ(store.set_privacy_mode(true).error().code, lib::ErrorKind::parse);
    EXPECT_EQ(store.update_provider_keys("u", "m", ProviderMode::custom, true).error().code, lib::ErrorKind::parse);
    EXPECT_EQ(read_bytes(file), broken);
    EXPECT_EQ(folder_names(folder), (std::vector<std::string> {"settings.json", "settings.lock"}));

    // Well-formed JSON with a repeated key is refused as well, rather than letting one of the two
    // values win. The check covers the start of the message, so the text after the line number is
    // left open.
    write_bytes(file, R"({"version": 2, "version": 2})");
    auto duplicate = store.read_agent_settings();
    ASSERT_FALSE(duplicate);
    EXPECT_TRUE(duplicate.error().message.starts_with("duplicate field `version` at line 1"))
        << duplicate.error().message;
}

TEST_F(StoreFixture, CustomWords)
{
    write_record(current_record());
    // The first word is trimmed and stored, the second equals it and is skipped, the third differs
    // in case and counts as new. The last two trim to nothing, the final one through Unicode
    // spaces. All five calls report success, so the inode is what tells a write from a no-op.
    for (const char* word : {"  Zorblat  ", "Zorblat", "zorblat", "   ", "\u3000\u00a0\t"}) {
        const auto before = inode();
        ASSERT_TRUE(store.add_custom_word(word));
        const bool should_write = std::string(word) == "  Zorblat  " || std::string(word) == "zorblat";
        EXPECT_EQ(inode() != before, should_write) << word;
    }
    EXPECT_EQ(store.read_custom_words().value(), (std::vector<std::string> {"Zorblat", "zorblat"}));
    // Trimming handles multi-byte spaces at both ends while the non-ASCII letter inside the word
    // stays intact.
    ASSERT_TRUE(store.add_custom_word("\u2003naïve\u3000"));
    EXPECT_EQ(store.read_custom_words()->back(), "naïve");

    // Removal matches the stored bytes exactly; anything else writes nothing.
    for (const char* word : {"zorblat ", "ZORBLAT", "missing"}) {
        // Unlike adding, removal does not trim: "zorblat " with its trailing space finds nothing
        // although "zorblat" is stored. A word that is not found is still a success.
        const auto before = inode();
        ASSERT_TRUE(store.remove_custom_word(word));
        EXPECT_EQ(inode(), before) << word;
    }
    ASSERT_TRUE(store.remove_custom_word("Zorblat"));
    // The remaining words keep the order in which they were added.
    EXPECT_EQ(store.read_custom_words().value(), (std::vector<std::string> {"zorblat", "naïve"}));

    // An empty word takes no lock and reads nothing, even where nothing could be read.
    SettingsStore nowhere(std::unexpected(std::string("no home folder")));
    EXPECT_TRUE(nowhere.add_custom_word(" \n "));
    // A word with content gets as far as needing the path, and so receives the reason the store
    // was built with.
    EXPECT_EQ(nowhere.add_custom_word("x").error(), lib::AppError::io("no home folder"));
}

TEST_F(StoreFixture, UpdatesChangeOnlyTheirFields)
{
    // Old values are planted in fields that the calls below should leave alone or change on
    // purpose, so a stray overwrite shows up.
    Settings s = current_record();
    s.provider_mode = ProviderMode::custom;
    s.sync_folder = "/old";
    s.sync_user_id = "u0";
    write_record(s);

    auto before = inode();
    // The flag is already false, so the call succeeds without writing.
    ASSERT_TRUE(store.set_privacy_mode(false));
    EXPECT_EQ(inode(), before);
    ASSERT_TRUE(store.set_privacy_mode(true));
    EXPECT_TRUE(store.read_privacy_mode().value());

    // An absent mode means keep the stored one, so custom survives. The base URL is stored with
    // its surrounding spaces, unlike custom words, which are trimmed.
    ASSERT_TRUE(store.update_provider_keys(" https://x ", "m", std::nullopt, true));
    Settings after = stored();
    EXPECT_EQ(after.base_url, " https://x ");
    EXPECT_EQ(after.provider_mode, ProviderMode::custom);
    before = inode();
    ASSERT_TRUE(store.update_provider_keys(" https://x ", "m", ProviderMode::managed, true));
    EXPECT_NE(inode(), before); // always written
    EXPECT_EQ(stored().provider_mode, ProviderMode::managed);

    // With false as the first argument the given user id is not applied and u0 stays; the absent
    // folder leaves /old in place.
    ASSERT_TRUE(store.update_for_account_check(false, std::string("ignored"), std::nullopt));
    EXPECT_EQ(store.read_for_sync_loop()->sync_user_id, "u0");
    EXPECT_EQ(store.read_for_sync_toggle().value(), "/old");
    // With true the user id is applied even when absent, so u0 is cleared rather than kept, and
    // the folder moves to /new.
    ASSERT_TRUE(store.update_for_account_check(true, std::nullopt, std::string("/new")));
    auto loop = store.read_for_sync_loop().value();
    EXPECT_TRUE(loop.sync_enabled);
    EXPECT_FALSE(loop.sync_user_id);
    EXPECT_EQ(loop.sync_folder, "/new");
    ASSERT_TRUE(store.update_for_sync_loop(std::string("u2")));
    EXPECT_EQ(store.read_for_sync_loop()->sync_user_id, "u2");

    auto voice = store.read_for_voice_start().value();
    EXPECT_EQ(voice.sync_device_id, kDevice);
    EXPECT_TRUE(voice.privacy_mode_enabled);
    EXPECT_EQ(store.read_for_voice_session().value(), kDevice);
    // After all the updates above, the install id is still the planted one.
    EXPECT_EQ(stored().install_id, kInstall);
}

TEST_F(StoreFixture, RemovedFileReadsAsDefaultsAndMissingFolderIsNotCreatedByReads)
{
    // A read with no folder answers from defaults and must leave the disk untouched.
    auto view = store.read_for_view(false, false);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->telemetry_enabled);
    EXPECT_FALSE(std::filesystem::exists(folder)); // no lock file, no folder

    write_record(current_record());
    std::filesystem::remove(file);
    // The folder is still there but the file is gone. The read yields an empty device id; it does
    // not make one up.
    EXPECT_EQ(store.read_for_voice_session().value(), "");
    ASSERT_TRUE(store.set_privacy_mode(true));
    Settings written = stored();
    // An update on a missing file starts from defaults and changes its own field. It neither
    // raises the version nor creates ids, both of which are start-up's work.
    EXPECT_EQ(written.version, 0u);
    EXPECT_EQ(written.install_id, "");
    EXPECT_TRUE(written.privacy_mode_enabled);
}

TEST_F(StoreFixture, StoreWithoutPathFailsEveryOperation)
{
    // A store can be built from a reason instead of a path. Each operation then returns that
    // reason as an io error, including the marker functions that take the store as an argument.
    SettingsStore nowhere(std::unexpected(std::string("Cloud Sync is not part of this build")));
    const lib::AppError expected = lib::AppError::io("Cloud Sync is not part of this build");
    EXPECT_EQ(nowhere.load_at_startup().error(), expected);
    EXPECT_EQ(nowhere.read_for_sync_loop().error(), expected);
    EXPECT_EQ(nowhere.update_for_sync_loop(std::nullopt).error(), expected);
    EXPECT_EQ(settings::write_telemetry_disabled_marker(nowhere).error(), expected);
    EXPECT_EQ(settings::read_telemetry_consent(nowhere).error(), expected);
    EXPECT_EQ(settings::persist_telemetry_consent(nowhere).error(), expected);
}

TEST_F(StoreFixture, TelemetryMarkerOperations)
{
    Settings s = current_record();
    write_record(s);
    // No choice and no marker reads as consent, the same rule start-up follows.
    EXPECT_TRUE(settings::read_telemetry_consent(store).value());
    ASSERT_TRUE(settings::write_telemetry_disabled_marker(store));
    EXPECT_EQ(read_bytes(marker), "disabled\n");
    EXPECT_FALSE(settings::read_telemetry_consent(store).value());

    // The stored choice is absent: the opt-in is not on disk, the marker stays.
    auto not_persisted = settings::persist_telemetry_consent(store);
    EXPECT_EQ(not_persisted.error(), lib::AppError::io("Telemetry opt-in is not durably persisted"));
    EXPECT_TRUE(std::filesystem::exists(marker));

    // Order matters: the yes goes to disk first, and the marker is removed after that. Stopping
    // between the two steps leaves the marker in force, so telemetry stays off.
    ASSERT_TRUE(store.update_telemetry_choice(true));
    ASSERT_TRUE(settings::persist_telemetry_consent(store));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(settings::persist_telemetry_consent(store)); // already gone
    EXPECT_TRUE(settings::read_telemetry_consent(store).value());

    ASSERT_TRUE(store.update_telemetry_choice(false));
    // A stored no is enough without the marker, and the folder listing below shows that
    // update_telemetry_choice does not create one.
    EXPECT_FALSE(settings::read_telemetry_consent(store).value());
    EXPECT_EQ(folder_names(folder), (std::vector<std::string> {"settings.json", "settings.lock"}));
}

TEST_F(StoreFixture, FailedWritesLeaveThePreviousBytes)
{
    write_record(current_record());
    const std::string bytes = read_bytes(file);

    // The file size limit makes the temporary file's write fail part-way.
    struct rlimit saved { };
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write return an error that the store can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // The limit equals the present file size, so the old content would fit and the longer new one
    // cannot. Lowering just the soft limit allows it to be raised again afterwards.
    small.rlim_cur = bytes.size();
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto failed = store.add_custom_word("a-word-that-makes-the-file-longer");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    // The limit and the handler are restored before the first assertion, since an early return
    // would leave both in place for later tests.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, lib::ErrorKind::io);
    // The error names the temporary file, which lies in the settings folder itself; the listing
    // below shows that it is removed after the failure.
    EXPECT_NE(failed.error().message.find(" at path \"" + folder.string() + "/.tmp"), std::string::npos)
        << failed.error().message;
    EXPECT_EQ(read_bytes(file), bytes);
    EXPECT_EQ(folder_names(folder), (std::vector<std::string> {"settings.json", "settings.lock"}));

    // A marker that cannot be replaced ends the start-up load, after the settings write.
    Settings off = current_record();
    // Version 1 forces a settings write and the stored no forces a marker write, so the start-up
    // load has to do both.
    off.version = 1;
    off.telemetry_enabled = false;
    write_record(off);
    // A directory with content stands where the marker belongs, and a file cannot take its place.
    std::filesystem::create_directories(marker / "occupied");
    auto startup = store.load_at_startup();
    ASSERT_FALSE(startup);
    EXPECT_EQ(startup.error().code, lib::ErrorKind::io);
    // The migrated version is on disk although the load failed, which shows that the settings were
    // written before the marker was tried.
    EXPECT_EQ(stored().version, 2u);
    EXPECT_EQ(
        folder_names(folder), (std::vector<std::string> {"settings.json", "settings.lock", "telemetry-disabled"}));
}

TEST_F(StoreFixture, UpdateLockExcludesReadersOfAnotherInstance)
{
    write_record(current_record());
    // A second store on the same path shares no object with the first, so just the lock on disk
    // can hold its reads back.
    SettingsStore other(file);
    std::atomic<bool> read_done = false;
    // Declared outside the block so that its joining destructor runs after the update lock is
    // gone. Joining while the lock is held would wait for ever on a reader that is itself waiting.
    std::jthread reader;
    {
        auto held = store.lock_for_update();
        ASSERT_TRUE(held);
        reader = std::jthread([&] {
            EXPECT_TRUE(other.read_custom_words());
            read_done = true;
        });
        // An unblocked read would be done well within this time; leaving the block then releases
        // the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_FALSE(read_done.load());
    }
    // Waits for at most 200 times 10 ms, about 2 seconds, and stops as soon as the reader is
    // through.
    for (int i = 0; i < 200 && !read_done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(read_done.load());
}

TEST_F(StoreFixture, ConcurrentUpdatesAcrossProcessesNeverLoseEachOther)
{
    write_record(current_record());
    constexpr int kWords = 20;
    std::vector<pid_t> children;
    // The children are forked before this test starts its threads, because a fork copies just the
    // calling thread and any mutex held by another would stay locked in the child.
    for (char process : {'a', 'b'}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            SettingsStore own(file);
            // A failed expectation in the child would not reach the parent, so failures are
            // counted and sent back as the exit status; at most 20, they fit its 8 bits. _exit
            // skips destructors, so the child does not delete the temporary folder that the parent
            // still uses.
            int failures = 0;
            for (int i = 0; i < kWords; ++i)
                failures += own.add_custom_word(std::string(1, process) + std::to_string(i)).has_value() ? 0 : 1;
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    // And two instances in this process, separated by the file lock alone.
    std::vector<std::jthread> threads;
    for (char instance : {'c', 'd'})
        threads.emplace_back([&, instance] {
            SettingsStore own(file);
            for (int i = 0; i < kWords; ++i)
                EXPECT_TRUE(own.add_custom_word(std::string(1, instance) + std::to_string(i)));
        });
    // Destroying the jthreads joins them, so both instances have finished before the words are
    // counted.
    threads.clear();
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto words = store.read_custom_words().value();
    // Four writers with 20 words each, a0 to a19 up to d0 to d19, make 80. An update that read the
    // list before another's write and stored it afterwards would lose words and lower the count.
    EXPECT_EQ(words.size(), 4u * kWords);
    std::sort(words.begin(), words.end());
    // Sorting puts equal words side by side, so finding no equal neighbours means that all 80 are
    // distinct.
    EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
    EXPECT_EQ(stored().install_id, kInstall);
}

} // namespace settings_store_test
