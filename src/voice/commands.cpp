/*
 * Registers the voice commands and binds each name to the code that does its work. A handler first
 * pulls its shared objects and arguments out of the call, and a failed KORVEL_TRY ends it there,
 * so the work behind it sees only decoded values. The microphone and receipt commands are sync and
 * touch the arm or the receipt file; the session commands are async and go through the settings
 * store, the auth client or both. Results then go back as JSON, null or a refusal.
 */
#include "lib/dispatcher.h"
#include "lib/settings/settings.h"
#include "lib/switches.h"
#include "voice/mic_arm.h"
#include "voice/pending_receipt.h"
#include "voice/sessions.h"

namespace voice {

namespace {
using lib::CommandKind;
using lib::CommandResult;
using lib::Invocation;

// T needs a to_json overload in its own namespace, since the call is resolved by argument type
// when the template is used; the started, heartbeat and ended records each have one.
template <class T> CommandResult answer_record(lib::Result<T> result)
{
    if (!result) return lib::refuse(result.error());
    return to_json(*result);
}

// Shared by preflight and start, so both judge the same three fields. The fields are only read as
// text here; start_request_body checks what they hold.
lib::Decoded<StartRequest> start_request(const Invocation& call)
{
    auto session_id = KORVEL_TRY(call.args.text("sessionId"));
    auto sdp = KORVEL_TRY(call.args.text("sdp"));
    auto mode = KORVEL_TRY(call.args.text("mode"));
    return StartRequest {std::move(session_id), std::move(sdp), std::move(mode)};
}

// end_session puts the reason into the request body without looking at it, so this decoder is what
// limits it to the four texts.
std::expected<std::string, std::string> end_reason(const lib::Json& value)
{
    // The four VoiceEndReason texts, sent on unchanged.
    return lib::decode::one_of(value, {"user_stopped", "completed", "client_error", "privacy_mode"});
}
} // namespace

void register_commands(lib::CommandTable& table)
{
    // The switch is asked before anything else, privacy mode included.
    table.add("voice_arm_microphone", CommandKind::sync, [](Invocation& call) -> CommandResult {
        auto arm = KORVEL_TRY(call.state<MicArm>("arm"));
        auto store = KORVEL_TRY(call.state<settings::SettingsStore>("store"));
        auto request_id = KORVEL_TRY(call.args.text("requestId"));
        if (!lib::voice_editing_enabled())
            return lib::answer(lib::fail(lib::ErrorKind::voiceDisabled, std::string(lib::kVoiceDisabledMessage)));
        auto privacy_mode = store->read_privacy_mode();
        // A failed read refuses as well: with the setting unknown, no arm is made.
        if (!privacy_mode) return lib::refuse(privacy_mode.error());
        // An arm made before privacy mode was switched on stays as it was.
        if (*privacy_mode) return lib::answer(lib::fail(lib::ErrorKind::blocked, std::string(kPrivacyModeMessage)));
        arm->arm(std::move(request_id));
        return lib::Json(nullptr);
    });
    table.add("voice_disarm_microphone", CommandKind::sync, [](Invocation& call) -> CommandResult {
        auto arm = KORVEL_TRY(call.state<MicArm>("arm"));
        auto request_id = KORVEL_TRY(call.args.text("requestId"));
        // The page gets null whether or not the id matched. If A is armed, then B, a late disarm
        // for A leaves B in place.
        arm->disarm(request_id);
        return lib::Json(nullptr);
    });
    // The durable copy of the page's receipt; sync bodies, so saves land in the order sent.
    table.add("voice_pending_session_load", CommandKind::sync, [](Invocation& call) -> CommandResult {
        auto file = KORVEL_TRY(call.state<PendingReceiptFile>("pendingReceipt"));
        auto loaded = file->load();
        if (!loaded) return lib::refuse(loaded.error());
        // The outer result is read success, the inner optional is whether a receipt exists; no
        // receipt answers null, not an error.
        return *loaded ? receipt_to_json(**loaded) : lib::Json(nullptr);
    });
    table.add("voice_pending_session_save", CommandKind::sync, [](Invocation& call) -> CommandResult {
        auto file = KORVEL_TRY(call.state<PendingReceiptFile>("pendingReceipt"));
        // receipt_from_json runs as the decoder, so a malformed receipt is refused before save can
        // replace the stored one.
        auto receipt = KORVEL_TRY(call.args.optional<PendingReceipt>("receipt", receipt_from_json));
        return lib::answer(file->save(receipt));
    });
    table.add("voice_session_start_preflight", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<settings::SettingsStore>("store"));
        auto client = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
        auto request = KORVEL_TRY(start_request(call));
        // Success carries no record; the page learns only that a start with these arguments passed
        // the checks.
        return lib::answer(start_preflight(*store, *client, request));
    });
    table.add("voice_session_start", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<settings::SettingsStore>("store"));
        auto client = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
        auto request = KORVEL_TRY(start_request(call));
        return answer_record(start_session(*store, *client, request));
    });
    table.add("voice_session_heartbeat", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<settings::SettingsStore>("store"));
        auto client = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
        auto session_id = KORVEL_TRY(call.args.text("sessionId"));
        return answer_record(heartbeat_session(*store, *client, session_id));
    });
    table.add("voice_session_end", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<settings::SettingsStore>("store"));
        auto client = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
        auto session_id = KORVEL_TRY(call.args.text("sessionId"));
        auto reason = KORVEL_TRY(call.args.required<std::string>("reason", end_reason));
        return answer_record(end_session(*store, *client, session_id, reason));
    });
    table.add("voice_session_status", CommandKind::async, [](Invocation& call) -> CommandResult {
        // No settings store here: a status query sends no device id.
        auto client = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
        auto session_id = KORVEL_TRY(call.args.text("sessionId"));
        return answer_record(session_status(*client, session_id));
    });
}

} // namespace voice
