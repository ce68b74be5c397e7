/*
 * Builds the web engine's profile, on disk when its folder can be made private and off the record
 * otherwise. A folder that cannot be prepared costs the page its stored preferences, but the
 * caller still gets a profile.
 */
#include "shell/web_profile.h"

#include <system_error>

#include <QString>
#include <QWebEngineProfile>

namespace shell {

namespace {
// The folder exists with owner-only access before the web engine writes into it.
bool private_folder(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    // Replacing, not adding, also narrows a folder that already exists: 0755 becomes 0700.
    std::filesystem::permissions(
        folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);
    return !error && std::filesystem::is_directory(folder, error);
}
} // namespace

QWebEngineProfile* make_web_profile(const std::optional<std::filesystem::path>& app_data, QObject* parent)
{
    QWebEngineProfile* profile = nullptr;
    if (app_data && private_folder(*app_data / kWebProfileFolder)) {
        profile = new QWebEngineProfile(QStringLiteral("korvel"), parent);
        profile->setPersistentStoragePath(QString::fromStdString((*app_data / kWebProfileFolder).string()));
    } else {
        profile = new QWebEngineProfile(parent);
    }
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setHttpCacheType(QWebEngineProfile::NoCache);
    return profile;
}

} // namespace shell
