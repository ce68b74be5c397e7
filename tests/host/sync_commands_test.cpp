/*
 * Runs the sync commands through the real command table, against an engine whose requests go to a
 * fake service, and checks their answers, the settings file, the index in the Library folder and
 * the engine's state. Settings path, engine and command state are built once per test by a shared
 * fixture. A typical test switches sync on through a command, seeds engine state directly under
 * its lock-like accessor, then issues another command and reads back what changed. Commands that
 * take an access generation need the current one, so the helpers fetch it just before each call;
 * tests of stale values bypass them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "files/files.h"
#include "lib/settings/settings.h"
#include "lib/setup.h"
#include "lib/switches.h"
#include "library/index.h"
#include "sync/access.h"
#include "sync/sync_engine.h"
#include "sync_support.h"
#include "tests_support.h"

namespace sync_commands_test {

namespace fs = std::filesystem;
using cloud_sync::DocSyncState;
using cloud_sync::SyncState;
using lib::Json;

// The whole error payload expected when a command carries a generation that is not the current
// one. Tests compare the full object, so a changed code or wording fails them.
const Json kStale = {{"code", "cancelled"}, {"message", "Cloud Sync access or configuration changed"}};

// The sync commands with the switch on, over an engine bound to the stateful
// fake, u1 signed in.
struct SyncCommands : testing_support::SyncServiceFixture {
    // Both switch texts are captured by member initializers, which run before the constructor body
    // replaces the process-wide text. The destructor can therefore put back exactly what was
    // there, and the next test does not inherit this one's switch.
    std::string cloud_sync_text {lib::cloud_sync_switch_text()};
    std::string voice_text {lib::voice_editing_switch_text()};
    testing_support::TempDir dir;
    testing_support::FakeApp app;
    const lib::CommandTable table = lib::build_command_table();
    // Initialized from dir, so it must stay declared after it.
    fs::path library = dir / "Library";
    fs::path settings_file;
    std::shared_ptr<settings::SettingsStore> store;
    std::shared_ptr<cloud_sync::SyncEngine> engine;

    // The arguments vary the two facts about the machine that the engine is given: its host name
    // and whether it has a device id. Derived fixtures use them, because TEST_F constructs its
    // fixture without arguments.
    explicit SyncCommands(std::string host = "Desk", bool with_device = true)
    {
        // Both texts are replaced together, so the voice text is passed back unchanged and only
        // the sync switch differs.
        lib::override_switch_texts("{\"cloud_sync_enabled\": true}", voice_text);
        app.data_dir = dir / "data";
        settings_file = app.data_dir / "settings.json";
        // The store and the engine are given the same settings path. What a command saves through
        // the one is what the other finds, and stored() reads that file too.
        store = std::make_shared<settings::SettingsStore>(settings_file);
        const auto startup = store->load_at_startup().value();
        cloud_sync::SyncEngine::Parts parts;
        parts.sender = sender;
        parts.auth = sync_auth;
        parts.settings_source = settings_file;
        // An empty id stands for a session without a device; the startup load supplies the id
        // otherwise.
        parts.device_id = with_device ? startup.sync_device_id : "";
        parts.host_name = std::move(host);
        parts.blocking = &app.runtime().blocking;
        engine = std::make_shared<cloud_sync::SyncEngine>(std::move(parts));
        app.state().manage(store);
        app.state().manage(engine);
        app.state().manage(files::new_grant_table(app.data_dir / "recent-documents.json"));
        fs::create_directories(library);
    }
    ~SyncCommands() override { lib::override_switch_texts(cloud_sync_text, voice_text); }

    // Returns the raw outcome. The ok and err helpers build on it and state which side the test
    // expects.
    lib::Outcome call(const std::string& name, Json args) { return app.call(table, name, std::move(args)).outcome; }
    // Expects success and parses the answer. A refusal is recorded as a non-fatal failure with its
    // payload, and null is returned, so the test goes on and its later checks fail as well.
    Json ok(const std::string& name, Json args = Json::object())
    {
        auto outcome = call(name, std::move(args));
        if (!outcome) {
            ADD_FAILURE() << name << ": " << outcome.error().payload;
            return nullptr;
        }
        return Json::parse(*outcome);
    }
    // The mirror of ok: expects a refusal and parses the error payload, which is itself JSON text.
    // An unexpected answer is recorded as a failure and gives null.
    Json err(const std::string& name, Json args = Json::object())
    {
        auto outcome = call(name, std::move(args));
        if (outcome) {
            ADD_FAILURE() << name << " answered " << *outcome;
            return nullptr;
        }
        return Json::parse(outcome.error().payload);
    }
    // Without a path the argument is sent as an explicit null rather than left out, and the
    // answer's doc is then null.
    Json status(std::optional<std::string> path = std::nullopt)
    {
        return ok("get_sync_status", {{"path", path ? Json(*path) : Json(nullptr)}});
    }
    // Asks afresh every time, so the value is current when the next command uses it. Keep a copy
    // of an earlier answer to test a stale one.
    std::string generation() { return status()["access_generation"]; }
    Json turn(bool enabled, std::optional<fs::path> folder)
    {
        return ok("set_sync_enabled",
            {{"enabled", enabled}, {"folder", folder ? Json(folder->string()) : Json(nullptr)},
                {"expectedGeneration", generation()}});
    }
    // Takes the folder as text, so that a relative path reaches the command exactly as the test
    // spelled it. The generation is current, so a refusal is not about staleness.
    Json refused_turn(bool enabled, std::optional<std::string> folder)
    {
        return err("set_sync_enabled",
            {{"enabled", enabled}, {"folder", folder ? Json(*folder) : Json(nullptr)},
                {"expectedGeneration", generation()}});
    }
    // A generation is two parts joined by a colon; this gives the number after it, which moves
    // with the configuration. "3:7" gives 7. Comparing this part alone keeps a test independent of
    // the part before the colon.
    static std::uint64_t config_part(const std::string& generation)
    {
        return std::stoull(generation.substr(generation.find(':') + 1));
    }
    // Reads the file from disk on each call, so it shows what was saved and not what a component
    // holds in memory.
    settings::Settings stored() { return settings::load_or_default(settings_file).value(); }
    // Writes an index by hand, as if the folder had been synced for that owner. The docs argument
    // is spliced in as raw JSON and must be a complete object; the default is an index with no
    // documents. The Library folder has to exist already.
    void write_index(const std::string& owner, const std::string& docs = "{}")
    {
        testing_support::write_file(library / ".korvel-sync.json",
            R"({"version":1,"owner_user_id":")" + owner + R"(","last_seen_seq":0,"docs":)" + docs + "}");
    }
};

// Follows one configuration through on, on again, off and on, checking the answer, the saved
// settings and the generation at each step.
TEST_F(SyncCommands, SwitchingOnAndOffKeepsTheChoice)
{
    auto before = status();
    EXPECT_EQ(before["feature_available"], true);
    EXPECT_EQ(before["enabled"], false);
    EXPECT_EQ(before["state"], "disabled");
    EXPECT_EQ(before["folder"], nullptr);
    const auto first = before["access_generation"].get<std::string>();

    auto on = turn(true, library);
    EXPECT_EQ(on["enabled"], true);
    EXPECT_EQ(on["state"], "idle");
    EXPECT_EQ(on["folder"], library.string());
    EXPECT_EQ(on["doc"], nullptr);
    // Switching on counts as one configuration change, so the number rises by exactly one, not
    // once for the flag and again for the folder.
    EXPECT_EQ(config_part(on["access_generation"]), config_part(first) + 1);
    EXPECT_EQ(stored().sync_enabled, true);
    EXPECT_EQ(stored().sync_user_id, "u1");
    EXPECT_EQ(stored().sync_folder, library.string());

    // The generation the page last saw is the only one accepted.
    EXPECT_EQ(
        err("set_sync_enabled", {{"enabled", false}, {"folder", nullptr}, {"expectedGeneration", first}}), kStale);
    // An empty generation is not a way round the check: it is refused like an outdated one.
    EXPECT_EQ(err("set_sync_enabled", {{"enabled", false}, {"folder", nullptr}, {"expectedGeneration", ""}}), kStale);

    // The same folder with a trailing "/" keeps the epoch.
    auto again = turn(true, fs::path(library.string() + "/"));
    EXPECT_EQ(again["access_generation"], on["access_generation"]);

    auto off = turn(false, std::nullopt);
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["state"], "disabled");
    // Counted from the first switch-on, since the repeated one in between did not move the number.
    EXPECT_EQ(config_part(off["access_generation"]), config_part(on["access_generation"]) + 1);
    EXPECT_EQ(stored().sync_enabled, false);
    EXPECT_EQ(stored().sync_user_id, "u1"); // turning off never changes the account
    // Switching off without a folder keeps the stored one. It ends in "/" because the repeated
    // switch-on saved the new spelling, even though it counted as the same folder for the
    // generation.
    EXPECT_EQ(stored().sync_folder, library.string() + "/");
    // Turning on with no folder given takes the stored one.
    EXPECT_EQ(turn(true, std::nullopt)["enabled"], true);
    // Switching back and forth changes settings only; no document is asked for or sent.
    EXPECT_EQ(document_requests(), 0u);
}

TEST_F(SyncCommands, RefusalsChangeNothing)
{
    // Taken before the first refusal and compared after each group. Bytes are compared rather than
    // parsed values, so even a rewrite that alters the layout would show.
    std::string settings_bytes = testing_support::read_file(settings_file);
    EXPECT_EQ(refused_turn(true, std::nullopt),
        (Json {
            {"code", "notConfigured"}, {"message", "Choose a folder for your Library before turning on Cloud Sync"}}));
    EXPECT_EQ(testing_support::read_file(settings_file), settings_bytes);

    // The folder now carries an index owned by u2 while u1 is signed in, which is enough to refuse
    // it.
    write_index("u2");
    EXPECT_EQ(refused_turn(true, library.string()),
        (Json {{"code", "conflict"}, {"message", std::string(cloud_sync::kWrongAccountMessage)}}));
    EXPECT_EQ(testing_support::read_file(settings_file), settings_bytes);
    EXPECT_EQ(document_requests(), 0u);

    // Sets up the file and the link that the cases below point at. The link leads to a perfectly
    // usable Library, so that case shows it is the link itself that is refused.
    testing_support::write_file(dir / "file.txt", "x");
    fs::create_directory_symlink(library, dir / "Linked");
    // Each folder is paired with the end of its message. The path below file.txt cannot be created
    // because its parent is a file, and the data folder is refused both as a parent and as the
    // Library itself.
    const std::pair<std::string, std::string> folders[] = {
        {"relative/Library", "it is not an absolute path"},
        {(dir / "file.txt").string(), "it is not a folder"},
        {(dir / "Linked").string(), "it is a symbolic link"},
        {(dir / "file.txt" / "below").string(), "it cannot be created"},
        {(app.data_dir / "Library").string(), "it lies inside Korvel's data folder"},
        {app.data_dir.string(), "it lies inside Korvel's data folder"},
    };
    for (const auto& [folder, reason] : folders)
        EXPECT_EQ(refused_turn(true, folder),
            (Json {{"code", "parse"}, {"message", "That folder cannot be the Library: " + reason}}))
            << folder;
    EXPECT_EQ(testing_support::read_file(settings_file), settings_bytes);
    // A folder that does not exist yet is fine: the first write creates it.
    EXPECT_EQ(turn(true, dir / "New" / "Library")["enabled"], true);
}

TEST_F(SyncCommands, AnotherAccountSeesNoneOfIt)
{
    write_index("u1", R"({"d1":{"rel_path":"a.mdann","revision":2,"size":5}})");
    turn(true, library);
    // Gives u1 a conflict and some usage to be seen, so that the checks under u2 have something
    // that must be gone.
    engine->with_state([](cloud_sync::EngineState& s) {
        s.docs["a.mdann"] = {"a.mdann", DocSyncState::conflict};
        s.usage = cloud_sync::UsageView {5, 10, 1};
    });
    // Read after switching on, so that the later comparison counts only what the move to u2
    // causes.
    const auto changes = engine->with_state([](cloud_sync::EngineState& s) { return s.identity_changes; });

    // Changes the signed-in account without telling the engine. The commands that follow have to
    // notice it themselves.
    testing_support::sign_in_as(*client, "u2");
    auto seen = status();
    EXPECT_EQ(seen["enabled"], false);
    EXPECT_EQ(seen["folder"], nullptr);
    EXPECT_EQ(seen["state"], "disabled");
    EXPECT_EQ(seen["usage"], nullptr);
    status();
    // Together with the two status calls this gives three chances to apply the same change; the
    // count must still rise by one.
    ok("refresh_sync_access");
    // The identity change was applied once, however many checks ran.
    EXPECT_EQ(engine->with_state([](cloud_sync::EngineState& s) { return s.identity_changes; }), changes + 1);
    EXPECT_TRUE(engine->with_state([](cloud_sync::EngineState& s) { return s.docs.empty(); }));
    // The generation sent with both commands is current, so this refusal comes from the account
    // and not from the staleness check.
    const Json unavailable = {{"code", "syncDisabled"}, {"message", "Cloud Sync is unavailable for this account"}};
    EXPECT_EQ(err("list_library", {{"expectedGeneration", generation()}}), unavailable);
    EXPECT_EQ(err("sync_refresh", {{"expectedGeneration", generation()}}), unavailable);
    // u2 may not take the folder over.
    EXPECT_EQ(refused_turn(true, library.string())["code"], "conflict");

    // The saved choice still belongs to u1, so signing back in brings sync back without another
    // switch-on.
    testing_support::sign_in_as(*client, "u1");
    auto back = status();
    EXPECT_EQ(back["enabled"], true);
    EXPECT_EQ(back["state"], "idle");
}

TEST_F(SyncCommands, LibraryListingAndSyncNow)
{
    // Refused for its generation before the Library matters at all: sync has not been switched on
    // yet.
    EXPECT_EQ(err("list_library", {{"expectedGeneration", "0:0"}}), kStale);
    // Written with d2 first, while the listing is expected to start with d1, so the answer does
    // not simply follow the order in the file.
    write_index("u1",
        R"({"d2":{"rel_path":"b.mdann","revision":1,"size":3,"quota_blocked_hash":"h"},)"
        R"("d1":{"rel_path":"a.mdann","revision":2,"size":5}})");
    turn(true, library);
    // Only b.mdann gets a state. The listing must report a.mdann, which has none, as synced with
    // no lock.
    engine->with_state([](cloud_sync::EngineState& s) {
        s.docs["b.mdann"] = {"b.mdann", DocSyncState::lockedElsewhere, cloud_sync::LockView {"Laptop", "t"}};
    });
    EXPECT_EQ(ok("list_library", {{"expectedGeneration", generation()}}),
        Json::parse(R"([{"doc_id":"d1","rel_path":"a.mdann","revision":2,"size":5,"state":"synced","lock":null},)"
                    R"({"doc_id":"d2","rel_path":"b.mdann","revision":1,"size":3,"state":"lockedElsewhere",)"
                    R"("lock":{"device_name":"Laptop","expires_at":"t"}}])"));

    // sync_now clears the quota blocks once, and wakes the loop.
    engine->wake_signal().take();
    EXPECT_EQ(ok("sync_now", {{"expectedGeneration", generation()}}), nullptr);
    EXPECT_TRUE(engine->wake_signal().take());
    EXPECT_TRUE(library::load_bound_index(*engine->bound_library())->docs.at("d2").quota_blocked_hash.empty());
    const auto index = library / ".korvel-sync.json";
    // Moves the file's time back an hour, so that a rewrite would be plain even where file times
    // are coarse. The time is then read back rather than assumed, since the file system may round
    // it. With no block left to clear, sync_now must leave the file alone.
    fs::last_write_time(index, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto written = fs::last_write_time(index);
    EXPECT_EQ(ok("sync_now", {{"expectedGeneration", generation()}}), nullptr);
    EXPECT_EQ(fs::last_write_time(index), written);
    EXPECT_EQ(ok("sync_refresh", {{"expectedGeneration", generation()}}), nullptr);

    // A folder claimed by another account meanwhile: refused, and the loop is not woken.
    write_index("u2");
    // Drops any wake left by the earlier commands, which would otherwise look like one from the
    // refused call.
    engine->wake_signal().take();
    EXPECT_EQ(err("sync_now", {{"expectedGeneration", generation()}})["code"], "conflict");
    EXPECT_FALSE(engine->wake_signal().take());

    // Unbound, the listing is empty.
    turn(false, std::nullopt);
    // Switched on but without a folder leaves the engine unbound. The listing is asked of the
    // engine directly and gives an empty list, not an error.
    engine->load_config(std::nullopt, true);
    EXPECT_EQ(engine->list_library().value().size(), 0u);
}

TEST_F(SyncCommands, TheStatusOfOneDocument)
{
    turn(true, library);
    testing_support::write_file(library / "a.mdann", "x");
    // The engine has no entry for this file yet, so these are the values a Library document gets
    // by default.
    EXPECT_EQ(status((library / "a.mdann").string())["doc"],
        Json::parse(R"({"rel_path":"a.mdann","state":"synced","lock":null,"disk_changed":false,"read_only":false})"));
    // Neither path gives a document: the first lies outside the Library, the second inside it but
    // without the .mdann ending.
    EXPECT_EQ(status((dir / "outside.mdann").string())["doc"], nullptr);
    EXPECT_EQ(status((library / "notes.txt").string())["doc"], nullptr);

    const cloud_sync::RemoteLock holder {"dev-b", "Laptop", "2026-01-01T00:00:00Z"};
    // Puts a stored state and an editor lock on the same document, then returns the status worked
    // out from both. Local revision 2 against remote revision 3 is what makes the first result
    // report the disk as changed.
    auto with_lock = [&](DocSyncState stored, bool editable, bool was_editable, bool with_holder) {
        engine->with_state([&](cloud_sync::EngineState& s) {
            s.docs["a.mdann"] = {"a.mdann", stored};
            cloud_sync::EditorLock lock;
            lock.rel_path = "a.mdann";
            lock.doc_id = "d1";
            lock.editable = editable;
            lock.was_editable = was_editable;
            if (with_holder) lock.holder = holder;
            lock.local_revision = 2;
            lock.remote_revision = 3;
            s.editor_lock = lock;
        });
        return engine->status_for_path("a.mdann").doc.value();
    };
    // Never editable and held by another device: the lock decides, so a stored synced is shown as
    // lockedElsewhere, read-only, with the holder's name and expiry.
    auto refused = with_lock(DocSyncState::synced, false, false, true);
    EXPECT_EQ(refused.state, DocSyncState::lockedElsewhere);
    EXPECT_TRUE(refused.read_only);
    EXPECT_EQ(refused.lock, (cloud_sync::LockView {"Laptop", "2026-01-01T00:00:00Z"}));
    EXPECT_TRUE(refused.disk_changed);
    // Was editable and no longer is, with no holder known: shown as lockLost, whatever was
    // pending.
    EXPECT_EQ(with_lock(DocSyncState::pending, false, true, false).state, DocSyncState::lockLost);
    // Holding the lock here overrules a stored lockedElsewhere, which becomes synced and names no
    // holder.
    auto held = with_lock(DocSyncState::lockedElsewhere, true, true, false);
    EXPECT_EQ(held.state, DocSyncState::synced);
    EXPECT_FALSE(held.lock);
    // A conflict is not hidden by holding the lock.
    EXPECT_EQ(with_lock(DocSyncState::conflict, true, true, false).state, DocSyncState::conflict);

    // Switching off takes the lock out; without one it still suspends locks and raises the epoch.
    auto taken = engine->switch_off();
    // The lock is returned together with the account it was bound to, so that the caller has what
    // it needs to give it back.
    EXPECT_EQ(taken.lock->doc_id, "d1");
    EXPECT_EQ(taken.bound_user_id, "u1");
    const auto changes = engine->with_state([](cloud_sync::EngineState& s) { return s.identity_changes; });
    auto nothing = engine->switch_off();
    EXPECT_FALSE(nothing.lock);
    engine->with_state([&](cloud_sync::EngineState& s) {
        EXPECT_FALSE(s.released_path);
        // The engine's own switch_off leaves this flag raised. The command lowers it once it is
        // done, as the next test checks.
        EXPECT_TRUE(s.releasing_lock);
        EXPECT_EQ(s.identity_changes, changes + 1);
    });
}

TEST_F(SyncCommands, SwitchingOffGivesTheHeldLockBack)
{
    turn(true, library);
    const auto s = cloud_sync::request_context(engine->transport()).value();
    // The service must know the document and have granted the lock, so that the release has
    // something to act on. The engine's own record of the lock is then set by hand.
    ASSERT_TRUE(cloud_sync::create_document(engine->transport(), s, "d1", "a.mdann", engine->device_id()));
    ASSERT_TRUE(cloud_sync::lock_document(engine->transport(), s, "d1", engine->device_id(), "Desk", false)->granted);
    engine->with_state([](cloud_sync::EngineState& st) {
        st.editor_lock = cloud_sync::EditorLock {.rel_path = "a.mdann", .doc_id = "d1", .editable = true};
    });
    turn(false, std::nullopt);
    // The release is the last request logged, and it names this device in its body.
    EXPECT_EQ(service.log().back().target, "/v1/documents/d1/lock/release");
    EXPECT_EQ(Json::parse(service.log().back().body), (Json {{"device_id", engine->device_id()}}));
    engine->with_state([](cloud_sync::EngineState& st) {
        EXPECT_FALSE(st.editor_lock);
        EXPECT_FALSE(st.releasing_lock);
        EXPECT_FALSE(st.released_path);
    });
}

TEST_F(SyncCommands, SwitchingOffGivesBackOnlyTheLockOfTheAccountThatTookIt)
{
    turn(true, library);
    const auto s = cloud_sync::request_context(engine->transport()).value();
    ASSERT_TRUE(cloud_sync::create_document(engine->transport(), s, "d1", "a.mdann", engine->device_id()));
    // The settings' account and the signed-in account the engine last applied, apart.
    struct Case {
        // Only one of the two accounts matches u1, who took the lock, in each case. With u1 in the
        // settings but u0 last applied there is no release; with u9 in the settings but u1 applied
        // there is. So the applied account decides.
        const char* bound;
        const char* applied;
        bool released;
    };
    for (const Case c : {Case {"u1", "u0", false}, Case {"u9", "u1", true}}) {
        // Locks again for each case. The first case leaves its lock on the service, and the same
        // device is granted it once more.
        ASSERT_TRUE(
            cloud_sync::lock_document(engine->transport(), s, "d1", engine->device_id(), "Desk", false)->granted);
        engine->with_state([&](cloud_sync::EngineState& st) {
            st.bound_user_id = c.bound;
            st.user_id = c.applied;
            st.editor_lock = cloud_sync::EditorLock {.rel_path = "a.mdann", .doc_id = "d1", .editable = true};
        });
        // Limits the search to requests made by this switch-off, leaving out the lock requests
        // above.
        const auto mark = service.log().size();
        turn(false, std::nullopt);
        bool released = false;
        for (std::size_t i = mark; i < service.log().size(); ++i)
            released = released || service.log()[i].target == "/v1/documents/d1/lock/release";
        EXPECT_EQ(released, c.released) << c.bound << " " << c.applied;
        // The engine forgets its lock in both cases, whether or not the service was told.
        engine->with_state([](cloud_sync::EngineState& st) { EXPECT_FALSE(st.editor_lock); });
        turn(true, library);
    }
}

TEST_F(SyncCommands, IdentityIsAppliedOnceAndWrongAccountStays)
{
    // The first application resets nothing.
    engine->with_state([](cloud_sync::EngineState& s) { s.docs["x.mdann"] = {"x.mdann"}; });
    cloud_sync::access::apply_identity(*engine);
    EXPECT_EQ(engine->with_state([](cloud_sync::EngineState& s) { return s.docs.size(); }), 1u);
    // An account change resets the documents but must leave this state standing, so it is set
    // before u2 signs in.
    engine->with_state([](cloud_sync::EngineState& s) { s.sync_state = SyncState::wrongAccount; });
    testing_support::sign_in_as(*client, "u2");
    cloud_sync::access::apply_identity(*engine);
    engine->with_state([](cloud_sync::EngineState& s) {
        EXPECT_EQ(s.sync_state, SyncState::wrongAccount);
        EXPECT_TRUE(s.docs.empty());
        EXPECT_EQ(s.user_id, "u2");
    });
}

// Three spaces stand for a host name with nothing visible in it, which has to fall back to a fixed
// name.
struct BlankHostName : SyncCommands {
    BlankHostName()
        : SyncCommands("   ")
    { }
};

TEST_F(BlankHostName, TheDeviceIsThisDevice) { EXPECT_EQ(engine->device_name(), "This device"); }

struct WithoutDevice : SyncCommands {
    WithoutDevice()
        : SyncCommands("Desk", false)
    { }
};

// Without a device id the commands refuse with their own message, and the feature reads as
// unavailable although the switch is on.
TEST_F(WithoutDevice, NothingRunsForThisSession)
{
    const Json session = {{"code", "notConfigured"}, {"message", "Cloud Sync is unavailable for this session"}};
    EXPECT_EQ(refused_turn(true, library.string()), session);
    EXPECT_EQ(err("sync_refresh", {{"expectedGeneration", generation()}}), session);
    EXPECT_EQ(status()["feature_available"], false);
    // Turning off needs no session.
    EXPECT_EQ(turn(false, std::nullopt)["state"], "disabled");
    EXPECT_FALSE(engine->active_library());
}

TEST_F(SyncCommands, LoadingTheSameFolderAgainKeepsWhatBelongsToIt)
{
    engine->load_config(library, true);
    // Seeds two kinds of state: pass_paths and released_path belong to the folder, while docs and
    // the pending count are worked out anew on every load.
    engine->with_state([](cloud_sync::EngineState& s) {
        s.pass_paths.insert("a.mdann");
        s.released_path = "a.mdann";
        s.docs["a.mdann"] = {"a.mdann", DocSyncState::pending};
        s.pending = 1;
    });
    // The trailing "/" does not make it another folder, so the first kind survives and the second
    // is cleared.
    engine->load_config(fs::path(library.string() + "/"), true);
    engine->with_state([](cloud_sync::EngineState& s) {
        EXPECT_EQ(s.pass_paths.size(), 1u);
        EXPECT_EQ(s.released_path, "a.mdann");
        EXPECT_TRUE(s.docs.empty());
        EXPECT_EQ(s.pending, 0u);
        EXPECT_EQ(s.sync_state, SyncState::idle);
    });
    // A different folder drops the first kind too, since those paths are relative to the old one.
    engine->load_config(dir / "Other", true);
    engine->with_state([](cloud_sync::EngineState& s) {
        EXPECT_TRUE(s.pass_paths.empty());
        EXPECT_FALSE(s.released_path);
    });
    // Switched on without a folder is not running.
    engine->load_config(std::nullopt, true);
    engine->with_state([](cloud_sync::EngineState& s) { EXPECT_EQ(s.sync_state, SyncState::disabled); });
    EXPECT_EQ(engine->library_rel_path((library / "a.mdann").string()), std::nullopt);
}

TEST_F(SyncCommands, TheRefreshTaskReReadsTheAccountAtOnceAndOnRequest)
{
    auto reads = [&] { return service.count("GET", "/v1/me"); };
    // Polls until n reads are seen or 1000 waits of 10 ms, about ten seconds, have passed. It
    // returns the count instead of asserting, so the caller's check shows the actual number and
    // also fails on one read too many.
    auto wait_for_reads = [&](std::size_t n) {
        for (int i = 0; i < 1000 && reads() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return reads();
    };
    cloud_sync::access::spawn_refresh(*engine);
    EXPECT_EQ(wait_for_reads(1), 1u);
    // The second read must come from this request; the first came from starting the task.
    engine->refresh_signal().notify();
    EXPECT_EQ(wait_for_reads(2), 2u);
    // The task was started on this engine, so it is told to stop before the fixture is taken down.
    engine->cancel();
}

} // namespace sync_commands_test
