// korvel-harness: the host without a window. One JSON request per line on
// stdin ({"cmd", "args"[, "id"]}, or {"menu": id}, or {"destroy_window": true}),
// one JSON line per answer, event and channel message on stdout. Flags:
// --deployment FILE, --switches FILE; --dialogs FILE answers the file dialogs
// from a script (each dialog shown is reported as a line of its own);
// --secrets memory|file:PATH is a test vault instead of the system's store;
// --privacy-pins FILE pins the privacy model to a test model's files. A raw
// binary answer is printed as {"okBytes": BASE64}. --telemetry-interval-ms N
// shortens the usage-signal delivery interval for tests.
#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "crash_reporting/crash_reporting.h"
#include "files/files.h"
#include "harness/test_secrets.h"
#include "lib/app_handle.h"
#include "lib/context.h"
#include "lib/deployment.h"
#include "lib/dispatcher.h"
#include "lib/menu.h"
#include "lib/record_reader.h"
#include "lib/setup.h"
#include "lib/switches.h"
#include "platform/base64.h"
#include "platform/paths.h"
#include "privacy_model/privacy_model.h"
#include "sync/sync_engine.h"
#include "telemetry/telemetry.h"

namespace {

using lib::Json;

class Output {
public:
    void line(const Json& value) { raw(value.dump()); }
    void raw(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        std::cout << text << '\n' << std::flush;
    }

private:
    std::mutex mutex_;
};

class HarnessApp final : public lib::AppHandle {
public:
    HarnessApp(lib::Deployment deployment, Output& out, std::unique_ptr<files::FileDialogs> dialogs)
        : deployment_(std::move(deployment))
        , out_(out)
        , dialogs_(std::move(dialogs))
    { }

    lib::StateRegistry& state() override { return state_; }
    runtime::Runtime& runtime() override { return runtime_; }
    const lib::Deployment& deployment() override { return deployment_; }
    std::expected<std::filesystem::path, std::string> app_data_dir() override { return platform::app_data_dir(); }

