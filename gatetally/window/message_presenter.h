// How the window shows its modal messages. The window takes a presenter, so
// tests can answer the closing message and the error box without a screen.
#pragma once

#include <QMessageBox>
#include <QString>

#include <memory>

class QWidget;

namespace gatetally::window {

class MessagePresenter {
  public:
    virtual ~MessagePresenter() = default;
    // A modal message with an OK button; returns when the operator closed it.
    virtual void information(QWidget *parent, const QString &title, const QString &text) = 0;
    // A modal error box; the program goes on when the operator closed it.
    virtual void error(QWidget *parent, const QString &title, const QString &text) = 0;
    // A modal question with Yes and No; true for Yes. A presenter that asks
    // nobody answers No.
    virtual bool question(QWidget *parent, const QString &title, const QString &text) {
        (void)parent;
        (void)title;
        (void)text;
        return false;
    }
};

// The desktop's own message boxes.
class MessageBoxPresenter : public MessagePresenter {
  public:
    void information(QWidget *parent, const QString &title, const QString &text) override;
    void error(QWidget *parent, const QString &title, const QString &text) override;
    bool question(QWidget *parent, const QString &title, const QString &text) override;
    static std::unique_ptr<QMessageBox> box(QMessageBox::Icon icon, QWidget *parent,
                                            const QString &title, const QString &text);
};

}  // namespace gatetally::window
