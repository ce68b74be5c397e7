#include "shell/shell_application.h"

#include <QKeyEvent>
#include <QWebEngineView>

namespace shell {
namespace {

bool is_modifier_key(int key)
{
    switch (key) {
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        return true;
    default:
        return false;
    }
}

// The web view hands every key the page left alone back to its parent widget,
// once the page has had it. A busy page hands a released Alt or Super back
// late, when the user may already hold Alt again, and the menu bar then takes
// the echo for "Alt pressed and released alone": it grabs the keyboard and the
// keys typed next are lost to the page. The original key has already been
// through the application (the menu bar saw it then), so the echo of a
// modifier carries nothing anyone needs.
bool is_modifier_echo(QObject* receiver, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    if (!is_modifier_key(static_cast<QKeyEvent*>(event)->key())) return false;
    auto* window = qobject_cast<QWidget*>(receiver);
    if (!window) return false;
    QWidget* focus = QApplication::focusWidget();
    if (!focus || focus == window) return false;
    // Keys from the window system go to the focus widget; only the view's echo
    // is sent straight to the view's parent while the view holds the focus.
    for (QWidget* w = focus; w; w = w->parentWidget()) {
        if (qobject_cast<QWebEngineView*>(w)) return w->parentWidget() == window;
    }
    return false;
}

} // namespace

ShellApplication::ShellApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{ }

bool ShellApplication::notify(QObject* receiver, QEvent* event)
{
    if (is_modifier_echo(receiver, event)) return true;
    return QApplication::notify(receiver, event);
}

} // namespace shell
