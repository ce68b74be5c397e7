#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "platform/secret_backend.h"

namespace auth {

// The entries in use, each under the application identifier.
inline constexpr std::string_view kRefreshTokenEntry = "refresh-token";
std::string provider_key_entry(std::string_view user_id); // "provider-api-key:" + user id
std::string search_key_entry(std::string_view user_id); // "search-api-key:" + user id

// The credential vault: a few secrets kept in the operating system's
// credential store and nowhere else. It holds no data; every call opens its
// entry in the store anew. Every failure has code secretStore and says which
// step failed ("Could not open / read / save to / clear the credential vault: ")
// followed by the store's own description.
class CredentialVault {
public:
    explicit CredentialVault(std::unique_ptr<platform::SecretBackend> backend);

    // The stored text, or nullopt when the store has no such entry.
    lib::Result<std::optional<std::string>> read(std::string_view entry);
    // Creates the entry or replaces its text.
    lib::Result<void> save(std::string_view entry, std::string_view value);
    // Under the vault lock: when the stored value equals `expected` (absent
    // equals absent), writes `replacement`, or deletes the entry when it is
    // absent, and answers true; otherwise changes nothing and answers false.
    lib::Result<bool> compare_and_set(std::string_view entry, const std::optional<std::string>& expected,
        const std::optional<std::string>& replacement);

private:
    lib::Result<platform::SecretEntry> open(std::string_view entry) const;

    std::unique_ptr<platform::SecretBackend> backend_;
    std::mutex lock_;
    // Set when a compare_and_set ended abnormally while holding the lock; it stays set.
    bool poisoned_ = false;
};

} // namespace auth
