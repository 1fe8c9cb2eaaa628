// gatetally: the car park's card settlement tool.
#include <clocale>
#include <iostream>

#include "command_line.h"

int main(int argc, char **argv) {
    // Days are logged in the system's short date format.
    std::setlocale(LC_TIME, "");

    if (argc < 2) {
        // No argument: the window. Until it is built in, the help.
        std::cout << gatetally::cli::help_text();
        return 2;
    }
    return gatetally::cli::run_command_line(argc, argv);
}
