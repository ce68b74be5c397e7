#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "platform/desktop_scheme.h"

class QDBusVariant;

namespace shell {

// The desktop's colour scheme from the freedesktop settings portal on the
// session bus. No bus, no portal or no setting reads as no preference.
platform::ColorScheme read_desktop_color_scheme();

// Before the web engine starts: a dark desktop adds the engine's dark flag to
// QTWEBENGINE_CHROMIUM_FLAGS, so the page's prefers-color-scheme starts dark.
void pass_desktop_scheme_to_engine(platform::ColorScheme scheme);

// Hands every later change of the setting to `changed`.
class DesktopSchemeWatch final : public QObject {
    Q_OBJECT
public:
    DesktopSchemeWatch(std::function<void(platform::ColorScheme)> changed, QObject* parent);

private Q_SLOTS:
    void on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value);

private:
    std::function<void(platform::ColorScheme)> changed_;
};

} // namespace shell
