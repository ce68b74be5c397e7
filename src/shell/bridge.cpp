/*
 * Turns each call from the page into a lib::Call and brings the answer back as a reply signal with
 * the same id. invoke parses the arguments, attaches one callback for text answers and one for
 * bytes, then passes the call to the plugin handler or the command table. Answers, events and
 * channel messages are queued to the bridge's own thread, so they go out from its event loop even
 * when the sender is already on that thread.
 */
#include "shell/bridge.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include "lib/record_reader.h"
#include "shell/memory_release.h"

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
    // Only this flag goes into the callback, so the argument text need not be kept until the
    // answer comes.
    const bool large_call = args_json.size() >= kLargeMessage;
    // Answers may come from a task thread; they are delivered on the main thread.
    call.respond = [self, id, large_call](lib::Outcome outcome) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, large_call, outcome = std::move(outcome)] {
                if (!self) return;
                const std::string& text = outcome ? *outcome : outcome.error().payload;
                if (large_call || std::ssize(text) >= kLargeMessage) release_memory_soon();
                if (outcome)
                    Q_EMIT self->reply(id, true, false, QString::fromStdString(*outcome));
                else
                    Q_EMIT self->reply(
                        id, false, outcome.error().is_object, QString::fromStdString(outcome.error().payload));
            },
            Qt::QueuedConnection);
    };
    // Bytes are kept under a one-time token; the page fetches them by it.
    call.respond_bytes = [self, id, bytes = bytes_](std::vector<std::uint8_t> answer) {
        const auto length = answer.size();
        const std::string token = bytes->keep(std::move(answer));
        // The page's invokeBytes rejects the answer unless token is a string and length is a
        // number.
        const std::string text = lib::Json {{"token", token}, {"length", length}}.dump();
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, bytes, text] {
                if (!self) return;
                // The page may never fetch the bytes, so a clean-up runs 100 ms after their
                // lifetime has passed. The lambda's shared pointer keeps the store alive until
                // then.
                QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(lib::OneTimeBytes::kLifetime)
                        + std::chrono::milliseconds(100),
                    self.data(), [bytes] { bytes->drop_expired(); });
                Q_EMIT self->reply(id, true, false, QString::fromStdString(text));
            },
            Qt::QueuedConnection);
    };
    if (name.startsWith("plugin:")) {
        plugins_(name, std::move(call));
        return;
    }
    // Copied before the call is moved away, because an unknown name still has to be answered.
    auto respond = call.respond;
    if (!lib::invoke_handler(table_, app_, std::move(call)))
        respond(std::unexpected(lib::Rejection::text(lib::not_found_text(name.toStdString()))));
}

// Listened events form a set, not a count: a second subscribe changes nothing, and one unsubscribe
// removes the event. The page therefore sends false only when its last listener for that event
// goes.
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
