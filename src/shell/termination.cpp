#include "shell/termination.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace shell {

namespace {

constexpr std::array kSignals {SIGTERM, SIGINT, SIGHUP};
// The host's own exit work (the window's last steps, the web profile's
// shutdown) gets this long; then the process ends regardless.
constexpr auto kShutdownBound = std::chrono::seconds(15);
int wake_fd = -1; // write end of the self-pipe; only write(2) touches it in the handler

extern "C" void on_termination(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &byte, 1);
}

} // namespace

void quit_on_termination_signals(QCoreApplication& app)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_fd = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier, read_fd = fds[0]] {
        notifier->setEnabled(false);
        char drained[16];
        while (::read(read_fd, drained, sizeof drained) > 0) { }
        for (int number : kSignals)
            std::signal(number, SIG_DFL);
        std::thread([] {
            std::this_thread::sleep_for(kShutdownBound);
            std::fflush(nullptr);
            std::_Exit(0);
        }).detach();
        // Not quit(): that asks the window to close, which waits for the page, and
        // the signal may have ended the web engine's processes with it.
        QCoreApplication::exit(0);
    });
    struct sigaction action { };
    action.sa_handler = on_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals)
        sigaction(number, &action, nullptr);
}

} // namespace shell
