// The probe's only window: one button that drives four library exports with
// the sample records and tells after each call whether it succeeded.
#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class QMessageBox;
class QPushButton;

namespace probe {

// Shows one message and returns when the operator has closed it. The window
// shows its messages through this, so tests can answer them.
class MessagePresenter {
  public:
    virtual ~MessagePresenter() = default;
    virtual void show(QWidget *parent, const QString &text) = 0;
};

// A modal box with an OK button, titled with the application's name.
class MessageBoxPresenter : public MessagePresenter {
  public:
    void show(QWidget *parent, const QString &text) override;
    static std::unique_ptr<QMessageBox> box(QWidget *parent, const QString &text);
};

class Form1 : public QWidget {
    Q_OBJECT

  public:
    explicit Form1(MessagePresenter &presenter, QWidget *parent = nullptr);

  public slots:
    // BNI, Mandiri, BRI and BCA in this order, one message after each call.
    void Button1Click();

  private:
    MessagePresenter &presenter_;
    QPushButton *button1_;
};

}  // namespace probe
