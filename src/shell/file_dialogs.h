#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "files/files.h"

namespace shell {

// The native open and save dialogs, shown on the main thread from whatever
// thread asks; the answer is handed back through the request's callback.
class QtFileDialogs final : public files::FileDialogs {
public:
    // `parent` names the window the dialogs belong to; it may be gone by then.
    explicit QtFileDialogs(std::function<QWidget*()> parent)
        : parent_(std::move(parent))
    { }

    void choose(files::DialogRequest request, std::function<void(files::DialogChoice)> done) override;
    void confirm_overwrite(files::Path path, std::function<void(bool)> done) override;

private:
    std::function<QWidget*()> parent_;
};

} // namespace shell
