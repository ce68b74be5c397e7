#include "lib/dispatcher.h"
#include "lib/settings/settings.h"
#include "lib/switches.h"
#include "voice/mic_arm.h"

namespace voice {

namespace {
using lib::CommandKind;
using lib::CommandResult;
using lib::Invocation;

CommandResult voice_unavailable()
{
    std::string message(
        lib::voice_editing_enabled() ? "Voice editing is not part of this build." : lib::kVoiceDisabledMessage);
    return std::unexpected(lib::Rejection::of(lib::AppError::make(lib::ErrorKind::voiceDisabled, std::move(message))));
}

void add_gated_session(lib::CommandTable& table, std::string name, std::vector<std::string> text_keys)
{
    table.add(
        std::move(name), CommandKind::async, [text_keys = std::move(text_keys)](Invocation& call) -> CommandResult {
            for (const auto& key : text_keys)
                KORVEL_TRY(call.args.text(key));
            return voice_unavailable();
        });
}
} // namespace

void register_commands(lib::CommandTable& table)
{
    // The switch is asked before anything else, privacy mode included.
    table.add("voice_arm_microphone", CommandKind::sync, [](Invocation& call) -> CommandResult {
        KORVEL_TRY(call.state<MicArm>("arm"));
        auto store = KORVEL_TRY(call.state<settings::SettingsStore>("store"));
        KORVEL_TRY(call.args.text("requestId"));
        if (!lib::voice_editing_enabled()) return voice_unavailable();
        auto privacy_mode = store->read_privacy_mode();
        if (!privacy_mode) return std::unexpected(lib::Rejection::of(privacy_mode.error()));
        return voice_unavailable();
    });
    table.add("voice_disarm_microphone", CommandKind::sync, [](Invocation& call) -> CommandResult {
        auto arm = KORVEL_TRY(call.state<MicArm>("arm"));
        auto request_id = KORVEL_TRY(call.args.text("requestId"));
        arm->disarm(request_id);
        return lib::Json(nullptr);
    });
    add_gated_session(table, "voice_session_start_preflight", {"sessionId", "sdp", "mode"});
    add_gated_session(table, "voice_session_start", {"sessionId", "sdp", "mode"});
    add_gated_session(table, "voice_session_heartbeat", {"sessionId"});
}

} // namespace voice
