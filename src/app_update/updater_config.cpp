#include "app_update/updater_config.h"

#include <array>
#include <string_view>

#include "platform/https_client.h"

namespace app_update {

namespace {
bool flag(const nlohmann::json& entry, const char* key)
{
    auto found = entry.find(key);
    return found != entry.end() && found->is_boolean() && found->get<bool>();
}

// Read by the HTTPS client's own parser, the one that would connect: an https
// address with a host and no user name or password.
bool is_https_address(std::string_view url) { return platform::is_reachable_address(url, false); }
} // namespace

std::expected<UpdaterConfig, std::string> validate_updater_config(const std::optional<nlohmann::json>& entry)
{
    if (!entry || !entry->is_object()) return std::unexpected(std::string("the updater is not configured"));
    const auto& config = *entry;
    auto pubkey = config.find("pubkey");
    if (pubkey == config.end() || !pubkey->is_string() || pubkey->get<std::string>().empty())
        return std::unexpected(std::string("the updater has no public key"));
    if (!flag(config, "requireSignedVersion"))
        return std::unexpected(std::string("the updater must require signed versions"));
    if (flag(config, "allowDowngrades")) return std::unexpected(std::string("the updater must not allow downgrades"));
    constexpr std::array<const char*, 3> relaxing
        = {"dangerousInsecureTransportProtocol", "dangerousAcceptInvalidCerts", "dangerousAcceptInvalidHostnames"};
    for (const char* key : relaxing)
        if (flag(config, key)) return std::unexpected(std::string("the updater must not relax ") + key);
    auto endpoints = config.find("endpoints");
    if (endpoints == config.end() || !endpoints->is_array() || endpoints->size() != 1 || !(*endpoints)[0].is_string()
        || !is_https_address((*endpoints)[0].get<std::string>()))
        return std::unexpected(std::string("the updater needs exactly one https feed address"));
    return UpdaterConfig {(*endpoints)[0].get<std::string>(), pubkey->get<std::string>()};
}

} // namespace app_update
