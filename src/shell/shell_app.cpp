#include "shell/shell_app.h"
#include "shell/shell_application.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QUrl>
#include <QWebEngineProfile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "app_update/updater_config.h"
#include "crash_reporting/crash_reporting.h"
#include "lib/context.h"
#include "lib/menu.h"
#include "lib/setup.h"
#include "lib/switches.h"
#include "platform/engine_flags.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "privacy_model/privacy_model.h"
#include "shell/bridge.h"
#include "shell/desktop_scheme_watch.h"
#include "shell/file_dialogs.h"
#include "shell/main_window.h"
#include "shell/scheme_handler.h"
#include "shell/single_instance.h"
#include "shell/startup_marks.h"
#include "shell/termination.h"
#include "shell/web_profile.h"
#include "sync/sync_engine.h"
#include "telemetry/telemetry.h"
#include "voice/mic_arm.h"

namespace shell {

namespace {

// ---- the application context, built on a thread with an 8 MiB stack ----

struct ContextJob {
    bool dev = false;
    std::optional<lib::AppContext> context;
    std::string failure;
};

std::expected<std::string, std::string> deployment_text(bool dev)
{
    if (!dev) return std::string(lib::embedded_deployment_text());
    const char* file = std::getenv("KORVEL_DEPLOYMENT_FILE");
    if (!file || !*file) return std::string(lib::embedded_deployment_text());
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot read the deployment file " + std::string(file));
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void* context_thread_main(void* raw)
{
    auto& job = *static_cast<ContextJob*>(raw);
    auto text = deployment_text(job.dev);
    if (!text) {
        job.failure = text.error();
        return nullptr;
    }
    auto deployment = lib::parse_deployment(*text, job.dev);
    if (!deployment) {
        job.failure = deployment.error();
        return nullptr;
    }
    auto context = lib::generate_context(lib::embedded_assets(), std::move(*deployment));
    if (!context)
        job.failure = context.error();
    else
        job.context.emplace(std::move(*context));
    return nullptr;
}

// Started before Qt and joined once Qt is up: its first address check opens
// libcurl, which then loads beside Qt's own start instead of before it.
class ContextBuild {
public:
    explicit ContextBuild(bool dev)
        : job_ {dev, std::nullopt, {}}
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
        if (int err = pthread_create(&thread_, &attr, context_thread_main, &job_); err != 0) {
            std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
            std::abort();
        }
        pthread_attr_destroy(&attr);
        pthread_setname_np(thread_, "korvel-context");
    }
    ContextBuild(const ContextBuild&) = delete;
    ContextBuild& operator=(const ContextBuild&) = delete;

    // The context, or nothing once the failure is written to standard error.
    std::optional<lib::AppContext> join()
    {
        pthread_join(thread_, nullptr);
        if (!job_.context)
            std::fprintf(
                stderr, "the generated application context failed during its creation: %s\n", job_.failure.c_str());
        return std::move(job_.context);
    }

private:
    ContextJob job_;
    pthread_t thread_ {};
};

// ---- the running application as the host sees it ----

class ShellApp final : public lib::AppHandle {
public:
    ShellApp(lib::Deployment deployment, std::unique_ptr<files::FileDialogs> scripted_dialogs)
        : deployment_(std::move(deployment))
        , dialogs_([this]() -> QWidget* { return window.data(); })
        , scripted_dialogs_(std::move(scripted_dialogs))
    { }

    lib::StateRegistry& state() override { return state_; }
    runtime::Runtime& runtime() override { return runtime_; }
    const lib::Deployment& deployment() override { return deployment_; }
    std::expected<std::filesystem::path, std::string> app_data_dir() override { return platform::app_data_dir(); }

