#include <gtest/gtest.h>

#include "crash_reporting/crash_reporting.h"
#include "lib/deployment.h"

namespace crash_reporting_test {

using crash_reporting::Json;

const crash_reporting::IngestNames kNames {"ingest", {"us", "de"}, "sentry.io"};

TEST(CrashDsn, OnlyAHostedEndpointWithAKeyPasses)
{
    const std::string key128(128, 'k');
    EXPECT_EQ(crash_reporting::check_dsn("https://abc_DEF-1@o123.ingest.sentry.io/42", kNames),
        (crash_reporting::Dsn {"abc_DEF-1", "o123.ingest.sentry.io", "42"}));
    EXPECT_TRUE(crash_reporting::check_dsn("https://k@o1.ingest.us.sentry.io/7", kNames));
    EXPECT_TRUE(crash_reporting::check_dsn("https://" + key128 + "@o1.ingest.sentry.io/7", kNames));
    for (const std::string& bad : std::vector<std::string> {
             "https://k@o1.ingest.sentry.io/7 ", // trailing space
             " https://k@o1.ingest.sentry.io/7",
             "https://k@o1.ingest.sentry.io:443/7", // a port
             "https://k@o1.ingest.sentry.io/7?x=1", // query
             "https://k@o1.ingest.sentry.io/7#f", // fragment
             "https://k:secret@o1.ingest.sentry.io/7", // password
             "http://k@o1.ingest.sentry.io/7", // http
             "https://k%41@o1.ingest.sentry.io/7", // percent
             "https://k@O1.ingest.sentry.io/7", // upper-case host
             "https://k@o1.ingest.sentry.io/api/42", // path prefix
             "https://k@o1.ingest.sentry.io/4a2", // not a number
             "https://k@sentry.example.com/7", // self-hosted
             "https://k@o1.ingest.eu.sentry.io/7", // unknown region
             "https://k@ox.ingest.sentry.io/7",
             "https://o1.ingest.sentry.io/7", // no key
             "https://k@o1.ingest.sentry.io/", // no project
             "https://k@o1.ingest.sentry.io/./7",
             "https://" + key128 + "k@o1.ingest.sentry.io/7", // 129-character key
         })
        EXPECT_FALSE(crash_reporting::check_dsn(bad, kNames)) << bad;
}

TEST(CrashPredicates, TextAndAddressTests)
{
    for (const char* sensitive : {"mail@example.com", "Bearer abc", "BEARER", "sk-live-123", "my_token", "Tokens",
             "documentation", "drafting", "password1", "exa", "x private y", "credentials", "secret"})
        EXPECT_TRUE(crash_reporting::is_sensitive_text(sensitive)) << sensitive;
    for (const char* plain : {"skill", "exact", "index", "save failed", "Sketch"})
        EXPECT_FALSE(crash_reporting::is_sensitive_text(plain)) << plain;

    EXPECT_TRUE(crash_reporting::is_asset_path("/assets/index-DMTG0Z1h.js"));
    EXPECT_TRUE(crash_reporting::is_asset_path("/assets/editor-0123abcd.mjs"));
    for (const char* bad : {"/assets/index-DMTG0Z1.js", "/assets/sub/index-DMTG0Z1h.js", "/assets/-DMTG0Z1h.js",
             "/assets/documentSession-DMTG0Z1h.js", "/assets/index-DMTG0Z1h.css", "/src/index-DMTG0Z1h.js"})
        EXPECT_FALSE(crash_reporting::is_asset_path(bad)) << bad;

    EXPECT_TRUE(crash_reporting::is_asset_url("app://localhost/assets/index-DMTG0Z1h.js"));
    for (const char* bad : {"http://localhost/assets/index-DMTG0Z1h.js", "app://localhost:1/assets/index-DMTG0Z1h.js",
             "app://localhost/assets/index-DMTG0Z1h.js?x", "app://u@localhost/assets/index-DMTG0Z1h.js",
             "app://localhost/assets/../index-DMTG0Z1h.js", "http://127.0.0.1:5173/assets/index-DMTG0Z1h.js"})
        EXPECT_FALSE(crash_reporting::is_asset_url(bad)) << bad;
    EXPECT_TRUE(crash_reporting::is_app_script_location("assets/index-DMTG0Z1h.js", false));
    EXPECT_FALSE(crash_reporting::is_app_script_location("/src/app/App.tsx", false));
    EXPECT_TRUE(crash_reporting::is_app_script_location("/src/app/App.tsx", true));
    EXPECT_FALSE(crash_reporting::is_app_script_location("/src/session/documentSession.ts", true));

    EXPECT_TRUE(crash_reporting::is_debug_id("0123456789abcdefABCDEF0123456789"));
    EXPECT_TRUE(crash_reporting::is_debug_id("01234567-89ab-cdef-0123-456789abcdef"));
    EXPECT_FALSE(crash_reporting::is_debug_id("0123456789abcdef0123456789abcde"));
    EXPECT_TRUE(crash_reporting::is_safe_symbol("_ZN3lib5setupERNS_9AppHandleE"));
    EXPECT_TRUE(crash_reporting::is_safe_symbol("std::vector<int>::push_back"));
    for (const char* bad : {"", "/home/ada/x", "C:/x", "a..b", "a@b", "space here", "a(b)"})
        EXPECT_FALSE(crash_reporting::is_safe_symbol(bad)) << bad;
}

TEST(CrashRules, FingerprintTagsExceptionsAndPlatform)
{
    auto fingerprint_of = [](Json given) {
        Json event = {{"fingerprint", std::move(given)}, {"platform", "native"}};
        return crash_reporting::prepare_event(event)["fingerprint"];
    };
    EXPECT_EQ(fingerprint_of({"handled_error", "save", "timeout"}), Json({"handled_error", "save", "timeout"}));
    EXPECT_EQ(fingerprint_of({"handled_error", "voice", "timeout"}), Json({"{{ default }}"}));
    EXPECT_EQ(fingerprint_of({"sync_failure", "cycle", "payloadTooLarge"}), Json({"sync_failure", "cycle", "unknown"}));
    EXPECT_EQ(fingerprint_of({"handled_error", "save", "io", "x"}), Json({"{{ default }}"}));

    EXPECT_EQ(crash_reporting::filter_tags(
                  {{"flow", "save"}, {"user", "ada"}, {"stage", "cycle"}, {"handled", "yes"}, {"code", "weird"}}),
        Json({{"flow", "save"}, {"stage", "cycle"}, {"code", "unknown"}}));

    auto exception = crash_reporting::classify_js_error(
        {{"type", "DOMException"}, {"value", "Failed to read 'secret.txt'"},
            {"mechanism", {{"type", "instrument"}, {"handled", false}, {"data", {{"function", "x"}}}}}},
        true);
    EXPECT_EQ(exception, Json({{"type", "Error"}, {"mechanism", {{"type", "generic"}, {"handled", false}}}}));
    EXPECT_EQ(crash_reporting::classify_js_error({{"type", "timeout"}}, true)["type"], "timeout");

    EXPECT_EQ(crash_reporting::prepare_event({{"platform", "python"}})["platform"], "other");
}

TEST(CrashRules, FramesKeepOnlyTheAppsOwnPaths)
{
    Json frame = {{"filename", "src/lib/setup.cpp"}, {"abs_path", "/work/korvel/src/lib/setup.cpp"},
        {"function", "lib::setup"}, {"addr_mode", "abs"}, {"vars", {{"password", "x"}}}, {"lineno", 12}};
    crash_reporting::frame_path(frame);
    EXPECT_EQ(frame,
        Json({{"filename", "src/lib/setup.cpp"}, {"function", "lib::setup"}, {"addr_mode", "abs"}, {"lineno", 12}}));
    for (const char* bad :
        {"src/../etc/passwd.cpp", "C:src/a.cpp", "/src/a.cpp", "src/a.py", "other/a.cpp", "src/token.cpp"}) {
        Json f = {{"filename", bad}, {"addr_mode", "rel:/home/ada/lib.so"}};
        crash_reporting::frame_path(f);
        EXPECT_FALSE(f.contains("filename")) << bad;
        EXPECT_FALSE(f.contains("addr_mode")) << bad;
    }

    Json trace = {{"frames",
                      {{{"filename", "app://localhost/assets/index-DMTG0Z1h.js"}, {"function", "onSave"}, {"lineno", 3},
                           {"instruction_addr", "0x1"}},
                          {{"filename", "file:///home/ada/Documents/contract.js"}, {"function", "x"}},
                          {{"filename", "/src/app/App.tsx"}}}},
        {"registers", {{"rip", "0x1"}}}};
    auto kept = crash_reporting::stacktrace_rules(trace, true);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept,
        Json({{"frames",
            {{{"function", "onSave"}, {"lineno", 3}, {"abs_path", "app://localhost/assets/index-DMTG0Z1h.js"}}}}}));
    EXPECT_FALSE(crash_reporting::stacktrace_rules({{"frames", {{{"filename", "/home/ada/a.js"}}}}}, true));
}

