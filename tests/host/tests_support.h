/*
 * Gives tests byte-exact file helpers and an in-memory application to run host commands against. A
 * command goes through the dispatcher with a callback that fulfils a promise, and the caller
 * blocks until the answer comes or time runs out; a second form turns that answer into JSON. What
 * the host asks of the application meanwhile lands in public members for the test to read. One
 * mutex guards the writes to events, channel messages and shown dialogs, but direct reads take no
 * lock, so read them once the work that fills them has ended.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files/files.h"
#include "lib/app_handle.h"
#include "lib/deployment.h"
#include "lib/dispatcher.h"

namespace testing_support {

// `piece` written `times` times.
inline std::string repeat(std::string_view piece, int times)
{
    // Zero or a negative count gives an empty string.
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    // Binary mode keeps line ends as given, and truncation drops old content. The parent folder
    // must exist, as a failed open is not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty string, just like an empty one.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An application without a window that records what the host asked of it.
class FakeApp final : public lib::AppHandle {
public:
    lib::StateRegistry& state() override { return state_; }
    runtime::Runtime& runtime() override { return runtime_; }
    const lib::Deployment& deployment() override { return deployment_; }
    std::expected<std::filesystem::path, std::string> app_data_dir() override { return data_dir; }

    void emit(std::string_view event, std::string payload_json) override
    {
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(event), std::move(payload_json));
    }
    void send_channel(std::uint64_t channel, std::string message_json) override
    {
        std::lock_guard lock(mutex_);
        channel_messages.emplace_back(channel, std::move(message_json));
    }
    std::vector<std::string> window_labels() override { return windows; }
    void request_close(std::string_view label) override { close_requests.emplace_back(label); }
    bool focus_window(std::string_view label) override
    {
        focus_requests.emplace_back(label);
        // The request is recorded even for an unknown label; only labels listed in windows answer
        // true.
        return std::find(windows.begin(), windows.end(), label) != windows.end();
    }
    bool destroy_window(std::string_view label) override
    {
        destroy_requests.emplace_back(label);
        // The test picks the answer beforehand, and windows is left as it is.
        return destroy_succeeds;
    }
    files::FileDialogs& file_dialogs() override { return dialogs; }
    // Only records the code and returns, so the code after the call keeps running.
    void exit(int code) override { exit_code = code; }
    void restart() override { ++restarts; }
    void set_deployment(lib::Deployment deployment) { deployment_ = std::move(deployment); }
    bool open_url(std::string_view url) override
    {
        opened.emplace_back(url);
        return true;
    }

    // If handled is false, the dispatcher did not take the command and the outcome is only a
    // filler rejection. A timeout has handled true with "no answer".
    struct Reply {
        bool handled = false;
        lib::Outcome outcome;
    };

    // Runs one call through the dispatcher and waits for its answer.
    Reply call(const lib::CommandTable& table, std::string name, std::optional<lib::Json> args)
    {
        // Shared with the callback, so an answer after the timeout still finds a live promise. The
        // callback may run only once, since a second set_value throws.
        auto promise = std::make_shared<std::promise<lib::Outcome>>();
        auto future = promise->get_future();
        bool handled = lib::invoke_handler(table, *this,
            {std::move(name), std::move(args), [promise](lib::Outcome o) { promise->set_value(std::move(o)); }});
        if (!handled) return {false, std::unexpected(lib::Rejection::text("not handled"))};
        // Generous: a 64 MiB argument takes long to parse on a busy machine.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return {true, std::unexpected(lib::Rejection::text("no answer"))};
        return {true, future.get()};
    }

    // The answer as JSON, or {"rejected": the rejection's object or text}.
    lib::Json call_json(const lib::CommandTable& table, std::string name, lib::Json args)
    {
        auto answer = call(table, std::move(name), std::move(args));
        // An object rejection is parsed and any other is kept as a text, so a timeout reads
        // {"rejected": "no answer"}.
        if (!answer.outcome) {
            const auto& rejection = answer.outcome.error();
            return lib::Json {
                {"rejected", rejection.is_object ? lib::Json::parse(rejection.payload) : lib::Json(rejection.payload)}};
        }
        return lib::Json::parse(*answer.outcome);
    }

    // The same path for each instance, and not created here; a test that needs its own folder sets
    // this first.
    std::filesystem::path data_dir = std::filesystem::temp_directory_path() / "korvel-test-data";
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::pair<std::uint64_t, std::string>> channel_messages;
    std::vector<std::string> windows;
    std::vector<std::string> close_requests;
    std::vector<std::string> focus_requests;
    std::vector<std::string> opened;
    std::vector<std::string> destroy_requests;
    bool destroy_succeeds = true;
    // Answers dialogs from `dialogs.push(step)`; every request shown lands in `dialogs_shown`.
    std::vector<nlohmann::json> dialogs_shown;
    // The callback uses mutex_, which is declared further down, so it must not run before
    // construction is complete. The captured pointer stays valid because the mutex makes this
    // class impossible to copy or move.
    files::ScriptedFileDialogs dialogs {nlohmann::json::array(), [this](const nlohmann::json& shown) {
                                            std::lock_guard lock(mutex_);
                                            dialogs_shown.push_back(shown);
                                        }};
    // Empty until exit is called, which tells "not asked to exit" from code 0.
    std::optional<int> exit_code;
    int restarts = 0;

private:
    std::mutex mutex_;
    lib::StateRegistry state_;
    runtime::Runtime runtime_;
    lib::Deployment deployment_;
};

} // namespace testing_support
