/*
 * Decides whether the updater may run and which feed it uses. validate_updater_config applies its
 * rules in order and returns the reason for the first one broken, or else the stable feed with the
 * staging twin that staging_feed_url derives from it, if there is one. choose_channel then picks
 * between the two from an environment value. parse_feed_url is a small URL reader of its own,
 * which the update check and the reading of release records use as well.
 */
#include "app_update/updater_config.h"

#include <algorithm>
#include <array>

#include "platform/utf8.h"

namespace app_update {

namespace {

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Only a JSON boolean counts: a missing key, the string "true" and the number 1 all read as false.
bool flag_is_true(const nlohmann::json& section, const char* key)
{
    auto found = section.find(key);
    return found != section.end() && found->is_boolean() && found->get<bool>();
}

// Empty text passes as white space, so an empty public key is refused along with a blank one. The
// walk goes by code point because white space may lie outside ASCII.
bool only_white_space(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const char32_t c = platform::code_point_at(text, i, length);
        if (!platform::is_white_space(c)) return false;
        i += length;
    }
    return true;
}

} // namespace

std::string FeedUrl::text() const
{
    std::string out = scheme + "://" + authority + path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<FeedUrl> parse_feed_url(std::string_view text)
{
    // Control characters, blanks and backslashes are read differently by
    // different parsers; a feed address never needs them.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto scheme = text.substr(0, colon);
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(scheme[0])) return std::nullopt;
    for (char c : scheme)
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    auto rest = text.substr(colon + 1);
    FeedUrl url;
    url.scheme = ascii_lower(scheme);
    // Any other scheme makes an absolute address with an opaque path ("mailto:x"), and
    // "file:" may have no host: valid addresses, refused for their scheme afterwards.
    constexpr std::array<std::string_view, 5> with_host = {"http", "https", "ws", "wss", "ftp"};
    if (std::find(with_host.begin(), with_host.end(), url.scheme) == with_host.end()) {
        url.path = std::string(rest);
        return url;
    }
    // These schemes read their host after any number of slashes, none included ("https:host/x").
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    const auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // The last "@" ends the user info, so "a:b@host" leaves "host". The user info itself is not
    // kept, only the flag, and text() therefore builds an address without it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.has_user_info = true;
        authority = authority.substr(at + 1);
    }
    if (authority.empty() || authority.front() == ':') return std::nullopt;
    // An authority ending in "]" is a bracketed IPv6 address without a port, whose inner colons
    // must not be taken for a port separator; "[::1]:8443" ends in a digit and has its port
    // checked.
    if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos && authority.back() != ']') {
        long port = 0;
        for (char c : authority.substr(port_colon + 1)) {
            if (c < '0' || c > '9') return std::nullopt;
            // Capping at 65536 keeps a long run of digits from overflowing while still failing the
            // test below: "99999" ends as 65536 and is refused. An empty port, as in "host:",
            // stays 0 and passes.
            port = std::min(port * 10 + (c - '0'), 65536L);
        }
        if (port > 65535) return std::nullopt;
    }
    url.authority = ascii_lower(authority);
    // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to
    // the fragment: "/a#b?c" has the fragment "b?c" and no query.
    const auto fragment_at = rest.find('#');
    if (fragment_at != std::string_view::npos) {
        url.fragment = std::string(rest.substr(fragment_at + 1));
        rest = rest.substr(0, fragment_at);
    }
    const auto query_at = rest.find('?');
    if (query_at != std::string_view::npos) {
        url.query = std::string(rest.substr(query_at + 1));
        rest = rest.substr(0, query_at);
    }
    url.path = rest.empty() ? "/" : std::string(rest);
    return url;
}

std::string_view channel_word(UpdateChannel channel)
{
    return channel == UpdateChannel::staging ? "staging" : "stable";
}

std::expected<UpdaterFeeds, std::string> validate_updater_config(const std::optional<nlohmann::json>& section)
{
    if (!section || section->is_null())
        return std::unexpected(std::string("This build was made without an update feed."));
    static const nlohmann::json empty = nlohmann::json::object();
    // A section that is not an object is read as an empty one, so it fails at the public key test.
    // `empty` is static const so that both branches can be bound by reference without a copy.
    const auto& config = section->is_object() ? *section : empty;
    auto pubkey = config.find("pubkey");
    if (pubkey == config.end() || !pubkey->is_string() || only_white_space(pubkey->get_ref<const std::string&>()))
        return std::unexpected(std::string("The update configuration has no public key."));
    if (!flag_is_true(config, "requireSignedVersion"))
        return std::unexpected(std::string("The update configuration does not require signed versions."));
    constexpr std::array<const char*, 4> relaxing = {"allowDowngrades", "dangerousInsecureTransportProtocol",
        "dangerousAcceptInvalidCerts", "dangerousAcceptInvalidHostnames"};
    for (const char* key : relaxing)
        if (flag_is_true(config, key))
            return std::unexpected(std::string("The update configuration relaxes a security check."));
    auto endpoints = config.find("endpoints");
    const std::string* feed = nullptr;
    std::size_t strings = 0;
    if (endpoints != config.end() && endpoints->is_array())
        for (const auto& entry : *endpoints)
            if (entry.is_string()) {
                ++strings;
                feed = &entry.get_ref<const std::string&>();
            }
    // Entries that are not strings are left out of the count. Exactly one string also guarantees
    // that `feed` is set; it points into `section`, so it is valid only during this call.
    if (strings != 1) return std::unexpected(std::string("The update configuration must name exactly one feed."));
    auto parsed = parse_feed_url(*feed);
    if (!parsed) return std::unexpected(std::string("The update feed is not a valid URL."));
    if (parsed->scheme != "https") return std::unexpected(std::string("The update feed must use HTTPS."));
    return UpdaterFeeds {*parsed, staging_feed_url(*parsed)};
}

std::optional<FeedUrl> staging_feed_url(const FeedUrl& stable)
{
    // The match is exact: a port is allowed and carried over to the twin, but even a bare "?"
    // counts as a query and leaves the build without a staging feed.
    if (stable.path != "/stable/latest.json" || stable.query || stable.fragment || stable.has_user_info)
        return std::nullopt;
    FeedUrl twin = stable;
    twin.path = "/staging/latest.json";
    return twin;
}

UpdateChannel choose_channel(const char* environment_value, const UpdaterFeeds& feeds)
{
    // Without a staging feed the environment value has no effect. With one, "Staging" and
    // "STAGING" both select it, while a value with extra blanks or any other word falls back to
    // stable without an error.
    if (!environment_value || !feeds.staging) return UpdateChannel::stable;
    const std::string_view value(environment_value);
    if (!platform::is_valid_utf8(value) || value.size() != 7 || ascii_lower(value) != "staging")
        return UpdateChannel::stable;
    return UpdateChannel::staging;
}

} // namespace app_update
