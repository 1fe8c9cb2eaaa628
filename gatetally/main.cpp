// gatetally: the car park's card settlement tool.
#include <clocale>

#include "command_line.h"
#include "window.h"

int main(int argc, char **argv) {
    // Days are logged in the system's short date format.
    std::setlocale(LC_TIME, "");

    if (argc < 2)
        return gatetally::window::run_window(argc, argv, {});  // no argument: the window
    // Settings alone open the window with them; Qt sees only the program name.
    return gatetally::cli::run_command_line(argc, argv, [argv](const gatetally::RunPaths &paths) {
        int qt_argc = 1;
        return gatetally::window::run_window(qt_argc, argv, paths);
    });
}
