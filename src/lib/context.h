#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/deployment.h"

namespace lib {

inline constexpr std::string_view kProductName = "Korvel";
inline constexpr std::string_view kVersion = "0.1.6";
// The platform word of the product service's queries and bodies: its contract
// knows this word, whatever system the program runs on.
inline constexpr std::string_view kPlatformWord = "windows";
inline constexpr std::string_view kAppIdentifier = "com.harrowfields.korvel";
inline constexpr std::string_view kPackageName = "korvel";
inline constexpr std::string_view kPackageDescription = "Markdown editor with agent-applied annotations";
inline constexpr std::string_view kPublisher = "Harrowfields";
inline constexpr std::string_view kCopyright = "Copyright © 2026 Harrowfields";

// One page asset as the build embedded it: a brotli stream in the asset blob.
struct EmbeddedAsset {
    std::string_view path;
    std::size_t offset;
    std::size_t compressed_size;
    std::size_t size;
};

struct InlineScriptHash {
    std::string_view page;
    std::string_view hash;
};

// What the build fixed: handed to the context thread at start-up.
struct AssetDescription {
    std::span<const EmbeddedAsset> assets;
    const unsigned char* blob = nullptr;
    std::span<const std::string_view> script_hashes;
    std::span<const InlineScriptHash> inline_hashes;
};

// The embedded page of this build.
AssetDescription embedded_assets();

struct ServedAsset {
    std::string bytes;
    std::string content_type;
};

class AppContext {
public:
    explicit AppContext(const AssetDescription& description, Deployment deployment);

    // The decompressed asset at exactly this path; the page gets its policy tag.
    std::optional<ServedAsset> serve(std::string_view path) const;

    // The release policy with the build's script hashes added for `page`.
    std::string content_security_policy(std::string_view page) const;

    const Deployment& deployment() const { return deployment_; }
    std::size_t asset_count() const { return index_.size(); }

private:
    AssetDescription description_;
    Deployment deployment_;
    std::unordered_map<std::string_view, const EmbeddedAsset*> index_;
};

// Builds the context; fails only on malformed built-in data.
std::expected<AppContext, std::string> generate_context(const AssetDescription& description, Deployment deployment);

std::string content_type_for(std::string_view path);

// Inserts the policy as a meta tag right after <head>.
std::string with_policy_tag(std::string_view html, std::string_view policy);

// The framework commands ("plugin:module|operation") the window may call.
bool is_permitted_plugin_command(std::string_view window_label, std::string_view command);
std::size_t permitted_plugin_command_count();

} // namespace lib
