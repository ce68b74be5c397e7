#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One credential of the system's secret store: `user` (the entry name) under
// `service` (the application identifier). `label` is what the system's own
// keyring tools show for it.
struct SecretEntry {
    std::string service;
    std::string user;
    std::string label;
};

// Why a store call failed. `opening` is true when the store could not even be
// reached; `description` is the store's own wording of the failure.
struct SecretFailure {
    bool opening = false;
    std::string description;
};

// The operating system's credential store, one entry at a time. Every call
// reaches the store anew; nothing is cached and nothing is ever written
// anywhere else when the store fails.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;

    // The stored text, or nullopt when the store affirms that no entry matches.
    // A store that cannot show an entry (locked, unreachable) is a failure,
    // never an absent entry.
    virtual std::expected<std::optional<std::string>, SecretFailure> read(const SecretEntry& entry) = 0;
    // Creates the entry or replaces its text.
    virtual std::expected<void, SecretFailure> write(const SecretEntry& entry, std::string_view value) = 0;
    // Deletes the entry; an entry that is already gone counts as deleted.
    virtual std::expected<void, SecretFailure> remove(const SecretEntry& entry) = 0;
};

// The Secret Service over the session bus (gnome-keyring, KWallet, ...).
std::unique_ptr<SecretBackend> make_secret_service_backend();

} // namespace platform
