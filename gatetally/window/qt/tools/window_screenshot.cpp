// Runs one settlement in the current directory from the tool's window and
// renders the window after the run, and the closing message, into PNG files:
//   gatetally_window_screenshot OUTPUT_DIRECTORY
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

#include "form1.h"
#include "message_boxes.h"
#include "window.h"

using namespace gatetally::window;

namespace {

bool save(QWidget &widget, const QDir &out, const char *name) {
    widget.show();
    QApplication::processEvents();
    return widget.grab().save(out.filePath(QString::fromLatin1(name)));
}

// Renders the closing message instead of waiting for an operator.
class Snapshots : public MessagePresenter {
  public:
    explicit Snapshots(const QDir &out) : out_(out) {}
    void information(const std::string &title, const std::string &text) override {
        auto box =
            MessageBoxPresenter::box(QMessageBox::Information, parent,
                                     QString::fromStdString(title), QString::fromStdString(text));
        saved = save(*box, out_, "gatetally_closing_message.png");
    }
    void error(const std::string &, const std::string &text) override {
        failure = QString::fromStdString(text);
    }
    QWidget *parent = nullptr;
    bool saved = false;
    QString failure;

  private:
    QDir out_;
};

}  // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    configure_application();
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    gatetally::Settlement settlement;
    Snapshots presenter(out);
    Form1 form(settlement, presenter);
    presenter.parent = &form;
    form.show();

    QEventLoop loop;
    QObject::connect(&form, &Form1::runEnded, &loop, &QEventLoop::quit);
    QTimer::singleShot(0, &form, &Form1::BitBtn1Click);
    loop.exec();
    if (!presenter.failure.isEmpty()) {
        std::fprintf(stderr, "%s: the run failed: %s\n", argv[0], qPrintable(presenter.failure));
        return 1;
    }
    if (!presenter.saved || !save(form, out, "gatetally.png")) {
        std::fprintf(stderr, "%s: can't write into %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
