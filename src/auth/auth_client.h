#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/credential_vault.h"
#include "lib/app_error.h"

namespace auth {

// Who is signed in, as a request records it when it starts.
struct Identity {
    std::string user_id;
    std::string access_token;
    std::uint64_t generation = 0;
};

inline constexpr std::string_view kSignInToUseAi = "Sign in to use AI";
inline constexpr std::string_view kAccountChanged = "The account changed while this request was in flight";

// The account client: the one session of this process behind the session
// lock, with its generation, which rises on every accepted session and on
// every sign-out so that a request can tell that the account changed under it.
// Sign-in, refresh and sign-out change the session only under the lock.
class AuthClient {
public:
    using Clock = std::chrono::steady_clock;

    explicit AuthClient(std::shared_ptr<CredentialVault> vault);
    virtual ~AuthClient() = default;

    // The signed-in identity. Reuses the held access token while it is good for
    // more than 60 s; without one this fails with unauthorized "Sign in to use AI".
    virtual lib::Result<Identity> access_token();

    // The session as it stands while the lock is held.
    class SessionLock {
    public:
        const std::optional<std::string>& user_id() const { return client_->session_.user_id; }
        std::uint64_t generation() const { return client_->session_.generation; }
        // The account is unchanged: same user id (present, byte for byte) and same generation.
        bool unchanged_since(const Identity& identity) const
        {
            return user_id() && *user_id() == identity.user_id && generation() == identity.generation;
        }

    private:
        friend class AuthClient;
        explicit SessionLock(AuthClient& client)
            : client_(&client)
            , lock_(client.session_mutex_)
        { }
        AuthClient* client_;
        std::unique_lock<std::mutex> lock_;
    };

    SessionLock lock_session() { return SessionLock(*this); }

    // Installs a session the auth service accepted; raises the generation.
    void accept_session(std::optional<std::string> user_id, std::string access_token, Clock::time_point expires_at);
    // Forgets the session (sign-out's part here); raises the generation.
    void clear_session();

    const std::shared_ptr<CredentialVault>& vault() const { return vault_; }

private:
    struct Session {
        std::optional<std::string> user_id;
        std::string access_token;
        Clock::time_point expires_at {};
        std::uint64_t generation = 0;
    };

    std::shared_ptr<CredentialVault> vault_;
    std::mutex session_mutex_;
    Session session_;
};

} // namespace auth