// Every secret a user could have typed, in every place an event can carry text.
TEST(CrashRules, APreparedEventCarriesNoneOfTheUsersText)
{
    const std::vector<std::string> secrets
        = {"tok_9f8e7d6c5b4a", "hunter2-password", "sk-live-4242424242", "/home/ada/Contracts/merger.mdann",
            "The parties agree to merge on Friday.", "ada@example.com", "Bearer eyJhbGciOi"};
    Json event = {{"event_id", "0123456789abcdef0123456789abcdef"}, {"platform", "javascript"}, {"message", secrets[4]},
        {"logentry", {{"message", secrets[4]}}}, {"culprit", secrets[3]}, {"transaction", secrets[3]},
        {"server_name", "ada-laptop"}, {"release", "mine@1"}, {"dist", "x"},
        {"user", {{"id", "u-1"}, {"email", secrets[5]}, {"ip_address", "10.0.0.1"}}},
        {"request", {{"url", "app://localhost/?q=" + secrets[0]}, {"headers", {{"Authorization", secrets[6]}}}}},
        {"extra", {{"apiKey", secrets[2]}}}, {"contexts", {{"os", {{"name", secrets[3]}}}}},
        {"tags", {{"flow", "save"}, {"note", secrets[4]}, {"code", secrets[1]}}},
        {"breadcrumbs", {{"values", {{{"category", "console"}, {"message", secrets[4]}}}}}},
        {"exception",
            {{"values",
                {{{"type", secrets[1]}, {"value", secrets[4]}, {"module", secrets[3]},
                    {"stacktrace",
                        {{"frames",
                            {{{"filename", "app://localhost/assets/index-DMTG0Z1h.js"}, {"function", secrets[6]},
                                 {"context_line", secrets[4]}, {"vars", {{"key", secrets[2]}}}},
                                {{"filename", secrets[3]}, {"abs_path", secrets[3]}}}}}},
                    {"mechanism",
                        {{"type", "onerror"}, {"description", secrets[4]}, {"data", {{"k", secrets[0]}}}}}}}}}},
        {"modules", {{"x", secrets[3]}}}, {"debug_meta", {{"images", {{{"code_file", secrets[3]}}}}}},
        {"sdk", {{"name", "sentry.javascript.browser"}, {"version", "1"}, {"packages", {{{"name", secrets[3]}}}}}},
        {"fingerprint", {"handled_error", "save", secrets[1]}}};
    crash_reporting::set_user("0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90");
    const auto prepared = crash_reporting::prepare_event(event);
    const std::string text = prepared.dump();
    for (const auto& secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_EQ(prepared["user"], Json({{"id", "0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90"}}));
    EXPECT_EQ(prepared["release"], "korvel@0.1.6");
    EXPECT_EQ(prepared["server_name"], "korvel");
    EXPECT_EQ(prepared["sdk"],
        Json({{"name", "sentry.javascript.browser"}, {"version", "10.71.0"}, {"integrations", Json::array()},
            {"packages", Json::array()}}));
    EXPECT_EQ(prepared["fingerprint"], Json({"handled_error", "save", "unknown"}));
    crash_reporting::clear_user();
    EXPECT_FALSE(crash_reporting::prepare_event(event).contains("user"));
}

// Members the rules do not name, and free text where the protocol has words,
// numbers and ids, at every level of a host event.
TEST(CrashRules, OnlyWhatTheRulesBuildLeaves)
{
    const std::string secret = "/home/ada/Contracts/merger.mdann ada@example.org tok_live_1";
    Json frame = {{"function", "_ZN3lib5setupEv"}, {"filename", "src/lib/setup.cpp"}, {"lineno", 12},
        {"instruction_addr", "0x55d0c0ffee"}, {"image_addr", secret}, {"colno", secret}, {"in_app", secret},
        {"platform", secret}, {"note", secret}};
    Json trace = {{"lang", secret}, {"registers", {{"rip", secret}}}, {"frames", Json::array({frame})}};
    Json mechanism = {{"type", "panic"}, {"handled", false}, {"synthetic", secret}, {"source", secret}};
    Json exception = {{"type", "panic"}, {"note", secret}, {"mechanism", mechanism}, {"stacktrace", trace}};
    Json event = {{"event_id", "0B6B3C8E-8A4F-4C1E-9F0E-2D7A5C3B1E90"}, {"platform", "native"}, {"level", secret},
        {"timestamp", secret}, {"spans", Json::array({Json {{"description", secret}}})},
        {"measurements", {{secret, 1}}}, {"_meta", {{"x", secret}}}, {"transaction_info", {{"source", secret}}},
        {"start_timestamp", secret}, {"Message", secret}, {"note", secret},
        {"exception", {{"values", Json::array({exception})}}},
        {"stacktrace",
            {{"frames", Json::array({Json {{"function", "main"}, {"symbol_addr", "0x10"}, {"note", secret}}})}}}};
    const auto prepared = crash_reporting::prepare_event(event);
    EXPECT_EQ(prepared.dump().find("ada"), std::string::npos) << prepared.dump();
    EXPECT_EQ(prepared["event_id"], "0b6b3c8e8a4f4c1e9f0e2d7a5c3b1e90");
    EXPECT_FALSE(prepared.contains("level"));
    EXPECT_FALSE(prepared.contains("timestamp"));
    EXPECT_EQ(prepared["exception"]["values"][0],
        Json({{"type", "panic"},
            {"stacktrace",
                {{"frames",
                    {{{"function", "_ZN3lib5setupEv"}, {"filename", "src/lib/setup.cpp"}, {"lineno", 12},
                        {"instruction_addr", "0x55d0c0ffee"}}}}}},
            {"mechanism", {{"type", "panic"}, {"handled", false}}}}));
    EXPECT_EQ(prepared["stacktrace"], Json({{"frames", {{{"function", "main"}, {"symbol_addr", "0x10"}}}}}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : prepared.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> {"event_id", "platform", "server_name", "release", "environment", "exception",
            "stacktrace", "fingerprint"}));

    // A known word and a number pass; a made-up id is replaced, never kept.
    const auto plain = crash_reporting::prepare_event(
        {{"event_id", "not-an-id"}, {"level", "fatal"}, {"timestamp", 1765857600.25}, {"platform", "native"}});
    EXPECT_FALSE(plain.contains("event_id"));
    EXPECT_EQ(plain["level"], "fatal");
    EXPECT_EQ(plain["timestamp"], 1765857600.25);
    EXPECT_EQ(crash_reporting::shape_breadcrumb(
                  {{"category", "navigation"}, {"level", secret}, {"timestamp", secret}, {"type", secret}}),
        Json({{"type", "navigation"}, {"category", "navigation"}}));
}

TEST(CrashRules, TheRingKeepsTwentyShapedBreadcrumbsOfTheCurrentSwitch)
{
    crash_reporting::set_enabled(false);
    crash_reporting::set_enabled(true);
    crash_reporting::prepare_breadcrumb({{"category", "ui.click"}, {"message", "clicked"}});
    for (int i = 0; i < 25; ++i)
        crash_reporting::prepare_breadcrumb(
            {{"category", "navigation"}, {"timestamp", i}, {"message", "to /home/ada"}, {"data", {{"to", "x"}}}});
    auto crumbs = crash_reporting::ring_breadcrumbs();
    ASSERT_EQ(crumbs.size(), 20u);
    EXPECT_EQ(crumbs.front(), Json({{"timestamp", 5}, {"type", "navigation"}, {"category", "navigation"}}));
    EXPECT_EQ(crumbs.back()["timestamp"], 24);
    EXPECT_EQ(crash_reporting::prepare_event({{"platform", "native"}})["breadcrumbs"]["values"].size(), 20u);
    crash_reporting::set_enabled(false);
    crash_reporting::prepare_breadcrumb({{"category", "error"}});
    crash_reporting::set_enabled(true);
    EXPECT_TRUE(crash_reporting::ring_breadcrumbs().empty());
    crash_reporting::set_enabled(false);
}

TEST(CrashEnvelopes, TypedReadingAndThePagePath)
{
    auto event = [](Json body) {
        const std::string payload = body.dump();
        return std::string("{\"event_id\":\"a\"}\n{\"type\":\"event\",\"length\":") + std::to_string(payload.size())
            + "}\n" + payload + "\n";
    };
    const Json image = {{"type", "sourcemap"}, {"code_file", "app://localhost/assets/index-DMTG0Z1h.js"},
        {"debug_id", "0123456789abcdef0123456789abcdef"}};
    // A breadcrumbs element that is not an object fails the typed reading; the raw path skips it.
    Json body = {{"event_id", "0123456789abcdef0123456789abcdef"}, {"platform", "javascript"},
        {"breadcrumbs", {{"values", {"not an object", {{"category", "navigation"}, {"message", "secret"}}}}}},
        {"debug_meta", {{"images", {image}}}}};
    EXPECT_FALSE(crash_reporting::parse_envelope(event(body)));
    auto rebuilt = crash_reporting::rebuild_page_envelope(event(body));
    ASSERT_TRUE(rebuilt);
    auto parsed = crash_reporting::parse_envelope(*rebuilt);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->items.size(), 1u);
    auto sent = Json::parse(parsed->items[0].payload);
    EXPECT_EQ(sent["breadcrumbs"]["values"], Json::array({{{"type", "navigation"}, {"category", "navigation"}}}));
    EXPECT_EQ(sent["debug_meta"], Json({{"images", {image}}}));

    Json crumbs = Json::array();
    for (int i = 0; i < 25; ++i)
        crumbs.push_back({{"category", "navigation"}, {"timestamp", i}});
    body["breadcrumbs"] = {{"values", crumbs}};
    sent = Json::parse(
        crash_reporting::parse_envelope(*crash_reporting::rebuild_page_envelope(event(body)))->items[0].payload);
    EXPECT_EQ(sent["breadcrumbs"]["values"].size(), 20u);
    EXPECT_EQ(sent["breadcrumbs"]["values"][0]["timestamp"], 5);

    Json short_id = body;
    short_id["debug_meta"]["images"][0]["debug_id"] = "0123456789abcdef0123456789abcde";
    EXPECT_FALSE(crash_reporting::rebuild_page_envelope(event(short_id)));
    Json no_meta = body;
    no_meta.erase("debug_meta");
    EXPECT_FALSE(crash_reporting::rebuild_page_envelope(event(no_meta)));
    EXPECT_FALSE(crash_reporting::rebuild_page_envelope(event(body) + "{\"type\":\"attachment\",\"length\":1}\nx\n"));

    // The size limit is inclusive of 1 MiB.
    Json padded = body;
    padded["padding"] = "";
    const std::size_t base = event(padded).size();
    padded["padding"] = std::string(crash_reporting::kRawEnvelopeLimit - base, 'p');
    // The item header's length grew by some digits: take them off the padding.
    padded["padding"] = std::string(
        crash_reporting::kRawEnvelopeLimit - base - (event(padded).size() - crash_reporting::kRawEnvelopeLimit), 'p');
    EXPECT_EQ(event(padded).size(), crash_reporting::kRawEnvelopeLimit);
    EXPECT_TRUE(crash_reporting::rebuild_page_envelope(event(padded)));
    padded["padding"] = padded["padding"].get<std::string>() + "p";
    EXPECT_FALSE(crash_reporting::rebuild_page_envelope(event(padded)));
}

