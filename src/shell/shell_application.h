// The window's QApplication: drops the web view's late echoes of modifier keys.
#pragma once

#include <QApplication>

namespace shell {

class ShellApplication final : public QApplication {
public:
    ShellApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace shell
