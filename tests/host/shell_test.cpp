/*
 * Covers the parts of the host around the page: feature switches, command answers while features
 * are off, menus, links, embedded assets, permissions and the end of the window. Many tests hand a
 * FakeApp to a lib function and then read the events, close requests or opened links it recorded;
 * others call a pure function on a table of inputs. Assets are compressed on the spot, so serving
 * them is tested from description to decoded bytes. The shutdown tests use short deadlines, and
 * one of them runs in a child process because it is meant to die.
 */
#include <brotli/encode.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "lib/context.h"
#include "lib/menu.h"
#include "lib/setup.h"
#include "lib/switches.h"
#include "settings_fixtures.h"
#include "sync/sync_engine.h"
#include "tests_support.h"
#include "voice/mic_arm.h"

namespace shell_test {

using lib::Json;

TEST(Switches, OnlyAJsonBooleanUnderTheKeyTurnsAFeatureOn)
{
    // Everything but a true boolean under the right key means off: a string, a number, another
    // key, an array, broken text or no text at all. A damaged switch text therefore cannot turn a
    // feature on.
    struct Case {
        std::string text;
        bool on;
    } cases[] = {
        {"{\r\n  \"cloud_sync_enabled\": false\r\n}\r\n", false},
        {"{\"cloud_sync_enabled\": true}", true},
        {"{\"cloud_sync_enabled\": \"true\"}", false},
        {"{\"cloud_sync_enabled\": 1}", false},
        {"{\"other\": true}", false},
        {"[true]", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lib::switch_value(c.text, "cloud_sync_enabled"), c.on) << c.text;
    // The shipped texts: both features off.
    EXPECT_EQ(lib::cloud_sync_switch_text().size(), 37u);
    // Both sizes fit the layout of the first case above with CRLF line ends: 3 bytes for the
    // opening line, 2 spaces, the quoted key, 2 for the colon and space, 5 for false and 5 for the
    // rest. The cloud key takes 20 with its quotes, giving 37; the voice key is three longer,
    // giving 40.
    EXPECT_EQ(lib::voice_editing_switch_text().size(), 40u);
    EXPECT_FALSE(lib::cloud_sync_enabled());
    EXPECT_FALSE(lib::voice_editing_enabled());
}

TEST(SwitchedOffFeatures, AnswerWithTheirFixedErrorsAfterDecodingArguments)
{
    testing_support::TempDir dir;
    testing_support::FakeApp app;
    app.data_dir = dir / "data";
    // The fake secret backend starts empty, so no one is signed in and the real key store is not
    // touched.
    ASSERT_TRUE(lib::setup(app,
        std::make_unique<testing_support::FakeSecretBackend>(
            std::make_shared<testing_support::FakeSecretBackend::State>())));
    auto table = lib::build_command_table();
    // The expected payloads are compared as whole strings, so the order of the keys and the
    // wording are part of what callers receive.
    const std::string sync_off
        = R"({"code":"syncDisabled","message":"Cloud Sync is not available in this version of Korvel."})";
    const std::string voice_off
        = R"({"code":"voiceDisabled","message":"Voice editing is not available in this version of Korvel."})";
    const std::string signed_out = R"({"code":"unauthorized","message":"Sign in to use AI"})";
    // Names a command, its arguments and the exact rejection. The last case leaves out a required
    // key and gets the plain decoding text instead of the disabled error, which shows that
    // arguments are decoded before the switch is asked.
    struct Case {
        std::string name;
        Json args;
        std::string rejection;
    } cases[] = {
        {"set_sync_enabled", {{"enabled", true}, {"folder", nullptr}, {"expectedGeneration", "1:2"}}, sync_off},
        {"sync_now", {{"expectedGeneration", "1:2"}}, sync_off},
        {"rename_library_document", {{"docId", "d"}, {"relPath", "a.mdann"}, {"expectedGeneration", "1:2"}}, sync_off},
        {"reload_synced_document", {{"path", "/x"}, {"expectedGeneration", "1:2"}}, sync_off},
        {"voice_arm_microphone", {{"requestId", "r"}}, voice_off},
        {"voice_session_start_preflight", {{"sessionId", "s"}, {"sdp", "v=0"}, {"mode", "edit"}}, voice_off},
        // Signed out, the start and the heartbeat ask for the token before the switch.
        {"voice_session_start", {{"sessionId", "s"}, {"sdp", "v=0"}, {"mode", "edit"}}, signed_out},
        {"voice_session_heartbeat", {{"sessionId", "s"}}, signed_out},
        {"sync_now", Json::object(),
            "invalid args `expectedGeneration` for command `sync_now`: command sync_now missing required key "
            "expectedGeneration"},
    };
    for (const auto& c : cases) {
        auto reply = app.call(table, c.name, c.args);
        // A command missing from the table would not be handled at all, which is a different
        // result from a rejection.
        ASSERT_TRUE(reply.handled) << c.name;
        ASSERT_FALSE(reply.outcome.has_value()) << c.name;
        EXPECT_EQ(reply.outcome.error().payload, c.rejection) << c.name;
    }
    // These two succeed with null even while their features are off, so a caller may run them
    // without checking the switch first.
    EXPECT_EQ(app.call(table, "refresh_sync_access", Json::object()).outcome.value(), "null");
    EXPECT_EQ(app.call(table, "voice_disarm_microphone", Json {{"requestId", "r"}}).outcome.value(), "null");
}

TEST(Setup, RegistersTheDisabledSyncEngineAndADisarmedMicrophone)
{
    testing_support::FakeApp app;
    ASSERT_TRUE(lib::setup(app));
    auto engine = app.state().get<cloud_sync::SyncEngine>();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->disabled_reason(), std::optional<std::string>("Cloud Sync is not part of this build"));
    auto arm = app.state().get<voice::MicArm>();
    ASSERT_TRUE(arm);
    // Nothing has armed the microphone since setup, so even a plain microphone request is refused.
    EXPECT_FALSE(voice::on_permission_request(*arm, voice::Permission::microphone));
    // A second registration of a type keeps the first value.
    EXPECT_FALSE(app.state().manage(std::make_shared<voice::MicArm>()));
    // The same pointer comes back, so holders of the first value and later lookups still share one
    // object.
    EXPECT_EQ(app.state().get<voice::MicArm>(), arm);
}

TEST(MicArm, AdmitsOneMicrophoneRequestPerArmingAndNothingElse)
{
    voice::MicArm arm;
    arm.arm("r1");
    // Refused kinds do not use up the arming: the microphone request after these two is still
    // admitted. It is that admission which spends it, so the next one fails.
    EXPECT_FALSE(voice::on_permission_request(arm, voice::Permission::camera));
    EXPECT_FALSE(voice::on_permission_request(arm, voice::Permission::microphone_and_camera));
    EXPECT_TRUE(voice::on_permission_request(arm, voice::Permission::microphone));
    EXPECT_FALSE(voice::on_permission_request(arm, voice::Permission::microphone));
    arm.arm("r2");
    arm.disarm("other");
    // Disarming under the arming's own id withdraws it before any request could use it.
    arm.disarm("r2");
    EXPECT_FALSE(voice::on_permission_request(arm, voice::Permission::microphone));
}

TEST(Menu, HasTheItemsIdsAndAcceleratorsOfTheWindow)
{
    auto model = lib::build_menu();
    ASSERT_EQ(model.menus.size(), 4u);
    // Access keys: Alt+F, Alt+E, Alt+W and Alt+H open the menus.
    EXPECT_EQ(model.menus[0].label, "&File");
    EXPECT_EQ(model.menus[1].label, "&Edit");
    EXPECT_EQ(model.menus[2].label, "&Window");
    EXPECT_EQ(model.menus[3].label, "&Help");
    EXPECT_EQ(model.menus[2].role, "window");
    EXPECT_EQ(model.menus[3].role, "help");
    // Collects just the entries of kind item, leaving out the other kinds, so the comparison fixes
    // the order, ids and shortcuts of the clickable items.
    std::vector<std::tuple<std::string, std::string, std::string>> file_items;
    for (const auto& entry : model.menus[0].entries)
        if (entry.kind == lib::MenuEntry::Kind::item) file_items.emplace_back(entry.id, entry.label, entry.accelerator);
    using T = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(file_items,
        (std::vector<T> {
            T {"document-new", "New", "CmdOrCtrl+N"},
            T {"document-open", "Open\u2026", "CmdOrCtrl+O"},
            T {"document-save", "Save", "CmdOrCtrl+S"},
            T {"document-copy", "Save a copy\u2026", "CmdOrCtrl+Shift+S"},
            T {"document-recent", "Open Recent\u2026", "CmdOrCtrl+Shift+O"},
            T {"app-settings", "Settings\u2026", "CmdOrCtrl+,"},
            T {"korvel:quit", "&Exit", ""},
        }));
    // This index counts entries of every kind, so adding or removing one before it, a separator
    // included, shifts it.
    EXPECT_EQ(model.menus[0].entries[8].predefined, lib::Predefined::close_window);
    EXPECT_EQ(model.menus[3].entries[0].id, "korvel:help-feedback-board");
    EXPECT_EQ(model.menus[3].entries[3].label, "Third-Party &Notices");
    // Tied to the release, so this value has to change along with it.
    EXPECT_EQ(model.about.version, "0.1.6");
}

TEST(MenuEvents, ForwardDocumentItemsAndHandleExitAndHelpInTheHost)
{
    testing_support::FakeApp app;
    app.windows = {"main"};
    // Document items are recognised by their prefix and not from a fixed list, which is why an
    // invented id is forwarded too. The last two are passed on although they lack the prefix.
    for (std::string id : {"document-save", "document-anything-new", "app-settings", "app-third-party-notices"})
        lib::on_menu_event(app, id);
    lib::on_menu_event(app, "document"); // too short to be a document item
    lib::on_menu_event(app, "unknown-item");
    ASSERT_EQ(app.events.size(), 4u);
    // The payload is the id as JSON, so the quotes belong to it.
    EXPECT_EQ(app.events[0], (std::pair<std::string, std::string> {"korvel:document-menu", "\"document-save\""}));
    EXPECT_EQ(app.events[1].second, "\"document-anything-new\"");

    lib::on_menu_event(app, "korvel:quit");
    // With a window open, quitting just asks it to close and sets no exit code, which leaves the
    // page a chance to react.
    EXPECT_EQ(app.close_requests, std::vector<std::string> {"main"});
    EXPECT_FALSE(app.exit_code);
    app.windows.clear();
    lib::on_menu_event(app, "korvel:quit");
    // With no window left there is nobody to ask, so the app exits directly with 0.
    EXPECT_EQ(app.exit_code, 0);

    lib::on_menu_event(app, "korvel:help-roadmap");
    lib::on_menu_event(app, "korvel:help-feedback-board");
    ASSERT_EQ(app.opened.size(), 2u);
    EXPECT_TRUE(app.opened[0].starts_with("https://") && app.opened[0].ends_with("/roadmap"));
    EXPECT_TRUE(app.opened[1].ends_with("/board/features"));
}

TEST(MenuEvents, HelpLinksOpenOnlyLowerCaseHttpAndHttps)
{
    // Wraps a URL in the layout of the links text; dump() adds the quotes and any escapes, so each
    // case stays valid JSON and just the URL is judged.
    auto links = [](const std::string& url) { return "{\r\n  \"roadmap_url\": " + Json(url).dump() + "\r\n}\r\n"; };
    for (std::string url : {"https://x.example/roadmap", "http://x.example/roadmap"})
        EXPECT_EQ(lib::help_link(links(url), "roadmap_url"), url);
    // The scheme is matched by exact case here, so HTTPS is refused, whereas check_openable_url in
    // the next test accepts it.
    for (std::string url :
        {"HTTPS://x.example/", "file:///etc/passwd", "x.example", "", "javascript:alert(1)", "ftp://x"})
        EXPECT_FALSE(lib::help_link(links(url), "roadmap_url")) << url;
    // A value that is not a string, text that is not JSON and a key that is absent each yield no
    // link rather than an exception.
    EXPECT_FALSE(lib::help_link("{\"roadmap_url\": 5}", "roadmap_url"));
    EXPECT_FALSE(lib::help_link("not json", "roadmap_url"));
    EXPECT_FALSE(lib::help_link(links("https://x"), "feedback_url"));
}

TEST(UrlOpener, RefusesEverythingButHttpAndHttps)
{
    for (std::string url : {"https://korvel.app/x", "http://127.0.0.1:8080/", "HTTPS://Example.com"})
        EXPECT_TRUE(lib::check_openable_url(url)) << url;
    for (std::string url : {"mailto:a@b.c", "file:///etc/passwd", "javascript:alert(1)", "https:", "https://",
             "tel:123", "https://a b", "korvel.app"}) {
        auto result = lib::check_openable_url(url);
        ASSERT_FALSE(result) << url;
        // Each refusal gives the same error, so the message does not reveal which rule applied.
        EXPECT_EQ(
            result.error(), lib::AppError::make(lib::ErrorKind::blocked, "Korvel only opens http and https links."));
    }
}

// Builds an asset set like the embedded one, with all compressed files joined in one blob and an
// entry for each. Call description() after the last add and keep this object alive while the
// description is in use, because it holds a bare pointer into blob, which another add may move.
struct BuiltAssets {
    std::vector<unsigned char> blob;
    std::vector<lib::EmbeddedAsset> entries;
    std::vector<std::string> paths;
    std::vector<std::string_view> hashes {"'sha256-main'"};
    std::vector<lib::InlineScriptHash> inline_hashes {{"/index.html", "'sha256-theme'"}};

