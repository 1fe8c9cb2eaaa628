// gatetally on Linux: the headless settlement run, the dry run, the audit
// and the finding of payments, without Qt. The window is a program of its
// own, gatetally-window (main.cpp), installed apart (the package
// corvane-tools-gui); what would open it starts that program with the same
// command line, which it reads again.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "command_line.h"
#include "printable.h"

namespace {

// The window's program, where the installation puts it beside this one:
// GATETALLY_WINDOW_PROGRAM is its path relative to this program's folder.
std::filesystem::path window_program() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    return (self.parent_path() / GATETALLY_WINDOW_PROGRAM).lexically_normal();
}

int start_window(char **argv) {
    const std::filesystem::path program = window_program();
    std::cout << std::flush;
    std::cerr << std::flush;
    if (!program.empty())
        ::execv(program.c_str(), argv);
    const int error = program.empty() ? ENOENT : errno;
    if (error == ENOENT) {
        std::cerr << "gatetally: the window is not installed ("
                  << gatetally::printable(program.string())
                  << "; package corvane-tools-gui): --run settles without it\n";
    } else {
        std::cerr << "gatetally: cannot start the window " << gatetally::printable(program.string())
                  << " (" << std::strerror(error) << ")\n";
    }
    return gatetally::cli::kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
    // Days are logged in the system's short date format.
    std::setlocale(LC_TIME, "");

    if (argc < 2)
        return start_window(argv);  // no argument: the window
    // The window's program prints the note itself when it reads the same
    // command line.
    return gatetally::cli::run_command_line(
        argc, argv,
        [argv](const gatetally::RunPaths &, const std::string &) { return start_window(argv); });
}
