#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace lib {
class CommandTable;
}

namespace voice {

// The one-shot microphone arm: the page arms right before it asks for the
// microphone, and the web view's permission hook admits one request within
// 30 s of the arm. Nothing expires the arm by itself; the next microphone
// request consumes it, in time or not.
class MicArm {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` is monotonic; tests give their own.
    explicit MicArm(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Stores the arm, replacing any earlier one and restarting its 30 s.
    void arm(std::string request_id);
    // Clears the arm only when it is this request's, byte for byte.
    void disarm(const std::string& request_id);
    // Empties the slot; true when it held an arm less than 30 whole seconds old.
    bool take_recent();

private:
    struct Arm {
        std::string request_id;
        std::chrono::steady_clock::time_point armed_at;
    };
    Clock clock_;
    std::mutex mutex_;
    std::optional<Arm> slot_;
};

// What the web view asks leave for. The window maps its own kinds onto these.
enum class Permission {
    microphone,
    camera,
    microphone_and_camera,
    desktop_capture,
    pointer_lock,
    notifications,
    geolocation,
    other,
};

// The window's permission hook, an allow-list: only a microphone request
// within an arm passes; every other kind is refused and leaves the arm alone.
bool on_permission_request(MicArm& arm, Permission permission);

// voice_arm_microphone, voice_disarm_microphone, the five session commands and
// the two of the pending session's durable copy.
void register_commands(lib::CommandTable& table);

} // namespace voice
