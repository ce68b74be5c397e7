// One model request of an agent turn: to the product service (which picks the
// model and signs a generation receipt) or to the user's own endpoint. Both
// need a signed-in account; the own endpoint's key is stored per account.
#include <cctype>

#include "agent_relay/agent_relay.h"
#include "agent_relay/json_members.h"

namespace web {

namespace {

// Checks the form only: 36 characters in groups of 8-4-4-4-12, hex digits of either case. The
// version and variant digits are not looked at.
bool is_uuid_text(std::string_view text)
{
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison refuses both a missing hyphen at 8, 13, 18 or 23 and a hyphen anywhere
        // else.
        if (hyphen_slot != (text[i] == '-')) return false;
        if (!hyphen_slot && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Both bounds are inclusive and empty text passes, so callers check the length themselves. Reading
// as unsigned char makes bytes from 0x80 up compare as large values, not negative ones.
bool all_bytes(std::string_view text, unsigned char low, unsigned char high)
{
    for (unsigned char c : text)
        if (c < low || c > high) return false;
    return true;
}

// Gives the parsers' plain reason text its error kind, for both the managed and the custom path.
lib::Result<ChatReply> parsed_or_error(std::expected<ChatReply, std::string> parsed)
{
    if (!parsed) return lib::fail(lib::ErrorKind::parse, std::move(parsed.error()));
    return std::move(*parsed);
}

// Posts at most twice. The second post happens only when is_provider_rejected accepts the first
// reply, and its outcome is final, whatever it is.
lib::Result<ChatReply> managed_chat(auth::AuthClient& client, const auth::AccessToken& token,
    const std::vector<ChatMessage>& messages, const std::vector<Json>* tools, const http::RequestGuard& run)
{
    // Registered under the same run id as the caller's guard; both posts race against this one.
    auto request = http::register_request(run.run_id());
    const bool tools_sent = tools && !tools->empty();
    auto reply = KORVEL_TRY(post_managed(chat_request_body(std::nullopt, messages, tools), kChatPath,
        auth::kAuthorizationHeader, client, token, request));
    if (reply.status >= 200 && reply.status <= 299) return parsed_or_error(parse_managed_chat_reply(reply.body, false));
    if (!is_provider_rejected(reply.body, reply.status, tools_sent))
        return std::unexpected(managed_request_error(std::move(reply)));
    // The service's provider refused tools: once more without them.
    auto second = KORVEL_TRY(post_managed(chat_request_body(std::nullopt, messages, nullptr), kChatPath,
        auth::kAuthorizationHeader, client, token, request));
    // True tells the caller that this answer was made without the tools it offered.
    if (second.status >= 200 && second.status <= 299)
        return parsed_or_error(parse_managed_chat_reply(second.body, true));
    return std::unexpected(managed_request_error(std::move(second)));
}

// The identity is checked before the request and again after the reply, so one account's key and
// answer are not used once another account has signed in.
lib::Result<ChatReply> custom_chat(auth::AuthClient& client, auth::CredentialVault& vault,
    const settings::Settings& settings, const auth::AccessToken& token, const std::vector<ChatMessage>& messages,
    const std::vector<Json>* tools, const http::RequestGuard& run)
{
    // A missing key is not an error: it becomes empty text, and the request then goes out without
    // an Authorization header, as a local model server may expect.
    const auto key
        = KORVEL_TRY(read_own_key(client, vault, token.identity, auth::provider_key_entry(token.identity.user_id)))
              .value_or(std::string());
    KORVEL_TRY(client.ensure_same_identity(token.identity));
    if (settings.base_url.empty() || settings.model.empty())
        return lib::fail(lib::ErrorKind::notConfigured, std::string(kEndpointNotConfigured));
    std::string url = settings.base_url;
    // Removes all trailing slashes, so a base ending in "/v1", "/v1/" or "/v1//" gives
    // "/v1/chat/completions" each time.
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    url += "/chat/completions";
    // Only a failure matters here: it ends the call before a request is registered and built.
    KORVEL_TRY(http::shared_client());

    auto request_guard = http::register_request(run.run_id());
    http::JsonRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.timeout = kChatTimeout;
    request.json = chat_request_body(settings.model, messages, tools);
    if (!key.empty()) request.headers.emplace_back("Authorization", "Bearer " + key);
    // The key travels only over https, or plain http to this computer (a
    // local model server); redirects are never followed, so it cannot be
    // forwarded to another host.
    request.allow_local_http = true;
    auto reply = KORVEL_TRY(send_cancellable(std::move(request), request_guard, http::request_error));
    if (reply.status < 200 || reply.status > 299) return std::unexpected(endpoint_error(reply.status, reply.body));
    auto parsed = KORVEL_TRY(parsed_or_error(parse_chat_reply(reply.body, false)));
    // The account may have changed while the endpoint was answering; the finished reply is then
    // dropped and the error returned instead.
    KORVEL_TRY(client.ensure_same_identity(token.identity));
    return parsed;
}

} // namespace

// Leaves "model" and "tools" out of the body when there is nothing to send. A null tools pointer
// and an empty list give the same body.
Json chat_request_body(
    const std::optional<std::string>& model, const std::vector<ChatMessage>& messages, const std::vector<Json>* tools)
{
    Json list = Json::array();
    for (const auto& message : messages)
        list.push_back(to_json(message));
    Json body = {{"messages", std::move(list)}};
    if (model) body["model"] = *model;
    if (tools && !tools->empty()) body["tools"] = *tools;
    return body;
}

// Reads only the first choice. The reply counts as an answer when it has non-empty text or at
// least one well-formed tool call.
std::expected<ChatReply, std::string> parse_chat_reply(const Json& reply, bool tools_unsupported)
{
    const Json* choices = member(reply, "choices");
    // A missing, non-array or empty "choices" gives null here, which passes through the steps
    // below and ends as kNoMessageContent.
    const Json* choice = choices && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
    // A cut-off answer fails even when it carries text.
    if (choice)
        if (const Json* reason = text_member(*choice, "finish_reason"); reason && *reason == "length")
            return std::unexpected(std::string(kOutputLimit));
    const Json* message = choice ? member(*choice, "message") : nullptr;
    std::optional<std::string> content;
    std::vector<ToolCall> calls;
    if (message) {
        if (const Json* text = text_member(*message, "content")) content = text->get<std::string>();
        // One malformed call discards the whole list. A reply that also has text is then still
        // accepted as plain text; without text it fails below.
        if (const Json* list = member(*message, "tool_calls"))
            calls = read_tool_calls(*list).value_or(std::vector<ToolCall>());
    }
    if (calls.empty() && (!content || content->empty())) return std::unexpected(std::string(kNoMessageContent));
    return ChatReply {std::move(content), std::move(calls), tools_unsupported, std::nullopt};
}

// A failed check on the id, receipt or expiry answers none instead of an error, so the chat reply
// itself survives. Only "model" is optional: a bad one is left out and the receipt is kept.
std::optional<GenerationReceipt> read_generation_receipt(const Json& reply)
{
    const Json* extension = member(reply, "korvel");
    if (!extension || !extension->is_object()) return std::nullopt;
    const Json* id = text_member(*extension, "generation_id");
    if (!id || !is_uuid_text(id->get_ref<const std::string&>())) return std::nullopt;
    const Json* receipt = text_member(*extension, "generation_receipt");
    if (!receipt) return std::nullopt;
    const auto& receipt_text = receipt->get_ref<const std::string&>();
    // The range 0x21 to 0x7e is printable ASCII without the space, so a receipt holding blanks,
    // line breaks or control characters is refused.
    if (receipt_text.empty() || receipt_text.size() > 4096 || !all_bytes(receipt_text, 0x21, 0x7e)) return std::nullopt;
    const Json* expires = text_member(*extension, "receipt_expires_at");
    if (!expires) return std::nullopt;
    const auto& expires_text = expires->get_ref<const std::string&>();
    // A rough test of the form, not a date parse: YYYY-MM-DDThh:mm:ssZ is exactly 20 characters,
    // and up to 40 leaves room for fractions and an offset.
    if (expires_text.size() < 20 || expires_text.size() > 40 || !all_bytes(expires_text, 0x00, 0x7f)
        || expires_text.find('T') == std::string::npos)
        return std::nullopt;
    std::optional<std::string> model;
    if (const Json* name = text_member(*extension, "model")) {
        const auto& text = name->get_ref<const std::string&>();
        if (!text.empty() && text.size() <= 200) model = text;
    }
    return GenerationReceipt {id->get<std::string>(), receipt_text, expires_text, std::move(model)};
}

// The receipt is read only after the reply has parsed. When there is no valid one, `generation`
// stays empty and the reply still succeeds.
std::expected<ChatReply, std::string> parse_managed_chat_reply(const Json& reply, bool tools_unsupported)
{
    auto parsed = parse_chat_reply(reply, tools_unsupported);
    if (parsed) parsed->generation = read_generation_receipt(reply);
    return parsed;
}

// Decides whether managed_chat tries again. Without tools in the first request the second would be
// identical, so `tools_sent` must hold as well as status 422 and the error code.
bool is_provider_rejected(const Json& reply, std::uint16_t status, bool tools_sent)
{
    if (!tools_sent || status != 422) return false;
    const Json* error = member(reply, "error");
    const Json* code = error ? text_member(*error, "code") : nullptr;
    return code && *code == "provider_rejected";
}

lib::AppError endpoint_error(std::uint16_t status, const Json& reply)
{
    const Json* error = member(reply, "error");
    const Json* message = error ? text_member(*error, "message") : nullptr;
    // When the body has no text at error.message, the whole JSON body is shown in its place.
    return lib::AppError::make(lib::ErrorKind::http,
        "Endpoint error (" + std::to_string(status) + "): " + (message ? message->get<std::string>() : reply.dump()));
}

// Registers the run before reading anything, so that a cancellation during the settings or token
// step is already noticed by the checks below. The token is fetched for both paths, so the user's
// own endpoint also needs a signed-in account.
lib::Result<ChatReply> chat_completion(settings::SettingsStore& store, auth::CredentialVault& vault,
    auth::AuthClient& client, const std::vector<ChatMessage>& messages, const std::optional<std::vector<Json>>& tools,
    std::optional<std::string> run_id)
{
    const auto run = http::register_request(std::move(run_id));
    const auto settings = KORVEL_TRY(store.read_agent_settings());
    const auto token = KORVEL_TRY(client.access_token());
    KORVEL_TRY(http::check_cancelled(run));
    const bool own_keys = lib::resolve_search_mode(settings.provider_mode);
    KORVEL_TRY(http::check_cancelled(run));
    // Points into the caller's list without copying it; null means that no tools were offered.
    const std::vector<Json>* offered = tools ? &*tools : nullptr;
    if (!own_keys) return managed_chat(client, token, messages, offered, run);
    return custom_chat(client, vault, settings, token, messages, offered, run);
}

} // namespace web
