// The baseline for the start-up benchmark: a minimal Qt web view showing a
// one-line page. Prints the milliseconds from process start to the first load.
#include <QApplication>
#include <QWebEngineView>
#include <chrono>
#include <cstdio>
#include <ctime>

static double since_process_start_ms()
{
    // CLOCK_BOOTTIME minus the process start time is awkward to reach; the
    // benchmark script measures wall time from outside instead, so this only
    // reports the moment of the load for the script to pick up.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWebEngineView view;
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool) {
        std::printf("loaded-at-ms %.3f\n", since_process_start_ms());
        std::fflush(stdout);
        app.exit(0);
    });
    view.resize(1200, 800);
    view.setHtml("<!doctype html><p>Korvel</p>");
    view.show();
    return app.exec();
}
