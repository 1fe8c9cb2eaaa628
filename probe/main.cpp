// corvane_probe: tries out the settlement library by hand. It is linked
// against libcorvane and binds its four exports when it is loaded, so it does
// not start without the library.
#include <QApplication>

#include "form1.h"

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("corvane_probe"));
    probe::MessageBoxPresenter presenter;
    probe::Form1 form(presenter);
    form.show();
    return app.exec();
}
