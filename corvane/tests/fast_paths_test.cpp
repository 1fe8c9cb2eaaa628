// The writers against plain forms of their layouts written here, over
// generated inputs that gather around the edges: signs, leading zeros, bytes
// next to the digits, the 32-bit limits, short and long records, contents
// larger than one buffer. Mandiri's rewrite in place and its long lists
// formed side by side, and BCA's fixed-width detail records, are fast forms
// beside the plain ones in the writers; the files show whether both give the
// layout's bytes.
#include <cctype>
#include <charconv>
#include <climits>
#include <optional>
#include <random>

#include "support.h"

namespace corvane::test {
namespace {

// --- the plain forms ---------------------------------------------------

// An optional sign, then decimal digits, within the signed 32-bit range.
std::optional<int32_t> plain_decimal(std::string_view v) {
    if (!v.empty() && v[0] == '+') {
        v.remove_prefix(1);
        if (!v.empty() && v[0] == '-')
            return std::nullopt;
    }
    int32_t value = 0;
    const char *end = v.data() + v.size();
    const auto [stop, error] = std::from_chars(v.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// One to eight hexadecimal digits as a 32-bit pattern taken as signed.
std::optional<int32_t> plain_hex(std::string_view v) {
    uint32_t bits = 0;
    const char *end = v.data() + v.size();
    const auto [stop, error] = std::from_chars(v.data(), end, bits, 16);
    if (v.empty() || v.size() > 8 || error != std::errc() || stop != end)
        return std::nullopt;
    return static_cast<int32_t>(bits);
}

std::optional<int32_t> quick(int32_t (*parse)(std::string_view), std::string_view v) {
    try {
        return parse(v);
    } catch (const WriteFailure &) {
        return std::nullopt;
    }
}

// The writers' settings for a list of `count` records: a long list is
// written in turn and side by side.
std::vector<unsigned> thread_counts(size_t count) {
    if (count < 20000)
        return {side_threads()};
    return {1, 3, side_threads()};
}

Context on_threads(unsigned threads) {
    Context context(fixed_clock);
    context.threads = threads;
    return context;
}

// --- generated inputs --------------------------------------------------

class Inputs {
  public:
    explicit Inputs(uint32_t seed) : random_(seed) {}
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    char pick(std::string_view from) { return from[below(from.size())]; }

    // Mostly digits; otherwise signs, bytes next to '0' and '9' in the code
    // table, letters, and bytes whose high bits would carry.
    char amount_byte() {
        static const std::string kOdd =
            std::string("+- /:aAfFgGx\x7f\x80\xb0\xb9\xfa\xff", 18) + std::string(1, '\0');
        return below(4) != 0 ? static_cast<char>('0' + below(10)) : pick(kOdd);
    }
    // Mostly hexadecimal digits of either case; otherwise their neighbours.
    char hex_byte() {
        static const std::string kHex = "0123456789abcdefABCDEF";
        return below(6) != 0 ? pick(kHex) : pick("gG/:@`+- xX\x80\xff");
    }
    std::string amount(size_t length) {
        std::string s;
        for (size_t k = 0; k < length; ++k)
            s.push_back(amount_byte());
        return s;
    }
    std::string digits(size_t length) {
        std::string s;
        for (size_t k = 0; k < length; ++k)
            s.push_back(static_cast<char>('0' + below(10)));
        return s;
    }
    std::string text(size_t length) {
        std::string s;
        for (size_t k = 0; k < length; ++k)
            s.push_back(static_cast<char>(0x20 + below(0x5f)));
        return s;
    }

  private:
    std::mt19937 random_;
};

// Decimal texts near the edges: every value around the limits of eight
// digits and of 32 bits, in the widths of the layouts, with and without sign.
std::vector<std::string> decimal_edges() {
    std::vector<std::string> out;
    for (int64_t v :
         {int64_t{0}, int64_t{1}, int64_t{9}, int64_t{99999999}, int64_t{100000000},
          int64_t{999999999}, int64_t{INT32_MAX} - 1, int64_t{INT32_MAX}, int64_t{INT32_MAX} + 1,
          int64_t{4294967295}, int64_t{4294967296}, int64_t{9999999999}}) {
        for (size_t width : {size_t{0}, size_t{8}, size_t{10}, size_t{12}}) {
            const std::string digits = zero_pad(v, width);
            for (const char *sign : {"", "+", "-", "+-", "--"})
                out.push_back(sign + digits);
        }
    }
    return out;
}

TEST(QuickDecimal, AgreesWithThePlainForm) {
    std::vector<std::string> cases = decimal_edges();
    Inputs in(1);
    for (int n = 0; n < 300000; ++n) {
        // The layouts' widths most often, every other length up to 12 too.
        const size_t length = in.below(3) == 0 ? in.below(13) : (in.below(2) ? 8 : 10);
        cases.push_back(in.amount(length));
    }
    for (const std::string &text : cases)
        ASSERT_EQ(quick(StrToInt32, text), plain_decimal(text)) << '"' << text << '"';
}

TEST(QuickHex, AgreesWithThePlainForm) {
    std::vector<std::string> cases = {"",          "0",        "7FFFFFFF", "80000000",
                                      "ffffffff",  "FFFFFFFF", "000003E8", "000003e8",
                                      "100000000", "0x10",     "-1",       "+1"};
    Inputs in(2);
    for (int n = 0; n < 300000; ++n) {
        std::string s;
        const size_t length = in.below(2) ? 8 : in.below(10);
        for (size_t k = 0; k < length; ++k)
            s.push_back(in.hex_byte());
        cases.push_back(s);
    }
    for (const std::string &text : cases)
        ASSERT_EQ(quick(HexToInt32, text), plain_hex(text)) << '"' << text << '"';
}

// --- whole files -------------------------------------------------------

using QuickFiles = InTempDir;

// A record of the length the generator picks from `lengths`, with an amount
// field of `digits` plain digits from `first` on (as far as the record goes).
std::string record_of(Inputs &in, const std::vector<size_t> &lengths, size_t first, size_t digits) {
    std::string r = in.text(lengths[in.below(lengths.size())]);
    for (size_t k = 0; k < digits && first - 1 + k < r.size(); ++k)
        r[first - 1 + k] = static_cast<char>('0' + in.below(in.below(5) == 0 ? 3 : 10));
    return r;
}

// The BRI file as its layout reads: header with count and total, then every
// record and a line end. nullopt when an amount does not convert.
std::optional<std::string> plain_bri(const std::vector<std::string> &records) {
    int64_t total = 0;
    for (const auto &r : records) {
        const auto amount = plain_decimal(cut(r, 29, 36));
        if (!amount)
            return std::nullopt;
        total += *amount;
    }
    std::string out =
        zero_pad(static_cast<int64_t>(records.size()), 8) + zero_pad(total, 10) + "00\n";
    for (const auto &r : records)
        out += r + "\n";
    return out;
}

TEST_F(QuickFiles, BriMatchesThePlainForm) {
    Inputs in(3);
    const std::vector<size_t> lengths = {0, 1, 28, 29, 30, 35, 36, 37, 77, 77, 77, 200};
    for (size_t count : {size_t{0}, size_t{1}, size_t{40}, size_t{20000}}) {
        for (int round = 0; round < 4; ++round) {
            std::vector<std::string> records;
            for (size_t i = 0; i < count; ++i) {
                std::string r = record_of(in, {77}, 29, 8);
                if (round == 1 && in.below(count) == 0)  // now and then a short or odd one
                    r = record_of(in, lengths, 29, 8);
                if (round == 2 && in.below(count) == 0)
                    r.replace(28, 8, in.amount(8));
                records.push_back(r);
            }
            if (round == 3 && count > 0) {  // longer than the file's buffer, and a long one
                records[in.below(count)] = record_of(in, {(size_t{3} << 20) + 5}, 29, 8);
                records[in.below(count)] = record_of(in, {70000}, 29, 8);
            }
            SCOPED_TRACE(testing::Message() << count << " records, round " << round);
            ReportList list(records);
            const auto expected = plain_bri(records);
            ASSERT_EQ(settle_bri(fixed_clock, "808147", "000001987110004", "20180828144519", "01",
                                 list.records()),
                      expected ? 0 : 1);
            EXPECT_EQ(read_file(fs::path("SettlementBRI") / kFixedDay /
                                "808147_000001987110004_20180828144519_01.bri"),
                      expected.value_or(""));
        }
    }
}

// The BCA file as its layout reads: each field cut from its range.
std::optional<std::string> plain_bca(const std::vector<std::string> &records, sv DateSettle,
                                     sv TerminalID, sv BatchNo, sv TimeSettle) {
    int64_t total = 0;
    for (const auto &r : records) {
        const auto amount = plain_decimal(cut(r, 47, 56));
        if (!amount)
            return std::nullopt;
        total += *amount;
    }
    const std::string count = zero_pad(static_cast<int64_t>(records.size()), 6);
    std::string out = "BULKFILE02";
    std::string mid;
    for (const auto &r : records) {
        auto f = [&r](size_t first, size_t last) { return std::string(cut(r, first, last)); };
        mid = zero_pad(cut(r, 124, 135), 15);
        out += "0220" + f(1, 16) + f(162, 165) + f(47, 56) + "00" + count + f(31, 36) + f(27, 30) +
               "021" + "006" + "00" + f(136, 143) + mid + count + f(57, 57) + f(7, 8) + f(17, 22) +
               f(1, 16) + f(37, 46) + "00" + f(7, 16) + f(74, 89) + f(114, 119) + f(106, 113) +
               f(90, 105) + f(66, 73) + f(120, 123) + f(144, 159) + f(23, 26) + f(58, 65) +
               f(160, 161) + f(166, 185);
    }
    const sv month_day =
        DateSettle.size() > 4 ? DateSettle.substr(DateSettle.size() - 4) : DateSettle;
    out += "0500" + std::string(TerminalID) + mid + zero_pad(BatchNo, 6) +
           zero_pad(static_cast<int64_t>(records.size()), 3) + zero_pad(total, 10) + "00" +
           std::string(TimeSettle) + std::string(month_day) + std::string(cut(DateSettle, 1, 4)) +
           std::string(182, ' ');
    return out;
}

TEST_F(QuickFiles, BcaMatchesThePlainForm) {
    Inputs in(4);
    const std::vector<size_t> lengths = {0,   1,   46,  47,  50,  56,  57,  123,
                                         124, 130, 135, 136, 184, 185, 186, 400};
    const std::vector<size_t> convertible = {47, 50, 56, 57, 123, 124, 130, 135, 136, 184, 400};
    // 5,000 records are more than the file's buffer holds: their detail
    // records reach the file in more than one write. So that such a list
    // makes a file, its amounts convert (a leading zero) and so do its short
    // records, but for the one bad amount of round 2, near the end.
    for (size_t count : {size_t{0}, size_t{1}, size_t{30}, size_t{5000}}) {
        for (int round = 0; round < 3; ++round) {
            const bool long_list = count >= 5000;
            std::vector<std::string> records;
            for (size_t i = 0; i < count; ++i) {
                std::string r = record_of(in, {185}, 47, 10);
                if (round == 1 && in.below(4) == 0)
                    r = record_of(in, long_list ? convertible : lengths, 47, 10);
                if (long_list)
                    r[46] = '0';
                if (round == 2 && !long_list && in.below(count) == 0)
                    r.replace(46, 10, in.amount(10));
                records.push_back(r);
            }
            if (long_list && round == 2)
                records[count - count / 15].replace(46, 10, "00000x0010");
            SCOPED_TRACE(testing::Message() << count << " records, round " << round);
            ReportList list(records);
            const auto expected = plain_bca(records, "20181030", "EPC00001", "001", "103011");
            if (long_list) {
                ASSERT_EQ(expected.has_value(), round != 2);
            }
            ASSERT_EQ(
                settle_bca(fixed_clock, "20181030", "EPC00001", "001", "103011", list.records()),
                expected ? 0 : 1);
            EXPECT_EQ(
                read_file(fs::path("SettlementBCA") / kFixedDay / "20181030EPC00001001103011.txn"),
                expected.value_or(""));
        }
    }
}

TEST_F(QuickFiles, MultiBankMatchesThePlainForm) {
    Inputs in(5);
    const std::string codes = "0321 54c9C";
    const char kIssuerCodes[] = {'0', '3', '2', '1', '5', '4', 'c'};
    for (size_t count : {size_t{0}, size_t{1}, size_t{50}, size_t{5000}}) {
        for (int round = 0; round < 3; ++round) {
            std::vector<std::string> records;
            for (size_t i = 0; i < count; ++i) {
                size_t length = 457;
                if (round == 1 && in.below(5) == 0)
                    length = std::vector<size_t>{449, 450, 451, 453, 456, 458, 600}[in.below(7)];
                std::string r = in.text(length);
                r[0] = in.pick(codes);
                for (size_t k = 449; k < std::min<size_t>(457, r.size()); ++k)
                    r[k] = round == 2 && in.below(4 * count) == 0
                               ? in.hex_byte()
                               : in.pick("0123456789abcdefABCDEF");
                records.push_back(r);
            }
            if (round == 1 && count > 0) {  // longer than the file's buffer
                std::string r = std::string(1, '5') + in.text(2u << 20);
                r.replace(449, 8, "000003E8");
                records[in.below(count)] = r;
            }

            // The tallies as the layout reads them, handed in as the
            // caller's totals so that every check passes.
            std::optional<std::string> expected;
            IssuerTotals totals;
            int64_t total = 0, tallies[7][2] = {};
            bool readable = true;
            for (const auto &r : records) {
                const auto amount = plain_hex(cut(r, 450, 457));
                if (!amount) {
                    readable = false;
                    break;
                }
                total += *amount;
                for (int x = 0; x < 7; ++x)
                    if (r[0] == kIssuerCodes[x]) {
                        tallies[x][0] += 1;
                        tallies[x][1] += *amount;
                    }
            }
            int64_t *fields[7][2] = {{&totals.TotalTrxMandiri, &totals.TotalAmountMandiri},
                                     {&totals.TotalTrxBNI, &totals.TotalAmountBNI},
                                     {&totals.TotalTrxBRI, &totals.TotalAmountBRI},
                                     {&totals.TotalTrxBRIJava, &totals.TotalAmountBRIJava},
                                     {&totals.TotalTrxBCA, &totals.TotalAmountBCA},
                                     {&totals.TotalTrxDKI, &totals.TotalAmountDKI},
                                     {&totals.TotalTrxQDX, &totals.TotalAmountQDX}};
            if (readable) {
                std::string out =
                    zero_pad(static_cast<int64_t>(records.size()), 6) + zero_pad(total, 9) + "\n";
                int64_t issuers = 0;
                for (int x = 0; x < 7; ++x) {
                    *fields[x][0] = tallies[x][0];
                    *fields[x][1] = tallies[x][1];
                    if (tallies[x][0] > 0) {
                        out += "0" + std::to_string(x + 1) + zero_pad(tallies[x][0], 6) +
                               zero_pad(tallies[x][1], 9) + "\n";
                        ++issuers;
                    }
                }
                for (const auto &r : records)
                    out += std::string(cut(r, 2, 449)) + "\n";
                const int64_t lines = 2 + issuers + static_cast<int64_t>(records.size());
                out += "07" + zero_pad(issuers, 2) + zero_pad(lines, 4);
                expected = out;
            }
            SCOPED_TRACE(testing::Message() << count << " records, round " << round);
            ReportList list(records);
            std::string message;
            ASSERT_EQ(settle_single(fixed_clock, "07", "LOC01", "20181030100000", "20181030110000",
                                    "3", totals, list.records(), message),
                      expected ? 0 : 1);
            EXPECT_EQ(message, "");
            EXPECT_EQ(read_file(fs::path("SettlementSingle") / kFixedDay /
                                "07LOC012018103010000020181030110000"
                                "0000_3.txt"),
                      expected.value_or(""));
        }
    }
}

// Every occurrence of pattern in s, left to right and letter case ignored,
// replaced; the search goes on after what it put in.
std::string plain_replace_all(const std::string &s, sv pattern, sv replacement) {
    auto folded = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    std::string out;
    size_t i = 0;
    while (i + pattern.size() <= s.size()) {
        size_t k = 0;
        while (k < pattern.size() && folded(s[i + k]) == folded(pattern[k]))
            ++k;
        if (k == pattern.size()) {
            out += replacement;
            i += pattern.size();
        } else {
            out += s[i++];
        }
    }
    return out + s.substr(i);
}

// Two-character groups in reverse order, then as a signed 32-bit value.
std::optional<int32_t> plain_swapped_hex(sv v) {
    if (v.empty() || v.size() > 8)
        return std::nullopt;
    std::string swapped;
    for (size_t group = (v.size() + 1) / 2; group-- > 0;)
        swapped += v.substr(2 * group, 2);
    return plain_hex(swapped);
}

// The Mandiri file as its layout reads, with ShiftID "0002" and InstID "0003".
std::optional<std::string> plain_mandiri(const std::vector<std::string> &records) {
    int64_t total = 0;
    std::string lines;
    size_t sequence = 0;
    for (const auto &r : records) {
        const auto amount = plain_swapped_hex(cut(r, 47, 54));
        const auto last = plain_swapped_hex(cut(r, 55, 62));
        if (!amount || !last)
            return std::nullopt;
        total += *amount;
        const std::string first =
            plain_replace_all(r, cut(r, 47, 54), zero_pad(std::to_string(*amount), 8));
        lines += plain_replace_all(first, cut(r, 55, 62), zero_pad(std::to_string(*last), 8)) +
                 "0002" + zero_pad(static_cast<int64_t>(++sequence), 6) + "\x03\n";
    }
    const auto count = static_cast<int64_t>(records.size());
    return "PREPAID" + zero_pad(count + 2, 8) + zero_pad(total, 12) + "0002" + "0003" + kFixedDay +
           "\x03\n" + lines + "0003" + zero_pad(count, 8) + "\x03\n";
}

TEST_F(QuickFiles, MandiriMatchesThePlainForm) {
    Inputs in(6);
    // A field of either case, at times one whose decimal text is longer than
    // eight characters, one of zeros, one with a byte that is not a digit.
    auto field = [&](int round) {
        std::string f;
        switch (in.below(8)) {
            case 0:
                f = "00000000";
                break;
            case 1:  // 100000000 and more, or below -9999999
                f = std::string(1, in.pick("0123456789abcdef")) + in.pick("0123456789ABCDEF") +
                    "e1f5" + in.pick("0123456789abcdefABCDEF") + in.pick("123456789abcdefABCDEF");
                break;
            default:
                for (int k = 0; k < 6; ++k)
                    f.push_back(in.pick("0123456789abcdefABCDEF"));
                f += "00";
        }
        if (round == 2 && in.below(200) == 0)
            f[in.below(8)] = in.hex_byte();
        return f;
    };
    // Copies of the fields elsewhere in the record, in the other case too,
    // overlapping now and then, so that each is replaced more than once.
    auto record = [&](int round) {
        std::string r = in.text(94);
        for (size_t k = 0; k < r.size(); ++k)
            if (in.below(3) != 0)
                r[k] = in.pick("0123456789abcdefABCDEF");
        r.replace(46, 8, field(round));
        r.replace(54, 8, field(round));
        for (int copies = static_cast<int>(in.below(4)); copies-- > 0;) {
            std::string f = r.substr(in.below(2) ? 46 : 54, 8);
            for (char &c : f)
                if (in.below(2))
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t at = in.below(94 - 8 + 1);
            r.replace(at, 8, in.below(3) == 0 ? f.substr(0, 5) + f : f);
            r.resize(94);
        }
        if (round == 1 && in.below(10) == 0) {  // short, long, far longer than a buffer
            const size_t length = std::vector<size_t>{
                0, 47, 53, 54, 58, 62, 63, 300, (size_t{1} << 20) + 7}[in.below(9)];
            r.resize(length, '0');
        }
        return r;
    };
    // A record whose two fields convert.
    auto converting = [&](int round) {
        std::string r;
        do
            r = record(round);
        while (!plain_swapped_hex(cut(r, 47, 54)) || !plain_swapped_hex(cut(r, 55, 62)));
        return r;
    };
    // 40,000 records are formed in stretches side by side (on one thread, in
    // turn, on three and on the machine's number); a field that does not
    // convert in the last stretch leaves the file empty.
    for (size_t count : {size_t{0}, size_t{1}, size_t{60}, size_t{40000}}) {
        for (int round = 0; round < 3; ++round) {
            std::vector<std::string> records;
            // A long list holds records whose fields convert, now and then
            // (round 1) an unusual one, and in round 2 the one bad field put
            // in below.
            for (size_t i = 0; i < count; ++i) {
                if (count > 1000 && (round != 1 || in.below(100) != 0))
                    records.push_back(converting(0));
                else
                    records.push_back(record(round));
            }
            if (count > 1000 && round == 2)
                records[count - count / 40].replace(54, 8, "0000g000");
            ReportList list(records);
            const auto expected = plain_mandiri(records);
            if (count > 1000 && round != 1) {
                ASSERT_EQ(expected.has_value(), round == 0);
            }
            for (const unsigned threads : thread_counts(count)) {
                SCOPED_TRACE(testing::Message() << count << " records, round " << round << ", "
                                                << threads << " threads");
                ASSERT_EQ(settle_mandiri(on_threads(threads), "0003", "0002", "01234567",
                                         "221020182048", "221020182048", list.records()),
                          expected ? 0 : 1);
                EXPECT_EQ(read_file(fs::path("SettlementMANDIRI") / kFixedDay /
                                    "0003000201234567012210201820482210201820482087.txt"),
                          expected.value_or(""));
            }
        }
    }
}

// Long lists, whose lines are written before their total is known and the
// header over its place after, against the layout's plain form and the
// writer on one thread: a total of the header's twelve characters, one wider
// (the file written again, header first), and a bad field in the first or
// the last stretch, which leaves the file empty and reports the failure of
// the first bad record.
TEST_F(QuickFiles, MandiriLongListsAheadOfTheirTotal) {
    // 40,000 copies of the worked example's record, its amount field `amount`.
    auto list_of = [](const char *amount) {
        std::string r =
            "603298400000020200020D706E81641A1C0123456701200A000000DBC00B0016051721554322"
            "0B00008F03034CB741";
        r.replace(46, 8, amount);
        return std::vector<std::string>(40000, r);
    };
    auto with = [](std::vector<std::string> records, size_t at, const std::string &record) {
        records[at] = record;
        return records;
    };
    const std::vector<std::string> ten = list_of("0A000000");
    const std::string &r = ten[0];
    const struct {
        const char *what;
        std::vector<std::string> records;
        size_t total_width;  // 0: no file
    } cases[] = {
        {"total 400000", ten, 12},
        {"total 999999960000", list_of("3F787D01"), 12},   // 24,999,999 each
        {"total 1000000000000", list_of("40787D01"), 13},  // 25,000,000 each
        {"total -85899345920000", list_of("00000080"), 15},
        {"total -1", with(list_of("00000000"), 39999, r.substr(0, 46) + "FFFFFFFF" + r.substr(54)),
         12},
        {"bad field in the first stretch, short record in the last",
         with(with(ten, 5, r.substr(0, 58) + "g" + r.substr(59)), 39990, r.substr(0, 40)), 0},
        {"short record in the last stretch", with(ten, 39999, r.substr(0, 54)), 0},
    };
    const fs::path data = fs::path("SettlementMANDIRI") / kFixedDay /
                          "0003000201234567012210201820482210201820482087.txt";
    for (const auto &c : cases) {
        ReportList list(c.records);
        const auto expected = plain_mandiri(c.records);
        ASSERT_EQ(expected ? expected->find('\n') : 0,
                  c.total_width ? 7 + 8 + c.total_width + 17 : 0)
            << c.what;
        Result plain;
        for (const unsigned threads : {1u, 3u, side_threads()}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << threads << " threads");
            const Result result = settle_mandiri(on_threads(threads), "0003", "0002", "01234567",
                                                 "221020182048", "221020182048", list.records());
            if (threads == 1)
                plain = result;
            EXPECT_EQ(result.code, expected ? 0 : 1);
            EXPECT_EQ(result.reason, plain.reason);
            EXPECT_EQ(result.detail, plain.detail);
            ASSERT_TRUE(fs::exists(data));
            EXPECT_TRUE(read_file(data) == expected.value_or(""));
        }
    }
}

// Amount texts that overlap themselves ("0A0A0A0A" found again two characters
// on): each occurrence is replaced once and the search goes on after it, so a
// rewrite never overlaps the one before; one that did would write past the
// room the line was given.
TEST_F(QuickFiles, MandiriSelfOverlappingAmounts) {
    auto repeated = [](const std::string &unit) {
        std::string r;
        while (r.size() < 94)
            r += unit;
        r.resize(94);
        return r;
    };
    std::string one_last = repeated("0A");
    one_last.replace(54, 8, "01000000");  // the last amount 1, eight digits
    std::string long_run = repeated("0A");
    long_run.resize(4096, 'A');
    const std::vector<std::string> cases[] = {
        {repeated("0A")},    // 168430090: nine digits, rewritten by the general way
        {repeated("0a0A")},  // either case
        {repeated("A")},     // AAAAAAAA: found again one character on, negative
        {repeated("0")},     // 00000000: eight digits, rewritten in place
        {one_last},
        {long_run},
        {repeated("0A"), repeated("A"), repeated("0"), one_last, long_run},
    };
    for (const auto &records : cases) {
        SCOPED_TRACE(records.front().substr(0, 16) + ", " + std::to_string(records.size()) +
                     " records");
        ReportList list(records);
        const auto expected = plain_mandiri(records);
        ASSERT_TRUE(expected);
        ASSERT_EQ(settle_mandiri(fixed_clock, "0003", "0002", "01234567", "221020182048",
                                 "221020182048", list.records()),
                  0);
        EXPECT_EQ(read_file(fs::path("SettlementMANDIRI") / kFixedDay /
                            "0003000201234567012210201820482210201820482087.txt"),
                  *expected);
    }
}

}  // namespace
}  // namespace corvane::test