TEST(CrashTransportRules, RateLimitsAndClientReports)
{
    using Clock = crash_reporting::RateLimiter::Clock;
    const auto now = Clock::now();
    crash_reporting::RateLimiter plain;
    plain.update(std::nullopt, std::nullopt, 429, now);
    EXPECT_TRUE(plain.blocks_errors(now + std::chrono::seconds(59)));
    EXPECT_FALSE(plain.blocks_errors(now + std::chrono::seconds(61)));

    crash_reporting::RateLimiter header;
    header.update("5:error:organization, 100:transaction", "120", 429, now);
    EXPECT_TRUE(header.blocks_errors(now + std::chrono::seconds(4)));
    EXPECT_FALSE(header.blocks_errors(now + std::chrono::seconds(6)));

    crash_reporting::RateLimiter invisible;
    invisible.update("5:error\x01", "120", 200, now);
    EXPECT_TRUE(invisible.blocks_errors(now + std::chrono::seconds(119)));

    EXPECT_EQ(crash_reporting::retry_after_seconds("1.2", now), std::chrono::seconds(2));
    EXPECT_EQ(crash_reporting::retry_after_seconds("soon", now), std::chrono::seconds(60));
    EXPECT_EQ(crash_reporting::retry_after_seconds("Thu, 01 Jan 1970 00:00:00 GMT", now), std::chrono::seconds(0));

    EXPECT_EQ(crash_reporting::append_client_report("{}", {{"queue_overflow", 1}}, 1700000000.0),
        "{}\n{\"type\":\"client_report\",\"length\":105}\n{\"timestamp\":1700000000,\"discarded_events\":[{"
        "\"category\":\"error\",\"reason\":\"queue_overflow\",\"quantity\":1}]}\n");
}

