// The BRI writer: whole expected files, its header's count and total, a
// second call, unsafe names and amounts that fail to convert.
#include <climits>
#include <cstring>

#include "support.h"

namespace corvane::test {
namespace {

// A BRI record: 28 characters, the amount field (characters 29 to 36), and
// whatever follows it.
std::string bri_record(const std::string &amount, const std::string &tail = std::string(41, 'T')) {
    // The literal is exactly 28 characters, so `amount` starts at character 29. An 8-character
    // amount with the default 41-character tail gives a 77-character record. With a shorter
    // amount, the start of `tail` falls inside the field, so cases that want a short field pass an
    // empty tail.
    return "BRI card 0123456789 AbCd xy " + amount + tail;
}

// The four name arguments that settle() passes, joined by underscores. Change them together.
const char *kBriName = "808147_000001987110004_20180828144519_01.bri";

fs::path bri_file(const std::string &name = kBriName) {
    return fs::path("SettlementBRI") / kFixedDay / name;
}

// The name arguments and the clock are fixed, so repeated calls aim at one file. The tests for
// replacing and truncating depend on that.
int32_t settle(const ReportList &list) {
    return settle_bri(fixed_clock, "808147", "000001987110004", "20180828144519", "01",
                      list.records());
}

TEST(DecimalAmount, SignedThirtyTwoBitRange) {
    // The limit is on the value, not on the number of digits: 24 characters with leading zeros
    // still convert.
    const std::vector<std::pair<const char *, int32_t>> good = {
        {"0", 0},
        {"00000150", 150},
        {"+7", 7},
        {"-7", -7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"000000000000002147483647", 2147483647},
    };
    for (const auto &[text, value] : good)
        EXPECT_EQ(StrToInt32(text), value) << text;
    // The whole text has to be a number. Spaces on either side, a second sign, a sign at the end
    // or a value one past either limit throws instead of being trimmed or clamped.
    for (const char *bad : {"", "+", "-", "2147483648", "-2147483649", "99999999999999999999", " 1",
                            "1 ", "1A", "0x10", "+-1", "1-", "1.0", "\xef\xbc\x91"})
        EXPECT_THROW(StrToInt32(bad), WriteFailure) << bad;
}

using Bri = InTempDir;

TEST_F(Bri, WorkedExampleOfThreeRecords) {
    const std::string record = bri_record("00000001", " tail of the record, spaces and 7 letters");
    ASSERT_EQ(record.size(), 77u);
    ReportList list{record, record, record};
    ASSERT_EQ(settle(list), 0);
    // The header is 8 digits of count, 10 of total, "00" and a line end, 21 bytes. Three records
    // of 77 plus a line end add 3 * 78 = 234, which makes the 255 checked below.
    const std::string expected =
        fields("00000003|0000000003|00\n") + record + "\n" + record + "\n" + record + "\n";
    ASSERT_EQ(expected.size(), 255u);
    EXPECT_EQ(read_file(bri_file()), expected);
    EXPECT_TRUE(list.unchanged());
}

struct Written {
    const char *name;
    std::vector<std::string> records;
    const char *header;  // the first line, without its line end, fields split by '|'
};

TEST_F(Bri, HeaderCarriesCountAndTrueTotal) {
    // Totals worked by hand: 150 + 2 = 152, and 40 - 45 = -5, where the zeros go before the sign
    // to fill ten characters ("00000000-5"). Twenty-two amounts of 99999999 make 2199999978, more
    // than a signed 32-bit sum can hold although each amount fits. Nines placed after character 36
    // must not change the total.
    const std::vector<Written> cases = {
        {"empty list", {}, "00000000|0000000000|00"},
        {"leading zeros, list order",
         {bri_record("00000150"), bri_record("00000002")},
         "00000002|0000000152|00"},
        {"zero amounts still counted",
         {bri_record("00000000"), bri_record("00000000")},
         "00000002|0000000000|00"},
        {"30 characters read 29 and 30", {bri_record("12", "")}, "00000001|0000000012|00"},
        {"one digit at 29", {bri_record("7", "")}, "00000001|0000000007|00"},
        {"signs", {bri_record("+0000040"), bri_record("-0000045")}, "00000002|00000000-5|00"},
        {"no amount field beyond 36",
         {bri_record("00000009", "99999999 and more")},
         "00000001|0000000009|00"},
        {"total beyond 2147483647", std::vector<std::string>(22, bri_record("99999999")),
         "00000022|2199999978|00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReportList list(c.records);
        ASSERT_EQ(settle(list), 0);
        // The records are expected back as they went in, with a line end and no padding, even
        // those of 29 or 30 characters.
        std::string expected = fields(c.header) + "\n";
        for (const auto &r : c.records)
            expected += r + "\n";
        EXPECT_EQ(read_file(bri_file()), expected);
        EXPECT_TRUE(list.unchanged());
    }
}

TEST_F(Bri, AmountThatDoesNotConvertLeavesAnEmptyFile) {
    // The first and last cases put good records ahead of the bad one, so a writer that put out
    // lines as it converted them would leave some behind.
    const std::vector<std::pair<const char *, std::vector<std::string>>> cases = {
        {"28 characters", {bri_record("00000001"), bri_record("", "")}},
        {"letter in the amount", {bri_record("0000001A")}},
        {"space in the amount", {bri_record(" 0000001")}},
        {"sign alone", {bri_record("+", "")}},
        {"sign after digits", {bri_record("0000001-")}},
        {"double sign", {bri_record("+-000001")}},
        {"bad record last", {bri_record("00000001"), bri_record("00000002"), bri_record("x")}},
    };
    for (const auto &[name, records] : cases) {
        SCOPED_TRACE(name);
        // A good file first, so that the failing call must truncate it.
        ReportList good{bri_record("00000001")};
        ASSERT_EQ(settle(good), 0);
        ReportList list(records);
        EXPECT_EQ(settle(list), 1);
        // Result 1 goes with a file that exists but holds nothing: neither the earlier content nor
        // a header for the records that did convert.
        EXPECT_EQ(read_file(bri_file()), "");
        EXPECT_TRUE(list.unchanged());
    }
}

TEST_F(Bri, SecondCallReplacesTheFile) {
    ReportList three{bri_record("00000001"), bri_record("00000002"), bri_record("00000003")};
    ASSERT_EQ(settle(three), 0);
    ReportList none;
    ASSERT_EQ(settle(none), 0);
    // Eight zeros of count, ten of total and the closing "00". The file before it was longer, so
    // bytes left over from it would show here.
    EXPECT_EQ(read_file(bri_file()), "00000000000000000000\n");
    EXPECT_EQ(files_below("SettlementBRI").size(), 1u);
}

TEST_F(Bri, UnsafeBaseNameCreatesNothing) {
    ReportList list{bri_record("00000001")};
    // An octal escape takes at most three digits, so "80\0018147" is the byte 1 between "80" and
    // "8147", and "8081\1777" is the byte 127 followed by "7".
    for (const char *proc : {"80/8147", "80\\8147", "C:808147", "8081*7", "8081?7", "80\"8147",
                             "<808147", "808147>", "80|8147", "80\0018147", "8081\1777"}) {
        SCOPED_TRACE(proc);
        EXPECT_EQ(settle_bri(fixed_clock, proc, "000001987110004", "20180828144519", "01",
                             list.records()),
                  1);
        // Not even the top folder may appear, so the name has to be checked before folders are
        // made.
        EXPECT_FALSE(fs::exists("SettlementBRI"));
    }
    // The check is not limited to the first argument: a slash in the second and a backslash in the
    // last are refused as well.
    EXPECT_EQ(settle_bri(fixed_clock, "808147", "0000019871/0004", "20180828144519", "01",
                         list.records()),
              1);
    EXPECT_EQ(settle_bri(fixed_clock, "808147", "000001987110004", "20180828144519", "..\\01",
                         list.records()),
              1);
    EXPECT_FALSE(fs::exists("SettlementBRI"));
    EXPECT_TRUE(list.unchanged());
}

TEST_F(Bri, ExportWritesThroughTheLocalClock) {
    const std::string record = bri_record("00000150");
    // The second entry is NULL but lies outside the first call, whose count is 1. Raising the
    // count to 2 later brings it in.
    const char *lines[] = {record.c_str(), nullptr};
    CorvaneReport report{1, lines};
    ASSERT_EQ(Generate_Settlement_BRI("808147", "000001987110004", "20180828144519", "01", &report),
              0);
    // The export takes no clock, so the name of the daily folder isn't known here. The file is
    // searched for instead of being built with bri_file().
    auto files = files_below("SettlementBRI");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), kBriName);
    EXPECT_EQ(read_file(files[0]), "00000001000000015000\n" + record + "\n");
    // Clears the first file so that the count of one below can only mean the file of the second
    // call.
    fs::remove_all("SettlementBRI");

    // A NULL line is an empty record, which has no amount.
    report.count = 2;
    // NULL name arguments count as empty text, which leaves just the three underscores and the
    // extension. The name is accepted, so the failing record still leaves an empty file.
    EXPECT_EQ(Generate_Settlement_BRI(nullptr, nullptr, nullptr, nullptr, &report), 1);
    files = files_below("SettlementBRI");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "___.bri");
    EXPECT_EQ(read_file(files[0]), "");
    // The export must not write to the caller's array, even on the call that fails.
    EXPECT_EQ(lines[0], record.c_str());
    EXPECT_EQ(lines[1], nullptr);
}

}  // namespace
}  // namespace corvane::test
