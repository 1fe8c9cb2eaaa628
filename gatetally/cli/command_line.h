// The command line of gatetally: the headless settlement run, the dry run,
// the help and the version; the window with the same settings.
#pragma once

#include <functional>
#include <string>

#include "settlement.h"

namespace gatetally::cli {

// Exit statuses, the same for corvane's command line.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailure = 1;   // the run failed, or a file could not be written
inline constexpr int kExitUsage = 64;    // bad options or arguments
inline constexpr int kExitNoInput = 66;  // an input (the server file) that can't be read

// What `gatetally --help` prints.
std::string help_text();

// Opens the window with the given settings; returns its exit code. `note`
// is a line for standard error (settings the window passes by), or empty:
// the window's program prints it, once.
using WindowStarter = std::function<int(const RunPaths &paths, const std::string &note)>;

// Handles a command line with at least one argument: --run, --dry-run,
// --help, --version, or settings alone, which open_window gets. Returns the
// exit code.
int run_command_line(int argc, char **argv, const WindowStarter &open_window);

}  // namespace gatetally::cli
