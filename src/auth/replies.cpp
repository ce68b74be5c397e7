/*
 * Reply statuses and JSON bodies become AppErrors here, and the functions share no state. Both
 * check functions take their text from service_error_message; the product side also reads a code
 * from the body, which splits statuses 429 and 503 into finer kinds. describe_unconfirmed_write
 * works a step later, on an error that already exists, and replaces its message when a write's
 * outcome is unknown. check_auth_response has no success branch, so a caller must rule out 200-299
 * before calling it.
 */
#include "auth/replies.h"

namespace auth {

namespace {

// The pointer leads into `object` and is valid only as long as that body lives unchanged. Null
// covers three cases alike: not an object, no such member, or a member that is not a string.
const http::Json* string_member(const http::Json& object, const char* name)
{
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found != object.end() && found->is_string() ? &*found : nullptr;
}

// An empty result means no usable code, so the comparisons in check_service_response fall to their
// general kind.
std::string error_code_of(const http::Json& body)
{
    if (!body.is_object()) return {};
    auto error = body.find("error");
    if (error == body.end()) return {};
    const auto* code = string_member(*error, "code");
    return code ? code->get<std::string>() : std::string();
}

} // namespace

lib::AppError identity_changed_error()
{
    return lib::AppError::make(lib::ErrorKind::cancelled, std::string(kAccountChanged));
}

std::string service_error_message(const http::Json& body)
{
    if (body.is_object())
        if (auto error = body.find("error"); error != body.end())
            if (const auto* message = string_member(*error, "message")) return message->get<std::string>();
    if (const auto* msg = string_member(body, "msg")) return msg->get<std::string>();
    if (const auto* message = string_member(body, "message")) return message->get<std::string>();
    return "The service rejected the request";
}

lib::Result<http::JsonReply> check_service_response(http::JsonReply reply)
{
    if (reply.status >= 200 && reply.status <= 299) return reply;
    using lib::ErrorKind;
    std::string message = service_error_message(reply.body);
    const std::string code = error_code_of(reply.body);
    switch (reply.status) {
    case 401:
        return lib::fail(ErrorKind::unauthorized, "Your session is no longer valid. " + message);
    case 403:
        return lib::fail(ErrorKind::forbidden, std::move(message));
    case 404:
        return lib::fail(ErrorKind::notFound, std::move(message));
    case 409:
        return lib::fail(ErrorKind::conflict, std::move(message));
    case 413:
        return lib::fail(ErrorKind::payloadTooLarge, std::move(message));
    case 429:
        // A 429 with the code "daily_limit_reached" becomes dailyLimitReached; with another code
        // or none it is rateLimited.
        return lib::fail(
            code == "daily_limit_reached" ? ErrorKind::dailyLimitReached : ErrorKind::rateLimited, std::move(message));
    case 503:
        // Any other 503 leaves the switch and ends as a plain http error, "Service error (503): "
        // and the message.
        if (code == "provider_rate_limited") return lib::fail(ErrorKind::providerRateLimited, std::move(message));
        break;
    case 504:
        return lib::fail(ErrorKind::timeout, std::move(message));
    default:
        break;
    }
    return lib::fail(ErrorKind::http, "Service error (" + std::to_string(reply.status) + "): " + message);
}

lib::AppError check_auth_response(std::uint16_t status, const http::Json& body)
{
    using lib::ErrorKind;
    std::string message = service_error_message(body);
    switch (status) {
    // Unlike the product service, 400 counts as unauthorized here too, and the message gets no
    // session prefix.
    case 400:
    case 401:
        return lib::AppError::make(ErrorKind::unauthorized, std::move(message));
    case 409:
    case 422:
        return lib::AppError::make(ErrorKind::conflict, std::move(message));
    case 429:
        return lib::AppError::make(ErrorKind::rateLimited, std::move(message));
    default:
        return lib::AppError::make(
            ErrorKind::http, "Authentication failed (" + std::to_string(status) + "): " + message);
    }
}

lib::AppError describe_unconfirmed_write(std::string_view method, std::string_view path, lib::AppError error)
{
    // The comparison is case-sensitive: "get" would count as a write.
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return error;
    if (error.code != lib::ErrorKind::timeout && error.code != lib::ErrorKind::cancelled) return error;
    // "members" may stand anywhere in the path.
    const std::string_view subject
        = path.find("members") != std::string_view::npos ? "The account change" : "The managed request";
    error.message = std::string(subject)
        + " may have reached the service and its outcome may still be reconciling. Refresh before trying again.";
    return error;
}

std::chrono::seconds timeout_for_path(std::string_view path)
{
    using std::chrono::seconds;
    // A path with a query does not match: "/v1/feedback?x=1" gets 30 s, not 45.
    if (path == "/v1/chat/completions") return seconds(120);
    if (path == "/v1/feedback") return seconds(45);
    if (path == "/v1/contents") return seconds(40);
    if (path == "/v1/voice/sessions") return seconds(15);
    return seconds(30); // "/v1/search" and every other path
}

} // namespace auth
