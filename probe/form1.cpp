// The probe's one window: its button calls the four exports bound from the
// library and shows one message per call.
#include "form1.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "corvane.h"
#include "samples.h"

namespace probe {

namespace {

// A report list of the probe's own: it owns its records, and its storage is
// released when the block that made it ends, however it ends.
class ReportList {
  public:
    void add(const std::string &record) { records_.push_back(record); }
    const CorvaneReport *get() {
        lines_.clear();
        for (const auto &r : records_)
            lines_.push_back(r.c_str());
        report_ = {static_cast<int32_t>(lines_.size()), lines_.empty() ? nullptr : lines_.data()};
        return &report_;
    }

  private:
    std::vector<std::string> records_;
    std::vector<const char *> lines_;
    CorvaneReport report_{0, nullptr};
};

QString outcome(const char *bank, int32_t result) {
    return QStringLiteral("Settlement %1\r\n%2")
        .arg(QLatin1String(bank),
             result == 0 ? QStringLiteral("Berhasil !") : QStringLiteral("Gagal !"));
}

}  // namespace

void MessageBoxPresenter::show(QWidget *parent, const QString &text) {
    box(parent, text)->exec();
}

std::unique_ptr<QMessageBox> MessageBoxPresenter::box(QWidget *parent, const QString &text) {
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
    struct Block {
        const char *bank;
        std::vector<std::string> records;
        std::function<int32_t(const CorvaneReport *)> call;
    };
    const Block blocks[] = {
        {"BNI",
         {samples::kBni, samples::kBni},
         [](const CorvaneReport *r) {
             return Generate_Settlement_BNI("012345678912345", "01234567", "20171201", "125959", r);
         }},
        {"MANDIRI",
         {samples::kMandiri, samples::kMandiri},
         [](const CorvaneReport *r) {
             return Generate_Settlement_MANDIRI("0003", "0002", "01234567", "221020182048",
                                                "221020182048", r);
         }},
        {"BRI",
         {samples::kBri[0], samples::kBri[1], samples::kBri[2]},
         [](const CorvaneReport *r) {
             return Generate_Settlement_BRI("808147", "000001987110004", "20180828144519", "01", r);
         }},
        {"BCA",
         {samples::kBca},
         [](const CorvaneReport *r) {
             return Generate_Settlement_BCA("20181030", "EPC00001", "001", "103011", r);
         }},
    };
    for (const auto &block : blocks) {
        ReportList list;
        for (const auto &record : block.records)
            list.add(record);
        const int32_t result = block.call(list.get());
        presenter_.show(this, outcome(block.bank, result));
    }
}

}  // namespace probe
