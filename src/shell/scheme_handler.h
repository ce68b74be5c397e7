#pragma once

#include <QWebEngineUrlSchemeHandler>
#include <memory>

#include "lib/one_time_bytes.h"

namespace lib {
class AppContext;
}

namespace shell {

inline constexpr char kScheme[] = "app";
inline constexpr char kHost[] = "localhost";
// Binary command answers are fetched from here by their one-time token.
inline constexpr char kBytesPath[] = "/__bytes/";

// Must run before the QApplication exists.
void register_app_scheme();

// Serves app://localhost/... from the embedded assets, and each waiting binary
// answer once, to the page itself.
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    SchemeHandler(const lib::AppContext& context, std::shared_ptr<lib::OneTimeBytes> bytes, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent)
        , context_(context)
        , bytes_(std::move(bytes))
    { }
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const lib::AppContext& context_;
    std::shared_ptr<lib::OneTimeBytes> bytes_;
};

} // namespace shell
