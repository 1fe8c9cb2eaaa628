// The probe's one window: its button calls the four exports bound from the
// library and shows one message per call.
#include "form1.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstdint>

#include "calls.h"
#include "corvane.h"

namespace probe {

namespace {

// Puts up one window whose button runs the four linked exports through make_call, in the order of
// kBanks. Each result is worded by outcome() and shown through the presenter before the next call
// starts. BNI, BRI and BCA share one function type, so the compiler can't tell if two of them are
// swapped here.
const Exports kLinked = {&Generate_Settlement_BNI, &Generate_Settlement_MANDIRI,
                         &Generate_Settlement_BRI, &Generate_Settlement_BCA};

}  // namespace

void MessageBoxPresenter::show(QWidget *parent, const QString &text) {
    box(parent, text)->exec();
}

std::unique_ptr<QMessageBox> MessageBoxPresenter::box(QWidget *parent, const QString &text) {
    // Built but not run here, so that a caller can also render the box without blocking in exec().
    return std::make_unique<QMessageBox>(QMessageBox::NoIcon, QCoreApplication::applicationName(),
                                         text, QMessageBox::Ok, parent);
}

Form1::Form1(MessagePresenter &presenter, QWidget *parent)
    : QWidget(parent), presenter_(presenter) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    move(360, 145);
    resize(320, 240);

    button1_ = new QPushButton(QStringLiteral("Button1"), this);
    button1_->setObjectName(QStringLiteral("Button1"));
    button1_->setGeometry(56, 72, 177, 76);
    connect(button1_, &QPushButton::clicked, this, &Form1::Button1Click);
}

void Form1::Button1Click() {
    for (std::size_t i = 0; i < kBanks.size(); ++i) {
        // A failed call doesn't end the loop; the remaining banks are still tried.
        const int32_t result = make_call(kLinked, i);
        presenter_.show(this, QString::fromLatin1(outcome(kBanks[i], result)));
    }
}

}  // namespace probe
