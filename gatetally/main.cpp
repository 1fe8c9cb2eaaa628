// gatetally: the car park's card settlement tool.
#include <clocale>

#include "command_line.h"
#include "window.h"

int main(int argc, char **argv) {
    // Days are logged in the system's short date format.
    std::setlocale(LC_TIME, "");

    if (argc < 2)
        return gatetally::window::run_window(argc, argv);  // no argument: the window
    return gatetally::cli::run_command_line(argc, argv);
}
