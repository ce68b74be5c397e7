/*
 * Gets the desktop's colour scheme over D-Bus, once on request and again at each change signal.
 * Both ways unwrap the value with unsigned_inside and leave its meaning to
 * platform::color_scheme_from_portal. The value read at the start can be handed to the web engine
 * through an environment variable.
 */
#include "shell/desktop_scheme_watch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace shell {

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
// The start-up read waits no longer than this for a portal that does not answer.
constexpr int kReadTimeoutMs = 500;

// Read answers the value inside one variant more than SettingChanged carries.
std::optional<std::uint32_t> unsigned_inside(QVariant value)
{
    // A Read reply needs two passes to reach the number; a changed setting needs none, as the slot
    // has already opened its variant. The limit of three bounds the loop, and a value nested
    // deeper fails the conversion below and gives nullopt.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint number = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return number;
}

// Only a bus the session already has: asking for one without it would have the
// bus library launch a daemon of its own.
bool session_bus_present()
{
    // An empty variable counts as unset. The fallback is a socket named "bus" in the runtime
    // directory, and the error argument makes a missing path answer false instead of throwing.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    return runtime && *runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

} // namespace

platform::ColorScheme read_desktop_color_scheme()
{
    if (!session_bus_present()) return platform::ColorScheme::no_preference;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return platform::ColorScheme::no_preference;
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kSettings, QStringLiteral("Read"));
    call << kAppearance << kColorScheme;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kReadTimeoutMs);
    // A timeout or a missing portal arrives as an error message, so it ends here too.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return platform::ColorScheme::no_preference;
    return platform::color_scheme_from_portal(unsigned_inside(reply.arguments().constFirst()));
}

void pass_desktop_scheme_to_engine(platform::ColorScheme scheme)
{
    const char* existing = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const std::string flags = platform::engine_flags_for(existing ? existing : "", scheme);
    // Written only when the flags differ, so a variable that was unset is not created empty.
    if (flags != (existing ? existing : "")) ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

DesktopSchemeWatch::DesktopSchemeWatch(std::function<void(platform::ColorScheme)> changed, QObject* parent)
    : QObject(parent)
    , changed_(std::move(changed))
{
    // Without a bus the object still exists but never calls changed_.
    if (!session_bus_present()) return;
    QDBusConnection::sessionBus().connect(kPortal, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
        SLOT(on_setting_changed(QString, QString, QDBusVariant)));
}

void DesktopSchemeWatch::on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value)
{
    // The portal sends this signal for its other settings as well.
    if (name_space != kAppearance || key != kColorScheme) return;
    changed_(platform::color_scheme_from_portal(unsigned_inside(value.variant())));
}

} // namespace shell
