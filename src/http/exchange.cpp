/*
 * Sends JSON requests through one shared HTTPS client and turns the replies, or the transport's
 * failures, into JSON or application errors. Both public senders go through exchange(), which
 * fills in the platform request and words the failures common to both; the rest goes to the
 * mapping it was given. They part again on the body: the lenient path repairs and wraps whatever
 * arrives, the strict one refuses text that does not parse.
 */
#include "http/exchange.h"

#include <cctype>
#include <mutex>

#include "http/cancel_registry.h"

namespace http {

namespace {

std::mutex client_mutex;
std::shared_ptr<platform::HttpsClient> client_slot;

// Replaces every invalid UTF-8 sequence by U+FFFD, one per maximal invalid prefix.
std::string repair_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Stays 0 for bytes that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
        std::size_t length = 0;
        // Bounds for the second byte only. The narrowed cases shut out overlong forms (after E0
        // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
        unsigned char low = 0x80, high = 0xbf;
        if (c < 0x80)
            length = 1;
        else if (c >= 0xc2 && c <= 0xdf)
            length = 2;
        else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        }
        std::size_t valid = length == 0 ? 0 : 1;
        for (std::size_t k = 1; k < length && i + k < bytes.size(); ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xbf;
            if (next < lo || next > hi) break;
            ++valid;
        }
        // For E2 82 41, length is 3 but valid stops at 2, so E2 82 becomes one U+FFFD and 41 is
        // read afresh as a letter. A byte with valid 0 still advances by one, or the loop would
        // never end.
        if (length != 0 && valid == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            i += valid == 0 ? 1 : valid;
        }
    }
    return out;
}

// Header names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b)
{
    // Also keeps b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

lib::Result<std::shared_ptr<platform::HttpsClient>> shared_client()
{
    // Held through the build, so that callers racing on first use end up with the same client.
    std::lock_guard lock(client_mutex);
    if (client_slot) return client_slot;
    auto built = platform::HttpsClient::create();
    if (!built) return lib::fail(lib::ErrorKind::http, "Could not start the HTTP client: " + built.error());
    client_slot = std::move(*built);
    return client_slot;
}

Json read_lenient_body(std::string_view body)
{
    std::string text = repair_utf8(body);
    if (auto parsed = lib::records::read_value(text)) return std::move(*parsed);
    // Cut after kShownTextLimit characters, never inside a UTF-8 sequence.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
        // True at the first byte of character 301: exactly 300 characters pass uncut, while longer
        // text keeps 300 and gains an ellipsis.
        if (characters++ == kShownTextLimit) {
            text.resize(i);
            text += "\u2026";
            break;
        }
    }
    return Json {{"message", std::move(text)}};
}

namespace {

lib::Result<platform::HttpsResponse> exchange(
    const JsonRequest& request, const std::function<lib::AppError(const platform::HttpsFailure&)>& mapping)
{
    auto client = KORVEL_TRY(shared_client());
    platform::HttpsRequest out;
    out.method = request.method;
    out.url = request.url;
    out.headers = request.headers;
    if (request.json) {
        // A JSON body names its type unless the caller already did.
        bool typed = false;
        for (const auto& [name, value] : out.headers)
            typed = typed || same_name(name, "content-type");
        if (!typed) out.headers.emplace_back("content-type", "application/json");
        out.body = request.json->dump();
    }
    out.timeout = request.timeout;
    out.body_limit = kReplyLimit;
    out.cancelled = request.cancelled;
    out.allow_loopback_http = request.allow_loopback_http;
    out.allow_local_http = request.allow_local_http;

    auto response = client->send(out);
    if (response) return std::move(*response);
    using Kind = platform::HttpsFailure::Kind;
    // Only kinds that reach the default are worded by the mapping, so a mapping never sees a
    // cancellation, an oversized reply or an invalid method.
    const auto& failure = response.error();
    switch (failure.kind) {
    case Kind::invalid_method:
        return lib::fail(lib::ErrorKind::parse, "Invalid HTTP method: " + failure.description);
    case Kind::cancelled:
        return std::unexpected(cancelled_error());
    case Kind::too_large:
        return lib::fail(lib::ErrorKind::http, std::string(kReplyTooLarge));
    default:
        return std::unexpected(mapping(failure));
    }
}

lib::AppError lenient_transport_error(const platform::HttpsFailure& failure)
{
    if (failure.kind == platform::HttpsFailure::Kind::timeout)
        return lib::AppError::make(
            lib::ErrorKind::timeout, failure.in_body ? "Response body timed out" : "Request timed out");
    if (failure.in_body)
        return lib::AppError::make(lib::ErrorKind::http, "Could not read the response: " + failure.description);
    return lib::AppError::make(lib::ErrorKind::http, "Request failed: " + failure.description);
}

} // namespace

lib::Result<JsonReply> send_json(const JsonRequest& request)
{
    auto response = KORVEL_TRY(exchange(request, lenient_transport_error));
    // Repaired here as well because the reply carries the whole text, while a body that is not
    // JSON may hold only its first 300 characters. The second repair inside read_lenient_body
    // changes nothing. The text is moved only after the body has been built from it.
    std::string text = repair_utf8(response.body);
    Json body = read_lenient_body(text);
    return JsonReply {response.status, std::move(body), std::move(text)};
}

lib::AppError request_error(const platform::HttpsFailure& failure)
{
    if (failure.kind == platform::HttpsFailure::Kind::timeout)
        return lib::AppError::make(lib::ErrorKind::timeout, "Request failed: timed out");
    return lib::AppError::make(lib::ErrorKind::http, "Request failed: " + failure.description);
}

lib::Result<JsonReply> send_json_strict(const JsonRequest& request, const TransportMapping& mapping)
{
    auto response = KORVEL_TRY(exchange(request, mapping));
    // Parses the bytes as received, without repair_utf8, and hands the same bytes on as the
    // reply's text.
    auto parsed = lib::records::read_value(response.body);
    if (!parsed) return lib::fail(lib::ErrorKind::http, "The service returned invalid JSON");
    return JsonReply {response.status, std::move(*parsed), std::move(response.body)};
}

} // namespace http
