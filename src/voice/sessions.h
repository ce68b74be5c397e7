#pragma once

// The host's voice session commands: it brokers each request with the product
// service and keeps nothing between calls. The page owns the session id and
// its deadlines; the service owns the session.

#include <string>

#include "auth/auth_client.h"
#include "lib/dispatcher.h"
#include "lib/settings/settings.h"
#include "voice/wire.h"

namespace voice {

struct StartRequest {
    std::string session_id;
    std::string sdp;
    std::string mode;
};

// Privacy mode refuses; otherwise the settings' sync_device_id, unchecked.
lib::Result<std::string> device_id_unless_privacy_mode(settings::SettingsStore& store);

// Every check of a start, without calling the product service.
lib::Result<void> start_preflight(
    settings::SettingsStore& store, auth::AuthClient& client, const StartRequest& request);
// Failures after a recognised refusal carry its evidence.
lib::Result<VoiceSessionStarted> start_session(
    settings::SettingsStore& store, auth::AuthClient& client, const StartRequest& request);
lib::Result<VoiceHeartbeat> heartbeat_session(
    settings::SettingsStore& store, auth::AuthClient& client, const std::string& session_id);
// `reason` is a VoiceEndReason text; a 404 carries evidence.
lib::Result<VoiceSessionEnded> end_session(
    settings::SettingsStore& store, auth::AuthClient& client, const std::string& session_id, const std::string& reason);
// Any success pairing is accepted; a 404 carries evidence.
lib::Result<VoiceSessionEnded> session_status(auth::AuthClient& client, const std::string& session_id);

} // namespace voice
