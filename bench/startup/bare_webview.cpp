// The baseline of the start-up and memory benchmarks: a minimal Qt web view
// showing a one-line page, or the HTML file named by its argument, started
// with the same flags as Korvel (the script engine's sizes too). It prints the
// same start-up marks as the host.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/engine_flags.h"

namespace {
void mark(const char* name)
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    std::fprintf(stderr, "korvel.startup: %s %.1f\n", name,
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) / 1000.0);
}
} // namespace

int main(int argc, char** argv)
{
    const char* existing = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    ::setenv(
        "QTWEBENGINE_CHROMIUM_FLAGS", platform::engine_flags_with_script_sizes(existing ? existing : "").c_str(), 1);
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1200, 800);
    if (argc > 1)
        view.load(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    else
        view.setHtml("<!doctype html><p>Korvel</p>");
    mark("setup");
    view.show();
    mark("shown");
    return app.exec();
}
