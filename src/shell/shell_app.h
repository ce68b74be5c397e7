#pragma once

namespace shell {

struct ShellOptions {
    // korvel-dev: deployment settings from KORVEL_DEPLOYMENT_FILE, both switches on.
    bool dev = false;
};

// The process from entry to the end of the event loop.
int run(int argc, char** argv, const ShellOptions& options);

} // namespace shell
