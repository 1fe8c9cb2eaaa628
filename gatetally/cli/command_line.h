// The command line of gatetally: the headless settlement run and the help.
#pragma once

#include <string>

namespace gatetally::cli {

// What `gatetally --help` prints.
std::string help_text();

// Handles a command line with at least one argument. Returns the exit code:
// 0 run finished (or help shown), 1 run failed, 2 bad command line.
int run_command_line(int argc, char **argv);

}  // namespace gatetally::cli
