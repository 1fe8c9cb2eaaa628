// Mandiri settlement file: the records' two byte-swapped hexadecimal amount
// fields rewritten as decimal, a header with the line count and total, one
// line per record with shift and sequence number, and a trailer. Every line
// ends with 0x03 0x0A.
#include <vector>

#include "writers.h"

namespace corvane {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool equal_ignoring_case(sv a, sv b) {
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

// Every occurrence of pattern (letter case ignored), left to right, without
// scanning what was just inserted.
std::string replace_all(sv s, sv pattern, sv replacement) {
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        if (s.size() - i >= pattern.size() &&
            equal_ignoring_case(s.substr(i, pattern.size()), pattern)) {
            out.append(replacement);
            i += pattern.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// The rewritten copy of the report list, kept in one buffer.
class RewrittenCopy {
  public:
    void add(const std::string &line) {
        text_.append(line);
        ends_.push_back(text_.size());
    }
    size_t size() const { return ends_.size(); }
    sv operator[](size_t i) const {
        size_t begin = i == 0 ? 0 : ends_[i - 1];
        return sv(text_).substr(begin, ends_[i] - begin);
    }

  private:
    std::string text_;
    std::vector<size_t> ends_;
};

// Rewrites both amount fields of every record as zero-padded decimal and adds
// the first to Amt. Throws WriteFailure on a field that does not convert.
RewrittenCopy Generate_Total(const Records &Report, int64_t &Amt) {
    RewrittenCopy copy;
    for (size_t i = 0; i < Report.size(); ++i) {
        sv record = Report[i];
        sv amount = cut(record, 47, 54);
        int32_t value = HexToDecStr(amount);
        Amt += value;
        std::string amount_dec = zero_pad(static_cast<int64_t>(value), 8);
        sv last_amount = cut(record, 55, 62);
        std::string last_dec = zero_pad(static_cast<int64_t>(HexToDecStr(last_amount)), 8);
        std::string rewritten = replace_all(record, amount, amount_dec);
        copy.add(replace_all(rewritten, last_amount, last_dec));
    }
    return copy;
}

}  // namespace

int32_t HexToDecStr(sv V) {
    if (V.empty())
        throw WriteFailure("empty amount field");
    // Two-character groups in reverse order: 0A000000 reads as 0000000A.
    std::string reordered;
    while (!V.empty()) {
        size_t n = V.size() >= 2 ? 2 : 1;
        reordered.insert(0, V.substr(0, n));
        V.remove_prefix(n);
    }
    if (reordered.size() > 8)
        throw WriteFailure("amount field wider than 32 bits");
    uint32_t bits = 0;
    for (char c : reordered) {
        int d = hex_digit(c);
        if (d < 0)
            throw WriteFailure("amount field is not hexadecimal");
        bits = (bits << 4) | static_cast<uint32_t>(d);
    }
    return static_cast<int32_t>(bits);
}

int32_t settle_mandiri(Clock clock, sv InstID, sv ShiftID, sv TerminalID, sv DateTimeTrx,
                       sv DateTimeSettle, const Records &Report) noexcept {
    return guarded_export([&]() -> int32_t {
        const Moment moment = clock();
        std::string base;
        base.append(InstID).append(ShiftID).append(TerminalID).append("01");
        base.append(DateTimeTrx).append(DateTimeSettle);
        base.append(cut(DateTimeSettle, 2, 2)).append(cut(DateTimeSettle, 10, 10));
        base.append(cut(DateTimeSettle, 12, 12)).append(cut(TerminalID, 8, 8));
        if (!is_safe_base_name(base))
            return 1;

        const auto folder = daily_folder("SettlementMANDIRI", moment);
        const auto data = folder / path_of(base + ".txt");
        const auto marker = folder / path_of(base + ".ok");
        remove_marker(marker);

        GuardedFile file(data);
        int64_t total = 0;
        const RewrittenCopy records = Generate_Total(Report, total);
        const int64_t count = static_cast<int64_t>(records.size());

        std::string line = "PREPAID" + zero_pad(count + 2, 8) + zero_pad(total, 12);
        line.append(ShiftID).append(InstID).append(moment.ddmmyyyy()).append("\x03\n");
        file.write(line);
        for (size_t i = 0; i < records.size(); ++i) {
            line.assign(records[i]).append(ShiftID);
            line.append(zero_pad(static_cast<int64_t>(i + 1), 6)).append("\x03\n");
            file.write(line);
        }
        line.assign(InstID).append(zero_pad(count, 8)).append("\x03\n");
        file.write(line);
        file.close();

        create_marker(marker);
        return 0;
    });
}

}  // namespace corvane
