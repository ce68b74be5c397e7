#include "shell/scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <cstring>

#include "lib/context.h"
#include "shell/memory_release.h"

namespace shell {

namespace {
// The body lives until the web engine has read it; a large one is handed back afterwards.
QBuffer* opened(QBuffer* buffer)
{
    if (buffer->size() >= kLargeMessage) QObject::connect(buffer, &QObject::destroyed, [] { release_memory_soon(); });
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

QBuffer* body(QByteArray bytes, QObject* job)
{
    auto* buffer = new QBuffer(job);
    buffer->setData(std::move(bytes));
    return opened(buffer);
}

// A binary answer is served from the bytes the command made, not from a copy:
// the buffer owns them (its base is destroyed after the buffer that reads it).
struct HeldBytes {
    std::vector<std::uint8_t> held;
};
class HeldBuffer : private HeldBytes, public QBuffer {
public:
    HeldBuffer(std::vector<std::uint8_t> bytes, QObject* parent)
        : HeldBytes {std::move(bytes)}
        , QBuffer(parent)
    {
        // fromRawData only points at the vector's memory, so held must not be changed or resized
        // while the buffer exists.
        setData(
            QByteArray::fromRawData(reinterpret_cast<const char*>(held.data()), static_cast<qsizetype>(held.size())));
    }
};
} // namespace

void register_app_scheme()
{
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(
        QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    if (url.host() != kHost || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QString path = url.path();
    if (path.startsWith(kBytesPath)) {
        const QUrl origin = job->initiator();
        // The initiator is checked before take, so a request from another origin gets not found
        // without using up the token. For /__bytes/abc the token is "abc".
        auto bytes = origin.scheme() == kScheme && origin.host() == kHost
            ? bytes_->take(path.mid(static_cast<qsizetype>(std::strlen(kBytesPath))).toStdString())
            : std::nullopt;
        if (!bytes) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        job->reply(QByteArrayLiteral("application/octet-stream"), opened(new HeldBuffer(std::move(*bytes), job)));
        return;
    }
    if (path.isEmpty() || path == "/") path = "/index.html";
    auto served = context_.serve(path.toStdString());
    if (!served) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // This QByteArray constructor copies the bytes, so the reply does not depend on served, which
    // ends with this call.
    job->reply(QByteArray::fromStdString(served->content_type),
        body(QByteArray(served->bytes.data(), static_cast<qsizetype>(served->bytes.size())), job));
}

} // namespace shell
