#include "auth/auth_client.h"

namespace auth {

namespace {
constexpr auto kTokenReuseMargin = std::chrono::seconds(60);
}

AuthClient::AuthClient(std::shared_ptr<CredentialVault> vault)
    : vault_(std::move(vault))
{ }

lib::Result<Identity> AuthClient::access_token()
{
    std::lock_guard lock(session_mutex_);
    // Without a held token that is still good there is nobody to speak for;
    // the refresh grant over the stored refresh token comes with sign-in.
    if (session_.access_token.empty() || session_.expires_at - Clock::now() <= kTokenReuseMargin)
        return lib::fail(lib::ErrorKind::unauthorized, std::string(kSignInToUseAi));
    if (!session_.user_id) return lib::fail(lib::ErrorKind::unauthorized, "The authenticated session has no user id");
    return Identity {*session_.user_id, session_.access_token, session_.generation};
}

void AuthClient::accept_session(
    std::optional<std::string> user_id, std::string access_token, Clock::time_point expires_at)
{
    std::lock_guard lock(session_mutex_);
    session_.user_id = std::move(user_id);
    session_.access_token = std::move(access_token);
    session_.expires_at = expires_at;
    ++session_.generation;
}

void AuthClient::clear_session()
{
    std::lock_guard lock(session_mutex_);
    session_.user_id.reset();
    session_.access_token.clear();
    session_.expires_at = {};
    ++session_.generation;
}

} // namespace auth
