/*
 * Logs named start-up points, and returns before the clock is read when the category's debug
 * messages are off.
 */
#include "shell/startup_marks.h"

#include <QLoggingCategory>
#include <chrono>

namespace shell {

namespace {
Q_LOGGING_CATEGORY(startup_log, "korvel.startup", QtInfoMsg)
}

void startup_mark(const char* name)
{
    if (!startup_log().isDebugEnabled()) return;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    // Dividing as a double keeps tenths: 1500 microseconds print as 1.5.
    qCDebug(startup_log, "%s %.1f", name, static_cast<double>(micros) / 1000.0);
}

} // namespace shell
