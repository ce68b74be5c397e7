#include "shell/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <filesystem>

namespace shell {

QString instance_key(const QString& app_data_dir)
{
    // Keyed on the folder itself, not the spelling of its path: a launch that
    // reaches the same data folder through a link is a second launch.
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(app_data_dir.toStdString()), error);
    const QString folder = error ? app_data_dir : QString::fromStdString(resolved.string());
    auto digest = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("com.harrowfields.korvel-") + QString::fromLatin1(digest);
}

SingleInstance::SingleInstance(const QString& key, QObject* parent)
    : QObject(parent)
    , name_(key)
{ }

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim_or_hand_over(const QStringList& arguments, const QString& working_dir)
{
    // Two launches at once must not both decide they are first.
    lock_ = std::make_unique<QLockFile>(QDir::temp().filePath(name_ + ".lock"));
    lock_->setStaleLockTime(0);
    lock_->lock();

    QLocalSocket socket;
    socket.connectToServer(name_);
    if (socket.waitForConnected(1000)) {
        QJsonObject message {{"args", QJsonArray::fromStringList(arguments)}, {"cwd", working_dir}};
        socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n");
        socket.waitForBytesWritten(1000);
        socket.waitForReadyRead(2000); // the first instance's acknowledgement; leave either way
        lock_->unlock();
        return false;
    }

    QLocalServer::removeServer(name_); // a socket left by a crashed instance
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->listen(name_);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->canReadLine()) return;
                auto message = QJsonDocument::fromJson(peer->readLine()).object();
                peer->write("ok\n");
                peer->flush();
                QStringList args;
                for (const auto& value : message.value("args").toArray())
                    args << value.toString();
                if (on_second_launch) on_second_launch(args, message.value("cwd").toString());
            });
        }
    });
    lock_->unlock();
    return true;
}

} // namespace shell
