#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace lib {
class AppContext;
}

namespace shell {

inline constexpr char kScheme[] = "app";
inline constexpr char kHost[] = "localhost";

// Must run before the QApplication exists.
void register_app_scheme();

// Serves app://localhost/... from the embedded assets.
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    SchemeHandler(const lib::AppContext& context, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent)
        , context_(context)
    { }
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const lib::AppContext& context_;
};

} // namespace shell
