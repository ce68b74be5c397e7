/*
 * Runs the shell with dev off, so the KORVEL_ environment overrides are ignored.
 */
#include "shell/shell_app.h"

int main(int argc, char** argv) { return shell::run(argc, argv, {.dev = false}); }
