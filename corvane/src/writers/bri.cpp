// BRI settlement file: a header with the record count and the amount total,
// then every report record copied unchanged. Every line ends with 0x0A.
#include "writers.h"

namespace corvane {

namespace {

// Adds the amount of every record (characters 29 to 36) to Amt. Throws
// WriteFailure on the first amount that does not convert.
void Generate_Total_BRI(const Records &Report, int64_t &Amt) {
    for (size_t i = 0; i < Report.size(); ++i)
        Amt += StrToInt32(cut(Report[i], 29, 36));
}

}  // namespace

Result settle_bri(const Context &context, sv ProcCode, sv MerchantID, sv DateTimeSettle,
                  sv BatchSettle, const Records &Report) noexcept {
    const auto base = [&] {
        return joined({ProcCode, "_", MerchantID, "_", DateTimeSettle, "_", BatchSettle});
    };
    return settle(context, {"SettlementBRI", ".bri", false}, base, [&](Output &out) -> int32_t {
        GuardedFile file(out);
        int64_t Total = 0;
        Generate_Total_BRI(Report, Total);

        const std::string CountStr = zero_pad(static_cast<int64_t>(Report.size()), 8);
        const std::string TotalStr = zero_pad(Total, 10);
        file.write(CountStr + TotalStr + "00\n");
        for (size_t i = 0; i < Report.size(); ++i) {
            file.write(Report[i]);
            file.write('\n');
        }
        file.close();
        return 0;
    });
}

}  // namespace corvane