    void emit(std::string_view event, std::string payload_json) override
    {
        if (bridge) bridge->post_event(std::string(event), payload_json);
    }
    void send_channel(std::uint64_t channel, std::string message_json) override
    {
        if (bridge) bridge->post_channel(channel, message_json);
    }
    std::vector<std::string> window_labels() override
    {
        if (window) return {"main"};
        return {};
    }
    void request_close(std::string_view label) override
    {
        on_main([this, is_main = label == "main"] {
            if (is_main && window) window->close();
        });
    }
    bool focus_window(std::string_view label) override
    {
        if (label != "main" || !window) return false;
        on_main([this] {
            if (window) window->activateWindow();
        });
        return true;
    }
    bool destroy_window(std::string_view label) override
    {
        if (label != "main" || !window) return false;
        // Destroyed from the event loop, without asking the page again.
        QPointer<MainWindow> target = window;
        return QMetaObject::invokeMethod(
            target.data(),
            [target] {
                if (target) target->destroy_now();
            },
            Qt::QueuedConnection);
    }
    files::FileDialogs& file_dialogs() override { return scripted_dialogs_ ? *scripted_dialogs_ : dialogs_; }
    void exit(int code) override
    {
        on_main([code] { QCoreApplication::exit(code); });
    }
    // The program's own executable, with its arguments, in place of this
    // process; the single-instance socket is left without a listener, which
    // the next instance removes.
    void restart() override
    {
        std::vector<std::string> arguments;
        for (const QString& argument : QCoreApplication::arguments())
            arguments.push_back(argument.toStdString());
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error || argv.size() < 2) return;
        ::execv(self.c_str(), argv.data());
    }
    bool open_url(std::string_view url) override
    {
        if (!lib::check_openable_url(url)) return false;
        return QDesktopServices::openUrl(QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()))));
    }

    QPointer<Bridge> bridge;
    QPointer<MainWindow> window;

private:
    template <class F> void on_main(F f) { QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection); }

    lib::StateRegistry state_;
    runtime::Runtime runtime_;
    lib::Deployment deployment_;
    QtFileDialogs dialogs_;
    std::unique_ptr<files::FileDialogs> scripted_dialogs_;
};

// korvel-dev only: end-to-end tests answer the file dialogs from the script named
// by KORVEL_DIALOG_SCRIPT (the harness's --dialogs format). Null without one.
std::expected<std::unique_ptr<files::FileDialogs>, std::string> dev_dialog_script(bool dev)
{
    const char* file = dev ? std::getenv("KORVEL_DIALOG_SCRIPT") : nullptr;
    if (!file || !*file) return std::unique_ptr<files::FileDialogs>();
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot read the dialog script " + std::string(file));
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto scripted = files::ScriptedFileDialogs::from_text(buffer.str());
    if (!scripted) return std::unexpected(scripted.error());
    return std::unique_ptr<files::FileDialogs>(std::move(*scripted));
}

// korvel-dev only: the privacy model pinned to a test model's files, from the
// file named by KORVEL_PRIVACY_PINS_FILE. The text is handed to the page too.
struct TestPins {
    std::optional<privacy_model::ModelPins> pins;
    std::string text;
};

