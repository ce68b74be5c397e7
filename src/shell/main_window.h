#pragma once

#include <QMainWindow>
#include <QWebEnginePage>
#include <functional>

#include "lib/menu.h"

class QAction;
class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace shell {

class Bridge;

// Stays on app://localhost: every other navigation and every new window is refused.
class Page final : public QWebEnginePage {
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

struct WindowHooks {
    std::function<void(const std::string& id)> on_menu_item;
    std::function<bool(QWebEnginePage::Feature)> on_permission; // true grants
    // korvel-dev: the privacy model's test pins handed to the page; empty otherwise.
    std::string privacy_pins_json;
    // korvel-dev: the page's test hooks (a view made to fail on demand).
    bool test_hooks = false;
    // The executable's voice switch: one page build serves both executables.
    bool voice_editing = false;
};

class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(const lib::MenuModel& menu, QWebEngineProfile& profile, Bridge& bridge, WindowHooks hooks,
        QWidget* parent = nullptr);

    QString label() const { return QStringLiteral("main"); }
    Page& page() { return *page_; }
    void load();
    // Closes without asking the page again (its own decision, or destroy).
    void destroy_now();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_menu_bar(const lib::MenuModel& menu);
    QAction* predefined_action(lib::Predefined which, const lib::AboutMetadata& about);

    Bridge& bridge_;
    WindowHooks hooks_;
    QWebEngineView* view_ = nullptr;
    Page* page_ = nullptr;
    QWebChannel* channel_ = nullptr;
    bool closing_for_good_ = false;
};

inline constexpr char kCloseRequestedEvent[] = "korvel:close-requested";

} // namespace shell
