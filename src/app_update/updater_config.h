#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace app_update {

struct UpdaterConfig {
    std::string endpoint;
    std::string pubkey;
};

// Accepts the updater block only when it keeps every check of the update path:
// a signing key, signed versions required, no downgrades, no relaxed transport,
// and exactly one https feed address.
std::expected<UpdaterConfig, std::string> validate_updater_config(const std::optional<nlohmann::json>& entry);

} // namespace app_update
