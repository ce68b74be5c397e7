// Web search and page reading: one request each, to the product service or
// to the search API with the user's own search key, both only while web
// search is switched on and an account is signed in.
#include <chrono>

#include "agent_relay/agent_relay.h"

namespace web {

namespace {

// Holds what differs between the two tools. The product service route uses managed_path; api_path,
// api_timeout and api_failure serve the user's own key alone. The paths are views, so their text
// must outlive the call, as the literals passed below do.
struct WebToolRequest {
    std::string_view managed_path;
    std::string_view api_path;
    std::chrono::seconds api_timeout;
    Json body;
    http::TransportMapping api_failure;
    // Page reading's address check, run just before the request is built.
    std::optional<std::string> blocked;
};

// Gets the body of a 2xx reply; other statuses are turned into errors before it is called.
template <class T> using Reader = std::function<lib::Result<T>(const Json&)>;

// The steps both tools share; `read` turns a 2xx reply into the answer.
template <class T>
lib::Result<T> run_web_tool(settings::SettingsStore& store, auth::CredentialVault& vault, auth::AuthClient& client,
    const SearchApi& api, const WebToolRequest& tool, std::optional<std::string> run_id, const Reader<T>& read)
{
    const auto run = http::register_request(std::move(run_id));
    const auto settings = KORVEL_TRY(store.read_agent_settings());
    // The switch is tested before the token is asked for, so disabled search is reported as such
    // even when nobody is signed in.
    if (!settings.search_enabled) return lib::fail(lib::ErrorKind::notConfigured, std::string(kSearchDisabled));
    const auto token = KORVEL_TRY(client.access_token());
    // Getting the token can take time, so a cancel that came in meanwhile is noticed before more
    // work is done.
    KORVEL_TRY(http::check_cancelled(run));
    const bool own_keys = lib::resolve_search_mode(settings.provider_mode);
    KORVEL_TRY(http::check_cancelled(run));

    if (!own_keys) {
        // A refused address is reported after the settings and sign-in checks, and on the other
        // route after the key check too, so those errors come first when several apply.
        if (tool.blocked) return lib::fail(lib::ErrorKind::blocked, *tool.blocked);
        auto send = http::register_request(run.run_id());
        auto reply = KORVEL_TRY(post_managed(tool.body, tool.managed_path, "x-api-key", client, token, send));
        if (reply.status < 200 || reply.status > 299) return std::unexpected(managed_request_error(std::move(reply)));
        return read(reply.body);
    }

    // The entry name is built from the token's user id, and the read is tied to that same
    // identity, so one account's key is not used for another.
    const auto stored
        = KORVEL_TRY(read_own_key(client, vault, token.identity, auth::search_key_entry(token.identity.user_id)));
    const auto key = KORVEL_TRY(require_search_key(settings, stored));
    // The account may have changed since the key was read. Checking again here ends the call
    // before the key is put into a request.
    KORVEL_TRY(client.ensure_same_identity(token.identity));
    if (tool.blocked) return lib::fail(lib::ErrorKind::blocked, *tool.blocked);
    auto send = http::register_request(run.run_id());
    // The value is not used; the call stands here so that a failure to get the HTTP client ends
    // the run before the request is built.
    KORVEL_TRY(http::shared_client());
    http::JsonRequest request;
    request.method = "POST";
    request.url = api.base_url + std::string(tool.api_path);
    request.headers.emplace_back("x-api-key", key);
    request.json = tool.body;
    request.timeout = tool.api_timeout;
    request.allow_loopback_http = api.allow_loopback_http;
    auto reply = KORVEL_TRY(send_cancellable(std::move(request), send, tool.api_failure));
    if (reply.status < 200 || reply.status > 299)
        return lib::fail(lib::ErrorKind::http, search_error(reply.status, reply.body));
    // The answer is built first and handed out after the identity check below, so a failure to
    // read the reply is reported ahead of an account change.
    auto answer = KORVEL_TRY(read(reply.body));
    // A reply obtained for an account that has since gone is dropped.
    KORVEL_TRY(client.ensure_same_identity(token.identity));
    return answer;
}

std::int64_t seconds_since_epoch()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

lib::Result<SearchReply> search(settings::SettingsStore& store, auth::CredentialVault& vault, auth::AuthClient& client,
    const SearchApi& api, const SearchQuery& query, std::optional<std::string> run_id)
{
    WebToolRequest tool {"/v1/search", "/search", std::chrono::seconds(30),
        search_request_body(query, seconds_since_epoch()), search_transport_error, std::nullopt};
    // The lambda holds query by reference. That works because run_web_tool calls the reader before
    // it returns.
    return run_web_tool<SearchReply>(store, vault, client, api, tool, std::move(run_id),
        [&](const Json& reply) -> lib::Result<SearchReply> { return parse_search_reply(query.query, reply); });
}

lib::Result<WebPage> fetch_page(settings::SettingsStore& store, auth::CredentialVault& vault, auth::AuthClient& client,
    const SearchApi& api, const std::string& url, std::optional<std::string> run_id)
{
    // The address check runs here, but its result travels in the request instead of ending the
    // call, which leaves the order of errors to run_web_tool.
    WebToolRequest tool {"/v1/contents", "/contents", std::chrono::seconds(40), page_request_body(url),
        page_transport_error, validate_page_url(url)};
    return run_web_tool<WebPage>(
        store, vault, client, api, tool, std::move(run_id), [&](const Json& reply) -> lib::Result<WebPage> {
            auto page = parse_page_reply(url, reply);
            // The page parser fails with a text, not an AppError, so it is wrapped as an http
            // error here.
            if (!page) return lib::fail(lib::ErrorKind::http, std::move(page.error()));
            return std::move(*page);
        });
}

// Answers whether a search could be made, without sending one. Being switched off, signed out or
// without a key gives false; failures to find out are returned as errors.
lib::Result<bool> search_availability(
    settings::SettingsStore& store, auth::CredentialVault& vault, auth::AuthClient& client)
{
    const auto settings = KORVEL_TRY(store.read_agent_settings());
    if (!settings.search_enabled) return false;
    auto token = client.access_token();
    if (!token) {
        if (token.error().code == lib::ErrorKind::unauthorized) return false;
        return std::unexpected(std::move(token.error()));
    }
    // The product service route needs no key of the user's, so a signed-in account is enough.
    if (!lib::resolve_search_mode(settings.provider_mode)) return true;
    const auto key
        = KORVEL_TRY(read_own_key(client, vault, token->identity, auth::search_key_entry(token->identity.user_id)));
    return key && !key->empty();
}

} // namespace web
