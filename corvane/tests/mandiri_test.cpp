// Mandiri settlement file: both byte-swapped hexadecimal amount fields of each
// record rewritten as decimal, a header with the line count and 64-bit total,
// numbered record lines and a trailer, every line ending in 0x03 0x0A.
#include "support.h"

namespace corvane::test {
namespace {

constexpr const char *kInst = "0003";
constexpr const char *kShift = "0002";
constexpr const char *kTerminal = "01234567";
// Serves as both date-times. Its characters 2, 10 and 12 are 2, 0 and 8; with the terminal's last
// digit 7 they make the 2087 that ends kBase.
constexpr const char *kDateTime = "221020182048";
// The day in the folder name comes from the fixed clock, not from kDateTime, which lies in 2018.
const std::string kDir = "SettlementMANDIRI/20122026/";
// InstID, ShiftID, TerminalID, "01", both date-times, then characters 2, 10
// and 12 of DateTimeSettle and character 8 of TerminalID.
const std::string kBase =
    join({kDir, "0003", "0002", "01234567", "01", "221020182048", "221020182048", "2087"});

const std::string &kWorked = kWorkedRecord;
// 0A000000 read with its bytes reversed is 0000000A, or 10, and DBC00B00 is 000BC0DB, or 770267.
// Both are padded to eight digits, so this record keeps its 94 characters.
const std::string kWorkedRewritten =
    "603298400000020200020D706E81641A1C012345670120"
    "00000010"
    "00770267"
    "160517215543220B00008F03034CB741";

// Fillers around the two amount fields (positions 47 to 62); no hexadecimal digit in them.
const std::string kHead(46, '.');
const std::string kTail = "..zz";

int32_t settle(const Records &records) {
    return settle_mandiri(fixed_clock, kInst, kShift, kTerminal, kDateTime, kDateTime, records);
}

// The file of one record: three lines.
std::string one_record_file(const std::string &total, const std::string &rewritten) {
    // The header counts itself and the trailer as lines, so one record gives 3, while the trailer
    // counts records alone and gives 1. The total sums the first amount field; the last amount
    // never enters it. The header has kShift before kInst, the reverse of the file name.
    return join({"PREPAID", "00000003", total, "0002", "0003", "20122026", "\x03\n",  //
                 rewritten, "0002", "000001", "\x03\n",                               //
                 "0003", "00000001", "\x03\n"});
}

// Describes the whole directory, so comparing it with tree() also fails on a stray file. The empty
// .ok file is the marker; pass false where the call must not leave one.
Tree mandiri_tree(const std::string &data, bool marker = true) {
    Tree t{{"SettlementMANDIRI/", ""}, {kDir, ""}, {kBase + ".txt", data}};
    if (marker)
        t[kBase + ".ok"] = "";
    return t;
}

using Mandiri = InTempDir;

TEST_F(Mandiri, WorkedRecordGivesThreeLines) {
    const ReportList list{kWorked};
    ASSERT_EQ(settle(list.records()), 0);
    EXPECT_EQ(tree(), mandiri_tree(join({
                          "PREPAID", "00000003", "000000000010", "0002", "0003", "20122026",
                          "\x03\n", kWorkedRewritten, "0002", "000001", "\x03\n",  //
                          "0003", "00000001", "\x03\n",                            //
                      })));
    EXPECT_TRUE(list.unchanged());
}

// A default ReportList has count 0 and a null line pointer. The header still counts itself and the
// trailer, hence 2.
TEST_F(Mandiri, EmptyListGivesHeaderAndTrailer) {
    const ReportList list;
    ASSERT_EQ(settle(list.records()), 0);
    EXPECT_EQ(tree(), mandiri_tree(join({
                          "PREPAID", "00000002", "000000000000", "0002", "0003", "20122026",
                          "\x03\n", "0003", "00000000", "\x03\n",  //
                      })));
}

TEST_F(Mandiri, AmountFieldsAreRewrittenAsDecimal) {
    // Replacement goes by text, not by position. Amount 10000000 becomes 00000016, which is also
    // the text of the last amount; the second replacement then turns both into 369098752
    // (0x16000000), while the total keeps the 16 already read. Eight digits is a minimum width:
    // 100000000 makes the record one character longer, and padding zeros stand before a minus
    // sign.
    const struct {
        const char *what;
        std::string record, rewritten, total;
    } cases[] = {
        {"worked example", kWorked, kWorkedRewritten, "000000000010"},
        {"every occurrence, either letter case",
         join({"0a000000", kHead.substr(8), "0A000000", "DBC00B00", "0A000000", "dbc00b00"}),
         join({"00000010", kHead.substr(8), "00000010", "00770267", "00000010", "00770267"}),
         "000000000010"},
        {"last amount also where the first replacement produced it",
         join({kHead, "10000000", "00000016", kTail}),
         join({kHead, "369098752", "369098752", kTail}), "000000000016"},
        {"equal amount and last-amount texts", join({kHead, "0A000000", "0A000000", kTail}),
         join({kHead, "00000010", "00000010", kTail}), "000000000010"},
        {"55 characters: one-character last amount", join({kHead, "0A000000", "7"}),
         join({kHead, "00000010", "00000007"}), "000000000010"},
        {"57 characters: odd group, ABC reads as CAB", join({kHead, "0A000000", "ABC"}),
         join({kHead, "00000010", "00003243"}), "000000000010"},
        {"FFFFFFFF is -1, padded behind the zeros", join({kHead, "FFFFFFFF", "0A000000", kTail}),
         join({kHead, "000000-1", "00000010", kTail}), "0000000000-1"},
        {"80000000 and above are negative", join({kHead, "00000080", "FFFFFF7F", kTail}),
         join({kHead, "-2147483648", "2147483647", kTail}), "0-2147483648"},
        {"100,000,000 is written whole", join({kHead, "00E1F505", "01000000", kTail}),
         join({kHead, "100000000", "00000001", kTail}), "000100000000"},
    };
    // The cases share one file name, so each call must also replace what the case before it wrote.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ReportList list{c.record};
        ASSERT_EQ(settle(list.records()), 0);
        EXPECT_EQ(read_file(kBase + ".txt"), one_record_file(c.total, c.rewritten));
        EXPECT_TRUE(list.unchanged());
    }
}

TEST_F(Mandiri, TotalIsCarriedIn64Bits) {
    const std::string max = join({kHead, "FFFFFF7F", "00000000"});
    const std::string minus_one = join({kHead, "FFFFFFFF", "00000000"});
    // Twice 2147483647 less 1 is 4294967293; a sum held in 32 bits would wrap to -3.
    const ReportList list{max, max, minus_one};
    ASSERT_EQ(settle(list.records()), 0);
    EXPECT_EQ(
        read_file(kBase + ".txt"),
        join({
            "PREPAID", "00000005",   "004294967293", "0002", "0003",   "20122026", "\x03\n",  //
            kHead,     "2147483647", "00000000",     "0002", "000001", "\x03\n",              //
            kHead,     "2147483647", "00000000",     "0002", "000002", "\x03\n",              //
            kHead,     "000000-1",   "00000000",     "0002", "000003", "\x03\n",              //
            "0003",    "00000003",   "\x03\n",                                                //
        }));
}

// The file and marker of an earlier good call are replaced by an empty data
// file alone.
TEST_F(Mandiri, RecordThatDoesNotConvertLeavesEmptyFileAndNoMarker) {
    // A record needs at least 55 characters: 54 complete the amount but leave nothing of the last
    // amount. One bad record fails the whole list, even behind two good ones.
    const struct {
        const char *what;
        std::vector<std::string> records;
    } cases[] = {
        {"54 characters", {kHead + "0A000000"}},
        {"shorter than the amount field", {"ABC"}},
        {"empty record", {""}},
        {"not hexadecimal in the amount", {join({kHead, "0A00G000", "0A000000"})}},
        {"not hexadecimal in the last amount", {join({kHead, "0A000000", "0A00 000"})}},
        {"a later record fails: nothing written", {kWorked, kWorked, kHead + "0A"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ReportList good{kWorked}, list(c.records);
        // This call must come first and succeed. Without its .ok file and data, the check below
        // could not show that a failing call removes the one and empties the other.
        ASSERT_EQ(settle(good.records()), 0);
        EXPECT_EQ(settle(list.records()), 1);
        EXPECT_EQ(tree(), mandiri_tree("", false));
        EXPECT_TRUE(list.unchanged());
    }
}

// Digits are paired from the left and the groups then reversed, so ABC splits into AB and C and
// reads as CAB, 3243. Eight digits fill the 32 bits, and the top bit is the sign.
TEST(HexToDecStr, ReadsByteGroupsInReverseAsSigned32Bits) {
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"0A000000", 10}, {"DBC00B00", 770267}, {"dbc00b00", 770267},    {"ABC", 0xCAB},
        {"7", 7},         {"FFFFFFFF", -1},     {"00000080", INT32_MIN}, {"FFFFFF7F", INT32_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HexToDecStr(c.text), c.value) << c.text;
    // Each text must throw instead of being read in part: empty text, a sign, a space, a letter
    // beyond F, or a ninth digit as in 0A0000000.
    for (const char *bad : {"", "0G", "0A00 000", "-1", "+1", "G0", "0A0000000", "0A00000g"})
        EXPECT_THROW(HexToDecStr(bad), WriteFailure) << bad;
}

}  // namespace
}  // namespace corvane::test
