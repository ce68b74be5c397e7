#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;

namespace shell {

// One running Korvel per user: a later launch hands its arguments and working
// folder to the first and ends with exit code 0.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // `key` names the instance (derived from the application data folder).
    explicit SingleInstance(const QString& key, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True in the first process (now listening); false when a running instance
    // took the launch over.
    bool claim_or_hand_over(const QStringList& arguments, const QString& working_dir);

    std::function<void(const QStringList& arguments, const QString& working_dir)> on_second_launch;

private:
    QString name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

QString instance_key(const QString& app_data_dir);

} // namespace shell
