// BNI settlement file: header, records padded to 218 characters, and a
// trailer whose check field is the CRC-32 of the file written with
// "00000000" in its place. The file is therefore written twice.
#include <cstring>

#include "writers.h"

namespace corvane {

namespace {

constexpr size_t kRecordWidth = 218;

void write_pass(const std::filesystem::path &data, GuardedFile::Open open, sv MerchantID,
                sv TerminalID, const Records &Report, sv check) {
    const std::string spaces(kRecordWidth, ' ');
    GuardedFile file(data, open);
    std::string header = "H01";
    header.append(MerchantID).append(TerminalID).push_back('\n');
    file.write(header);
    for (size_t i = 0; i < Report.size(); ++i) {
        sv record = Report[i];
        const size_t pad = record.size() < kRecordWidth ? kRecordWidth - record.size() : 0;
        const size_t size = record.size() + pad + 1;
        if (char *line = file.room(size)) {  // the line formed in the file's buffer
            if (!record.empty())
                std::memcpy(line, record.data(), record.size());
            std::memset(line + record.size(), ' ', pad);
            line[size - 1] = '\n';
            file.commit(size);
            continue;
        }
        file.write(record);
        file.write(sv(spaces).substr(0, pad));
        file.write('\n');
    }
    file.write('T');
    file.write(zero_pad(static_cast<int64_t>(Report.size()), 6));
    file.write(check);
    file.close();
}

}  // namespace

int32_t settle_bni(Clock clock, sv MerchantID, sv TerminalID, sv DateSettle, sv TimeSettle,
                   const Records &Report) noexcept {
    return guarded_export([&]() -> int32_t {
        const Moment moment = clock();
        std::string base;
        base.append(MerchantID).append(TerminalID).append(DateSettle).append(TimeSettle);
        const auto files = output_files("SettlementBNI", moment, base, ".txt");
        if (!files)
            return 1;
        const auto &data = files->data;
        const auto &marker = files->marker;
        remove_marker(marker);

        write_pass(data, GuardedFile::Open::truncate, MerchantID, TerminalID, Report, "00000000");
        uint32_t crc = 0;
        if (!CrcMyFile(data, crc))
            return 1;
        char check[16];
        std::snprintf(check, sizeof check, "%08x", static_cast<unsigned>(crc));
        // The final file has the first pass's length: written over it in place.
        write_pass(data, GuardedFile::Open::in_place, MerchantID, TerminalID, Report, check);

        create_marker(marker);
        return 0;
    });
}

}  // namespace corvane
