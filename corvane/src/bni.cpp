// BNI settlement file: header, records padded to 218 characters, and a
// trailer whose check field is the CRC-32 of the file written with
// "00000000" in its place. The file is therefore written twice.
#include <cstring>

#include "writers.h"

namespace corvane {

namespace {

constexpr size_t kRecordWidth = 218;

// Copies n bytes in pieces of a fixed size, the last piece ending at n and
// overlapping the one before where n is not a multiple: a record is short,
// and the compiler's own inline copy of a bounded length (a string move
// instruction) costs more than the whole line otherwise.
inline void copy_short(char *to, const char *from, size_t n) {
    if (n >= 16) {
        for (size_t i = 0; i + 16 < n; i += 16)
            std::memcpy(to + i, from + i, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n >= 2) {
        std::memcpy(to, from, 2);
        std::memcpy(to + n - 2, from + n - 2, 2);
    } else if (n == 1) {
        to[0] = from[0];
    }
}

void write_pass(Output &out, GuardedFile::Open open, GuardedFile::Sync sync, sv MerchantID,
                sv TerminalID, const Records &Report, sv check) {
    const std::string spaces(kRecordWidth, ' ');
    GuardedFile file(out, open);
    std::string header = "H01";
    header.append(MerchantID).append(TerminalID).push_back('\n');
    file.write(header);
    for (size_t i = 0; i < Report.size(); ++i) {
        sv record = Report[i];
        if (record.size() <= kRecordWidth) {
            // The line formed in the file's buffer: a field of spaces of the
            // fixed width (stores of a known size), the record over its start.
            if (char *line = file.room(kRecordWidth + 1)) {
                std::memset(line, ' ', kRecordWidth);
                copy_short(line, record.data(), record.size());
                line[kRecordWidth] = '\n';
                file.commit(kRecordWidth + 1);
                continue;
            }
        }
        // Longer than the field: written whole, unpadded.
        const size_t pad = record.size() < kRecordWidth ? kRecordWidth - record.size() : 0;
        file.write(record);
        file.write(sv(spaces).substr(0, pad));
        file.write('\n');
    }
    file.write('T');
    file.write(zero_pad(static_cast<int64_t>(Report.size()), 6));
    file.write(check);
    file.close(sync);
}

}  // namespace

Result settle_bni(const Context &context, sv MerchantID, sv TerminalID, sv DateSettle,
                  sv TimeSettle, const Records &Report) noexcept {
    const auto base = [&] {
        std::string base;
        base.append(MerchantID).append(TerminalID).append(DateSettle).append(TimeSettle);
        return base;
    };
    return settle(context, {"SettlementBNI", ".txt", true}, base, [&](Output &out) -> int32_t {
        // The first pass is written again at once: only the second is flushed.
        write_pass(out, GuardedFile::Open::truncate, GuardedFile::Sync::later, MerchantID,
                   TerminalID, Report, "00000000");
        uint32_t crc = 0;
        if (!CrcMyFile(out.data(), crc))
            throw WriteFailure("can't read the data file back", Reason::crc);
        char check[16];
        std::snprintf(check, sizeof check, "%08x", static_cast<unsigned>(crc));
        // The final file has the first pass's length: written over it in place.
        write_pass(out, GuardedFile::Open::in_place, GuardedFile::Sync::now, MerchantID, TerminalID,
                   Report, check);
        return 0;
    });
}

}  // namespace corvane
