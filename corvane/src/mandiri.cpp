// Mandiri settlement file: the records' two byte-swapped hexadecimal amount
// fields rewritten as decimal, a header with the line count and total, one
// line per record with shift and sequence number, and a trailer. Every line
// ends with 0x03 0x0A. All amounts are read and checked before the first line
// is written; each record is then rewritten as its line is formed, so the
// call needs no copy of the whole list. A long list is read and formed in
// parts side by side (stretches.h).
#include <charconv>
#include <cstring>
#include <vector>

#include "mandiri_record.h"
#include "stretches.h"
#include "writers.h"

namespace corvane {

namespace {

using mandiri::amount_text;
using mandiri::last_amount_text;

// Adds the amount value of every record to Amt, the parts of the list side
// by side on `threads` threads. Throws WriteFailure on the first field of
// either kind that does not convert, before anything is written.
void Generate_Total(const Records &Report, int64_t &Amt, unsigned threads) {
    std::vector<int64_t> sums(part_count(Report.size(), threads));
    for_parts(Report.size(), threads, [&](size_t part, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const sv record = Report[i];
            sums[part] += HexToDecStr(amount_text(record));
            HexToDecStr(last_amount_text(record));
        }
    });
    for (const int64_t sum : sums)
        Amt += sum;
}

// The decimal text of a value, zero-padded to `width` characters in buf (the
// zeros go in front of a minus sign, so -1 reads 000000-1 in 8).
template <typename Value>
sv padded_decimal(Value value, size_t width, char (&buf)[32]) {
    char digits[24];
    const char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const size_t n = static_cast<size_t>(end - digits), zeros = n < width ? width - n : 0;
    std::memset(buf, '0', zeros);
    std::memcpy(buf + zeros, digits, n);
    return sv(buf, zeros + n);
}

// Appends the record to out with both amount fields rewritten as zero-padded
// decimal (mandiri_record.h).
void put_rewritten(sv record, std::string &scratch, std::string &out) {
    char amount_buf[32], last_buf[32];
    const sv amount_dec =
        padded_decimal(HexToDecStr(amount_text(record)), mandiri::kFieldWidth, amount_buf);
    const sv last_dec =
        padded_decimal(HexToDecStr(last_amount_text(record)), mandiri::kFieldWidth, last_buf);
    mandiri::rewrite(record, amount_dec, last_dec, scratch, out);
}

}  // namespace

int32_t HexToDecStr(sv V) {
    if (V.empty())
        throw WriteFailure("empty amount field");
    if (V.size() > 8)
        throw WriteFailure("amount field wider than 32 bits");
    // Two-character groups in reverse order: 0A000000 reads as 0000000A.
    char swapped[8];
    size_t n = 0;
    for (size_t at = (V.size() + 1) / 2 * 2; at > 0; at -= 2)
        for (size_t k = at - 2; k < at && k < V.size(); ++k)
            swapped[n++] = V[k];
    return HexToInt32(sv(swapped, n));
}

Result settle_mandiri(const Context &context, sv InstID, sv ShiftID, sv TerminalID, sv DateTimeTrx,
                      sv DateTimeSettle, const Records &Report) noexcept {
    const auto base = [&] {
        return joined({InstID, ShiftID, TerminalID, "01", DateTimeTrx, DateTimeSettle,
                       cut(DateTimeSettle, 2, 2), cut(DateTimeSettle, 10, 10),
                       cut(DateTimeSettle, 12, 12), cut(TerminalID, 8, 8)});
    };
    return settle(context, {"SettlementMANDIRI", ".txt", true}, base, [&](Output &out) -> int32_t {
        GuardedFile file(out);
        const int64_t count = static_cast<int64_t>(Report.size());
        // The header waits for the total of the whole list, and a record
        // that does not convert leaves the file empty; the first stretches
        // of lines are formed meanwhile.
        auto header = [&] {
            int64_t total = 0;
            Generate_Total(Report, total, context.threads);
            std::string line = "PREPAID" + zero_pad(count + 2, 8) + zero_pad(total, 12);
            line.append(ShiftID).append(InstID).append(out.moment().ddmmyyyy()).append("\x03\n");
            file.write(line);
        };
        auto form = [&](size_t first, size_t last, std::string &lines) {
            std::string scratch;
            char sequence[32];
            lines.reserve((last - first) * (Report[first].size() + ShiftID.size() + 8));
            for (size_t i = first; i < last; ++i) {
                put_rewritten(Report[i], scratch, lines);
                lines.append(ShiftID).append(padded_decimal(i + 1, 6, sequence)).append("\x03\n");
            }
        };
        write_stretches(file, Report.size(), context.threads, header, form);
        file.write(std::string(InstID).append(zero_pad(count, 8)).append("\x03\n"));
        file.close();
        return 0;
    });
}

}  // namespace corvane
