// The baseline of the start-up benchmark: a minimal Qt web view showing a
// one-line page, started with the same flags as Korvel.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1200, 800);
    view.setHtml("<!doctype html><p>Korvel</p>");
    view.show();
    return app.exec();
}