std::expected<TestPins, std::string> dev_privacy_pins(bool dev)
{
    const char* file = dev ? std::getenv("KORVEL_PRIVACY_PINS_FILE") : nullptr;
    if (!file || !*file) return TestPins {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot read the privacy pins " + std::string(file));
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto pins = privacy_model::parse_pins(buffer.str());
    if (!pins) return std::unexpected("the privacy pins are not usable: " + pins.error());
    return TestPins {std::move(*pins), buffer.str()};
}

// ---- framework commands ("plugin:module|operation") ----

lib::Outcome json_answer(const lib::Json& value) { return value.dump(); }

void handle_plugin_command(ShellApp& app, const QString& qname, lib::Call call)
{
    const std::string name = qname.toStdString();
    if (!lib::is_permitted_plugin_command("main", name)) {
        call.respond(std::unexpected(lib::Rejection::text("Command " + name + " is not allowed in this window")));
        return;
    }
    lib::Args args(name, call.args, &app);
    auto reply_with = [&](lib::Decoded<lib::Json> result) {
        if (result)
            call.respond(json_answer(*result));
        else
            call.respond(std::unexpected(result.error()));
    };
    MainWindow* window = app.window.data();

    if (name.starts_with("plugin:sentry|")) {
        static const std::optional<lib::CommandTable> relay = crash_reporting::build_bridge_plugin();
        auto respond = call.respond;
        if (!relay) return respond(std::unexpected(lib::Rejection::text(lib::plugin_not_found_text("sentry"))));
        if (!lib::invoke_handler(*relay, app, std::move(call)))
            respond(std::unexpected(lib::Rejection::text(lib::not_found_text(name))));
        return;
    }
    if (name == "plugin:opener|open_url") {
        auto url = args.text("url");
        if (!url) return call.respond(std::unexpected(url.error()));
        if (auto allowed = lib::check_openable_url(*url); !allowed)
            return call.respond(std::unexpected(lib::Rejection::of(allowed.error())));
        app.open_url(*url);
        return reply_with(lib::Json(nullptr));
    }
    if (name == "plugin:app|version") return reply_with(lib::Json(std::string(lib::kVersion)));
    if (name == "plugin:app|identifier") return reply_with(lib::Json(std::string(lib::kAppIdentifier)));
    if (name == "plugin:event|emit") {
        auto event = args.text("event");
        if (!event) return call.respond(std::unexpected(event.error()));
        auto payload = args.optional<lib::Json>("payload", lib::decode::any);
        if (!payload) return call.respond(std::unexpected(payload.error()));
        app.emit(*event, payload->value_or(lib::Json(nullptr)).dump());
        return reply_with(lib::Json(nullptr));
    }
    if (name == "plugin:dialog|message") {
        auto message = args.text("message");
        if (!message) return call.respond(std::unexpected(message.error()));
        auto title = args.optional_text("title");
        auto buttons = args.optional_text("buttons");
        bool ask = buttons && *buttons && **buttons == "OkCancel";
        auto* box = new QMessageBox(window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowTitle(QString::fromStdString(title && *title ? **title : std::string("Korvel")));
        box->setText(QString::fromStdString(*message));
        box->setStandardButtons(ask ? (QMessageBox::Ok | QMessageBox::Cancel) : QMessageBox::Ok);
        auto respond = call.respond;
        QObject::connect(box, &QMessageBox::finished, box,
            [respond, box](int) { respond(lib::Json(box->clickedButton() == box->button(QMessageBox::Ok)).dump()); });
        box->open(); // the page does not wait for it
        return;
    }
    if (name == "plugin:dialog|open") {
        // Only the folder chooser: documents are opened through pick_document, which grants them.
        auto directory = args.boolean("directory");
        if (!directory) return call.respond(std::unexpected(directory.error()));
        if (!*directory)
            return call.respond(std::unexpected(lib::Rejection::of(
                lib::AppError::make(lib::ErrorKind::blocked, "Files are opened through Open, not this dialog"))));
        auto respond = call.respond;
        files::choose_folder(app.file_dialogs(), [respond](lib::Result<std::optional<std::string>> chosen) {
            if (!chosen) return respond(std::unexpected(lib::Rejection::of(chosen.error())));
            respond(json_answer(*chosen ? lib::Json(**chosen) : lib::Json(nullptr)));
        });
        return;
    }
    if (name.starts_with("plugin:window|") && window) {
        if (name == "plugin:window|destroy") {
            reply_with(lib::Json(nullptr));
            QMetaObject::invokeMethod(
                window, [window] { window->destroy_now(); }, Qt::QueuedConnection);
            return;
        }
        if (name == "plugin:window|set_fullscreen") {
            auto value = args.boolean("value");
            if (!value) return call.respond(std::unexpected(value.error()));
            *value ? window->showFullScreen() : window->showNormal();
            return reply_with(lib::Json(nullptr));
        }
        if (name == "plugin:window|title") return reply_with(lib::Json(window->windowTitle().toStdString()));
        if (name == "plugin:window|is_fullscreen") return reply_with(lib::Json(window->isFullScreen()));
        if (name == "plugin:window|is_focused") return reply_with(lib::Json(window->isActiveWindow()));
        if (name == "plugin:window|is_maximized") return reply_with(lib::Json(window->isMaximized()));
        if (name == "plugin:window|is_minimized") return reply_with(lib::Json(window->isMinimized()));
        if (name == "plugin:window|scale_factor") return reply_with(lib::Json(window->devicePixelRatioF()));
        if (name == "plugin:window|inner_size") {
            auto size = window->centralWidget()->size() * window->devicePixelRatioF();
            return reply_with(lib::Json {{"width", size.width()}, {"height", size.height()}});
        }
    }
    call.respond(std::unexpected(lib::Rejection::text(lib::not_found_text(name))));
}

voice::Permission permission_of(QWebEnginePage::Feature feature)
{
    switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
        return voice::Permission::microphone;
    case QWebEnginePage::MediaVideoCapture:
        return voice::Permission::camera;
    case QWebEnginePage::MediaAudioVideoCapture:
        return voice::Permission::microphone_and_camera;
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
        return voice::Permission::desktop_capture;
    case QWebEnginePage::MouseLock:
        return voice::Permission::pointer_lock;
    case QWebEnginePage::Notifications:
        return voice::Permission::notifications;
    case QWebEnginePage::Geolocation:
        return voice::Permission::geolocation;
    default:
        return voice::Permission::other;
    }
}

} // namespace

