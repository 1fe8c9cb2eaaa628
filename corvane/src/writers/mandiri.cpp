// Mandiri settlement file: the records' two byte-swapped hexadecimal amount
// fields rewritten as decimal, a header with the line count and total, one
// line per record with shift and sequence number, and a trailer. Every line
// ends with 0x03 0x0A. Each record is rewritten as its line is formed, so the
// call needs no copy of the whole list. In the plain form all amounts are
// read and checked before the header is written; a long list is instead
// formed in stretches side by side (stretches.h) and written as they come,
// the header's place held until the total is known, and a record that does
// not convert cuts the file back, so that it is left empty all the same.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "mandiri_record.h"
#include "stretches.h"
#include "writers.h"

namespace corvane {

namespace {

using mandiri::amount_text;
using mandiri::last_amount_text;

// Adds the amount value of every record to Amt. Throws WriteFailure on the
// first field of either kind that does not convert, before anything is
// written.
void Generate_Total(const Records &Report, int64_t &Amt) {
    for (size_t i = 0; i < Report.size(); ++i) {
        const sv record = Report[i];
        Amt += HexToDecStr(amount_text(record));
        HexToDecStr(last_amount_text(record));
    }
}

// "00" to "99", two characters each.
constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// The decimal text of a value, zero-padded to `width` characters, in buf (the
// zeros go in front of a minus sign, so -1 reads 000000-1 in 8): written
// from the last digit back, two at a time, over zeros.
template <typename Value>
sv padded_decimal(Value value, size_t width, char (&buf)[32]) {
    const bool negative = std::cmp_less(value, 0);
    auto u = static_cast<uint64_t>(value);
    if (negative)
        u = 0 - u;
    std::memset(buf, '0', sizeof buf);
    char *p = buf + sizeof buf;
    for (; u >= 100; u /= 100)
        std::memcpy(p -= 2, &kDigitPairs[u % 100 * 2], 2);
    if (u >= 10)
        std::memcpy(p -= 2, &kDigitPairs[u * 2], 2);
    else
        *--p = static_cast<char>('0' + u);
    if (negative)
        *--p = '-';
    // (A width beyond buf, which no line asks for, gets as many zeros as fit.)
    const size_t size =
        std::min(std::max(static_cast<size_t>(buf + sizeof buf - p), width), sizeof buf);
    return sv(buf + sizeof buf - size, size);
}

// Appends the record to out with both amount fields rewritten as zero-padded
// decimal (mandiri_record.h); returns its amount value.
int32_t put_rewritten(sv record, std::string &scratch, std::string &out) {
    char amount_buf[32], last_buf[32];
    const int32_t amount = HexToDecStr(amount_text(record));
    const sv amount_dec = padded_decimal(amount, mandiri::kFieldWidth, amount_buf);
    const sv last_dec =
        padded_decimal(HexToDecStr(last_amount_text(record)), mandiri::kFieldWidth, last_buf);
    mandiri::rewrite(record, amount_dec, last_dec, scratch, out);
    return amount;
}

// The fast form of a long list: the header's place held for a total of
// twelve characters, the lines written at once as they are formed on
// `threads` threads (lines(threads) writes them and returns their total),
// and the header written over its place once the total is known. A record
// that does not convert cuts the file back to what it held before, as the
// plain form leaves it; so does a total whose text is wider than its place
// (it is carried in 64 bits), after which the file is written again in the
// plain order, header first.
template <typename Header, typename Lines>
void write_ahead_of_total(GuardedFile &file, const Header &header, const Lines &lines,
                          unsigned threads) {
    const uint64_t at = file.size();
    const std::string held = header(0);
    file.write(held);
    int64_t total = 0;
    try {
        total = lines(threads);
    } catch (const WriteFailure &failure) {
        if (failure.reason == Reason::record)
            file.truncate(at);
        throw;
    }
    const std::string line = header(total);
    if (line.size() == held.size()) {
        file.write_at(at, line);
        return;
    }
    file.truncate(at);
    file.write(line);
    lines(threads);
}

}  // namespace

Result settle_mandiri(const Context &context, sv InstID, sv ShiftID, sv TerminalID, sv DateTimeTrx,
                      sv DateTimeSettle, const Records &Report) noexcept {
    const auto base = [&] {
        return joined({InstID, ShiftID, TerminalID, "01", DateTimeTrx, DateTimeSettle,
                       cut(DateTimeSettle, 2, 2), cut(DateTimeSettle, 10, 10),
                       cut(DateTimeSettle, 12, 12), cut(TerminalID, 8, 8)});
    };
    return settle(context, {"SettlementMANDIRI", ".txt", true}, base, [&](Output &out) -> int32_t {
        GuardedFile file(out);
        const size_t count = Report.size();
        auto header = [&](int64_t total) {
            std::string line = "PREPAID" + zero_pad(static_cast<int64_t>(count) + 2, 8);
            line.append(zero_pad(total, 12)).append(ShiftID).append(InstID);
            return line.append(out.moment().ddmmyyyy()).append("\x03\n");
        };
        auto form = [&](size_t first, size_t last, std::string &lines) {
            std::string scratch;
            char sequence[32];
            int64_t sum = 0;
            lines.reserve((last - first) * (Report[first].size() + ShiftID.size() + 8));
            for (size_t i = first; i < last; ++i) {
                sum += put_rewritten(Report[i], scratch, lines);
                lines.append(ShiftID).append(padded_decimal(i + 1, 6, sequence)).append("\x03\n");
            }
            return sum;
        };
        if (context.threads < 2 || count <= kStretch) {
            // The plain form: every amount read, then the header, then the
            // lines; a record that does not convert leaves the file empty.
            int64_t total = 0;
            Generate_Total(Report, total);
            file.write(header(total));
            write_stretches(file, count, 1, form);
        } else {
            write_ahead_of_total(
                file, header,
                [&](unsigned threads) { return write_stretches(file, count, threads, form); },
                context.threads);
        }
        file.write(
            std::string(InstID).append(zero_pad(static_cast<int64_t>(count), 8)).append("\x03\n"));
        file.close();
        return 0;
    });
}

}  // namespace corvane
