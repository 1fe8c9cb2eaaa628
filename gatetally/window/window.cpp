#include "window.h"

#include <QApplication>

#include "core/settlement.h"
#include "form1.h"
#include "message_presenter.h"

namespace gatetally::window {

// The title is the application's name, not its display name: Qt would append
// a display name to every window caption, and the form's caption stands alone.
void configure_application() {
    QApplication::setApplicationName(kApplicationTitle);
}

int run_window(int &argc, char **argv) {
    QApplication app(argc, argv);
    configure_application();
    // Nothing is read and no connection is made before the first run.
    Settlement settlement;
    MessageBoxPresenter presenter;
    Form1 form(settlement, presenter);
    form.show();
    return app.exec();
}

}  // namespace gatetally::window