    void add(std::string path, const std::string& bytes)
    {
        // Sized for Brotli's worst case, so even tiny inputs that grow when compressed fit.
        std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
        // Goes in as the buffer's capacity and comes out as the number of bytes written.
        size_t size = out.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
            reinterpret_cast<const uint8_t*>(bytes.data()), &size, out.data());
        paths.push_back(std::move(path));
        // The offset is taken before the bytes are appended: the first asset starts at 0 and the
        // second where the first ended. The two sizes are the compressed and the original one. The
        // path stays empty until description() fills it.
        entries.push_back({{}, blob.size(), size, bytes.size()});
        blob.insert(blob.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
    }
    lib::AssetDescription description()
    {
        // Paths are filled in last, since adding to the paths vector can move its strings and
        // leave anything pointing at them dangling.
        for (std::size_t i = 0; i < entries.size(); ++i)
            entries[i].path = paths[i];
        return {entries, blob.data(), hashes, inline_hashes};
    }
};

TEST(Context, ServesAssetsAndPutsThePolicyWithItsHashesIntoThePage)
{
    BuiltAssets assets;
    assets.add("/index.html", "<!doctype html><html><head><title>Korvel</title></head><body></body></html>");
    assets.add("/assets/index-abcdefgh.js", "console.log(1)");
    auto context = lib::generate_context(assets.description(), lib::Deployment {});
    ASSERT_TRUE(context) << context.error();

    auto page = context->serve("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html");
    // The two hashes come from different lists: 'sha256-main' applies to the whole set, while
    // 'sha256-theme' was registered for /index.html. Both end up in script-src behind the fixed
    // sources.
    const std::string policy
        = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-main' 'sha256-theme'; style-src 'self' "
          "'unsafe-inline'; img-src 'self' asset: http: https: data: blob:; font-src 'self' data:; connect-src 'self' "
          "ipc: "
          "http://ipc.localhost https://ipc.localhost; media-src 'self' blob:; worker-src 'self' blob:; frame-src "
          "'none'; "
          "object-src 'none'; base-uri 'none'; form-action 'none'";
    EXPECT_EQ(context->content_security_policy("/index.html"), policy);
    // The policy has to come straight after the opening head tag, because a policy in a meta
    // element does not cover content that precedes it.
    EXPECT_NE(page->bytes.find("<head><meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\"><title>"),
        std::string::npos);

    auto script = context->serve("/assets/index-abcdefgh.js");
    ASSERT_TRUE(script);
    // The decoded text comes back, so the offset and both sizes of the second entry were right.
    EXPECT_EQ(script->bytes, "console.log(1)");
    EXPECT_EQ(script->content_type, "text/javascript");
    EXPECT_FALSE(context->serve("/assets/missing.js"));
    // Paths are matched by exact case.
    EXPECT_FALSE(context->serve("/Index.html"));
}

TEST(Context, FailsWithoutThePage)
{
    BuiltAssets assets;
    // A set with a script but no /index.html has nothing to show, so building the context fails at
    // once instead of when the page is requested.
    assets.add("/assets/a.js", "1");
    EXPECT_FALSE(lib::generate_context(assets.description(), lib::Deployment {}));
}

TEST(Permissions, OnlyTheListedFrameworkCommandsOfWindowMain)
{
    // The count pins the size of the list, so permitting one more command fails here until the
    // number is changed on purpose.
    EXPECT_EQ(lib::permitted_plugin_command_count(), 97u);
    EXPECT_TRUE(lib::is_permitted_plugin_command("main", "plugin:window|destroy"));
    EXPECT_TRUE(lib::is_permitted_plugin_command("main", "plugin:opener|open_url"));
    EXPECT_TRUE(lib::is_permitted_plugin_command("main", "plugin:sentry|envelope"));
    EXPECT_FALSE(lib::is_permitted_plugin_command("other", "plugin:window|destroy"));
    // Some of these are full names that are not on the list; others lack the command part or the
    // plugin prefix. A permitted command without its prefix is refused too.
    for (std::string name : {"plugin:updater|check", "plugin:window|set_size", "plugin:fs|read_file", "plugin:window",
             "window|destroy", "plugin:dialog|ask"})
        EXPECT_FALSE(lib::is_permitted_plugin_command("main", name)) << name;
}

TEST(WindowDestroyed, StopsTheSyncEngineAndNeverWaitsPastItsDeadline)
{
    testing_support::FakeApp app;
    ASSERT_TRUE(lib::setup(app));
    lib::on_window_destroyed(app, std::chrono::milliseconds(200));
    EXPECT_TRUE(app.state().get<cloud_sync::SyncEngine>()->cancelled());
    // A stop stuck on the network is given up at the deadline.
    auto release = std::make_shared<std::promise<void>>();
    // The shared future is captured by value, so a thread given up at the deadline still owns what
    // it waits on. It cannot finish before set_value, so the false below must come from the
    // deadline.
    auto hung = release->get_future().share();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(lib::run_with_deadline([hung] { hung.wait(); }, std::chrono::milliseconds(100)));
    // A wide margin over the 100 ms deadline, so a slow machine does not fail the test while an
    // endless wait would.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // Lets the abandoned thread run to its end instead of staying blocked for the rest of the
    // process.
    release->set_value();
    EXPECT_TRUE(lib::run_with_deadline([] {}, std::chrono::seconds(5)));
    // Nothing registered: nothing to stop, and no crash.
    testing_support::FakeApp empty;
    lib::on_window_destroyed(empty, std::chrono::milliseconds(50));
}

TEST(WindowDestroyed, EndsTheProcessWhenTheStopThreadCannotStart)
{
    // In this style the child runs the test program anew instead of just forking, so it does not
    // inherit a process that already has other threads. The memory limit set below applies to the
    // child alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Room for small allocations but not for a thread's stack, so the
    // system refuses the thread the way it does when it runs out.
    auto starve = [] {
        // The first field of statm is the size of the address space in pages.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // The limit is the present size plus 1 MiB. With 50,000 pages of 4,096 bytes that is
        // 204,800,000 + 1,048,576 = 205,848,576 bytes, while a thread's stack usually reserves
        // several MiB.
        const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
        const rlimit limit {room, room};
        setrlimit(RLIMIT_AS, &limit);
        lib::run_with_deadline([] {}, std::chrono::seconds(1));
    };
    // The pattern is matched against the child's error output, and the child has to end abnormally
    // or with a non-zero status.
    EXPECT_DEATH(starve(), "failed to spawn thread: .+");
}

TEST(SecondLaunch, OnlyAsksWindowMainForTheFocus)
{
    testing_support::FakeApp app;
    // Called once without a window and once with it. Both calls reach the app as a focus request,
    // so this function does not check for the window itself.
    lib::focus_main_on_second_launch(app);
    app.windows = {"main"};
    lib::focus_main_on_second_launch(app);
    EXPECT_EQ(app.focus_requests, (std::vector<std::string> {"main", "main"}));
    EXPECT_TRUE(app.events.empty());
    EXPECT_TRUE(app.close_requests.empty());
}

} // namespace shell_test
