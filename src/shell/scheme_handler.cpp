#include "shell/scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <cstring>

#include "lib/context.h"

namespace shell {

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
        auto* buffer = new QBuffer(job);
        buffer->setData(
            QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())));
        buffer->open(QIODevice::ReadOnly);
        job->reply(QByteArrayLiteral("application/octet-stream"), buffer);
        return;
    }
    if (path.isEmpty() || path == "/") path = "/index.html";
    auto served = context_.serve(path.toStdString());
    if (!served) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(served->bytes.data(), static_cast<qsizetype>(served->bytes.size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served->content_type), buffer);
}

} // namespace shell