TEST(CrashDeployment, TheTestRouteExistsOnlyInTestBuilds)
{
    const std::string text
        = R"({"product_service_url": "https://api.korvel.app", "auth_service_url": "https://auth.korvel.app",
        "auth_publishable_key": "k", "telemetry_app_id": "6E1B7D2A-4C1F-4F8E-9B0A-5D3C2E1F0A9B",
        "account_portal_url": "https://korvel.app/portal",
        "crash_report_ingest": {"label": "ingest", "regions": ["us"], "domain": "sentry.io"},
        "test_connect_to": ["o1.ingest.sentry.io:443:127.0.0.1:4443"], "test_ca_file": "/tmp/ca.pem"})";
    auto shipped = lib::parse_deployment(text, false);
    ASSERT_FALSE(shipped);
    EXPECT_EQ(shipped.error(), "deployment setting test_connect_to is only for test builds");
    auto test_build = lib::parse_deployment(text, true);
    ASSERT_TRUE(test_build) << test_build.error();
    EXPECT_EQ(test_build->test_connect_to, std::vector<std::string> {"o1.ingest.sentry.io:443:127.0.0.1:4443"});
    EXPECT_EQ(test_build->crash_report_ingest.regions, std::vector<std::string> {"us"});
    // The shipped settings parse without the test keys.
    EXPECT_TRUE(lib::parse_deployment(lib::embedded_deployment_text(), false));
}

