// The window's program start: Qt's messages, the check for a display, the
// application and Form1.
#include "window.h"

#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "form1.h"
#include "message_boxes.h"

namespace gatetally::window {

namespace {

constexpr const char *kSuggestion =
    "gatetally: to settle without the window run: gatetally --run (gatetally --help says more)\n";

bool set(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Qt ends the program when its platform can't start (a display that is set
// but can't be reached): say what to do instead, and exit 1 rather than abort.
void on_qt_message(QtMsgType type, const QMessageLogContext &, const QString &message) {
    const QByteArray text = message.toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
    if (type != QtFatalMsg)
        return;
    std::fprintf(stderr, "gatetally: no display was found for the window\n%s", kSuggestion);
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace

// The title is the application's name, not its display name: Qt would append
// a display name to every window caption, and the form's caption stands alone.
void configure_application() {
    QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
}

std::optional<std::string> missing_display() {
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    // Another platform (offscreen, vnc, ...) is the caller's choice.
    if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0 &&
        std::strncmp(platform, "wayland", 7) != 0)
        return std::nullopt;
    if (set("DISPLAY") || set("WAYLAND_DISPLAY"))
        return std::nullopt;
    return std::string(
               "gatetally: no display was found (DISPLAY and WAYLAND_DISPLAY are not "
               "set): the window can't open\n") +
           kSuggestion;
}

int run_window(int &argc, char **argv, const RunPaths &paths) {
    if (auto why = missing_display()) {
        std::fputs(why->c_str(), stderr);
        return 1;
    }
    qInstallMessageHandler(on_qt_message);
    QApplication app(argc, argv);
    qInstallMessageHandler(nullptr);
    configure_application();
    // Nothing is read and no connection is made before the first run.
    Settlement settlement;
    MessageBoxPresenter presenter;
    Form1 form(settlement, presenter);
    presenter.set_parent(&form);
    form.setRunPaths(paths);
    form.show();
    return app.exec();
}

}  // namespace gatetally::window
