#pragma once

#include <filesystem>
#include <optional>

class QObject;
class QWebEngineProfile;

namespace shell {

// The window's web profile. Qt's default profile keeps nothing between runs, so
// the page's local-storage preferences would be lost at every restart: a named
// profile keeps its storage in "web-profile" under the app-data folder (0700).
// Cookies stay in memory and there is no HTTP cache, so nothing of the pages
// the agent reads outlives the run. Without an app-data folder the profile is
// off the record.
QWebEngineProfile* make_web_profile(const std::optional<std::filesystem::path>& app_data, QObject* parent);

inline constexpr char kWebProfileFolder[] = "web-profile";

} // namespace shell
