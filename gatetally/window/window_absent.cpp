// The window's stand-in where it is not built yet (Windows): the settings
// alone say so and name the runs that work without it.
#include <iostream>

#include "window.h"

namespace gatetally::window {

void configure_application() {}

std::optional<std::string> missing_display() {
    return "the window is not built for this system yet";
}

int run_window(int &, char **, const RunPaths &) {
    std::cerr << "gatetally: the window is not built for this system yet\n"
                 "gatetally: to settle run: gatetally --run (gatetally --help says more)\n";
    return 64;  // as for bad options: the window is an option not there
}

}  // namespace gatetally::window
