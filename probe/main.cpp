// corvane_probe: tries out the settlement library by hand. It is linked
// against libcorvane and binds its four exports when it is loaded, so it does
// not start without the library.
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "form1.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif

namespace {

constexpr const char *kHelp =
    "Usage: corvane_probe [--help] [-V|--version]\n"
    "\n"
    "Opens a window whose button writes one BNI, Mandiri, BRI and BCA settlement\n"
    "file from fixed sample records through the corvane library, into the dated\n"
    "folders below the current directory, and says after each call whether it\n"
    "succeeded. It needs a display.\n"
    "\n"
    "Options:\n"
    "  --help         show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0   the window was closed (or the help or version shown)\n"
    "  64  bad options or arguments\n";

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::puts("corvane_probe " CORVANE_VERSION);
        return 0;
    }
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--", 2) == 0 && std::strcmp(argv[i], "--") != 0) {
            std::fprintf(stderr, "corvane_probe: unknown option '%s'\n%s", argv[i], kHelp);
            return 64;
        }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("corvane_probe"));
    probe::MessageBoxPresenter presenter;
    probe::Form1 form(presenter);
    form.show();
    return app.exec();
}
