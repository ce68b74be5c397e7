#pragma once

// The records of the voice service under "/v1/voice/sessions" and the checks
// every reply must pass before anything of it reaches the page. Plain
// functions: no state, no locks, no network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"
#include "lib/app_error.h"
#include "lib/dispatcher.h"

namespace voice {

inline constexpr std::string_view kSessionsPath = "/v1/voice/sessions";
inline constexpr std::size_t kStartBodyLimit = 32768;

inline constexpr std::string_view kInvalidIdentifier = "Invalid voice session or device identifier.";
inline constexpr std::string_view kInvalidRequest = "Invalid voice session request.";
inline constexpr std::string_view kDescriptionTooLarge = "The voice connection description is too large.";
inline constexpr std::string_view kUnsupportedResponse = "The voice service returned an unsupported response.";
inline constexpr std::string_view kPrivacyModeMessage = "Voice editing is unavailable in privacy mode.";

enum class VoiceSessionStatus : std::uint8_t {
    minting,
    active,
    terminating,
    termination_unconfirmed,
    settling,
    closed,
    mint_failed,
};
std::string_view status_name(VoiceSessionStatus status);
// "closed" and "mint_failed"; the service settles nothing further after them.
bool is_final(VoiceSessionStatus status);

struct VoiceSessionStarted {
    std::string session_id;
    std::string sdp;
    std::uint32_t max_session_seconds = 0;
    std::uint32_t heartbeat_interval_seconds = 0;
    double session_seconds = 0;
    double lease_before_expiry_seconds = 0;
    std::optional<double> remaining_seconds;
    std::vector<std::string> allowed_client_events;
};

struct VoiceHeartbeat {
    VoiceSessionStatus status = VoiceSessionStatus::active;
    double lease_before_expiry_seconds = 0;
    std::optional<double> remaining_seconds;
};

struct VoiceSessionEnded {
    VoiceSessionStatus status = VoiceSessionStatus::closed;
    std::optional<std::string> reason;
    std::optional<std::uint32_t> retry_after_seconds;
};

struct VoiceRefusalEvidence {
    std::string session_id;
    std::optional<lib::ErrorKind> refusal;
    std::optional<std::uint8_t> attempt;
    std::string user;
    std::string backend;
};

// The page's camelCase records, members in their fixed order.
lib::Json to_json(const VoiceSessionStarted& started);
lib::Json to_json(const VoiceHeartbeat& heartbeat);
lib::Json to_json(const VoiceSessionEnded& ended);
// Members in byte order of their keys: "attempt", "backend", "refusal", "sessionId", "user".
lib::Json to_json(const VoiceRefusalEvidence& evidence);

// The compact five-member start body, or why the request cannot be sent.
lib::Result<http::Json> start_request_body(
    std::string_view session_id, std::string_view sdp, std::string_view mode, std::string_view device_id);

lib::Result<VoiceSessionStarted> parse_start_reply(const http::JsonReply& reply, std::string_view session_id);
lib::Result<VoiceHeartbeat> parse_heartbeat_reply(const http::JsonReply& reply);
// `strict` (the end) also requires the HTTP status to agree with the session's.
lib::Result<VoiceSessionEnded> parse_end_reply(const http::JsonReply& reply, bool strict);

struct Span {
    bool accepted = false;
    double seconds = 0;
};
// later - earlier, accepted when both read and 0 <= span <= 365 days.
Span timestamps_plausible(std::string_view earlier, std::string_view later);

lib::AppError unsupported_response_error();

// The refusal a reply stands for, read from its status and "error"."code" only.
std::optional<lib::ErrorKind> classify_refusal(const http::JsonReply& reply);

VoiceRefusalEvidence refusal_evidence(std::string_view user_id, std::string_view session_id,
    std::optional<lib::ErrorKind> refusal, std::optional<std::uint8_t> attempt, std::string_view backend);

// A notFound failure gets evidence without refusal and attempt; any other stays as it is.
lib::AppError with_not_found_evidence(
    lib::AppError error, std::string_view user_id, std::string_view session_id, std::string_view backend);

// The fingerprint of the product-service deployment: FNV-1a-128 of its base address.
std::string backend_fingerprint(std::string_view product_service_url);

} // namespace voice
