/*
 * Runs the telemetry queue, its HTTP delivery and the consent gate against real files in a
 * per-test folder and a local fake server. The first fixture builds a Telemetry from startup
 * settings, records signals into its pending list, then saves them or sends them as a batch, and
 * compares memory, the queue file and the fake's request log. The second puts the gate in front of
 * a settings store and a live Telemetry, so one consent call can be checked in its answer, the
 * settings file, the marker and the queue. A gate call needs a registered epoch first, and
 * generations rise within that epoch.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "crash_reporting/crash_reporting.h"
#include "fake_service.h"
#include "lib/settings/settings.h"
#include "settings_fixtures.h"
#include "telemetry/consent_gate.h"
#include "telemetry/telemetry.h"

namespace telemetry_test {

using telemetry::Signal;
using telemetry::Telemetry;
using testing_support::read_bytes;
using testing_support::write_bytes;

constexpr const char* kAppId = "6E1B7D2A-4C1F-4F8E-9B0A-5D3C2E1F0A9B";
constexpr const char* kInstall = "0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90";

struct TelemetryFixture : ::testing::Test {
    testing_support::TempDir dir;
    // Built from dir, so it has to stay declared after it.
    std::filesystem::path queue = dir / "telemetry-queue.json";
    std::unique_ptr<fakes::FakeService> fake;

    // Consent goes in through the startup settings, so the instance starts on or off instead of
    // being switched later. The settings object lives only until this returns, so the constructor
    // has to be finished with the pointer by then.
    std::unique_ptr<Telemetry> make(bool consent = true, std::string url = {})
    {
        settings::StartupSettings startup {kInstall, "dev", consent};
        telemetry::Payload defaults {
            {"TelemetryDeck.SDK.name", "Korvel.Desktop"}, {"TelemetryDeck.RunContext.isDebug", false}};
        return std::make_unique<Telemetry>(
            Telemetry::Options {kAppId, {std::move(url), true}, dir.path(), defaults}, &startup);
    }
    std::unique_ptr<Telemetry> make_posting()
    {
        // Replaces the previous fake, so a Telemetry still posting to the old one must be gone
        // first. The status loop keeps its instance local to each round for that.
        fake = std::make_unique<fakes::FakeService>();
        return make(true, fake->base_url() + "/v2/");
    }
    // The default ids are those make() uses, so a plain signal counts as the instance's own.
    // Passing another client or app makes a foreign one.
    static Signal signal(std::string type, std::string client = kInstall, std::string app = kAppId)
    {
        return {app, client, "s", std::move(type), false, std::nullopt, {}};
    }
    // Reads the file, not the instance's memory. A missing file gives an empty list, while one
    // that does not parse gives the single entry "unreadable", so damage cannot pass for an empty
    // queue.
    std::vector<std::string> queued_types() const
    {
        std::vector<std::string> out;
        if (!std::filesystem::exists(queue)) return out;
        auto parsed = telemetry::parse_signals(read_bytes(queue));
        if (!parsed) return {"unreadable"};
        for (const auto& s : *parsed)
            out.push_back(s.type);
        return out;
    }
    static std::vector<std::string> types(const std::vector<Signal>& list)
    {
        std::vector<std::string> out;
        for (const auto& s : list)
            out.push_back(s.type);
        return out;
    }
};

TEST_F(TelemetryFixture, SignalFileFormIsCompactInKeyOrderWithoutAbsentNumber)
{
    auto t = make();
    // The caller's value for a key that is also a default loses: "mine" must come out as
    // "Korvel.Desktop".
    ASSERT_TRUE(t->record_signal("Document.saved", {{"commentCount", "3"}, {"TelemetryDeck.SDK.name", "mine"}}, {}));
    ASSERT_TRUE(t->record_signal("Agent.replied", {}, 12.5));
    t->save_queue();
    const std::string session = t->session_id();
    // Compares whole bytes because the same text is later the POST body. Payload keys are in byte
    // order, so the capital T of the defaults sorts before commentCount. The first signal has no
    // floatValue member at all, not a null one.
    EXPECT_EQ(read_bytes(queue),
        std::string("[{\"appID\":\"") + kAppId + "\",\"clientUser\":\"" + kInstall + "\",\"sessionID\":\"" + session
            + "\",\"type\":\"Document.saved\",\"isTestMode\":false,\"payload\":{\"TelemetryDeck.RunContext.isDebug\":"
              "false,\"TelemetryDeck.SDK.name\":\"Korvel.Desktop\",\"commentCount\":\"3\"}},"
            + "{\"appID\":\"" + kAppId + "\",\"clientUser\":\"" + kInstall + "\",\"sessionID\":\"" + session
            + "\",\"type\":\"Agent.replied\",\"isTestMode\":false,\"floatValue\":12.5,\"payload\":{"
              "\"TelemetryDeck.RunContext.isDebug\":false,\"TelemetryDeck.SDK.name\":\"Korvel.Desktop\"}}]");
    struct stat info { };
    ASSERT_EQ(::stat(queue.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / ".telemetry-queue.json.tmp"));
}

TEST_F(TelemetryFixture, PendingKeepsTheNewest500InOrder)
{
    auto t = make();
    // One more than the cap: n0 to n500 are 501 signals, so exactly n0 falls out.
    for (int i = 0; i < 501; ++i)
        t->record_signal("n" + std::to_string(i), {}, {});
    auto pending = t->lists().second;
    ASSERT_EQ(pending.size(), 500u);
    EXPECT_EQ(pending.front().type, "n1");
    EXPECT_EQ(pending.back().type, "n500");
}

TEST_F(TelemetryFixture, OffRecordsNothingAndStartingOffDeletesAnOldQueueUnread)
{
    // The old signal carries the instance's own ids, so its removal comes from consent being off
    // and not from the ownership filter.
    write_bytes(queue, telemetry::serialize_signals({signal("Old.one")}));
    auto t = make(false);
    EXPECT_FALSE(std::filesystem::exists(queue));
    EXPECT_FALSE(t->record_signal("Document.saved", {}, {}));
    t->save_queue();
    EXPECT_FALSE(std::filesystem::exists(queue));
    EXPECT_TRUE(t->lists().second.empty());
    // An empty installation id never switches on.
    settings::StartupSettings nobody {"", "dev", true};
    // Consent is true here and the switch is tried as well, which leaves the empty id as the only
    // reason for the refusal.
    Telemetry empty({kAppId, {}, dir.path(), {}}, &nobody);
    empty.set_enabled(true);
    EXPECT_FALSE(empty.record_signal("x.y", {}, {}));
}

TEST_F(TelemetryFixture, StartKeepsOnlyOwnSignalsOfAReadableFile)
{
    write_bytes(queue,
        telemetry::serialize_signals(
            {signal("Own.one"), signal("Other.install", "11111111-2222-4333-8444-555555555555"),
                signal("Other.app", kInstall, "00000000-0000-0000-0000-000000000000"), signal("Own.two")}));
    auto t = make();
    // Nothing has called save_queue, so start itself wrote the filtered list back. The kept
    // signals have session "s", which shows that app and client decide ownership, not the session.
    EXPECT_EQ(queued_types(), (std::vector<std::string> {"Own.one", "Own.two"}));

    // One malformed element (isTestMode a text) discards the whole file.
    std::string text = telemetry::serialize_signals({signal("Own.one"), signal("Own.two")});
    // Types and payloads here do not contain the word, so the last "false" is the isTestMode of
    // the second signal. The first element stays valid, which proves that one bad element costs
    // the good ones too.
    text.replace(text.rfind("false"), 5, "\"no\"");
    write_bytes(queue, text);
    auto again = make();
    EXPECT_FALSE(std::filesystem::exists(queue));
    EXPECT_TRUE(again->lists().second.empty());
    // A member named twice is a damaged file too.
    write_bytes(queue,
        std::string("[{\"appID\":\"") + kAppId + "\",\"clientUser\":\"" + kInstall
            + "\",\"sessionID\":\"s\",\"type\":\"a.b\",\"type\":\"c.d\",\"isTestMode\":false,\"payload\":{}}]");
    auto third = make();
    EXPECT_FALSE(std::filesystem::exists(queue));
}

TEST_F(TelemetryFixture, UnchangedSaveWritesNothingAndADeletedFileReturnsOnlyWithAChange)
{
    auto t = make();
    t->record_signal("a.b", {}, {});
    t->save_queue();
    ASSERT_TRUE(std::filesystem::exists(queue));
    std::filesystem::remove(queue);
    // Nothing changed since the last save, so this one is skipped and does not bring the removed
    // file back.
    t->save_queue();
    EXPECT_FALSE(std::filesystem::exists(queue));
    t->record_signal("c.d", {}, {});
    t->save_queue();
    // The new signal makes the next save write the whole list, so a.b returns along with c.d.
    EXPECT_EQ(queued_types(), (std::vector<std::string> {"a.b", "c.d"}));
}

TEST_F(TelemetryFixture, RetryPutsTheBatchInFrontAndKeepsTheNewest500)
{
    auto t = make();
    for (int i = 0; i < 400; ++i)
        t->record_signal("b" + std::to_string(i), {}, {});
    // Moves the 400 signals out of pending into the outbox, where they stay until the delivery is
    // finished.
    auto taken = t->take_batch();
    ASSERT_TRUE(std::holds_alternative<telemetry::Batch>(taken));
    auto& batch = std::get<telemetry::Batch>(taken);
    EXPECT_EQ(batch.id, 1u);
    // Another pass meanwhile finds the batch busy.
    EXPECT_EQ(std::get<telemetry::TakeOutcome>(t->take_batch()), telemetry::TakeOutcome::busy);
    for (int i = 0; i < 300; ++i)
        t->record_signal("r" + std::to_string(i), {}, {});
    // The ticket names the batch by its id. The true passed to finish_delivery asks for the batch
    // to be put back instead of dropped.
    telemetry::DeliveryTicket ticket(*t, batch.id);
    t->finish_delivery(ticket, true);
    auto [outbox, pending] = t->lists();
    EXPECT_TRUE(outbox.empty());
    ASSERT_EQ(pending.size(), 500u);
    // 400 returned plus 300 newer signals make 700, so the 200 oldest, b0 to b199, are cut. Places
    // 0 to 199 then hold b200 to b399, and r0 to r299 follow.
    EXPECT_EQ(pending.front().type, "b200");
    EXPECT_EQ(pending[199].type, "b399");
    EXPECT_EQ(pending.back().type, "r299");
    // The test never calls save_queue, so the file was written by the steps above themselves.
    EXPECT_EQ(queued_types().size(), 500u);
}

TEST_F(TelemetryFixture, PostOutcomesDecideWhetherTheBatchIsKept)
{
    struct Case {
        int status;
        bool kept;
    };
    // A success and the refusals 400 and 404 let the batch go; 429 and the two server errors keep
    // it for a later pass.
    for (const Case c : {Case {200, false}, {400, false}, {404, false}, {429, true}, {500, true}, {503, true}}) {
        SCOPED_TRACE(c.status);
        // The rounds share one folder. Without this, the signal kept after 429 would be loaded at
        // the start of the 500 round and the body would hold two.
        std::filesystem::remove(queue);
        auto t = make_posting();
        fake->script("POST", "/v2/", {.status = c.status, .body = "{}"});
        t->record_signal("Document.saved", {}, {});
        t->save_queue();
        // Read before sending, because the delivery changes or removes the file.
        const std::string file = read_bytes(queue);
        t->send_batch(std::chrono::seconds(10));
        auto log = fake->log();
        // One request per pass, even for a status that keeps the batch: the retry is left to a
        // later pass.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].body, file);
        EXPECT_EQ(log[0].header("content-type"), "application/json");
        EXPECT_EQ(queued_types(), c.kept ? std::vector<std::string> {"Document.saved"} : std::vector<std::string> {});
    }
    // No connection at all keeps the batch too.
    std::filesystem::remove(queue);
    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
    // before there is any status.
    auto t = make(true, "http://127.0.0.1:1/v2/");
    t->record_signal("Document.saved", {}, {});
    t->send_batch(std::chrono::seconds(5));
    EXPECT_EQ(types(t->lists().second), std::vector<std::string> {"Document.saved"});
}

TEST_F(TelemetryFixture, SwitchingOffDuringAPostEndsItAndEmptiesEverything)
{
    auto t = make_posting();
    // The reply takes 30 seconds and the pass may last 60, while the test waits only 10 for the
    // end. Finishing in time can therefore only come from switching off.
    fake->script("POST", "/v2/", {.status = 200, .delay = std::chrono::seconds(30)});
    t->record_signal("Document.saved", {}, {});
    t->save_queue();
    auto pass = std::async(std::launch::async, [&] { t->send_batch(std::chrono::seconds(60)); });
    // Switching off before the request has reached the fake would test an idle instance, not a
    // running POST.
    while (fake->log().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t->set_enabled(false);
    ASSERT_EQ(pass.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(t->lists().first.empty());
    EXPECT_TRUE(t->lists().second.empty());
    EXPECT_FALSE(std::filesystem::exists(queue));
    t->set_enabled(true);
    t->record_signal("Document.opened", {}, {});
    auto next = t->take_batch();
    ASSERT_TRUE(std::holds_alternative<telemetry::Batch>(next));
    // The ended batch had id 1. Numbering goes on across off and on, so a late finish for 1 cannot
    // match the new batch.
    EXPECT_EQ(std::get<telemetry::Batch>(next).id, 2u);
}

TEST_F(TelemetryFixture, AHungExitStepIsAbandonedAndThePassStillRuns)
{
    auto t = make_posting();
    fake->script("POST", "/v2/", {.status = 200});
    t->record_signal("Document.saved", {}, {});
    auto release = std::make_shared<std::promise<void>>();
    auto held = release->get_future().share();
    // The step holds its own copy of the shared future, because an abandoned step may still be
    // waiting after deliver_on_exit has returned.
    auto exit = std::async(std::launch::async, [&] { telemetry::deliver_on_exit(t.get(), [held] { held.wait(); }); });
    const auto ended = exit.wait_for(std::chrono::seconds(20));
    // Comes before the assertion, which returns on failure: the future from std::async waits in
    // its destructor and would hang if the step were never released.
    release->set_value();
    ASSERT_EQ(ended, std::future_status::ready);
    EXPECT_EQ(fake->count("POST", "/v2/"), 1u);
    EXPECT_FALSE(std::filesystem::exists(queue));
}

TEST(TelemetryDefaults, SystemVersionAndLocaleForms)
{
    for (const auto& [release, want] : std::vector<std::pair<std::string, std::string>> {
             {"6.1.0-18-amd64", "6.1.0"}, {"5.15.153.1-microsoft", "5.15.153"}, {"6.1", "Unknown"}, {"", "Unknown"}})
        EXPECT_EQ(telemetry::system_version_of(release), want) << release;
    using Env = std::map<std::string, std::string>;
    EXPECT_EQ(telemetry::locale_of(Env {{"LANG", "en_US.UTF-8"}}), "en-US");
    // LANGUAGE goes before LANG, and only the first entry of its colon list counts.
    EXPECT_EQ(telemetry::locale_of(Env {{"LANGUAGE", "de_AT:en"}, {"LANG", "en_US.UTF-8"}}), "de-AT");
    EXPECT_EQ(telemetry::locale_of(Env {{"LC_ALL", "sr_RS@latin"}}), "sr-RS");
    EXPECT_EQ(telemetry::locale_of(Env {{"LANG", "C"}}), std::nullopt);
    // A POSIX value in LC_ALL ends the search; LANG is not used as a fallback.
    EXPECT_EQ(telemetry::locale_of(Env {{"LC_ALL", "POSIX"}, {"LANG", "en_US"}}), std::nullopt);
    EXPECT_EQ(telemetry::locale_of(Env {}), std::nullopt);
    auto defaults = telemetry::default_parameters();
    EXPECT_EQ(defaults["TelemetryDeck.Device.platform"], "Linux");
    EXPECT_EQ(defaults["TelemetryDeck.RunContext.isDebug"], false);
}

// ---- the consent gate ----

constexpr const char* kEpoch = "3f2b8c1a-9d4e-4f5a-8b6c-7d8e9f0a1b2c";

// The gate gets the store and the Telemetry anew with each apply, so tests can look at all three
// separately. The settings file does not exist until something writes it.
struct GateFixture : ::testing::Test {
    testing_support::TempDir dir;
    std::filesystem::path folder = dir / "data";
    std::filesystem::path file = folder / "settings.json";
    std::filesystem::path marker = folder / "telemetry-disabled";
    settings::SettingsStore store {file};
    telemetry::ConsentWriteGate gate {true};
    std::unique_ptr<Telemetry> signals;

    void SetUp() override
    {
        std::filesystem::create_directories(folder);
        settings::StartupSettings startup {kInstall, "dev", true};
        signals = std::make_unique<Telemetry>(Telemetry::Options {kAppId, {}, folder, {}}, &startup);
    }
    lib::Result<telemetry::ConsentResult> apply(bool on, std::uint64_t generation, std::string epoch = kEpoch)
    {
        return gate.apply(store, signals.get(), epoch, on, generation);
    }
    // Asks the stored settings, not the gate, so the gate's own view cannot hide a missed write.
    bool stored_off() { return !settings::read_telemetry_consent(store).value(); }
};

TEST_F(GateFixture, AdmissionChecksInOrder)
{
    auto refused = [](const lib::Result<telemetry::ConsentResult>& r) {
        return r ? std::string("ok") : std::string(lib::error_kind_name(r.error().code)) + ": " + r.error().message;
    };
    EXPECT_EQ(refused(apply(false, 1)), "cancelled: Privacy renderer session was not initialized");
    // Other common spellings of a UUID: capitals, braces, no hyphens and the urn prefix. Only the
    // plain lower-case hyphenated form passes. The answer is "blocked" and not "cancelled", so the
    // form is checked before the session.
    for (const char* bad : {"3F2B8C1A-9D4E-4F5A-8B6C-7D8E9F0A1B2C", "{3f2b8c1a-9d4e-4f5a-8b6c-7d8e9f0a1b2c}",
             "3f2b8c1a9d4e4f5a8b6c7d8e9f0a1b2c", "urn:uuid:3f2b8c1a-9d4e-4f5a-8b6c-7d8e9f0a1b2c"}) {
        EXPECT_EQ(gate.register_session(bad), "Privacy renderer epoch is invalid") << bad;
        EXPECT_EQ(refused(apply(false, 1, bad)), "blocked: Privacy renderer epoch is invalid") << bad;
    }
    ASSERT_EQ(gate.register_session(kEpoch), std::nullopt);
    // This is 2 to the power of 53. It is also too far a jump, so the answer shows that the range
    // is checked first.
    EXPECT_EQ(refused(apply(true, 9007199254740992ULL)), "blocked: Privacy setting generation is out of range");
    // The last generation is 0, so 1025 is one step too many and 1024 just fits.
    EXPECT_EQ(refused(apply(true, 1025)), "blocked: Privacy setting generation jumped too far");
    auto first = apply(true, 1024);
    ASSERT_TRUE(first) << refused(first);
    EXPECT_EQ(*first, (telemetry::ConsentResult {true, 1024}));
    // A generation that is not newer is no error: it answers applied false with the generation in
    // force, and the Telemetry stays on.
    EXPECT_EQ(apply(false, 1024).value(), (telemetry::ConsentResult {false, 1024}));
    EXPECT_TRUE(signals->enabled());

    // A reload retires the old page; the new one starts again from 0.
    const std::string reloaded = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    ASSERT_EQ(gate.register_session(reloaded), std::nullopt);
    // 1025 would have been the old page's next number, so the epoch alone causes this refusal.
    EXPECT_EQ(refused(apply(false, 1025)), "cancelled: Privacy renderer session was not initialized");
    EXPECT_EQ(gate.register_session(kEpoch), "Privacy request came from a retired webview");
    EXPECT_EQ(apply(false, 1, reloaded).value(), (telemetry::ConsentResult {true, 1}));
}

TEST_F(GateFixture, OptOutStopsTheReportersAndIsDurableThenOptInCommits)
{
    ASSERT_EQ(gate.register_session(kEpoch), std::nullopt);
    signals->record_signal("a.b", {}, {});
    signals->save_queue();
    ASSERT_TRUE(std::filesystem::exists(folder / "telemetry-queue.json"));
    // This one call has to switch off the Telemetry, delete its queue, write the marker and store
    // the setting; the checks below take these in turn.
    EXPECT_EQ(apply(false, 1).value(), (telemetry::ConsentResult {true, 1}));
    EXPECT_FALSE(signals->enabled());
    EXPECT_FALSE(std::filesystem::exists(folder / "telemetry-queue.json"));
    EXPECT_EQ(read_bytes(marker), "disabled\n");
    EXPECT_EQ(settings::parse_settings(read_bytes(file)).value().telemetry_enabled, false);

    EXPECT_EQ(apply(true, 2).value(), (telemetry::ConsentResult {true, 2}));
    EXPECT_TRUE(signals->enabled());
    // The marker has to go with the opt-in, since it records the opposite decision.
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(settings::parse_settings(read_bytes(file)).value().telemetry_enabled, true);
}

TEST_F(GateFixture, AFailedSettingsWriteAnswersTheStoreErrorAndKeepsTheDurableValue)
{
    ASSERT_EQ(gate.register_session(kEpoch), std::nullopt);
    // Sets up a durable "off" with its marker, the state the failed opt-in must fall back to.
    ASSERT_TRUE(apply(false, 1));
    std::filesystem::remove(file);
    std::filesystem::create_directory(file); // a folder where the settings file goes
    auto failed = apply(true, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, lib::ErrorKind::io);
    EXPECT_FALSE(gate.desired());
    EXPECT_FALSE(signals->enabled());
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(GateFixture, CommitRefusesAnOptInTheFileDoesNotRecord)
{
    ASSERT_EQ(gate.register_session(kEpoch), std::nullopt);
    // Only the marker is written and no opt-in was ever stored, so the commit has nothing on disk
    // to confirm.
    settings::write_telemetry_disabled_marker(store).value();
    auto refused = settings::persist_telemetry_consent(store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Telemetry opt-in is not durably persisted");
}

TEST_F(GateFixture, TwoOppositeRequestsBothAnswerTheFinalDecision)
{
    ASSERT_EQ(gate.register_session(kEpoch), std::nullopt);
    for (int round = 0; round < 20; ++round) {
        // Each round uses the next two numbers, 1 and 2, then 3 and 4, up to 39 and 40, so no
        // round is stale against the one before. Repeating gives the two threads a chance to meet
        // in different orders.
        const std::uint64_t base = static_cast<std::uint64_t>(round) * 2;
        auto a = std::async(std::launch::async, [&] { return apply(true, base + 1); });
        auto b = std::async(std::launch::async, [&] { return apply(false, base + 2); });
        auto ra = a.get();
        auto rb = b.get();
        ASSERT_TRUE(ra);
        ASSERT_TRUE(rb);
        // The later decision (off) is what is durable; whoever answered true named its generation.
        EXPECT_TRUE(rb->applied);
        EXPECT_EQ(rb->generation, base + 2);
        // It is base + 1 if the opt-in was answered on its own, and base + 2 if the opt-out had
        // overtaken it.
        EXPECT_TRUE(ra->generation == base + 1 || ra->generation == base + 2) << "round " << round;
        EXPECT_TRUE(stored_off());
        EXPECT_FALSE(signals->enabled());
    }
}

} // namespace telemetry_test
