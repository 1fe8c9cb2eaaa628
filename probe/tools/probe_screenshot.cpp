// Renders the probe's window and its first message box into PNG files:
//   corvane_probe_screenshot OUTPUT_DIRECTORY
// Nothing is pressed: the library is not called.
#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include <cstdio>

#include "form1.h"

namespace {

class NoMessages : public probe::MessagePresenter {
  public:
    void show(QWidget *, const QString &) override {}
};

bool save(QWidget &widget, const QDir &out, const char *name) {
    widget.show();
    QApplication::processEvents();
    return widget.grab().save(out.filePath(QString::fromLatin1(name)));
}

}  // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("corvane_probe"));
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    NoMessages presenter;
    probe::Form1 form(presenter);
    auto box =
        probe::MessageBoxPresenter::box(&form, QStringLiteral("Settlement BNI\r\nBerhasil !"));
    if (!save(form, out, "corvane_probe.png") || !save(*box, out, "corvane_probe_message.png")) {
        std::fprintf(stderr, "%s: can't write into %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