[[gnu::noinline]] crash_reporting::Json trace_from_here()
{
    auto trace = crash_reporting::current_stacktrace(0);
    asm volatile(""); // keeps the call from becoming a tail call
    return trace;
}

TEST(CrashNative, FramesAreNamedFromTheProgramsOwnSymbols)
{
    const auto frames = trace_from_here()["frames"];
    ASSERT_GT(frames.size(), 2u);
    // Outermost first: the innermost frame is the function that asked.
    const auto& innermost = frames.back();
    EXPECT_NE(innermost.value("function", "").find("trace_from_here"), std::string::npos) << frames.dump();
    EXPECT_EQ(innermost.value("filename", ""), "tests/host/crash_reporting_test.cpp");
    EXPECT_GT(innermost.value("lineno", 0), 0);
    EXPECT_TRUE(crash_reporting::is_safe_symbol(innermost.value("function", "")));
}

TEST(CrashNative, APendingCrashReadsOnlyInItsOwnForm)
{
    const std::string unknown_build
        = "korvel-crash 1\nsignal 11\ntime 1765857600\nmodule 0 00ff\nframe 0 1a2b\nframe 0 10\n";
    auto event = crash_reporting::read_pending_crash(unknown_build);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["level"], "fatal");
    EXPECT_EQ((*event)["timestamp"], 1765857600.0);
    const auto& exception = (*event)["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "panic");
    EXPECT_EQ(exception["mechanism"], (crash_reporting::Json {{"type", "panic"}, {"handled", false}}));
    // A build that is not loaded names nothing: the frames stay, empty.
    EXPECT_EQ(exception["stacktrace"]["frames"], crash_reporting::Json::parse("[{}, {}]"));
    for (const char* broken :
        {"", "korvel-crash 2\ntime 1\n", "korvel-crash 1\nsignal 11\n", "korvel-crash 1\ntime 5\nframe 0 10\n",
            "korvel-crash 1\ntime 5\nmodule 1 00\n", "korvel-crash 1\ntime 5\nbogus\n"})
        EXPECT_FALSE(crash_reporting::read_pending_crash(broken).has_value()) << broken;
}

} // namespace crash_reporting_test
