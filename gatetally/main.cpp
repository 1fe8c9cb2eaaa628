// gatetally: the car park's card settlement tool with its window: on Linux
// the program gatetally-window, which the headless gatetally starts
// (headless_main.cpp); on Windows gatetally.exe itself.
#include <clocale>
#include <iostream>
#include <string>

#include "command_line.h"
#include "window.h"

int main(int argc, char **argv) {
    // Days are logged in the system's short date format.
    std::setlocale(LC_TIME, "");

    if (argc < 2)
        return gatetally::window::run_window(argc, argv, {});  // no argument: the window
    // Settings alone open the window with them; Qt sees only the program name.
    return gatetally::cli::run_command_line(
        argc, argv, [argv](const gatetally::RunPaths &paths, const std::string &note) {
            std::cerr << note << std::flush;
            int qt_argc = 1;
            return gatetally::window::run_window(qt_argc, argv, paths);
        });
}
