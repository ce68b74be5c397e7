#pragma once

#include <cstdint>
#include <string>

#include "auth/auth_client.h"

namespace testing_support {

// Signs `client` in as `user` through the same adoption a sign-in reply goes
// through, with a token that lives `expires_in` seconds.
inline void sign_in_as(auth::AuthClient& client, const std::string& user, std::uint64_t expires_in = 3600)
{
    auto stored = client.stored_refresh_token().value();
    auth::Json reply = {{"access_token", "token-" + user}, {"refresh_token", "refresh-" + user},
        {"expires_in", expires_in}, {"user", {{"id", user}, {"email", user + "@example.com"}}}};
    client.accept_session(reply, "", stored.token, stored.generation).value();
}

} // namespace testing_support
