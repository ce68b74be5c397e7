/*
 * Runs the session commands against the product service: take the device id from settings, get a
 * token, check the switch and the ids, send, then let the wire parsers judge the reply.
 * start_session drives its own send loop so it can recheck the identity around each send and
 * attach refusal evidence; the other commands leave sending to send_authorized. Ending and status
 * do not ask the voice switch, so turning voice off does not by itself keep a running session from
 * being ended or queried.
 */
#include "voice/sessions.h"

#include "lib/switches.h"
#include "platform/uuid_text.h"

namespace voice {

namespace {

using lib::ErrorKind;

constexpr std::string_view kPost = "POST";

lib::Result<void> require_switch()
{
    if (!lib::voice_editing_enabled())
        return lib::fail(ErrorKind::voiceDisabled, std::string(lib::kVoiceDisabledMessage));
    return {};
}

// Must run before session_path puts an id into a URL: a UUID text has no slash or question mark
// that could change the path.
lib::Result<void> require_uuid(std::string_view text)
{
    if (!platform::is_uuid_text(text)) return lib::fail(ErrorKind::blocked, std::string(kInvalidIdentifier));
    return {};
}

// The session's own path, with the id exactly as the page sent it (a checked UUID text).
std::string session_path(std::string_view session_id, std::string_view suffix = {})
{
    return std::string(kSessionsPath) + "/" + std::string(session_id) + std::string(suffix);
}

std::string backend_of(const auth::AuthClient& client)
{
    return backend_fingerprint(client.services().product_service_url);
}

} // namespace

lib::Result<std::string> device_id_unless_privacy_mode(settings::SettingsStore& store)
{
    auto read = KORVEL_TRY(store.read_for_voice_start());
    if (read.privacy_mode_enabled) return lib::fail(ErrorKind::blocked, std::string(kPrivacyModeMessage));
    return std::move(read.sync_device_id);
}

lib::Result<void> start_preflight(settings::SettingsStore& store, auth::AuthClient& client, const StartRequest& request)
{
    auto device_id = KORVEL_TRY(device_id_unless_privacy_mode(store));
    KORVEL_TRY(require_switch());
    // Built only for its checks and then dropped; start_session builds the body again from the
    // same inputs.
    KORVEL_TRY(start_request_body(request.session_id, request.sdp, request.mode, device_id));
    KORVEL_TRY(client.access_token());
    return {};
}

lib::Result<VoiceSessionStarted> start_session(
    settings::SettingsStore& store, auth::AuthClient& client, const StartRequest& request)
{
    auto device_id = KORVEL_TRY(device_id_unless_privacy_mode(store));
    auto token = KORVEL_TRY(client.access_token());
    // Read after the token is obtained, so a switch turned off in the meantime still stops the
    // start.
    KORVEL_TRY(require_switch());
    const auto body = KORVEL_TRY(start_request_body(request.session_id, request.sdp, request.mode, device_id));
    const std::string_view path = kSessionsPath;
    // Nothing has been sent yet, so a failure here returns plainly, without evidence.
    KORVEL_TRY(client.ensure_unchanged_for(token.identity, kPost, path));

    // after_reply captures both by reference and dereferences last, so it may be called only once
    // a reply is stored. attempt tells the evidence which send was refused.
    std::optional<http::JsonReply> last;
    std::uint8_t attempt = 0;
    // A failure after a reply carries evidence when that reply was a recognised refusal.
    const auto after_reply = [&](lib::AppError error) {
        if (auto refusal = classify_refusal(*last))
            error.evidence = to_json(
                refusal_evidence(token.identity.user_id, request.session_id, refusal, attempt, backend_of(client)));
        return std::unexpected(std::move(error));
    };
    // A 401 followed by a 200 ends on attempt 2 with the 200; two 401s end there too, and the
    // second goes to parse_start_reply. There is no third send.
    for (attempt = 1;; ++attempt) {
        auto reply = client.send_api_request(token, kPost, path, auth::kAuthorizationHeader, body);
        // Without a reply the service may or may not have acted on the write. after_reply is not
        // used even on attempt 2, when last still holds the first 401.
        if (!reply) return std::unexpected(auth::describe_unconfirmed_write(kPost, path, std::move(reply.error())));
        last = std::move(*reply);
        // Checked before the reply is used, so a session started for one identity is not handed
        // over after the client has moved to another.
        if (auto same = client.ensure_unchanged_for(token.identity, kPost, path); !same)
            return after_reply(std::move(same.error()));
        // One resend with a refreshed token; a second 401 is evaluated like any reply.
        if (last->status != 401 || attempt == 2) break;
        auto fresh = client.refresh_after_unauthorized(token);
        // The evidence here describes the 401 in last, with attempt still 1.
        if (!fresh) return after_reply(std::move(fresh.error()));
        token = std::move(*fresh);
        if (auto same = client.ensure_unchanged_for(token.identity, kPost, path); !same)
            return after_reply(std::move(same.error()));
    }
    auto started = parse_start_reply(*last, request.session_id);
    if (!started) return after_reply(std::move(started.error()));
    return started;
}

lib::Result<VoiceHeartbeat> heartbeat_session(
    settings::SettingsStore& store, auth::AuthClient& client, const std::string& session_id)
{
    auto device_id = KORVEL_TRY(store.read_for_voice_session());
    auto token = KORVEL_TRY(client.access_token());
    KORVEL_TRY(require_switch());
    KORVEL_TRY(require_uuid(session_id));
    const auto path = session_path(session_id, "/heartbeat");
    KORVEL_TRY(require_uuid(device_id));
    auto reply = KORVEL_TRY(
        client.send_authorized(token, kPost, path, auth::kAuthorizationHeader, http::Json {{"device_id", device_id}}));
    return parse_heartbeat_reply(reply);
}

lib::Result<VoiceSessionEnded> end_session(
    settings::SettingsStore& store, auth::AuthClient& client, const std::string& session_id, const std::string& reason)
{
    auto device_id = KORVEL_TRY(store.read_for_voice_session());
    auto token = KORVEL_TRY(client.access_token());
    KORVEL_TRY(require_uuid(session_id));
    const auto path = session_path(session_id, "/end");
    KORVEL_TRY(require_uuid(device_id));
    auto reply = KORVEL_TRY(client.send_authorized(
        token, kPost, path, auth::kAuthorizationHeader, http::Json {{"device_id", device_id}, {"reason", reason}}));
    // Strict: the HTTP status has to agree with the session status, unlike in session_status
    // below.
    auto ended = parse_end_reply(reply, true);
    // Goes through the helper for each error, since it also strips evidence from those that are
    // not a 404.
    if (!ended)
        return std::unexpected(
            with_not_found_evidence(std::move(ended.error()), token.identity.user_id, session_id, backend_of(client)));
    return ended;
}

lib::Result<VoiceSessionEnded> session_status(auth::AuthClient& client, const std::string& session_id)
{
    auto token = KORVEL_TRY(client.access_token());
    KORVEL_TRY(require_uuid(session_id));
    auto reply = KORVEL_TRY(
        client.send_authorized(token, "GET", session_path(session_id), auth::kAuthorizationHeader, std::nullopt));
    auto ended = parse_end_reply(reply, false);
    if (!ended)
        return std::unexpected(
            with_not_found_evidence(std::move(ended.error()), token.identity.user_id, session_id, backend_of(client)));
    return ended;
}

} // namespace voice
