// The probe's four calls: report lists filled with the sample records, the
// fixed identifiers of each export, and the outcome messages.
#include "calls.h"

#include <vector>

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

}  // namespace

int32_t make_call(const Exports &exports, std::size_t index) {
    ReportList list;
    switch (index) {
        case 0:
            list.add(samples::kBni);
            list.add(samples::kBni);
            return exports.bni("012345678912345", "01234567", "20171201", "125959", list.get());
        case 1:
            list.add(samples::kMandiri);
            list.add(samples::kMandiri);
            return exports.mandiri("0003", "0002", "01234567", "221020182048", "221020182048",
                                   list.get());
        case 2:
            for (const auto &record : samples::kBri)
                list.add(record);
            return exports.bri("808147", "000001987110004", "20180828144519", "01", list.get());
        default:
            list.add(samples::kBca);
            return exports.bca("20181030", "EPC00001", "001", "103011", list.get());
    }
}

std::string outcome(const char *bank, int32_t result) {
    return std::string("Settlement ") + bank + "\r\n" + (result == 0 ? "Berhasil !" : "Gagal !");
}

}  // namespace probe
