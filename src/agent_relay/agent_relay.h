#pragma once

// The agent relay and the web tools: each agent turn as one chat-completions
// request (to the product service with the signed-in account, or to the
// endpoint the user configured with an own key), web search and page reading
// (through the product service or the search API with the user's own key),
// and the cancellation of a run's requests. Nothing here keeps state between
// calls; every call reads the settings, the token and the keys afresh.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth_client.h"
#include "http/cancel_registry.h"
#include "http/exchange.h"
#include "lib/app_error.h"
#include "lib/dispatcher.h"
#include "lib/settings/settings.h"
#include "platform/utf8.h"

namespace lib {
// Own keys (true) for "custom", the product service (false) for "managed".
bool resolve_search_mode(settings::ProviderMode provider_mode);
} // namespace lib

namespace web {

using Json = http::Json;

// ---- chat message types ----

struct ToolCallFunction {
    std::string name;
    std::string arguments; // JSON text written by the model; never parsed here
};

struct ToolCall {
    std::string id;
    std::string type = "function";
    ToolCallFunction function;
};

struct ChatMessage {
    std::string role;
    std::optional<std::string> content;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;
};

struct GenerationReceipt {
    std::string id;
    std::string receipt;
    std::string receipt_expires_at;
    std::optional<std::string> model;
};

struct ChatReply {
    std::optional<std::string> content;
    std::vector<ToolCall> tool_calls;
    bool tools_unsupported = false;
    std::optional<GenerationReceipt> generation;
};

// A list of messages as the page sends it: each record an object (unknown
// members skipped) or an array of its members in declaration order. The
// failure is the reader's reason text.
std::expected<std::vector<ChatMessage>, std::string> read_messages(const lib::Json& value);
// Tool calls as a service reply carries them; none when any of them is malformed.
std::optional<std::vector<ToolCall>> read_tool_calls(const Json& value);
Json to_json(const ChatMessage& message);
Json to_json(const ToolCall& call);
// The command's answer: {content, tool_calls, tools_unsupported, generation}.
lib::Json to_json(const ChatReply& reply);

// ---- the chat relay ----

inline constexpr std::string_view kChatPath = "/v1/chat/completions";
inline constexpr std::chrono::seconds kChatTimeout {120};
inline constexpr std::string_view kEndpointNotConfigured
    = "LLM endpoint not configured — open Settings and set a base URL and model";
inline constexpr std::string_view kOutputLimit
    = "The model reached its output limit before finishing. Try a smaller change or split the request into parts.";
inline constexpr std::string_view kNoMessageContent = "Endpoint reply had no message content";

Json chat_request_body(
    const std::optional<std::string>& model, const std::vector<ChatMessage>& messages, const std::vector<Json>* tools);
std::expected<ChatReply, std::string> parse_chat_reply(const Json& reply, bool tools_unsupported);
std::expected<ChatReply, std::string> parse_managed_chat_reply(const Json& reply, bool tools_unsupported);
// The receipt under "korvel", when every check passes.
std::optional<GenerationReceipt> read_generation_receipt(const Json& reply);
bool is_provider_rejected(const Json& reply, std::uint16_t status, bool tools_sent);
// "Endpoint error ({status}): {message}" (http).
lib::AppError endpoint_error(std::uint16_t status, const Json& reply);

lib::Result<ChatReply> chat_completion(settings::SettingsStore& store, auth::CredentialVault& vault,
    auth::AuthClient& client, const std::vector<ChatMessage>& messages, const std::optional<std::vector<Json>>& tools,
    std::optional<std::string> run_id);

// ---- requests to the services ----

inline constexpr std::string_view kManagedCancelled = "The managed request was cancelled after it may have reached "
                                                      "the service; usage and outcome may still be reconciling.";
inline constexpr std::string_view kManagedUnconfirmed
    = "The managed request may have reached the service and its usage or outcome may still be reconciling. Refresh "
      "before trying again.";

// The authorized POST to the product service, raced against the guard's run.
lib::Result<http::JsonReply> post_managed(const Json& body, std::string_view path, std::string_view token_header,
    auth::AuthClient& client, const auth::AccessToken& token, const http::RequestGuard& guard);
// A product-service reply outside 200-299 as its AppError; timeout and
// cancelled get the "may have reached the service" wording.
lib::AppError managed_request_error(http::JsonReply reply);
// The strict exchange raced against the guard's run; fails with "cancelled"
// at once when the run is already cancelled.
lib::Result<http::JsonReply> send_cancellable(
    http::JsonRequest request, const http::RequestGuard& guard, const http::TransportMapping& mapping);
// Under the session lock: the identity is still signed in, then the vault
// entry is read (none when absent).
lib::Result<std::optional<std::string>> read_own_key(auth::AuthClient& client, auth::CredentialVault& vault,
    const auth::RequestIdentity& identity, const std::string& entry);
// The own search key: "Web search is not configured — enable it in Settings"
// (notConfigured) when absent, empty or when search is switched off.
lib::Result<std::string> require_search_key(const settings::Settings& settings, const std::optional<std::string>& key);

// Where the search API lives and whether plain http to 127.0.0.1 is allowed (deployment settings).
struct SearchApi {
    std::string base_url;
    bool allow_loopback_http = false;
};

// ---- web search ----

inline constexpr std::string_view kSearchDisabled = "Web search is disabled — enable it in Settings";
inline constexpr std::string_view kSearchNotConfigured = "Web search is not configured — enable it in Settings";
inline constexpr std::size_t kMaxHits = 6;

struct SearchQuery {
    std::string query;
    std::optional<std::uint32_t> recency_days;
    std::optional<std::string> domain_type;
};

struct SearchHit {
    std::string title;
    std::string url;
    std::string site;
    std::string snippet;
};

struct SearchReply {
    std::string query;
    std::vector<SearchHit> results;
    bool truncated = false;
};

// `now` in whole seconds since 1970 (the clock is read by the caller).
Json search_request_body(const SearchQuery& query, std::int64_t now);
// "YYYY-MM-DDT00:00:00.000Z" of the UTC day `days` before `now`.
std::string start_published_date(std::int64_t now, std::uint32_t days);
SearchReply parse_search_reply(const std::string& query, const Json& reply);
std::string search_error(std::uint16_t status, const Json& reply);
lib::AppError search_transport_error(const platform::HttpsFailure& failure);
lib::Json to_json(const SearchReply& reply);

lib::Result<SearchReply> search(settings::SettingsStore& store, auth::CredentialVault& vault, auth::AuthClient& client,
    const SearchApi& api, const SearchQuery& query, std::optional<std::string> run_id);

// ---- page reading ----

inline constexpr std::size_t kPageTextLimit = 10000;

struct WebPage {
    std::string url;
    std::string title;
    std::string text;
    bool truncated = false;
};

// The host of a URL as a browser reads it (lower-cased, IPv4 number forms
// as a dotted quad, IPv6 in brackets); none when the text is not a URL or
// has no host.
std::optional<std::string> url_host(std::string_view url);
// Nothing when the page may be read; else why not (the caller's code is blocked).
std::optional<std::string> validate_page_url(std::string_view url);
std::expected<WebPage, std::string> parse_page_reply(const std::string& url, const Json& reply);
using platform::has_visible_text;
// {"urls": [url], "text": {...}, "livecrawlTimeout", "maxAgeHours"}: the same for both services.
Json page_request_body(const std::string& url);
// The first `limit` Unicode scalar values, and whether anything was cut.
std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t limit);
lib::AppError page_transport_error(const platform::HttpsFailure& failure);
lib::Json to_json(const WebPage& page);

lib::Result<WebPage> fetch_page(settings::SettingsStore& store, auth::CredentialVault& vault, auth::AuthClient& client,
    const SearchApi& api, const std::string& url, std::optional<std::string> run_id);

// ---- availability ----

lib::Result<bool> search_availability(
    settings::SettingsStore& store, auth::CredentialVault& vault, auth::AuthClient& client);

// llm_chat, web_search, web_fetch, cancel_run and get_search_availability.
void register_commands(lib::CommandTable& table);

} // namespace web
