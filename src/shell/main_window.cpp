/*
 * Builds the main window around one web page and decides what may leave or close it. The
 * constructor wires the page to the bridge through a web channel and injected scripts, then fills
 * the menu bar from the model; load is a separate call that starts navigation. Menu items with an
 * id go out through the hooks, while predefined ones act on the page or window directly. Closing
 * passes through closeEvent, where a listening page can hold the window open until destroy_now is
 * called.
 */
#include "shell/main_window.h"

#include <map>

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QMenuBar>
#include <QMessageBox>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "shell/scheme_handler.h"

namespace shell {

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool)
{
    return url.scheme() == kScheme && url.host() == kHost;
}

namespace {
QString qt_accelerator(const std::string& accelerator)
{
    // QKeySequence does not know the token CmdOrCtrl, so "CmdOrCtrl+Shift+S" has to become
    // "Ctrl+Shift+S". Text without the token passes unchanged.
    QString text = QString::fromStdString(accelerator);
    text.replace("CmdOrCtrl", "Ctrl");
    return text;
}

QWebEngineScript make_script(const QString& name, const QString& source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    // Runs before the page's own scripts, so what is injected is already there when they start.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The main world shares its globals with the page; in an isolated world the page could not see
    // what these scripts define.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}
} // namespace

MainWindow::MainWindow(
    const lib::MenuModel& menu, QWebEngineProfile& profile, Bridge& bridge, WindowHooks hooks, QWidget* parent)
    : QMainWindow(parent)
    , bridge_(bridge)
    , hooks_(std::move(hooks))
{
    // An accepted close deletes the window, so it must be created with new, and anyone keeping a
    // pointer to it needs a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Korvel");
    view_ = new QWebEngineView(this);
    // The page belongs to the view and so goes with the window. The profile is only borrowed and
    // must outlive the page, which is why run deletes the window first.
    page_ = new Page(&profile, view_);
    view_->setPage(page_);
    setCentralWidget(view_);

    channel_ = new QWebChannel(page_);
    // The page finds the bridge under this exact name. Registering takes no ownership, so the
    // bridge's lifetime stays with its creator.
    channel_->registerObject(QStringLiteral("korvelBridge"), &bridge_);
    page_->setWebChannel(channel_);

    QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channel_js.open(QIODevice::ReadOnly);
    page_->scripts().insert(make_script("qwebchannel", QString::fromUtf8(channel_js.readAll())));
    page_->scripts().insert(make_script("korvel-bridge",
        QString::fromStdString(
            bridge_script_with_test_pins(hooks_.privacy_pins_json, hooks_.test_hooks, hooks_.voice_editing))));

    // The provider's voice plays through a hidden audio element, started by
    // the page rather than by a click.
    page_->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    // Every request is asked of the hook and answered at once; nothing is remembered.
    connect(page_, &QWebEnginePage::featurePermissionRequested, this,
        [this](const QUrl& origin, QWebEnginePage::Feature feature) {
            // Without a hook every request is denied.
            bool grant = hooks_.on_permission && hooks_.on_permission(feature);
            page_->setFeaturePermission(origin, feature,
                grant ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
        });
    build_menu_bar(menu);
}

void MainWindow::load() { view_->setUrl(QUrl(QStringLiteral("app://localhost/index.html"))); }

void MainWindow::build_menu_bar(const lib::MenuModel& model)
{
    std::map<lib::Predefined, QAction*> predefined;
    for (const auto& submenu : model.menus) {
        QMenu* menu = menuBar()->addMenu(QString::fromStdString(submenu.label));
        for (const auto& entry : submenu.entries) {
            using Kind = lib::MenuEntry::Kind;
            if (entry.kind == Kind::separator) {
                menu->addSeparator();
                continue;
            }
            if (entry.kind == Kind::item) {
                QAction* action = menu->addAction(QString::fromStdString(entry.label));
                // An empty accelerator leaves the item without a shortcut.
                if (!entry.accelerator.empty()) action->setShortcut(QKeySequence(qt_accelerator(entry.accelerator)));
                // The id is copied into the handler, since the entry need not outlive this call.
                connect(action, &QAction::triggered, this, [this, id = entry.id] {
                    if (hooks_.on_menu_item) hooks_.on_menu_item(id);
                });
                continue;
            }
            // The framework's own items: carried out here, never reported to the host.
            // An item listed in two menus (Close Window) is one action in both, so its
            // accelerator has a single owner and is not ambiguous.
            auto& action = predefined[entry.predefined];
            // The lookup above inserts null the first time a value is seen, so the action is
            // created once and found again in later menus. P::none stays null and adds nothing.
            if (!action) action = predefined_action(entry.predefined, model.about);
            if (action) menu->addAction(action);
        }
    }
}

// Actions are parented to the window rather than to a menu, so one action can sit in several
// menus. Returns null when there is nothing to add.
QAction* MainWindow::predefined_action(lib::Predefined which, const lib::AboutMetadata& about)
{
    using P = lib::Predefined;
    auto add = [this](const QString& label, QKeySequence keys, auto handler) {
        auto* action = new QAction(label, this);
        action->setShortcut(keys);
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    // Returns a handler that holds the web action by value, because the parameter is gone by the
    // time the menu item is triggered.
    auto web = [this](QWebEnginePage::WebAction action) { return [this, action] { page_->triggerAction(action); }; };
    switch (which) {
    case P::undo:
        return add("Undo", QKeySequence::Undo, web(QWebEnginePage::Undo));
    case P::redo:
        return add("Redo", QKeySequence::Redo, web(QWebEnginePage::Redo));
    case P::cut:
        return add("Cut", QKeySequence::Cut, web(QWebEnginePage::Cut));
    case P::copy:
        return add("Copy", QKeySequence::Copy, web(QWebEnginePage::Copy));
    case P::paste:
        return add("Paste", QKeySequence::Paste, web(QWebEnginePage::Paste));
    case P::select_all:
        return add("Select All", QKeySequence::SelectAll, web(QWebEnginePage::SelectAll));
    case P::close_window:
        // Goes through closeEvent like any other close, so a listening page is still asked.
        return add("Close Window", QKeySequence::Close, [this] { close(); });
    case P::minimize:
        return add("Minimize", QKeySequence(), [this] { showMinimized(); });
    case P::maximize:
        return add("Maximize", QKeySequence(), [this] { isMaximized() ? showNormal() : showMaximized(); });
    case P::about: {
        const QString name = QString::fromStdString(about.name);
        // The metadata is copied because the handler runs long after the reference passed in was
        // needed.
        return add(QString("About %1").arg(name), QKeySequence(), [this, about, name] {
            // Both values are filled in by one arg call, so a "%2" inside the name is not replaced
            // by the version. Of the authors, only the first is shown.
            QString text = QString("<b>%1</b><br>Version %2").arg(name, QString::fromStdString(about.version));
            if (!about.authors.empty()) text += "<br>" + QString::fromStdString(about.authors.front());
            if (!about.copyright.empty()) text += "<br>" + QString::fromStdString(about.copyright);
            QMessageBox::about(this, QString("About %1").arg(name), text);
        });
    }
    case P::none:
        break;
    }
    return nullptr;
}

void MainWindow::destroy_now()
{
    // Must be set before close, which calls closeEvent synchronously; otherwise a listening page
    // would be asked again and the window would stay.
    closing_for_good_ = true;
    close();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A page that listens for the close decides for itself: it may save first and
    // then destroy the window, or keep it open.
    if (!closing_for_good_ && bridge_.has_listener(kCloseRequestedEvent)) {
        // Ignoring the event keeps the window open and undeleted. The page then has to ask for
        // destruction itself; until it does, each further close posts the event again.
        event->ignore();
        bridge_.post_event(kCloseRequestedEvent, "null");
        return;
    }
    event->accept();
}

} // namespace shell
