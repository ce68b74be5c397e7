#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace lib {
class CommandTable;
}

namespace voice {

// The one-shot microphone arm. The web view's microphone permission is granted
// only while a request is armed; every other permission is denied.
class MicArm {
public:
    void arm(std::string request_id);
    void disarm(const std::string& request_id);
    // Consumes the arm: one request admitted per arming.
    bool take();

private:
    std::mutex mutex_;
    std::optional<std::string> armed_;
};

enum class Permission { microphone, camera, microphone_and_camera, autoplay, other };

// The window's permission hook: only an armed microphone request passes.
bool on_permission_request(MicArm& arm, Permission permission);

void register_commands(lib::CommandTable& table);

} // namespace voice
