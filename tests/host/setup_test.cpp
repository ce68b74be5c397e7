/*
 * Runs lib::setup on a fake app whose data folder lies in a temporary directory, then inspects the
 * registered state, the files on disk and the answers of the command table. Some tests plant an
 * unparsable settings file first, to show that the start goes on and that the error surfaces
 * later, when a command needs the settings. Crash reporting and the switch texts belong to the
 * process rather than to the app, so the fixture resets the one and restores the other around each
 * test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/auth_client.h"
#include "crash_reporting/crash_reporting.h"
#include "lib/settings/settings.h"
#include "lib/setup.h"
#include "lib/switches.h"
#include "privacy_model/privacy_model.h"
#include "settings_fixtures.h"
#include "sync/sync_engine.h"
#include "telemetry/consent_gate.h"
#include "telemetry/telemetry.h"
#include "tests_support.h"
#include "voice/mic_arm.h"

namespace setup_test {

using lib::Json;
using testing_support::read_bytes;
using testing_support::write_bytes;

struct SetupFixture : ::testing::Test {
    testing_support::TempDir dir;
    testing_support::FakeApp app;
    std::filesystem::path file;
    // Copies of the switch texts, taken before a test can override them; the destructor puts them
    // back so that an override does not leak into later tests.
    std::string cloud_sync_text {lib::cloud_sync_switch_text()};
    std::string voice_text {lib::voice_editing_switch_text()};

    SetupFixture()
    {
        app.data_dir = dir / "com.harrowfields.korvel";
        // Just the paths are set here. The folder stays absent, so a plain setup behaves as a
        // first launch.
        file = app.data_dir / "settings.json";
        (void)crash_reporting::init();
        // Starting from off means that a later switched_on() must come from setup or from the test
        // itself.
        crash_reporting::set_enabled(false);
    }
    ~SetupFixture() override { lib::override_switch_texts(cloud_sync_text, voice_text); }

    void write_broken_file()
    {
        std::filesystem::create_directories(app.data_dir);
        // Cut off before the closing brace, so each load reports a parse error.
        write_bytes(file, "{\"version\": 2,");
    }
};

TEST_F(SetupFixture, FirstLaunchLoadsTheSettingsAndRegistersTheState)
{
    ASSERT_FALSE(std::filesystem::exists(app.data_dir));
    ASSERT_TRUE(lib::setup(app));
    auto stored = settings::parse_settings(read_bytes(file)).value();
    EXPECT_EQ(stored.version, 2u);
    // Crash reports carry the same install id as the settings file, so setup must load the
    // settings before it configures the user.
    EXPECT_EQ(crash_reporting::configured_user(), stored.install_id);
    EXPECT_TRUE(crash_reporting::switched_on());
    EXPECT_TRUE(app.state().get<telemetry::ConsentWriteGate>());
    auto signals = app.state().get<telemetry::Telemetry>();
    ASSERT_TRUE(signals);
    // One signal is waiting, the launch itself, and the queue file already holds it.
    EXPECT_EQ(signals->lists().second.size(), 1u);
    EXPECT_NE(read_bytes(app.data_dir / "telemetry-queue.json").find("\"type\":\"App.launched\""), std::string::npos);

    EXPECT_TRUE(app.state().get<settings::SettingsStore>());
    EXPECT_TRUE(app.state().get<auth::CredentialVault>());
    auto auth = app.state().get<auth::AuthClient>();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->vault(), app.state().get<auth::CredentialVault>()); // one shared vault
    EXPECT_TRUE(app.state().get<voice::MicArm>());
    auto privacy = app.state().get<privacy_model::PrivacyModelStore>();
    ASSERT_TRUE(privacy);
    EXPECT_EQ(privacy->folder(), app.data_dir / "privacy-model");
    EXPECT_FALSE(std::filesystem::exists(privacy->folder())); // made by the first download only
    auto engine = app.state().get<cloud_sync::SyncEngine>();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->disabled_reason(), std::string(cloud_sync::kNotInBuildReason));
}

TEST_F(SetupFixture, UnparsableSettingsDoNotStopTheStart)
{
    write_broken_file();
    // A user and an enabled reporter are planted first, so the checks below prove that setup
    // clears both instead of merely leaving them unset.
    crash_reporting::set_user("0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90");
    crash_reporting::set_enabled(true);
    ASSERT_TRUE(lib::setup(app));
    EXPECT_EQ(read_bytes(file), "{\"version\": 2,");
    EXPECT_FALSE(crash_reporting::configured_user());
    EXPECT_FALSE(crash_reporting::switched_on());
    // Telemetry is still registered, so callers find it, but it is disabled because the stored
    // choice could not be read.
    EXPECT_FALSE(app.state().get<telemetry::Telemetry>()->enabled());
    EXPECT_EQ(
        testing_support::folder_names(app.data_dir), (std::vector<std::string> {"settings.json", "settings.lock"}));

    const auto table = lib::build_command_table();
    // The commands stay available after the failed load and pass the parse error on to the caller.
    for (const char* command : {"get_settings", "get_custom_words"}) {
        auto reply = app.call(table, command, Json::object());
        ASSERT_FALSE(reply.outcome) << command;
        EXPECT_EQ(Json::parse(reply.outcome.error().payload)["code"], "parse") << command;
    }
    EXPECT_EQ(read_bytes(file), "{\"version\": 2,");
}

TEST_F(SetupFixture, CloudSyncSwitchedOnNeedsTheStartupLoad)
{
    // With the switch on, the reason below can come from the failed load and not from the build.
    lib::override_switch_texts("{\"cloud_sync_enabled\": true}", "{\"voice_editing_enabled\": true}");
    write_broken_file();
    ASSERT_TRUE(lib::setup(app));
    EXPECT_EQ(app.state().get<cloud_sync::SyncEngine>()->disabled_reason(),
        std::string(cloud_sync::kMigrationIncompleteReason));

    // A second app with an empty folder and the same switches loads cleanly, so its engine is
    // enabled. The settings file is the one thing that differs.
    testing_support::FakeApp loaded;
    loaded.data_dir = dir / "other";
    ASSERT_TRUE(lib::setup(loaded));
    EXPECT_FALSE(loaded.state().get<cloud_sync::SyncEngine>()->disabled());
}

TEST_F(SetupFixture, MicrophoneArmAsksTheSwitchBeforePrivacyMode)
{
    write_broken_file();
    ASSERT_TRUE(lib::setup(app));
    const auto table = lib::build_command_table();
    // The broken file would make a privacy read fail with "parse". Getting "voiceDisabled" instead
    // shows that the switch answers before the settings are touched.
    auto off = app.call(table, "voice_arm_microphone", Json {{"requestId", "r1"}});
    ASSERT_FALSE(off.outcome);
    EXPECT_EQ(Json::parse(off.outcome.error().payload)["code"], "voiceDisabled");

    // The override works on the running app without another setup, so the switch is looked up at
    // the time of the call.
    lib::override_switch_texts(cloud_sync_text, "{\"voice_editing_enabled\": true}");
    auto on = app.call(table, "voice_arm_microphone", Json {{"requestId", "r1"}});
    ASSERT_FALSE(on.outcome);
    EXPECT_EQ(Json::parse(on.outcome.error().payload)["code"], "parse"); // the privacy read ran
}

} // namespace setup_test
