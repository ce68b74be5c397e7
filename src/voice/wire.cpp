/*
 * Defines what the voice requests and replies may look like and turns them into records and page
 * JSON. A reply passes through decode_reply, which maps the HTTP status and checks the body
 * against a shape; the parse functions then weigh the values and may index and convert freely
 * because the shape has fixed members and types. A body that fails either step gives the same
 * unsupported error, so the page cannot tell which check refused it. classify_refusal stands
 * apart: it reads the raw reply and only looks for known refusal codes to build evidence from.
 */
#include "voice/wire.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "auth/replies.h"
#include "lib/record_reader.h"
#include "platform/fnv.h"
#include "platform/rfc3339.h"
#include "platform/utf8.h"
#include "platform/uuid_text.h"

namespace voice {

namespace {

using lib::ErrorKind;
namespace rr = lib::records;

// The position of a name is its enum value: status_of and status_name both convert by index. The
// order must follow VoiceSessionStatus, and a new status has to be added to both at the same
// place.
constexpr std::array<std::string_view, 7> kStatusNames
    = {"minting", "active", "terminating", "termination_unconfirmed", "settling", "closed", "mint_failed"};
constexpr double kLongestSpan = 31536000.0; // 365 days

rr::Shape status_shape() { return rr::word(std::vector<std::string>(kStatusNames.begin(), kStatusNames.end())); }

// "closed" is at index 5 and becomes the status with value 5. An unlisted word would give 7, past
// the last name, so call this only on a word status_shape has accepted.
VoiceSessionStatus status_of(const http::Json& word)
{
    const auto name = word.get<std::string>();
    return static_cast<VoiceSessionStatus>(
        std::find(kStatusNames.begin(), kStatusNames.end(), name) - kStatusNames.begin());
}

// Only zero_data_retention may be missing or null; the rest must be there with the right type. The
// shape is built on first use, and the language makes concurrent first callers wait for it.
const rr::Shape& start_body_shape()
{
    using rr::required_member;
    static const rr::Shape shape = rr::record("StartBody",
        {
            required_member("session_id", rr::text()),
            required_member("sdp", rr::text()),
            required_member("data_channel_label", rr::text()),
            required_member("model", rr::text()),
            required_member("started_at", rr::text()),
            required_member("expires_at", rr::text()),
            required_member("lease_expires_at", rr::text()),
            required_member("max_session_seconds", rr::integer(rr::IntegerWidth::u32)),
            required_member("heartbeat_interval_seconds", rr::integer(rr::IntegerWidth::u32)),
            required_member("budget", rr::record("Budget", {required_member("remaining_seconds", rr::number())})),
            required_member("allowed_client_events", rr::list_of(rr::text())),
            required_member("delegation", rr::text()),
            required_member("privacy",
                rr::record("Privacy",
                    {
                        required_member("store", rr::boolean()),
                        required_member("backend_media_proxy", rr::boolean()),
                        required_member("backend_stores_content", rr::boolean()),
                        required_member("transient_close_socket_may_receive_content", rr::boolean()),
                        rr::member("zero_data_retention", rr::nullable(rr::boolean())),
                    })),
        });
    return shape;
}

const rr::Shape& heartbeat_body_shape()
{
    static const rr::Shape shape = rr::record("HeartbeatBody",
        {
            rr::required_member("status", status_shape()),
            rr::required_member("expires_at", rr::text()),
            rr::required_member("lease_expires_at", rr::text()),
            rr::required_member("remaining_seconds", rr::number()),
        });
    return shape;
}

// Only status is required. The reason is free text here, not limited to the four reasons the page
// may send.
const rr::Shape& end_body_shape()
{
    static const rr::Shape shape = rr::record("VoiceEnd",
        {
            rr::required_member("status", status_shape()),
            rr::member("reason", rr::nullable(rr::text())),
            rr::member("retry_after_seconds", rr::nullable(rr::integer(rr::IntegerWidth::u32))),
        });
    return shape;
}

// The reply mapped by status, then its body read strictly from the text as
// received, so a member named twice is seen; any fault is the one unsupported error.
lib::Result<http::Json> decode_reply(const http::JsonReply& reply, const rr::Shape& shape)
{
    auto mapped = KORVEL_TRY(auth::check_service_response(reply));
    // The parsed body is the fallback for a reply that has no text kept.
    auto decoded = mapped.text.empty() ? rr::take_record(mapped.body, shape) : rr::read_record(mapped.text, shape);
    // The detail of what did not fit is dropped on purpose of one uniform error.
    if (!decoded) return std::unexpected(unsupported_response_error());
    return std::move(*decoded);
}

// Zero is usable: it means no budget left, not a bad reply.
bool usable_remaining(const http::Json& value)
{
    const double seconds = value.get<double>();
    return std::isfinite(seconds) && seconds >= 0;
}

// Each item must already be known to be a string, since get throws on another type; the
// list_of(text) shape sees to that.
bool contains(const http::Json& list, std::string_view entry)
{
    return std::any_of(
        list.begin(), list.end(), [&](const http::Json& item) { return item.get<std::string>() == entry; });
}

} // namespace

// at throws for a value beyond the names instead of reading past the array.
std::string_view status_name(VoiceSessionStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

bool is_final(VoiceSessionStatus status)
{
    return status == VoiceSessionStatus::closed || status == VoiceSessionStatus::mint_failed;
}

lib::Json to_json(const VoiceSessionStarted& started)
{
    lib::Json out;
    out["sessionId"] = started.session_id;
    out["sdp"] = started.sdp;
    out["maxSessionSeconds"] = started.max_session_seconds;
    out["heartbeatIntervalSeconds"] = started.heartbeat_interval_seconds;
    out["sessionSeconds"] = started.session_seconds;
    out["leaseBeforeExpirySeconds"] = started.lease_before_expiry_seconds;
    // Unknown remaining time is sent as null, so the key is always there for the page to read.
    out["remainingSeconds"] = started.remaining_seconds ? lib::Json(*started.remaining_seconds) : lib::Json(nullptr);
    out["allowedClientEvents"] = started.allowed_client_events;
    return out;
}

lib::Json to_json(const VoiceHeartbeat& heartbeat)
{
    lib::Json out;
    out["status"] = status_name(heartbeat.status);
    out["leaseBeforeExpirySeconds"] = heartbeat.lease_before_expiry_seconds;
    out["remainingSeconds"]
        = heartbeat.remaining_seconds ? lib::Json(*heartbeat.remaining_seconds) : lib::Json(nullptr);
    return out;
}

lib::Json to_json(const VoiceSessionEnded& ended)
{
    lib::Json out;
    out["status"] = status_name(ended.status);
    out["reason"] = ended.reason ? lib::Json(*ended.reason) : lib::Json(nullptr);
    // Unlike reason, this key is left out when there is no value.
    if (ended.retry_after_seconds) out["retryAfterSeconds"] = *ended.retry_after_seconds;
    return out;
}

lib::Json to_json(const VoiceRefusalEvidence& evidence)
{
    lib::Json out = lib::Json::object();
    // Start evidence has an attempt and a refusal; evidence for a 404 has neither, and both keys
    // are then absent.
    if (evidence.attempt) out["attempt"] = *evidence.attempt;
    out["backend"] = evidence.backend;
    if (evidence.refusal) out["refusal"] = lib::error_kind_name(*evidence.refusal);
    out["sessionId"] = evidence.session_id;
    out["user"] = evidence.user;
    return out;
}

// Builds the start body or says why it can't. The body states privacy_mode as "off", so callers
// must have refused privacy mode already; both go through device_id_unless_privacy_mode first.
lib::Result<http::Json> start_request_body(
    std::string_view session_id, std::string_view sdp, std::string_view mode, std::string_view device_id)
{
    if (!platform::is_uuid_text(session_id) || !platform::is_uuid_text(device_id))
        return lib::fail(ErrorKind::blocked, std::string(kInvalidIdentifier));
    if (mode != "paragraph_edit") return lib::fail(ErrorKind::blocked, std::string(kInvalidRequest));
    // Turns away an oversized description before it is copied into JSON. This one is blocked as an
    // invalid request, not reported as too large.
    if (!platform::has_visible_text(sdp) || sdp.size() > kStartBodyLimit)
        return lib::fail(ErrorKind::blocked, std::string(kInvalidRequest));
    // Keys in byte order, which is how the object writes them.
    http::Json body = {
        {"device_id", device_id},
        {"mode", "paragraph_edit"},
        {"privacy_mode", "off"},
        {"sdp", sdp},
        {"session_id", session_id},
    };
    // The limit is on the serialized body, which is larger than the sdp: each line break of CR and
    // LF is 2 bytes but 4 once escaped, and the other keys add more. An sdp just under the limit
    // can therefore pass the check above and fail here.
    if (body.dump().size() > kStartBodyLimit)
        return lib::fail(ErrorKind::payloadTooLarge, std::string(kDescriptionTooLarge));
    return body;
}

// Measures from earlier to later and accepts 0 up to 365 days, both ends included. 10:00:00 to
// 10:10:00 gives 600 and is accepted; swapped, the span is negative and refused. Callers must look
// at accepted before using the seconds.
Span timestamps_plausible(std::string_view earlier, std::string_view later)
{
    auto from = platform::read_rfc3339(earlier), to = platform::read_rfc3339(later);
    if (!from || !to) return {};
    const double span = platform::seconds_between(*from, *to);
    return {std::isfinite(span) && span >= 0 && span <= kLongestSpan, span};
}

lib::AppError unsupported_response_error()
{
    return lib::AppError::make(ErrorKind::parse, std::string(kUnsupportedResponse));
}

lib::Result<VoiceSessionStarted> parse_start_reply(const http::JsonReply& reply, std::string_view session_id)
{
    auto body = KORVEL_TRY(decode_reply(reply, start_body_shape()));
    // Indexing a non-const object inserts missing keys, so use this only for members the shape
    // requires as text.
    const auto text = [&](const char* key) { return body[key].get<std::string>(); };
    const Span session = timestamps_plausible(text("started_at"), text("expires_at"));
    // Runs from the lease's end to the session's end, so a lease that outlives its session is
    // refused. With expiry at 12:00:00 and the lease ending at 11:58:30, the page gets 90.
    const Span lease = timestamps_plausible(text("lease_expires_at"), text("expires_at"));
    const auto& privacy = body["privacy"];
    const auto& events = body["allowed_client_events"];
    // All conditions must hold or the whole start is refused. The session id is compared byte for
    // byte with the one sent, so even a change of letter case fails. Both session.*.append events
    // must be allowed, while further events are accepted and passed on.
    const bool accepted = session.accepted && lease.accepted && text("session_id") == session_id && !text("sdp").empty()
        && text("data_channel_label") == "oai-events" && text("model") == "gpt-live-1" && text("delegation") == "client"
        && body["max_session_seconds"].get<std::uint32_t>() != 0
        && body["heartbeat_interval_seconds"].get<std::uint32_t>() != 0
        && usable_remaining(body["budget"]["remaining_seconds"]) && !privacy["store"].get<bool>()
        && !privacy["backend_media_proxy"].get<bool>() && !privacy["backend_stores_content"].get<bool>()
        && contains(events, "session.commentary.append") && contains(events, "session.thinking.append");
    if (!accepted) return std::unexpected(unsupported_response_error());
    return VoiceSessionStarted {
        text("session_id"),
        text("sdp"),
        body["max_session_seconds"].get<std::uint32_t>(),
        body["heartbeat_interval_seconds"].get<std::uint32_t>(),
        session.seconds,
        lease.seconds,
        body["budget"]["remaining_seconds"].get<double>(),
        events.get<std::vector<std::string>>(),
    };
}

lib::Result<VoiceHeartbeat> parse_heartbeat_reply(const http::JsonReply& reply)
{
    auto body = KORVEL_TRY(decode_reply(reply, heartbeat_body_shape()));
    const Span lease
        = timestamps_plausible(body["lease_expires_at"].get<std::string>(), body["expires_at"].get<std::string>());
    // The shape admits any known status, but only active counts as a heartbeat: a reply saying
    // "settling" ends as the unsupported error.
    if (!lease.accepted || status_of(body["status"]) != VoiceSessionStatus::active
        || !usable_remaining(body["remaining_seconds"]))
        return std::unexpected(unsupported_response_error());
    return VoiceHeartbeat {VoiceSessionStatus::active, lease.seconds, body["remaining_seconds"].get<double>()};
}

lib::Result<VoiceSessionEnded> parse_end_reply(const http::JsonReply& reply, bool strict)
{
    auto body = KORVEL_TRY(decode_reply(reply, end_body_shape()));
    const VoiceSessionStatus status = status_of(body["status"]);
    if (strict) {
        // 200 with "closed" and 202 with "settling" agree; 200 with "settling" or 202 with
        // "closed" do not. Other success codes fail in strict mode too.
        const bool agrees = (reply.status == 200 && is_final(status)) || (reply.status == 202 && !is_final(status));
        if (!agrees) return std::unexpected(unsupported_response_error());
    }
    VoiceSessionEnded ended {status, std::nullopt, std::nullopt};
    // Missing and null both leave the reason empty.
    if (auto reason = body.find("reason"); reason != body.end() && reason->is_string())
        ended.reason = reason->get<std::string>();
    if (auto retry = body.find("retry_after_seconds"); retry != body.end() && !retry->is_null())
        ended.retry_after_seconds = retry->get<std::uint32_t>();
    return ended;
}

// Needs the HTTP status and the code to match as a pair: 401 with "unauthorized" is recognised,
// 401 with "forbidden" is not. Members of other types lead to nullopt, not an error, because this
// also runs on replies that were not refusals.
std::optional<lib::ErrorKind> classify_refusal(const http::JsonReply& reply)
{
    if (!reply.body.is_object()) return std::nullopt;
    auto error = reply.body.find("error");
    if (error == reply.body.end() || !error->is_object()) return std::nullopt;
    auto code_member = error->find("code");
    if (code_member == error->end() || !code_member->is_string()) return std::nullopt;
    const auto code = code_member->get<std::string>();
    switch (reply.status) {
    case 401:
        if (code == "unauthorized") return ErrorKind::unauthorized;
        break;
    case 403:
        // Two service codes share one kind, so evidence does not keep them apart.
        if (code == "forbidden" || code == "voice_disabled") return ErrorKind::forbidden;
        break;
    case 413:
        if (code == "payload_too_large") return ErrorKind::payloadTooLarge;
        break;
    case 429:
        if (code == "rate_limited") return ErrorKind::rateLimited;
        if (code == "daily_limit_reached") return ErrorKind::dailyLimitReached;
        break;
    default:
        break;
    }
    return std::nullopt;
}

// The user id is hashed here, but backend is stored as given, so pass a fingerprint and not the
// URL.
VoiceRefusalEvidence refusal_evidence(std::string_view user_id, std::string_view session_id,
    std::optional<lib::ErrorKind> refusal, std::optional<std::uint8_t> attempt, std::string_view backend)
{
    return VoiceRefusalEvidence {
        std::string(session_id), refusal, attempt, platform::fnv1a_128_hex(user_id), std::string(backend)};
}

lib::AppError with_not_found_evidence(
    lib::AppError error, std::string_view user_id, std::string_view session_id, std::string_view backend)
{
    if (error.code != ErrorKind::notFound) {
        // Whatever evidence the error arrived with is removed, so on this path only a 404 carries
        // any.
        error.evidence.reset();
        return error;
    }
    error.evidence = to_json(refusal_evidence(user_id, session_id, std::nullopt, std::nullopt, backend));
    return error;
}

// The URL text is hashed as it stands, so two spellings of one address, such as with and without a
// final slash, count as different backends.
std::string backend_fingerprint(std::string_view product_service_url)
{
    return platform::fnv1a_128_hex(product_service_url);
}

} // namespace voice
