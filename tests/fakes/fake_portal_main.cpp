// The desktop's settings portal on a private session bus, for the window tests:
// it answers the appearance colour scheme written in the file named by its one
// argument, and tells of every change of that file. It prints "ready" once the
// bus knows it.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QFile>
#include <QFileSystemWatcher>

#include <cstdio>

namespace {

const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

class Settings final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit Settings(QString file)
        : file_(std::move(file))
    {
        scheme_ = read();
        watch_.addPath(file_);
        connect(&watch_, &QFileSystemWatcher::fileChanged, this, [this] {
            if (!watch_.files().contains(file_)) watch_.addPath(file_);
            const uint now = read();
            if (now == scheme_) return;
            scheme_ = now;
            Q_EMIT SettingChanged(kAppearance, kColorScheme, QDBusVariant(scheme_));
        });
    }

public Q_SLOTS:
    // As the portal does, the value comes wrapped in one variant more than the signal's.
    QDBusVariant Read(const QString& name_space, const QString& key)
    {
        if (name_space != kAppearance || key != kColorScheme)
            return QDBusVariant(QVariant::fromValue(QDBusVariant(0u)));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_)));
    }

Q_SIGNALS:
    void SettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value);

private:
    uint read() const
    {
        QFile in(file_);
        if (!in.open(QIODevice::ReadOnly)) return 0;
        return in.readAll().trimmed().toUInt();
    }

    QString file_;
    uint scheme_ = 0;
    QFileSystemWatcher watch_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    Settings settings(QString::fromLocal8Bit(argv[1]));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &settings,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
        || !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")))
        return 1;
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}

#include "fake_portal_main.moc"
