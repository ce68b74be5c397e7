#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>

#include "lib/dispatcher.h"
#include "lib/one_time_bytes.h"

namespace shell {

// The object the page reaches over QWebChannel as "korvelBridge". Calls come
// in on the main thread; answers and events go out on it too.
class Bridge final : public QObject {
    Q_OBJECT
public:
    using PluginHandler = std::function<void(const QString& name, lib::Call call)>;

    // Binary answers wait in `bytes` until the page fetches them from the scheme handler.
    Bridge(const lib::CommandTable& table, lib::AppHandle& app, PluginHandler plugins,
        std::shared_ptr<lib::OneTimeBytes> bytes, QObject* parent)
        : QObject(parent)
        , table_(table)
        , app_(app)
        , plugins_(std::move(plugins))
        , bytes_(std::move(bytes))
    { }

    Q_INVOKABLE void invoke(int id, const QString& name, const QString& args_json);
    Q_INVOKABLE void subscribe(const QString& event, bool on);

    bool has_listener(const QString& event) const { return listened_.contains(event); }

    // Thread-safe: may be called from task threads.
    void post_event(const std::string& name, const std::string& payload_json);
    void post_channel(std::uint64_t channel, const std::string& message_json);

Q_SIGNALS:
    void reply(int id, bool ok, bool isObject, const QString& payload);
    void event(const QString& name, const QString& payload);
    void channelMessage(int id, const QString& payload);

private:
    const lib::CommandTable& table_;
    lib::AppHandle& app_;
    PluginHandler plugins_;
    std::shared_ptr<lib::OneTimeBytes> bytes_;
    QSet<QString> listened_;
};

} // namespace shell