int run(int argc, char** argv, const ShellOptions& options)
{
    // 1. Crash reporting first; the handle lives as long as the process.
    static crash_reporting::Handle crash_handle = crash_reporting::init();
    // Before the setup's threads start.
    platform::share_arenas();

    if (options.dev) {
        lib::override_switch_texts("{\"cloud_sync_enabled\": true}", "{\"voice_editing_enabled\": true}");
        // Two development instances on one machine can pose as two devices.
        if (const char* name = std::getenv("KORVEL_DEVICE_NAME")) cloud_sync::override_host_name(name);
        // Tests need not wait a minute for each usage-signal pass.
        if (const char* ms = std::getenv("KORVEL_TELEMETRY_INTERVAL_MS"); ms && std::atoll(ms) > 0)
            telemetry::override_delivery_interval(std::chrono::milliseconds(std::atoll(ms)));
    }

    // 2-3. The context on its own thread while Qt starts.
    ContextBuild building(options.dev);

    // Before the web engine starts its processes, which take the rule from the environment.
    platform::set_child_allocator_rules();
    register_app_scheme();
    QApplication::setApplicationName("Korvel");
    QApplication::setOrganizationDomain("harrowfields.com");
    QApplication::setApplicationVersion(QString::fromStdString(std::string(lib::kVersion)));
    std::optional<ShellApplication> qt_holder(std::in_place, argc, argv);
    QApplication& qt = *qt_holder;
    startup_mark("qt");
    auto built = building.join();
    if (!built) {
        qt_holder.reset();
        std::fflush(nullptr);
        std::exit(101);
    }
    lib::AppContext context = std::move(*built);
    crash_reporting::bind_deployment(context.deployment());
    startup_mark("context");

    // 4. Only the verdict is kept: the update service (built at setup) is the
    // updater of this shell, so a passing verdict adds nothing further here.
    const bool updater_verdict = app_update::validate_updater_config(context.deployment().updater.is_null()
            ? std::nullopt
            : std::optional<nlohmann::json>(context.deployment().updater))
                                     .has_value();
    (void)updater_verdict;

    // Single instance comes before any of the program's own state.
    auto data_dir = platform::app_data_dir();
    SingleInstance instance(instance_key(QString::fromStdString(data_dir ? data_dir->string() : std::string("none"))));
    if (!instance.claim_or_hand_over(QCoreApplication::arguments(), QDir::currentPath())) return 0;

    const lib::MenuModel menu = lib::build_menu();
    auto scripted_dialogs = dev_dialog_script(options.dev);
    if (!scripted_dialogs) {
        std::fprintf(stderr, "%s\n", scripted_dialogs.error().c_str());
        return 1;
    }
    auto test_pins = dev_privacy_pins(options.dev);
    if (!test_pins) {
        std::fprintf(stderr, "%s\n", test_pins.error().c_str());
        return 1;
    }
    ShellApp app(context.deployment(), std::move(*scripted_dialogs));
    const lib::CommandTable table = [&options] {
        auto commands = lib::build_command_table();
        if (options.dev) crash_reporting::register_debug_commands(commands);
        return commands;
    }();
    auto waiting_bytes = std::make_shared<lib::OneTimeBytes>();
    auto* bridge = new Bridge(
        table, app, [&app](const QString& name, lib::Call call) { handle_plugin_command(app, name, std::move(call)); },
        waiting_bytes, &qt);
    app.bridge = bridge;
    instance.on_second_launch = [&app](const QStringList&, const QString&) { lib::focus_main_on_second_launch(app); };

    // "Follow the system" follows the desktop's scheme: the engine starts in it,
    // and the page hears of every later change.
    pass_desktop_scheme_to_engine(read_desktop_color_scheme());
    {
        const char* existing = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS",
            platform::engine_flags_with_script_sizes(existing ? existing : "").c_str(), 1);
    }
    new DesktopSchemeWatch(
        [&app](platform::ColorScheme scheme) {
            app.emit(platform::kDesktopSchemeEvent, lib::Json(std::string(platform::page_scheme_name(scheme))).dump());
        },
        &qt);
    auto* profile = make_web_profile(data_dir ? std::optional(*data_dir) : std::nullopt, &qt);
    profile->installUrlSchemeHandler(kScheme, new SchemeHandler(context, waiting_bytes, &qt));

    if (auto ready = lib::setup(app, nullptr, test_pins->pins ? &*test_pins->pins : nullptr); !ready) {
        std::fprintf(stderr, "error while running the application: %s\n", ready.error().message.c_str());
        return 1;
    }
    startup_mark("setup");

    WindowHooks hooks;
    hooks.on_menu_item = [&app](const std::string& id) { lib::on_menu_event(app, id); };
    hooks.on_permission = [&app](QWebEnginePage::Feature feature) {
        auto arm = app.state().get<voice::MicArm>();
        return arm && voice::on_permission_request(*arm, permission_of(feature));
    };
    hooks.privacy_pins_json = test_pins->text;
    hooks.test_hooks = options.dev;
    hooks.switches = {lib::cloud_sync_enabled(), lib::voice_editing_enabled()};
    auto* window = new MainWindow(menu, *profile, *bridge, std::move(hooks));
    app.window = window;
    QObject::connect(window, &QObject::destroyed, &qt, [&app] { lib::on_window_destroyed(app); });
    window->resize(1200, 800);
    // Freed large blocks go back to the system at once only from the page's load on:
    // before, every frame the start-up draws would map and unmap its buffers anew.
    QObject::connect(
        &window->page(), &QWebEnginePage::loadFinished, &qt,
        [] {
            platform::return_large_blocks_at_once();
            platform::release_free_memory();
        },
        Qt::SingleShotConnection);
    window->load();
    window->show();
    // The web engine may have put handlers of its own on the fatal signals: ours are the ones that stay.
    if (!crash_reporting::crash_handlers_installed()) crash_reporting::install_crash_handlers();
    startup_mark("shown");

    QPointer<MainWindow> open_window(window);
    quit_on_termination_signals(qt);
    int code = QApplication::exec();
    // The web engine writes local storage late and in batches: what the page stored
    // just before the window went reaches disk only once the profile is deleted and
    // the engine's own shutdown, run when the application goes, has waited for it.
    delete open_window.data();
    delete profile;
    qt_holder.reset();
    std::fflush(nullptr);
    // Task threads may still hold work for a window that is gone; leave without
    // running destructors that would wait for them.
    std::_Exit(code);
}

} // namespace shell
