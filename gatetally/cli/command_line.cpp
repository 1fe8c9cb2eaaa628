#include "command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "settlement.h"

namespace gatetally::cli {

namespace {

constexpr const char *kDescription =
    "gatetally settles the car park's card payments.\n"
    "\n"
    "With --run it reads the server file (host, -, password, database name, port:\n"
    "five lines), connects to the parking database as user postgres, writes one\n"
    "terminal settlement report file per (day, exit terminal) group of unsettled\n"
    "card payments into the report folder (which must exist), and marks the\n"
    "payments of each group settled together with its file. The log lines and\n"
    "then the closing message go to standard output, exit code 0. On a failure\n"
    "the message goes to standard error after \"gatetally: \", exit code 1; the\n"
    "groups settled before it stay settled. While standard error is a terminal a\n"
    "progress bar is shown there. An empty password line leaves the password to\n"
    "PGPASSWORD or the password file.\n"
    "\n"
    "Without any argument gatetally opens its window.";

struct CommandLine {
    bool run = false;
    RunPaths paths;
};

void describe(CLI::App &app, CommandLine &line) {
    app.description(kDescription);
    app.add_flag("--run", line.run, "Run one settlement without the window");
    app.add_option("--server-file", line.paths.server_file,
                   "Server file to read (default ./server.ex)");
    app.add_option("--report-dir", line.paths.report_dir,
                   "Folder for the report files (default ./bank_report)");
}

// Log lines on standard output; a progress bar on standard error while it is
// a terminal.
class ConsoleObserver : public RunObserver {
  public:
    ConsoleObserver() : bar_(::isatty(STDERR_FILENO) == 1) {}

    void log_line(const std::string &line) override {
        clear_bar();
        std::cout << line << '\n' << std::flush;
        draw_bar();
    }
    void progress_maximum(int maximum) override {
        maximum_ = maximum;
        draw_bar();
    }
    void progress_position(int position) override {
        position_ = position;
        draw_bar();
    }
    void finish() { clear_bar(); }

  private:
    void draw_bar() {
        if (!bar_ || maximum_ <= 0)
            return;
        constexpr int kWidth = 30;
        int filled = position_ >= maximum_ ? kWidth : position_ * kWidth / maximum_;
        std::cerr << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '-') << "] "
                  << position_ << '/' << maximum_ << std::flush;
        drawn_ = true;
    }
    void clear_bar() {
        if (drawn_)
            std::cerr << "\r\033[K" << std::flush;
        drawn_ = false;
    }

    bool bar_;
    bool drawn_ = false;
    int maximum_ = 0;
    int position_ = 0;
};

}  // namespace

std::string help_text() {
    CommandLine line;
    CLI::App app{"", "gatetally"};
    describe(app, line);
    return app.help();
}

int run_command_line(int argc, char **argv) {
    CommandLine line;
    CLI::App app{"", "gatetally"};
    describe(app, line);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError &e) {
        std::cerr << "gatetally: " << e.what() << "\n(gatetally --help explains the options)\n";
        return 2;
    }
    if (!line.run) {
        std::cerr << "gatetally: --server-file and --report-dir go with --run\n";
        return 2;
    }
    ConsoleObserver observer;
    try {
        Settlement settlement;
        settlement.run(line.paths, observer);
    } catch (const std::exception &e) {
        observer.finish();
        std::cerr << "gatetally: " << e.what() << '\n';
        return 1;
    }
    observer.finish();
    std::cout << kClosingMessage << '\n' << std::flush;
    return 0;
}

}  // namespace gatetally::cli
