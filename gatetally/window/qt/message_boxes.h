// The Qt window's presenter: the desktop's own message boxes, modal over the
// window they are given.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <memory>

#include "message_presenter.h"

class QWidget;

namespace gatetally::window {

class MessageBoxPresenter : public MessagePresenter {
  public:
    // Boxes over `parent` (none: boxes of their own).
    void set_parent(QWidget *parent) { parent_ = parent; }

    void information(const std::string &title, const std::string &text) override;
    void error(const std::string &title, const std::string &text) override;
    bool question(const std::string &title, const std::string &text) override;
    static std::unique_ptr<QMessageBox> box(QMessageBox::Icon icon, QWidget *parent,
                                            const QString &title, const QString &text);

  private:
    QPointer<QWidget> parent_;
};

}  // namespace gatetally::window
