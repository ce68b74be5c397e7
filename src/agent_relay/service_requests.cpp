// The two ways out for an agent request: the product service through the
// account client's door, and an outside service (the user's chat endpoint,
// the search API) with the user's own key. Both are raced against the run's
// cancel flag.
#include "agent_relay/agent_relay.h"

namespace lib {
bool resolve_search_mode(settings::ProviderMode provider_mode)
{
    return provider_mode == settings::ProviderMode::custom;
}
} // namespace lib

namespace web {

lib::Result<http::JsonReply> post_managed(const Json& body, std::string_view path, std::string_view token_header,
    auth::AuthClient& client, const auth::AccessToken& token, const http::RequestGuard& guard)
{
    auto outcome = KORVEL_TRY(client.post_authorized_with_refresh(path, body, token, &guard, token_header));
    // A dropped send cannot tell whether the service got it, so the wording says so.
    if (!outcome) return lib::fail(lib::ErrorKind::cancelled, std::string(kManagedCancelled));
    return std::move(*outcome);
}

lib::AppError managed_request_error(http::JsonReply reply)
{
    auto mapped = auth::check_service_response(std::move(reply));
    if (mapped) return lib::AppError::make(lib::ErrorKind::http, "The service answered a failure as a success");
    auto error = std::move(mapped.error());
    if (error.code == lib::ErrorKind::timeout || error.code == lib::ErrorKind::cancelled)
        error.message = std::string(kManagedUnconfirmed);
    return error;
}

lib::Result<http::JsonReply> send_cancellable(
    http::JsonRequest request, const http::RequestGuard& guard, const http::TransportMapping& mapping)
{
    // The exchange polls the flag while it runs; a flag already set sends nothing.
    KORVEL_TRY(http::check_cancelled(guard));
    request.cancelled = guard.cancel_check();
    return http::send_json_strict(request, mapping);
}

lib::Result<std::optional<std::string>> read_own_key(auth::AuthClient& client, auth::CredentialVault& vault,
    const auth::RequestIdentity& identity, const std::string& entry)
{
    // The key read belongs to the identity it was compared with.
    return client.with_unchanged_identity(identity, [&] { return vault.read(entry); });
}

lib::Result<std::string> require_search_key(const settings::Settings& settings, const std::optional<std::string>& key)
{
    if (!key || key->empty() || !settings.search_enabled)
        return lib::fail(lib::ErrorKind::notConfigured, std::string(kSearchNotConfigured));
    return *key;
}

} // namespace web
