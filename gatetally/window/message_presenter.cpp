// The presenter that shows the window's modal messages (the closing message
// and the error box) on the screen.
#include "message_presenter.h"

namespace gatetally::window {

// The temporary unique_ptr keeps the box alive until exec() returns and deletes it at the end of
// the statement.
void MessageBoxPresenter::information(QWidget *parent, const QString &title, const QString &text) {
    box(QMessageBox::Information, parent, title, text)->exec();
}

void MessageBoxPresenter::error(QWidget *parent, const QString &title, const QString &text) {
    box(QMessageBox::Critical, parent, title, text)->exec();
}

bool MessageBoxPresenter::question(QWidget *parent, const QString &title, const QString &text) {
    auto asked = box(QMessageBox::Question, parent, title, text);
    // Replaces the OK button that box() gives each message. Enter answers Yes by default; Escape
    // or closing the box counts as No, the only button with a rejecting role.
    asked->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    asked->setDefaultButton(QMessageBox::Yes);
    return asked->exec() == QMessageBox::Yes;
}

// The caller owns the box even when it has a parent, and can still change its buttons before
// exec().
std::unique_ptr<QMessageBox> MessageBoxPresenter::box(QMessageBox::Icon icon, QWidget *parent,
                                                      const QString &title, const QString &text) {
    return std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok, parent);
}

}  // namespace gatetally::window
