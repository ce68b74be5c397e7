#include "shell/bridge.h"

#include <QMetaObject>
#include <QPointer>

#include "lib/record_reader.h"

namespace shell {

void Bridge::invoke(int id, const QString& name, const QString& args_json)
{
    QPointer<Bridge> self(this);
    lib::Call call;
    call.name = name.toStdString();
    // Not JSON, or nested past the budget: treated as a bytes payload.
    auto parsed = lib::records::read_message(args_json.toStdString());
    if (!parsed)
        call.args.reset();
    else
        call.args = std::move(*parsed);
    // Answers may come from a task thread; they are delivered on the main thread.
    call.respond = [self, id](lib::Outcome outcome) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, outcome = std::move(outcome)] {
                if (!self) return;
                if (outcome)
                    Q_EMIT self->reply(id, true, false, QString::fromStdString(*outcome));
                else
                    Q_EMIT self->reply(
                        id, false, outcome.error().is_object, QString::fromStdString(outcome.error().payload));
            },
            Qt::QueuedConnection);
    };
    if (name.startsWith("plugin:")) {
        plugins_(name, std::move(call));
        return;
    }
    auto respond = call.respond;
    if (!lib::invoke_handler(table_, app_, std::move(call)))
        respond(std::unexpected(lib::Rejection::text(lib::not_found_text(name.toStdString()))));
}

void Bridge::subscribe(const QString& event, bool on)
{
    if (on)
        listened_.insert(event);
    else
        listened_.remove(event);
}

void Bridge::post_event(const std::string& name, const std::string& payload_json)
{
    QPointer<Bridge> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, name = QString::fromStdString(name), payload = QString::fromStdString(payload_json)] {
            if (self) Q_EMIT self->event(name, payload);
        },
        Qt::QueuedConnection);
}

void Bridge::post_channel(std::uint64_t channel, const std::string& message_json)
{
    QPointer<Bridge> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, channel, message = QString::fromStdString(message_json)] {
            if (self) Q_EMIT self->channelMessage(static_cast<int>(channel), message);
        },
        Qt::QueuedConnection);
}

} // namespace shell
