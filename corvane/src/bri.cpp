// BRI settlement file: a header with the record count and the amount total,
// then every report record copied unchanged. Every line ends with 0x0A.
#include <charconv>

#include "writers.h"

namespace corvane {

namespace {

// Adds the amount of every record (characters 29 to 36) to Amt. Throws
// WriteFailure on the first amount that does not convert. Only the first 36
// characters of a record are looked at.
void Generate_Total_BRI(const Records &Report, int64_t &Amt) {
    for (size_t i = 0; i < Report.size(); ++i)
        Amt += StrToInt32(field_of<29, 36>(line_prefix(Report, i, 36)));
}

}  // namespace

int32_t StrToInt32_general(sv V) {
    // from_chars takes a leading minus but no plus.
    if (!V.empty() && V[0] == '+') {
        V.remove_prefix(1);
        if (!V.empty() && V[0] == '-')
            throw WriteFailure("amount field has two signs");
    }
    int32_t value = 0;
    const char *end = V.data() + V.size();
    const auto [stop, error] = std::from_chars(V.data(), end, value);
    if (error != std::errc() || stop != end)
        throw WriteFailure("amount field is not a 32-bit decimal integer");
    return value;
}

int32_t settle_bri(Clock clock, sv ProcCode, sv MerchantID, sv DateTimeSettle, sv BatchSettle,
                   const Records &Report) noexcept {
    return guarded_export([&]() -> int32_t {
        const Moment moment = clock();
        std::string base;
        base.append(ProcCode).append("_").append(MerchantID).append("_");
        base.append(DateTimeSettle).append("_").append(BatchSettle);
        const auto files = output_files("SettlementBRI", moment, base, ".bri");
        if (!files)
            return 1;
        GuardedFile file(files->data);
        int64_t Total = 0;
        Generate_Total_BRI(Report, Total);

        std::string Header = zero_pad(static_cast<int64_t>(Report.size()), 8);
        Header.append(zero_pad(Total, 10)).append("00");
        write_line(file, Header, '\n');
        for (size_t i = 0; i < Report.size(); ++i)
            write_line(file, Report[i], '\n');
        file.close();
        return 0;
    });
}

}  // namespace corvane
