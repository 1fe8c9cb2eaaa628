// The settlement tool's desktop program: the application and its one window.
#pragma once

#include <optional>
#include <string>

#include "core/settlement.h"

namespace gatetally::window {

// Names the application: "KAV settlement" is its title (boxes, task bar).
void configure_application();

// Why the window can't open here: the message for the operator when no
// display is set for the platform Qt would use, else nothing.
std::optional<std::string> missing_display();

// Runs the window, whose runs use `paths`, until it is closed; returns the
// program's exit code. Without a display it says so, suggests --run and
// returns 1 instead of letting Qt abort.
int run_window(int &argc, char **argv, const RunPaths &paths);

}  // namespace gatetally::window
