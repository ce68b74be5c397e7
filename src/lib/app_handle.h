#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/state_registry.h"
#include "runtime/task_pool.h"

namespace files {
class FileDialogs;
}

namespace lib {

struct Deployment;

// What command bodies and handlers may do to the running application. The Qt
// shell implements it for the window; the harness implements it without one.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual StateRegistry& state() = 0;
    virtual runtime::Runtime& runtime() = 0;
    virtual const Deployment& deployment() = 0;

    // The per-user application data folder (not created here).
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;

    // Sends an event to every listener of the page; payload is JSON text.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Sends one message into a progress channel the page created.
    virtual void send_channel(std::uint64_t channel, std::string message_json) = 0;

    virtual std::vector<std::string> window_labels() = 0;
    // The same request as the window's own close button; the page may hold it back.
    virtual void request_close(std::string_view label) = 0;
    virtual bool focus_window(std::string_view label) = 0;
    // Destroys the window without a close-requested event, from the event loop.
    // False when the request could not be handed over.
    virtual bool destroy_window(std::string_view label) = 0;
    // The native open and save dialogs.
    virtual files::FileDialogs& file_dialogs() = 0;
    virtual void exit(int code) = 0;
    // Starts the program's own executable again in place of this process.
    // Returns only when that could not be done.
    virtual void restart() { }

    // Hands an address to the system's default handler.
    virtual bool open_url(std::string_view url) = 0;
};

} // namespace lib
