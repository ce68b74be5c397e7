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
QBuffer* body(QByteArray bytes, QObject* job)
{
    auto* buffer = new QBuffer(job);
    if (bytes.size() >= kLargeMessage) QObject::connect(buffer, &QObject::destroyed, [] { release_memory_soon(); });
    buffer->setData(std::move(bytes));
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}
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
        auto bytes = origin.scheme() == kScheme && origin.host() == kHost
            ? bytes_->take(path.mid(static_cast<qsizetype>(std::strlen(kBytesPath))).toStdString())
            : std::nullopt;
        if (!bytes) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        job->reply(QByteArrayLiteral("application/octet-stream"),
            body(QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())), job));
        return;
    }
    if (path.isEmpty() || path == "/") path = "/index.html";
    auto served = context_.serve(path.toStdString());
    if (!served) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    job->reply(QByteArray::fromStdString(served->content_type),
        body(QByteArray(served->bytes.data(), static_cast<qsizetype>(served->bytes.size())), job));
}

} // namespace shell
