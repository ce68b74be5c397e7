#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace app_update {

// A feed address taken apart the way the checks below need it. The scheme and
// host are lower-cased, as a URL parser normalises them.
struct FeedUrl {
    std::string scheme;
    std::string authority; // host and port, without user info
    bool has_user_info = false;
    std::string path;
    std::optional<std::string> query; // present even when empty ("?")
    std::optional<std::string> fragment;

    std::string text() const;
    bool operator==(const FeedUrl&) const = default;
};

std::optional<FeedUrl> parse_feed_url(std::string_view text);

struct UpdaterFeeds {
    FeedUrl stable;
    std::optional<FeedUrl> staging;
};

enum class UpdateChannel { stable, staging };
std::string_view channel_word(UpdateChannel channel);

// The updater section passes only when it keeps every check of the update
// path; otherwise the sentence of the first check that failed.
std::expected<UpdaterFeeds, std::string> validate_updater_config(const std::optional<nlohmann::json>& section);

// "/stable/latest.json" with nothing around it has a "/staging/latest.json" twin.
std::optional<FeedUrl> staging_feed_url(const FeedUrl& stable);

// The channel the environment asks for, where the feeds allow it.
UpdateChannel choose_channel(const char* environment_value, const UpdaterFeeds& feeds);

} // namespace app_update
