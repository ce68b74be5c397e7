/*
 * Debounces memory releases with one shared single-shot timer: start restarts a running countdown,
 * so calls at 0 and 600 ms give one release at about 1600 ms.
 */
#include "shell/memory_release.h"

#include <QCoreApplication>
#include <QTimer>

#include "platform/memory.h"

namespace shell {

void release_memory_soon()
{
    // Made on the first call and owned by the application object, which must exist by then.
    static QTimer* timer = [] {
        auto* made = new QTimer(QCoreApplication::instance());
        made->setSingleShot(true);
        made->setInterval(1000);
        QObject::connect(made, &QTimer::timeout, [] { platform::release_free_memory(); });
        return made;
    }();
    timer->start();
}

} // namespace shell
