/*
 * Tests the updater from its rules up to its commands. The first tests call the pure parts
 * directly: configuration checks, channel choice, error sentences, version order, feed records,
 * signatures and progress throttling. The flow tests then run the commands against a TLS feed on
 * loopback, where a check yields an offer with a generation number, a download makes it ready, and
 * install and restart follow. Later steps must name the current generation, so the order of calls
 * within a flow test matters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app_update/failures.h"
#include "app_update/minisign.h"
#include "app_update/release.h"
#include "app_update/update_service.h"
#include "app_update/updater_config.h"
#include "fake_service.h"
#include "lib/setup.h"
#include "update_support.h"

namespace app_update_test {

using lib::Json;
namespace fs = std::filesystem;
using app_update::UpdateChannel;

// A configuration that passes every check, so a test that changes one key knows which rule caused
// the refusal.
Json section(Json endpoints = Json::array({"https://dl.korvel.app/stable/latest.json"}))
{
    return {{"endpoints", std::move(endpoints)}, {"pubkey", "RWQ-key"}, {"requireSignedVersion", true},
        {"windows", {{"installMode", "passive"}}}};
}

// Folds the result into one string, "ok" or the refusal sentence, so accepted and refused cases
// can share one comparison.
std::string verdict(const Json& value)
{
    auto checked = app_update::validate_updater_config(value);
    return checked ? std::string("ok") : checked.error();
}

// The sentences are compared in full, as they are what the caller is given. Where two rules are
// broken, the earlier check decides.
TEST(UpdaterConfig, EachCheckInOrderWithItsSentence)
{
    // Starts from a fresh section() each time, so changes do not add up from one case to the next.
    auto with = [](const char* key, Json value) {
        Json copy = section();
        copy[key] = std::move(value);
        return verdict(copy);
    };
    const std::string no_key = "The update configuration has no public key.";
    const std::string unsigned_versions = "The update configuration does not require signed versions.";
    const std::string relaxed = "The update configuration relaxes a security check.";
    const std::string one_feed = "The update configuration must name exactly one feed.";
    EXPECT_EQ(verdict(section()), "ok");
    EXPECT_EQ(app_update::validate_updater_config(std::nullopt).error(), "This build was made without an update feed.");
    // A key of blanks counts as missing, and so does a value that is not a string.
    EXPECT_EQ(with("pubkey", "   "), no_key);
    EXPECT_EQ(with("pubkey", 7), no_key);
    // The requirement must be the boolean true; the string "true" does not switch it on.
    EXPECT_EQ(with("requireSignedVersion", "true"), unsigned_versions);
    // The key is checked first.
    Json both = section();
    both["pubkey"] = "";
    both["requireSignedVersion"] = false;
    EXPECT_EQ(verdict(both), no_key);
    // These flags may be absent, as in section(). Just the boolean true is refused; false and even
    // the string "true" pass.
    for (const char* key : {"allowDowngrades", "dangerousInsecureTransportProtocol", "dangerousAcceptInvalidCerts",
             "dangerousAcceptInvalidHostnames"}) {
        EXPECT_EQ(with(key, true), relaxed) << key;
        EXPECT_EQ(with(key, false), "ok") << key;
        EXPECT_EQ(with(key, "true"), "ok") << key;
    }
    // Entries that are not strings are skipped before counting, so the 1 leaves exactly one feed.
    EXPECT_EQ(with("endpoints", Json::array({1, "https://dl.korvel.app/stable/latest.json"})), "ok");
    EXPECT_EQ(with("endpoints", Json::array()), one_feed);
    // A bare string is not accepted in place of a list with one entry.
    EXPECT_EQ(with("endpoints", "https://dl.korvel.app/stable/latest.json"), one_feed);
    EXPECT_EQ(with("endpoints", Json::array({"https://a.example/x", "https://b.example/y"})), one_feed);
    EXPECT_EQ(
        with("endpoints", Json::array({"http://dl.korvel.app/stable/latest.json"})), "The update feed must use HTTPS.");
    // The scheme is compared without regard to letter case.
    EXPECT_EQ(with("endpoints", Json::array({"HTTPS://dl.korvel.app/stable/latest.json"})), "ok");
    // An absolute address of another scheme is valid and refused for its scheme; one without a scheme or
    // with no host where its scheme needs one is not an address at all.
    const std::string https_only = "The update feed must use HTTPS.";
    const std::string invalid = "The update feed is not a valid URL.";
    // For https, missing or extra slashes after the colon are tolerated as long as a host follows.
    // The port limit is 65535, so 65536 makes the address invalid, and a scheme cannot start with
    // a digit, which rules out "1https".
    const std::pair<const char*, std::string> addresses[] = {
        {"ftp:x", https_only},
        {"mailto:updates@korvel.app", https_only},
        {"file:///stable/latest.json", https_only},
        {"https:dl.korvel.app/stable/latest.json", "ok"},
        {"https:///dl.korvel.app/stable/latest.json", "ok"},
        {"dl.korvel.app/latest.json", invalid},
        {"https://", invalid},
        {"https:", invalid},
        {"https://dl.korvel.app:65536/stable/latest.json", invalid},
        {"https://dl.korvel.app:65535/stable/latest.json", "ok"},
        {"1https://dl.korvel.app/x", invalid},
    };
    for (const auto& [address, verdict_text] : addresses)
        EXPECT_EQ(with("endpoints", Json::array({address})), verdict_text) << address;
    EXPECT_EQ(with("endpoints", Json::array({"https://dl.korvel.app\\@192.0.2.1/latest.json"})),
        "The update feed is not a valid URL.");
}

// Staging needs both conditions at once. If either fails, the result is the stable channel and not
// an error.
TEST(UpdaterConfig, StagingOnlyForAnExactStableFeedAndAnExactWord)
{
    // A null env stands for a variable that is not set.
    struct Case {
        const char* feed;
        const char* env;
        UpdateChannel channel;
    };
    // The word may be in either letter case but is not trimmed, hence " staging" is stable. The
    // feed must end in exactly /stable/latest.json in that letter case, without user part, query
    // or fragment; even a bare "?" or "#" rules staging out.
    const Case cases[] = {
        {"https://127.0.0.1:8443/stable/latest.json", "STAGING", UpdateChannel::staging},
        {"https://127.0.0.1:8443/stable/latest.json", "staging", UpdateChannel::staging},
        {"https://127.0.0.1:8443/stable/latest.json", " staging", UpdateChannel::stable},
        {"https://127.0.0.1:8443/stable/latest.json", "stagingx", UpdateChannel::stable},
        {"https://127.0.0.1:8443/stable/latest.json", nullptr, UpdateChannel::stable},
        {"https://127.0.0.1:8443/stable/latest.json?", "staging", UpdateChannel::stable},
        {"https://127.0.0.1:8443/stable/latest.json?x=1", "staging", UpdateChannel::stable},
        {"https://127.0.0.1:8443/stable/latest.json#", "staging", UpdateChannel::stable},
        {"https://me@127.0.0.1:8443/stable/latest.json", "staging", UpdateChannel::stable},
        {"https://127.0.0.1:8443/Stable/latest.json", "staging", UpdateChannel::stable},
    };
    for (const auto& c : cases) {
        // The odd feeds are valid configurations too, so the channel below is a choice made by
        // choose_channel and not the result of a refusal.
        auto feeds = app_update::validate_updater_config(section(Json::array({c.feed})));
        ASSERT_TRUE(feeds) << c.feed;
        EXPECT_EQ(app_update::choose_channel(c.env, *feeds), c.channel) << c.feed << " " << (c.env ? c.env : "unset");
    }
    auto feeds
        = app_update::validate_updater_config(section(Json::array({"https://127.0.0.1:8443/stable/latest.json"})));
    // The staging address is derived from the stable one: the folder changes while host and port
    // stay.
    EXPECT_EQ(feeds->staging->text(), "https://127.0.0.1:8443/staging/latest.json");
}

// Maps failures to an error code and a sentence, first for HTTP statuses of the feed, then for the
// updater's own failure kinds.
TEST(UpdateFailures, FeedStatusesAndUpdaterRows)
{
    using lib::ErrorKind;
    // No status means that no HTTP answer arrived at all.
    struct Case {
        std::optional<std::uint16_t> status;
        ErrorKind code;
        std::string message;
    };
    // 404 and 429 have sentences of their own, and 503 has the one for server errors. 499 and 600
    // lie just outside the 5xx range and get the plain sentence with the number, as does 200.
    const Case cases[] = {
        {std::nullopt, ErrorKind::http, "Could not reach the update service."},
        {404, ErrorKind::notFound, "No update has been published yet."},
        {429, ErrorKind::http, "The update service is limiting requests right now (429). Korvel will try again later."},
        {503, ErrorKind::http, "The update service is unavailable right now (503). Korvel will try again later."},
        {499, ErrorKind::http, "The update service answered 499."},
        {600, ErrorKind::http, "The update service answered 600."},
        {200, ErrorKind::http, "The update service answered 200."},
    };
    for (const auto& c : cases) {
        const auto error = app_update::describe_http_status(c.status);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
    }
    using Kind = app_update::UpdaterFailure::Kind;
    // The detail "slow" is dropped here, while the transport failure below appends its detail to
    // the sentence.
    EXPECT_EQ(app_update::describe_updater_error({Kind::http_timeout, "slow"}).message,
        "The update service did not answer in time.");
    EXPECT_EQ(app_update::describe_updater_error({Kind::http_failure, "refused"}).message,
        "Could not reach the update service: refused");
    // The detail of this kind is the path of the kept copy, and it goes into the middle of the
    // sentence because the user needs it to recover.
    EXPECT_EQ(app_update::describe_updater_error({Kind::restore_failed, "/tmp/old"}).message,
        "The update could not be installed, and the previous version of Korvel could not be put back. It was kept at "
        "/tmp/old \u2014 move it back to Applications, or reinstall Korvel from the download page.");
    // Signature failures have their own code, so a caller can tell a refused package from a
    // network or parse error.
    EXPECT_EQ(app_update::describe_updater_error({Kind::minisign, "bad"}).code, ErrorKind::updateRejected);
    EXPECT_EQ(app_update::describe_updater_error({Kind::target_fallback_not_found, "x"}).code, ErrorKind::parse);
    EXPECT_EQ(app_update::describe_updater_error({Kind::framework, "boom"}).message,
        "The update could not be installed: boom");
}

// Versions follow semantic versioning except for build metadata, which counts in the order here:
// 0.1.6+1 is newer than 0.1.6.
TEST(UpdateVersions, OrderIncludingBuildMetadata)
{
    struct Case {
        const char* release;
        bool newer; // than 0.1.6
    };
    // A leading v is accepted. 0.1.7-beta.1 is newer than 0.1.6, but 0.1.6-rc.1 comes before the
    // finished 0.1.6 and is not offered.
    const Case cases[] = {{"0.2.0", true}, {"v0.2.0", true}, {"0.1.6", false}, {"0.1.5", false}, {"0.1.6+1", true},
        {"0.1.7-beta.1", true}, {"0.1.6-rc.1", false}, {"1.0.0", true}};
    const auto running = *app_update::parse_version("0.1.6");
    for (const auto& c : cases) {
        auto release = app_update::parse_version(c.release);
        ASSERT_TRUE(release) << c.release;
        EXPECT_EQ(app_update::is_newer_release(running, *release), c.newer) << c.release;
    }
    // Refused in turn: a missing third number, a leading zero, an empty pre-release, a numeric
    // pre-release part with a leading zero, letters for numbers, and empty text.
    for (const char* bad : {"0.2", "01.2.0", "0.2.0-", "0.2.0-01", "x.y.z", ""})
        EXPECT_FALSE(app_update::parse_version(bad)) << bad;
    // Negative means that a comes before b. Both texts must parse, since the results are
    // dereferenced unchecked.
    auto order = [](const char* a, const char* b) {
        return app_update::compare_versions(*app_update::parse_version(a), *app_update::parse_version(b));
    };
    // When the shared parts are equal, the longer pre-release comes later. Next, a numeric part
    // sorts before a word, and numbers compare by value, so beta.2 precedes beta.11.
    EXPECT_LT(order("1.0.0-alpha", "1.0.0-alpha.1"), 0);
    EXPECT_LT(order("1.0.0-alpha.1", "1.0.0-alpha.beta"), 0);
    EXPECT_LT(order("1.0.0-beta.2", "1.0.0-beta.11"), 0);
    EXPECT_LT(order("1.0.0-rc.1", "1.0.0"), 0);
    EXPECT_LT(order("1.0.0+1", "1.0.0+2"), 0);
}

// A feed record comes in two forms: a platforms table, or one url and signature at the top level.
// Both must yield a version, an address and a signature.
TEST(UpdateRecords, VersionsPlatformsAndDates)
{
    const Json entry = {{"url", "https://dl.example/k"}, {"signature", "sig"}};
    auto read = [](Json body) { return app_update::read_release_record(body); };
    // Two platforms are offered to show that the Linux entry is picked. The unknown field "extra"
    // does not make the record unreadable.
    auto record = read({{"version", "v0.2.0"}, {"notes", "Fixes"}, {"pub_date", "2025-03-01T12:00:00.000+00:00"},
        {"platforms",
            {{"windows-x86_64", {{"url", "https://dl.example/w"}, {"signature", "w"}}}, {"linux-x86_64", entry}}},
        {"extra", 1}});
    ASSERT_TRUE(record);
    EXPECT_EQ(app_update::version_text(record->version), "0.2.0");
    EXPECT_EQ(record->url, "https://dl.example/k");
    // Dates are normalised: a zero fraction disappears and +00:00 becomes Z. In the next check
    // .250 shortens to .25 and the other offset stays as it is.
    EXPECT_EQ(record->date, "2025-03-01T12:00:00Z");
    EXPECT_EQ(app_update::normalise_date("2025-03-01T12:00:00.250-05:30"), "2025-03-01T12:00:00.25-05:30");

    // A feed that lacks this platform is an error and not "no update", even though its version is
    // older than the running one.
    auto windows_only = read({{"version", "0.1.0"}, {"platforms", {{"windows-x86_64-nsis", entry}}}});
    ASSERT_FALSE(windows_only);
    EXPECT_EQ(app_update::describe_updater_error(windows_only.error()).message,
        "The update feed could not be read: None of the fallback platforms `[\"linux-x86_64\"]` were found in the "
        "response `platforms` object");
    // In the top-level form "name" may stand in for "version", but giving both, as in the next
    // line, is refused.
    EXPECT_TRUE(read({{"name", "0.2.0"}, {"url", "https://dl.example/any"}, {"signature", "s"}}));
    EXPECT_FALSE(read({{"name", "0.2.0"}, {"version", "0.2.0"}, {"url", "https://x.example/a"}, {"signature", "s"}}));
    EXPECT_FALSE(read({{"version", "0.2.0"}, {"signature", "s"}}));
    EXPECT_FALSE(read({{"version", "0.2.0"}, {"url", "https://x.example/a"}}));
    // An unreadable date refuses the whole record instead of being left out.
    auto bad_date = read({{"version", "0.2.0"}, {"pub_date", "yesterday"}, {"platforms", {{"linux-x86_64", entry}}}});
    ASSERT_FALSE(bad_date);
    // Just the start is compared, so the detail after the colon may change without breaking the
    // test.
    EXPECT_TRUE(bad_date.error().description.starts_with("invalid value for `pub_date`: "));
    EXPECT_EQ(read({{"version", "0.2"}, {"platforms", {{"linux-x86_64", entry}}}}).error().kind,
        app_update::UpdaterFailure::Kind::semver);
}

// A package passes if its bytes match the signature, the signature comes from the configured key,
// and the signed comment names the offered version. Each rejected case breaks one of these or the
// encoding.
TEST(UpdateSignatures, AcceptsOnlyTheBuiltInKeyAndTheOfferedVersion)
{
    const auto& m = update_support::material();
    const fs::path package = m.dir / "package.bin";
    // Signing reads this file, while verification below gets the bytes from the case. This is how
    // "changed bytes" can differ from what was signed.
    testing_support::write_file(package, "the installer bytes");
    // The comment is covered by the signature and consists of fields separated by tabs; the
    // version field is the one compared with the offer.
    const std::string good = "timestamp:1\tfile:package.bin\tversion:0.2.0";
    struct Case {
        std::string name;
        std::string signature;
        std::string package;
        std::string rejection; // empty: accepted
    };
    // The third argument of sign selects the legacy form and the fourth signs with another key. A
    // leading v in the signed version does not count as a difference.
    const std::vector<Case> cases = {
        {"prehashed", m.sign(package, good), "the installer bytes", ""},
        {"legacy", m.sign(package, good, true), "the installer bytes", ""},
        {"leading v", m.sign(package, "timestamp:1\tversion:v0.2.0"), "the installer bytes", ""},
        {"another key", m.sign(package, good, false, true), "the installer bytes",
            "The signature was created with a different key than the one provided"},
        {"changed bytes", m.sign(package, good), "the installer byteZ", "The signature verification failed"},
        {"no version", m.sign(package, "timestamp:1\tfile:package.bin"), "the installer bytes",
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
        {"other version", m.sign(package, "timestamp:1\tversion:0.2.1"), "the installer bytes",
            "The update was signed for version 0.2.1 but the update endpoint announced version 0.2.0. The endpoint "
            "response may have been tampered with to force installing a different release."},
        {"not base64", "***", "the installer bytes", "the text is not valid base64"},
        {"not minisign", platform::base64_encode("hello\n"), "the installer bytes",
            "Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        // An empty signature means that signing itself failed. Stopping here keeps that from
        // passing as a rejection by the verifier.
        ASSERT_FALSE(c.signature.empty()) << c.name << ": minisign did not sign";
        auto verified = app_update::verify_package(c.package, m.pubkey_setting(), c.signature, "0.2.0");
        if (c.rejection.empty()) {
            EXPECT_TRUE(verified) << c.name << ": " << (verified ? "" : verified.error().description);
        } else {
            ASSERT_FALSE(verified) << c.name;
            EXPECT_EQ(verified.error().description, c.rejection) << c.name;
            // Whatever the reason, a package that fails verification is reported under the same
            // code.
            EXPECT_EQ(app_update::describe_updater_error(verified.error()).code, lib::ErrorKind::updateRejected);
        }
    }
}

// The throttle keeps small chunks from flooding the channel. With a known total it goes by whole
// percents, without one by steps of 256 KiB.
TEST(UpdateProgress, WholePercentOrQuarterMebibyteSteps)
{
    std::vector<Json> sent;
    // Each report adds 100 of 1000 bytes, which is ten percent, so none of the ten is held back.
    app_update::ProgressThrottle known(7, [&](const Json& m) { sent.push_back(m); });
    for (std::uint64_t received = 100; received <= 1000; received += 100)
        known.report(received, 1000);
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent.front().dump(), R"({"generation":7,"received":100,"total":1000})");
    EXPECT_EQ(sent.back()["received"], 1000);

    sent.clear();
    // Sixteen chunks of 64 KiB make 1 MiB. Sent are the first and then the 4th, 8th, 12th and
    // 16th, five in all.
    app_update::ProgressThrottle unknown(1, [&](const Json& m) { sent.push_back(m); });
    for (std::uint64_t received = 65536; received <= 4 * 262144; received += 65536)
        unknown.report(received, std::nullopt);
    // The first chunk, then the chunk that reaches each 256 KiB boundary.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_TRUE(sent[0]["total"].is_null());
    EXPECT_EQ(sent[1]["received"], 262144);
    EXPECT_EQ(sent[4]["received"], 4 * 262144);
}

// ---- the commands against a TLS feed on loopback ----

struct InPlaceInstaller final : app_update::UpdateInstaller {
    // Stands in for the platform's installer: it records version and bytes as one string and
    // reports an installation in place, so the process stays alive and a restart is still to come.
    std::expected<Outcome, app_update::UpdaterFailure> install(
        const app_update::UpdateCore&, const app_update::AvailableUpdate& update, const std::string& package) override
    {
        installed.push_back(update.version + ":" + package);
        return Outcome::installed_in_place;
    }
    std::vector<std::string> installed;
};

// Fixture for the whole path from the command table to a TLS server on loopback, with a real
// update service and a recording installer. The feed and the package are scripted separately, so
// each test decides what both answer.
class UpdateFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto& m = update_support::material();
        // The feed has to be HTTPS, because the same configuration check as in the tests above
        // refuses plain HTTP.
        fake = std::make_unique<fakes::FakeService>(
            std::chrono::seconds(120), 5000, fakes::FakeService::Tls {m.cert.string(), m.key.string()});
        // The process id keeps test processes that run side by side apart. Leftovers of a crashed
        // run with the same id are removed before use.
        app.data_dir = fs::temp_directory_path() / ("korvel-update-test-" + std::to_string(::getpid()));
        fs::remove_all(app.data_dir);
        lib::Deployment deployment;
        deployment.allow_loopback_http = true;
        // The fake's certificate comes from a test authority, which the client has to be told
        // about for the TLS connection to succeed.
        deployment.test_ca_file = m.ca.string();
        deployment.updater = {{"endpoints", {fake->base_url() + "/stable/latest.json"}}, {"pubkey", m.pubkey_setting()},
            {"requireSignedVersion", true}};
        app.set_deployment(deployment);
        app_update::UpdateServiceOptions options;
        // The value is read once, here, so a derived fixture must set stall_ms before calling this
        // method.
        options.stall_timeout = std::chrono::milliseconds(stall_ms);
        // The fixture keeps its own reference, so tests can look at what was handed over for
        // installing.
        options.installer = installer;
        service = app_update::build_update_service(app, options);
        app.state().manage(service);
    }
    void TearDown() override
    {
        // The server is stopped before the folder is deleted.
        fake->stop();
        fs::remove_all(app.data_dir);
    }

    // A release of `bytes` signed for `signed_version`, offered as 0.2.0.
    void publish(const std::string& bytes, const std::string& signed_version = "0.2.0", int feed_times = 1)
    {
        const auto& m = update_support::material();
        const fs::path file = m.dir / "release.bin";
        testing_support::write_file(file, bytes);
        // The feed below names 0.2.0 regardless of signed_version, so passing another value makes
        // the two disagree.
        const std::string signature = m.sign(file, "timestamp:1\tfile:release.bin\tversion:" + signed_version);
        fakes::Reply feed;
        feed.body = Json {{"version", "0.2.0"}, {"notes", "New"},
            {"platforms", {{"linux-x86_64", {{"url", fake->base_url() + "/pkg/korvel"}, {"signature", signature}}}}}}
                        .dump();
        // Scripts the feed alone; the package answer needs a call to package(). feed_times is the
        // number of requests that get this answer.
        fake->script("GET", "/stable/latest.json", feed, feed_times);
    }
    void package(fakes::Reply reply) { fake->script("GET", "/pkg/korvel", std::move(reply)); }

    // For commands expected to succeed. A rejection is recorded with its payload and a null value
    // returned, so the test goes on.
    Json ok(const std::string& name, Json args = Json::object())
    {
        auto reply = app.call(table, name, args);
        EXPECT_TRUE(reply.outcome) << name << ": " << (reply.outcome ? "" : reply.outcome.error().payload);
        return reply.outcome ? Json::parse(*reply.outcome) : Json();
    }
    // The counterpart for expected rejections: returns the error object with code and message, or
    // null if the command succeeded.
    Json err(const std::string& name, Json args = Json::object())
    {
        auto reply = app.call(table, name, args);
        EXPECT_FALSE(reply.outcome) << name;
        return reply.outcome ? Json() : Json::parse(reply.outcome.error().payload);
    }
    // Returns the new phase or the error object without judging, since tests expect either. The
    // number is just a channel id for the progress messages, which land in app.channel_messages.
    Json download(std::uint64_t generation)
    {
        auto reply = app.call(
            table, "update_download", Json {{"generation", generation}, {"onProgress", {{"__korvelChannel", 3}}}});
        return reply.outcome ? Json::parse(*reply.outcome) : Json::parse(reply.outcome.error().payload);
    }

    int stall_ms = 60000;
    testing_support::FakeApp app;
    std::unique_ptr<fakes::FakeService> fake;
    std::shared_ptr<InPlaceInstaller> installer = std::make_shared<InPlaceInstaller>();
    std::shared_ptr<app_update::UpdateService> service;
    const lib::CommandTable table = lib::build_command_table();
};

// Walks the normal path and tries each step too early or with an old generation on the way, to
// show that the step is refused and the state stays usable.
TEST_F(UpdateFlow, CheckDownloadInstallAndRestartWithTheirGates)
{
    // The feed answer is scripted for two checks but the package for one download, because the
    // second check must not lead to another download.
    publish(std::string(1000, 'k'), "0.2.0", 2);
    fakes::Reply body;
    body.body = std::string(1000, 'k');
    body.content_type = "application/octet-stream";
    package(body);

    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(ok("update_status").dump(),
        R"({"enabled":true,"disabledReason":null,"currentVersion":"0.1.6","channel":"stable","exitsToInstall":true,"phase":{"phase":"idle"}})");
    // With no download running, cancelling answers false and is not an error.
    EXPECT_EQ(ok("update_cancel_download"), false);
    EXPECT_EQ(ok("update_check").dump(),
        R"({"phase":"available","generation":1,"offer":{"version":"0.2.0","notes":"New","date":null}})");
    EXPECT_EQ(err("update_install", {{"generation", 1}})["message"], "The update has not finished downloading.");
    EXPECT_EQ(download(1)["phase"], "ready");
    ASSERT_FALSE(app.channel_messages.empty());
    // The last message reports the full size, so a progress display can reach its end.
    EXPECT_EQ(
        Json::parse(app.channel_messages.back().second).dump(), R"({"generation":1,"received":1000,"total":1000})");
    const auto requests = fake->log();
    ASSERT_GE(requests.size(), 2u);
    // The log is in order of arrival: the feed request, then the package, each asking for its own
    // content type.
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[1].header("accept"), "application/octet-stream");

    // The same release again keeps the package under a new generation.
    EXPECT_EQ(ok("update_check")["phase"], "ready");
    // The generation moves from 1 to 2 although the release is the same, so a caller still holding
    // 1 is turned away below.
    EXPECT_EQ(ok("update_status")["phase"]["generation"], 2);
    EXPECT_EQ(err("update_install", {{"generation", 1}})["message"],
        "That update is no longer the one on offer. Check for updates again.");
    EXPECT_EQ(download(2)["phase"], "ready"); // nothing fetched again
    EXPECT_EQ(fake->count("GET", "/pkg/korvel"), 1u);

    EXPECT_EQ(err("update_restart")["message"], "No installed update is waiting for a restart.");
    EXPECT_EQ(app.restarts, 0);
    EXPECT_EQ(ok("update_install", {{"generation", 2}}).dump(), R"({"phase":"installed","version":"0.2.0"})");
    // The installer receives the bytes as downloaded, together with the offered version.
    EXPECT_EQ(installer->installed, std::vector<std::string> {"0.2.0:" + std::string(1000, 'k')});
    // Once installed, a new check is refused, so the waiting restart cannot be replaced by another
    // offer.
    EXPECT_EQ(err("update_check")["message"], "An update is already installed. Restart Korvel to finish updating.");
    EXPECT_TRUE(ok("update_restart").is_null());
    EXPECT_EQ(app.restarts, 1);
}

// When the feed answers with an error, the service asks a second time to learn the status for its
// message. A 204 means there is no update and needs no second request.
TEST_F(UpdateFlow, FeedAnswersWithoutARelease)
{
    struct Case {
        std::vector<int> statuses; // the check, then the probe
        std::string code;
        std::string message;
    };
    // The message follows the probe and not the check: 500 then 503 is reported as 503, and 500
    // then 200 as "answered 200".
    const std::vector<Case> cases = {
        {{204}, "", ""},
        {{404, 404}, "notFound", "No update has been published yet."},
        {{500, 503}, "http", "The update service is unavailable right now (503). Korvel will try again later."},
        {{500, 200}, "http", "The update service answered 200."},
    };
    for (const auto& c : cases) {
        for (int status : c.statuses) {
            fakes::Reply reply;
            reply.status = status;
            reply.body = "";
            fake->script("GET", "/stable/latest.json", reply);
        }
        if (c.code.empty()) {
            EXPECT_EQ(ok("update_check")["phase"], "idle");
        } else {
            auto failure = err("update_check");
            EXPECT_EQ(failure["code"], c.code) << c.statuses[0];
            EXPECT_EQ(failure["message"], c.message) << c.statuses[0];
        }
    }
    // One request for the 204 and two for each of the other three cases make 7.
    EXPECT_EQ(fake->count("GET", "/stable/latest.json"), 7u); // no probe after 204
}

// Three downloads fail for different reasons, all under generation 1: a failure returns to the
// offer, so the user can try again without a new check.
TEST_F(UpdateFlow, RefusedPackagesLeaveTheOfferAndNothingOnDisk)
{
    publish("signed bytes", "0.2.0", 1);
    ASSERT_EQ(ok("update_check")["generation"], 1);
    // Same length as the signed bytes with the last one changed, so only the signature check can
    // notice.
    fakes::Reply tampered;
    tampered.body = "signed byteZ";
    package(tampered);
    auto refused = download(1);
    EXPECT_EQ(refused["code"], "updateRejected");
    EXPECT_EQ(refused["message"],
        "The downloaded update failed verification and was not installed: The signature verification failed");
    EXPECT_EQ(ok("update_status")["phase"]["phase"], "available");

    fakes::Reply missing;
    missing.status = 404;
    package(missing);
    // A missing package is an "http" error, unlike a missing feed, which gives "notFound".
    auto not_found = download(1);
    EXPECT_EQ(not_found["code"], "http");
    EXPECT_EQ(
        not_found["message"], "Could not reach the update service: Download request failed with status: 404 Not Found");

    fakes::Reply huge;
    huge.body = "signed bytes";
    // Announces 600 MiB while the body has 12 bytes, so the size comes from the header and nothing
    // large has to be sent.
    huge.declared_length = 600ull * 1024 * 1024;
    package(huge);
    auto too_large = download(1);
    EXPECT_EQ(too_large["code"], "http");
    EXPECT_TRUE(too_large["message"].get<std::string>().starts_with("Could not reach the update service: "));
    EXPECT_EQ(ok("update_status")["phase"]["phase"], "available");
    // Checked after all three failures: none of them may leave the folder for downloaded packages
    // behind.
    EXPECT_FALSE(fs::exists(app.data_dir / "updates"));
}

// While a download runs, check and install are refused and cancel takes effect, even though not a
// single byte has arrived.
TEST_F(UpdateFlow, CancelBeforeTheFirstChunkAndOverlappingSteps)
{
    publish("signed bytes");
    ASSERT_EQ(ok("update_check")["generation"], 1);
    fakes::Reply slow;
    slow.body = "signed bytes";
    // Three seconds of silence leave room for the commands below to run while the download is
    // still waiting.
    slow.delay = std::chrono::milliseconds(3000);
    package(slow);
    std::promise<lib::Outcome> answered;
    auto answer = answered.get_future();
    // Invoked directly instead of through download(), because the test must go on while the
    // command runs. The outcome arrives through the callback.
    ASSERT_TRUE(lib::invoke_handler(table, app,
        {"update_download", Json {{"generation", 1}, {"onProgress", {{"__korvelChannel", 9}}}},
            [&answered](lib::Outcome o) { answered.set_value(std::move(o)); }}));
    // Wait until the step is marked, then cancel it before anything arrived.
    for (int tries = 0; tries < 1000 && ok("update_status")["phase"]["phase"] != "downloading"; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(err("update_check")["message"], "An update is already downloading.");
    EXPECT_EQ(err("update_install", {{"generation", 1}})["message"], "An update is already downloading.");
    // True means that there was a running download to cancel, in contrast to the false answered
    // when idle.
    EXPECT_EQ(ok("update_cancel_download"), true);
    // Stops the test if the outcome is late; get() would otherwise block without limit.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto outcome = answer.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(
        Json::parse(outcome.error().payload).dump(), R"({"code":"cancelled","message":"The download was cancelled."})");
    EXPECT_EQ(ok("update_status")["phase"]["phase"], "available");
    // No chunk came in, so no progress may have been reported either.
    EXPECT_TRUE(app.channel_messages.empty());
}

class UpdateStall : public UpdateFlow {
protected:
    void SetUp() override
    {
        // Must come before the base set-up, which copies the value into the service options.
        stall_ms = 1000;
        UpdateFlow::SetUp();
    }
};

TEST_F(UpdateStall, ASilenceAsLongAsTheLimitEndsTheDownload)
{
    publish("signed bytes");
    ASSERT_EQ(ok("update_check")["generation"], 1);
    fakes::Reply stalled;
    stalled.body = "signed bytes";
    // The pause in the body is five times the limit of one second, so the limit ends the download
    // and not the server.
    stalled.body_stall = std::chrono::milliseconds(5000);
    package(stalled);
    auto failure = download(1);
    // Silence during the download has its own code, separate from the "http" of a failed request.
    EXPECT_EQ(failure["code"], "timeout");
    // The limit is written in whole seconds.
    EXPECT_EQ(failure["message"], "The download stopped: nothing arrived for 1 seconds.");
}

// Without an updater section the service still exists and reports its status, giving the reason,
// while the commands that act are refused.
TEST(UpdateService, DisabledWithoutAnUpdaterSection)
{
    // No deployment is set here, unlike in the flow fixture, so there is no update configuration
    // to validate.
    testing_support::FakeApp app;
    app.state().manage(app_update::build_update_service(app));
    const auto table = lib::build_command_table();
    auto status = app.call(table, "update_status", Json::object());
    ASSERT_TRUE(status.outcome);
    EXPECT_EQ(*status.outcome,
        R"({"enabled":false,"disabledReason":"This build was made without an update feed.","currentVersion":"0.1.6","channel":"stable","exitsToInstall":true,"phase":{"phase":"idle"}})");
    // Cancel is refused as well, although with a configured feed it would answer false when
    // nothing is running.
    for (const char* name : {"update_check", "update_cancel_download", "update_restart"}) {
        auto refused = app.call(table, name, Json::object());
        ASSERT_FALSE(refused.outcome) << name;
        EXPECT_EQ(refused.outcome.error().payload,
            R"({"code":"notConfigured","message":"This build was made without an update feed."})")
            << name;
    }
}

} // namespace app_update_test
