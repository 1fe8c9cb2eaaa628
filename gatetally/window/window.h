// The settlement tool's desktop program: the application and its one window.
#pragma once

namespace gatetally::window {

// Names the application: "KAV settlement" is its title (boxes, task bar).
void configure_application();

// Runs the window until it is closed; returns the program's exit code.
int run_window(int &argc, char **argv);

}  // namespace gatetally::window
