// BRI settlement file: a header with the record count and the amount total,
// then every report record copied unchanged. Every line ends with 0x0A.
#include <charconv>
#include <memory>
#include <new>

#include "writers.h"

namespace corvane {

namespace {

// Adds the amount of every record (characters 29 to 36) to Amt. Throws
// WriteFailure on the first amount that does not convert. The length of each
// record, which its line needs next, is kept in Lengths, so that a record is
// measured once (a length too large for it as UINT32_MAX, to be taken again).
// Without room for the lengths (nullptr), only the field is looked at.
void Generate_Total_BRI(const Records &Report, int64_t &Amt, uint32_t *Lengths) {
    if (Lengths == nullptr) {
        for (size_t i = 0; i < Report.size(); ++i)
            Amt += StrToInt32(field_of<29, 36>(line_prefix(Report, i, 36)));
        return;
    }
    for (size_t i = 0; i < Report.size(); ++i) {
        const sv record = Report[i];
        Lengths[i] = record.size() < UINT32_MAX ? static_cast<uint32_t>(record.size()) : UINT32_MAX;
        Amt += StrToInt32(field_of<29, 36>(record));
    }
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

Result settle_bri(const Context &context, sv ProcCode, sv MerchantID, sv DateTimeSettle,
                  sv BatchSettle, const Records &Report) noexcept {
    const auto base = [&] {
        std::string base;
        base.append(ProcCode).append("_").append(MerchantID).append("_");
        base.append(DateTimeSettle).append("_").append(BatchSettle);
        return base;
    };
    return settle(context, {"SettlementBRI", ".bri", false}, base, [&](Output &out) -> int32_t {
        GuardedFile file(out);
        int64_t Total = 0;
        const std::unique_ptr<uint32_t[]> Lengths(new (std::nothrow) uint32_t[Report.size()]);
        Generate_Total_BRI(Report, Total, Lengths.get());

        std::string Header = zero_pad(static_cast<int64_t>(Report.size()), 8);
        Header.append(zero_pad(Total, 10)).append("00");
        write_line(file, Header, '\n');
        // The record lines, formed in the file's buffer a stretch at a time;
        // a record whose line exceeds a stretch, or whose length is not kept,
        // goes by itself.
        constexpr size_t kStretch = size_t{64} << 10;
        for (size_t i = 0; i < Report.size();) {
            char *const stretch = file.room(kStretch);
            size_t used = 0;
            for (; stretch != nullptr && Lengths && i < Report.size(); ++i) {
                const size_t length = Lengths[i];
                if (length >= kStretch - used)  // also a length not kept (UINT32_MAX)
                    break;
                if (length != 0)
                    std::memcpy(stretch + used, Report[i].data(),
                                length);  // length kept: start only
                stretch[used + length] = '\n';
                used += length + 1;
            }
            file.commit(used);
            if (used == 0) {
                write_line(file, Report[i], '\n');
                ++i;
            }
        }
        file.close();
        return 0;
    });
}

}  // namespace corvane