    void emit(std::string_view event, std::string payload_json) override
    {
        out_.line(Json {{"event", event}, {"payload", Json::parse(payload_json)}});
    }
    void send_channel(std::uint64_t channel, std::string message_json) override
    {
        out_.line(Json {{"channel", channel}, {"message", Json::parse(message_json)}});
    }
    std::vector<std::string> window_labels() override { return {}; }
    void request_close(std::string_view) override { }
    bool focus_window(std::string_view) override { return false; }
    // There is no window: a destroy request is carried out after the command
    // that made it has answered, as the event loop would.
    bool destroy_window(std::string_view label) override
    {
        if (label != "main") return false;
        destroy_pending = true;
        return true;
    }
    files::FileDialogs& file_dialogs() override { return *dialogs_; }
    void exit(int code) override
    {
        out_.line(Json {{"exit", code}});
        std::_Exit(code);
    }
    // There is no program to start again: the line stands for it.
    void restart() override
    {
        out_.line(Json {{"restart", true}});
        std::_Exit(0);
    }
    bool open_url(std::string_view url) override
    {
        out_.line(Json {{"open_url", url}});
        return true;
    }

private:
    lib::StateRegistry state_;
    runtime::Runtime runtime_;
    lib::Deployment deployment_;
    Output& out_;
    std::unique_ptr<files::FileDialogs> dialogs_;

public:
    std::atomic<bool> destroy_pending {false};
};

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

int fail_start(const std::string& message)
{
    std::cerr << "korvel-harness: " << message << '\n';
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Crash reporting first, as in the program; the handle lives as long as the process.
    static crash_reporting::Handle crash_handle = crash_reporting::init();
    std::string deployment_text(lib::embedded_deployment_text());
    std::string dialog_script = "[]";
    std::unique_ptr<platform::SecretBackend> secrets; // the system's store unless a test asks otherwise
    std::optional<privacy_model::ModelPins> privacy_pins;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--secrets" && i + 1 < argc) {
            std::string choice = argv[++i];
            if (choice == "memory")
                secrets = harness::make_memory_secrets();
            else if (choice.starts_with("file:"))
                secrets = harness::make_file_secrets(choice.substr(5));
            else
                return fail_start("--secrets takes memory or file:PATH");
        } else if (arg == "--telemetry-interval-ms" && i + 1 < argc) {
            const long long ms = std::atoll(argv[++i]);
            if (ms <= 0) return fail_start("--telemetry-interval-ms takes a positive number");
            telemetry::override_delivery_interval(std::chrono::milliseconds(ms));
        } else if ((arg == "--deployment" || arg == "--switches" || arg == "--dialogs" || arg == "--privacy-pins")
            && i + 1 < argc) {
            auto text = read_file(argv[++i]);
            if (!text) return fail_start("cannot read " + std::string(argv[i]));
            if (arg == "--privacy-pins") {
                auto pins = privacy_model::parse_pins(*text);
                if (!pins) return fail_start("the privacy pins are not usable: " + pins.error());
                privacy_pins = std::move(*pins);
            } else if (arg == "--dialogs") {
                dialog_script = *text;
            } else if (arg == "--deployment") {
                deployment_text = *text;
            } else {
                auto value = lib::records::read_message(*text);
                if (!value || !value->is_object()) return fail_start("the switches file is not a JSON object");
                auto one = [&](const char* key) { return Json {{key, value->value(key, Json(false))}}.dump(); };
                lib::override_switch_texts(one("cloud_sync_enabled"), one("voice_editing_enabled"));
            }
        } else {
            return fail_start("usage: korvel-harness [--deployment FILE] [--switches FILE] [--dialogs FILE] "
                              "[--secrets memory|file:PATH] [--privacy-pins FILE] [--telemetry-interval-ms N]");
        }
    }
    auto deployment = lib::parse_deployment(deployment_text, true);
    if (!deployment) return fail_start(deployment.error());
    crash_reporting::bind_deployment(*deployment);
    // Two harnesses on one machine can pose as two devices.
    if (const char* name = std::getenv("KORVEL_DEVICE_NAME")) cloud_sync::override_host_name(name);

    Output out;
    auto dialogs = files::ScriptedFileDialogs::from_text(dialog_script, [&out](const Json& shown) { out.line(shown); });
    if (!dialogs) return fail_start(dialogs.error());
    HarnessApp app(std::move(*deployment), out, std::move(*dialogs));
    if (auto ready = lib::setup(app, std::move(secrets), privacy_pins ? &*privacy_pins : nullptr); !ready)
        return fail_start(ready.error().message);
    const lib::CommandTable table = [] {
        auto commands = lib::build_command_table();
        crash_reporting::register_debug_commands(commands);
        return commands;
    }();
    // The crash-report relay, reached as the window reaches it.
    const std::optional<lib::CommandTable> plugin = crash_reporting::build_bridge_plugin();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto parsed = lib::records::read_message(line);
        if (!parsed) {
            out.line(Json {{"err", "the request line is not JSON: " + parsed.error()}});
            continue;
        }
        if (!parsed->is_object()) {
            out.line(Json {{"err", "the request line is not a JSON object"}});
            continue;
        }
        const Json& request = *parsed;
        const Json id = request.contains("id") ? request["id"] : Json();
        // A malformed line is answered, with its id when it has one.
        const auto refuse = [&out, &id](const std::string& text) {
            Json answer = Json::object();
            if (!id.is_null()) answer["id"] = id;
            answer["err"] = text;
            out.line(answer);
        };
        if (auto menu = request.find("menu"); menu != request.end()) {
            if (!menu->is_string()) {
                refuse("the request's menu is not a string");
                continue;
            }
            lib::on_menu_event(app, menu->get<std::string>());
            out.line(Json {{"menu", *menu}});
            continue;
        }
        if (request.contains("destroy_window")) {
            lib::on_window_destroyed(app);
            out.line(Json {{"destroyed", true}});
            continue;
        }
        auto cmd = request.find("cmd");
        if (cmd == request.end() || !cmd->is_string()) {
            refuse("the request's cmd is missing or not a string");
            continue;
        }
        lib::Call call;
        call.name = cmd->get<std::string>();
        if (auto args = request.find("args"); args != request.end()) {
            if (args->is_string())
                call.args.reset(); // a raw-bytes payload
            else
                call.args = *args;
        }
        call.respond = [&out, id](lib::Outcome outcome) {
            // The answer's JSON text goes out as it is: file contents can be 64 MiB.
            std::string line = "{";
            if (!id.is_null()) line += "\"id\":" + id.dump() + ",";
            if (outcome)
                line += "\"ok\":" + *outcome;
            else if (outcome.error().is_object)
                line += "\"err\":" + outcome.error().payload;
            else
                line += "\"err\":" + Json(outcome.error().payload).dump();
            out.raw(line + "}");
        };
        call.respond_bytes = [&out, id](std::vector<std::uint8_t> bytes) {
            std::string line = "{";
            if (!id.is_null()) line += "\"id\":" + id.dump() + ",";
            line += "\"okBytes\":\""
                + platform::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            out.raw(line + "\"}");
        };
        std::string name = call.name;
        auto respond = call.respond;
        const bool relay = name.starts_with("plugin:sentry|");
        if (relay && !plugin) {
            respond(std::unexpected(lib::Rejection::text(lib::plugin_not_found_text("sentry"))));
            continue;
        }
        const auto& commands = relay ? *plugin : table;
        if (!lib::invoke_handler(commands, app, std::move(call)))
            respond(std::unexpected(lib::Rejection::text(lib::not_found_text(name))));
        if (app.destroy_pending.exchange(false)) {
            lib::on_window_destroyed(app);
            out.line(Json {{"destroyed", true}});
        }
    }
    // The end of the input ends the sync loop and its refresh task, as closing the window would.
    if (auto engine = app.state().get<cloud_sync::SyncEngine>())
        lib::run_with_deadline([&] { engine->stop(app); }, std::chrono::seconds(5));
    // Let the answers of asynchronous commands arrive before leaving.
    while (app.runtime().tasks.pending() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
}
