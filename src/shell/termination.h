#pragma once

class QCoreApplication;

namespace shell {

// A termination request from outside (SIGTERM, SIGINT, SIGHUP: a logout, a
// shutdown, a kill) ends the event loop like a closed window does, so the exit
// path shuts the web profile down and what the page stored last reaches disk.
// Unsaved documents are left to the recovery snapshots, as after a crash; the
// page is not asked (it may be gone with the engine's processes), no dialog can
// hold the exit up, and the exit work is bounded in time. A second signal ends
// the process at once.
void quit_on_termination_signals(QCoreApplication& app);

} // namespace shell
