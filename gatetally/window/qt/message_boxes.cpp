// The Qt window's modal messages (the closing message, the error box and the
// question on closing during a run) on the screen.
#include "message_boxes.h"

#include <QWidget>

namespace gatetally::window {

namespace {

QString text_of(const std::string &text) {
    return QString::fromStdString(text);
}

}  // namespace

void MessageBoxPresenter::information(const std::string &title, const std::string &text) {
    box(QMessageBox::Information, parent_, text_of(title), text_of(text))->exec();
}

void MessageBoxPresenter::error(const std::string &title, const std::string &text) {
    box(QMessageBox::Critical, parent_, text_of(title), text_of(text))->exec();
}

bool MessageBoxPresenter::question(const std::string &title, const std::string &text) {
    auto asked = box(QMessageBox::Question, parent_, text_of(title), text_of(text));
    asked->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    asked->setDefaultButton(QMessageBox::Yes);
    return asked->exec() == QMessageBox::Yes;
}

std::unique_ptr<QMessageBox> MessageBoxPresenter::box(QMessageBox::Icon icon, QWidget *parent,
                                                      const QString &title, const QString &text) {
    return std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok, parent);
}

}  // namespace gatetally::window
