// The multi-bank writer: whole expected files, the per-issuer tallies
// against the caller's totals, and ValidationMessage.
#include <cstring>

#include "support.h"

namespace corvane::test {
namespace {

// The 448 characters between bank code and amount; each record gets its own.
std::string body(int n) {
    // The number at the front makes bodies differ, so a test sees records that are swapped or
    // repeated in the file.
    std::string b = "BODY" + std::to_string(n) + " ";
    // The filler letter follows from the position, so a body cut or shifted by one character no
    // longer matches. After "BODY1 " the fill starts with G, for index 6.
    while (b.size() < 448)
        b.push_back(static_cast<char>('A' + b.size() % 26));
    return b;
}

// A multi-bank record: bank code, body and amount field.
std::string record(char code, int n, const std::string &amount) {
    // The code takes position 1 and the body 2 to 449, so the amount starts at position 450, or
    // index 449. Eight amount digits give a record of 457 characters.
    return std::string(1, code) + body(n) + amount;
}

// The arguments that settle() passes, in call order, with 0000 and an underscore before the
// sequence 3. A change to the arguments there must be made here too.
const char *kSingleName =
    "07LOC012018103010000020181030110000"
    "0000_3.txt";

// The folder is named after the clock's day, not after the 2018 date-times in the file name.
fs::path single_file() {
    return fs::path("SettlementSingle") / kFixedDay / kSingleName;
}

// The message goes in and out: the writer sets it on a mismatch and otherwise leaves what the test
// put there, so tests fill it beforehand to detect a write.
int32_t settle(const ReportList &list, const IssuerTotals &totals, std::string &message) {
    return settle_single(fixed_clock, "07", "LOC01", "20181030100000", "20181030110000", "3",
                         totals, list.records(), message);
}

using Single = InTempDir;

TEST_F(Single, WorkedExampleAndItsMismatch) {
    ReportList list{record('0', 1, "000003E8"), record('5', 2, "000007D0")};
    // 1 for the code, 448 for the body and 8 for the amount.
    ASSERT_EQ(list.records()[0].size(), 457u);
    IssuerTotals totals;
    totals.TotalTrxMandiri = 1;
    totals.TotalAmountMandiri = 1000;
    totals.TotalTrxBCA = 1;
    totals.TotalAmountBCA = 2000;
    // The header holds the record count and the sum, 0x3E8 + 0x7D0 = 1000 + 2000. Unlike the
    // Mandiri writer's fields, these amounts are read in the order written. Code 0 is tallied
    // under 01 and code 5 under 05; record lines keep the body alone, without code and amount.
    const std::string lines = fields(
                                  "000002|000003000\n"
                                  "01|000001|000001000\n"
                                  "05|000001|000002000\n") +
                              body(1) + "\n" + body(2) + "\n";

    std::string message;
    ASSERT_EQ(settle(list, totals, message), 0);
    EXPECT_EQ(message, "");
    // The trailer gives the first argument, the number of issuers that passed their check, and a
    // line count: header, trailer, two records and two passing issuers make 6.
    const std::string expected = lines + fields("07|02|0006");
    // Header 16, two issuer lines of 18, two record lines of 449 and a trailer of 8 without a line
    // feed add up to 958.
    ASSERT_EQ(expected.size(), 958u);
    EXPECT_EQ(read_file(single_file()), expected);

    // A mismatch does not stop the file from being written. The issuer's line stays, but it drops
    // out of both trailer counts, so 02 and 0006 become 01 and 0005.
    totals.TotalTrxMandiri = 2;
    ASSERT_EQ(settle(list, totals, message), 2);
    EXPECT_EQ(message, "Total Trx MANDIRI tidak sesuai, Report Data =1");
    EXPECT_EQ(read_file(single_file()), lines + fields("07|01|0005"));
    EXPECT_TRUE(list.unchanged());
}

struct Check {
    const char *name;
    std::vector<std::string> records;
    IssuerTotals totals;
    std::vector<const char *> lines;  // header and issuer lines, fields split by '|'
    const char *trailer;
    // 0 when every tally agrees, 2 when a check fails. The 1 of a failed conversion or write is
    // tested separately below.
    int32_t result;
    const char *message;  // empty: left as passed
};

// Sets the named members through member pointers and leaves the others at their defaults, so a
// case lists just the totals it is about.
IssuerTotals totals_of(std::initializer_list<std::pair<int64_t IssuerTotals::*, int64_t>> values) {
    IssuerTotals t;
    for (const auto &[member, value] : values)
        t.*member = value;
    return t;
}

using T = IssuerTotals;

TEST_F(Single, TalliesAreCheckedPerIssuer) {
    // Checks run in table order, and a later mismatch overwrites an earlier message, so BNI and
    // DKI together report DKI. Within an issuer the count comes first, and a wrong count skips the
    // amount. An issuer without records gets no line but is still checked. Codes without an
    // issuer, such as 9 or an upper-case C, count in the header alone. 4294967297 is 2^32 + 1 and
    // would equal 1 if cut to 32 bits.
    const std::vector<Check> cases = {
        {"empty list", {}, {}, {"000000|000000000"}, "07|00|0002", 0, ""},
        {"empty list, BNI count expected",
         {},
         totals_of({{&T::TotalTrxBNI, 1}}),
         {"000000|000000000"},
         "07|00|0002",
         2,
         "Total Trx BNI tidak sesuai, Report Data =0"},
        {"all seven issuers in table order",
         {record('c', 1, "00000007"), record('4', 2, "00000006"), record('5', 3, "00000005"),
          record('1', 4, "00000004"), record('2', 5, "00000003"), record('3', 6, "00000002"),
          record('0', 7, "00000001")},
         T{1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6, 1, 7},
         {"000007|000000028", "01|000001|000000001", "02|000001|000000002", "03|000001|000000003",
          "04|000001|000000004", "05|000001|000000005", "06|000001|000000006",
          "07|000001|000000007"},
         "07|07|0016",
         0,
         ""},
        {"unknown bank codes 9 and C",
         {record('9', 1, "0000000A"), record('0', 2, "00000005"), record('C', 3, "00000014")},
         totals_of({{&T::TotalTrxMandiri, 1}, {&T::TotalAmountMandiri, 5}}),
         {"000003|000000035", "01|000001|000000005"},
         "07|01|0006",
         0,
         ""},
        {"wrong count: line written, amount not compared, not counted",
         {record('3', 1, "00000007")},
         totals_of({{&T::TotalTrxBNI, 2}, {&T::TotalAmountBNI, 999}}),
         {"000001|000000007", "02|000001|000000007"},
         "07|00|0003",
         2,
         "Total Trx BNI tidak sesuai, Report Data =1"},
        {"wrong amount",
         {record('2', 1, "00000007"), record('2', 2, "00000001")},
         totals_of({{&T::TotalTrxBRI, 2}, {&T::TotalAmountBRI, 7}}),
         {"000002|000000008", "03|000002|000000008"},
         "07|00|0004",
         2,
         "Total Amount BRI tidak sesuai, Report Data =8"},
        {"BNI and DKI mismatch: DKI's message",
         {record('3', 1, "00000001"), record('4', 2, "00000002"), record('0', 3, "00000003")},
         totals_of({{&T::TotalTrxMandiri, 1},
                    {&T::TotalAmountMandiri, 3},
                    {&T::TotalTrxBNI, 0},
                    {&T::TotalAmountBNI, 1},
                    {&T::TotalTrxDKI, 1},
                    {&T::TotalAmountDKI, 3}}),
         {"000003|000000006", "01|000001|000000003", "02|000001|000000001", "06|000001|000000002"},
         "07|01|0006",
         2,
         "Total Amount DKI tidak sesuai, Report Data =2"},
        {"4294967297 is not a tally of 1",
         {record('c', 1, "00000001")},
         totals_of({{&T::TotalTrxQDX, 4294967297}, {&T::TotalAmountQDX, 1}}),
         {"000001|000000001", "07|000001|000000001"},
         "07|00|0003",
         2,
         "Total Trx QDX tidak sesuai, Report Data =1"},
        {"amount compared in 64 bits",
         {record('5', 1, "00000005")},
         totals_of({{&T::TotalTrxBCA, 1}, {&T::TotalAmountBCA, (int64_t{1} << 32) + 5}}),
         {"000001|000000005", "05|000001|000000005"},
         "07|00|0003",
         2,
         "Total Amount BCA tidak sesuai, Report Data =5"},
        {"FFFFFFFF is -1, either case",
         {record('1', 1, "FFFFFFFF"), record('1', 2, "ffffffff"), record('0', 3, "00000003")},
         totals_of({{&T::TotalTrxBRIJava, 2},
                    {&T::TotalAmountBRIJava, -2},
                    {&T::TotalTrxMandiri, 1},
                    {&T::TotalAmountMandiri, 3}}),
         {"000003|000000001", "01|000001|000000003", "04|000002|0000000-2"},
         "07|02|0007",
         0,
         ""},
        {"negative tally in the message",
         {record('1', 1, "80000000")},
         totals_of({{&T::TotalTrxBRIJava, 1}}),
         {"000001|-2147483648", "04|000001|-2147483648"},
         "07|00|0003",
         2,
         "Total Amount BRI Java tidak sesuai, Report Data =-2147483648"},
        {"totals beyond 2147483647 written true",
         {record('0', 1, "7FFFFFFF"), record('0', 2, "7FFFFFFF"), record('0', 3, "7FFFFFFF")},
         totals_of({{&T::TotalTrxMandiri, 3}, {&T::TotalAmountMandiri, 6442450941}}),
         {"000003|6442450941", "01|000003|6442450941"},
         "07|01|0006",
         0,
         ""},
        {"453 characters: amount from 450 to 453",
         {record('2', 1, "00FF").substr(0, 453), record('2', 2, "00000001FFFF")},
         totals_of({{&T::TotalTrxBRI, 2}, {&T::TotalAmountBRI, 256}}),
         {"000002|000000256", "03|000002|000000256"},
         "07|01|0005",
         0,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReportList list(c.records);
        std::string message;
        EXPECT_EQ(settle(list, c.totals, message), c.result);
        EXPECT_EQ(message, c.message);
        // Rebuilds the file in its written order: header and issuer lines, then the bodies in list
        // order, those of unknown codes included, and last the trailer, which has no line feed.
        std::string expected;
        for (const char *line : c.lines)
            expected += fields(line) + "\n";
        for (const auto &r : c.records)
            expected += r.substr(1, 448) + "\n";
        expected += fields(c.trailer);
        EXPECT_EQ(read_file(single_file()), expected);
        EXPECT_TRUE(list.unchanged());
    }
}

TEST_F(Single, ManyRecordsWriteTheLineCountWhole) {
    // 9998 records plus header and trailer make 10000 lines, one digit more than the trailer's
    // four-digit minimum. Code 9 belongs to no issuer, so the default totals pass and no issuer
    // line is added.
    const std::vector<std::string> records(9998, record('9', 1, "00000001"));
    ReportList list(records);
    std::string message;
    ASSERT_EQ(settle(list, {}, message), 0);
    std::string expected = fields("009998|000009998\n");
    for (size_t i = 0; i < records.size(); ++i)
        expected += body(1) + "\n";
    expected += fields("07|00|10000");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of about 4.5 million
    // characters.
    EXPECT_TRUE(read_file(single_file()) == expected);
}

TEST_F(Single, AmountThatCannotBeReadLeavesAnEmptyFileAndNoMessage) {
    const std::string good = record('0', 1, "00000001");
    // The amount needs at least one digit at position 450, so 449 characters are too few. Signs
    // and spaces are refused, not skipped, and a bad record fails the list wherever it stands.
    const std::vector<std::pair<const char *, std::vector<std::string>>> cases = {
        {"300 characters in the middle", {good, good.substr(0, 300), good}},
        {"449 characters", {good.substr(0, 449)}},
        {"empty record", {good, ""}},
        {"not hexadecimal", {record('0', 1, "0000G001")}},
        {"sign", {record('0', 1, "-0000001")}},
        {"space", {record('0', 1, "0000 001")}},
    };
    // Totals that would fail a check, had one run.
    const IssuerTotals totals = totals_of({{&T::TotalTrxBNI, 5}});
    for (const auto &[name, records] : cases) {
        SCOPED_TRACE(name);
        ReportList first{good};
        std::string message;
        // Leaves a filled data file behind, so the empty file expected below proves that the
        // failing call cleared it.
        ASSERT_EQ(settle(first, totals, message), 2);
        message = "as passed";
        ReportList list(records);
        EXPECT_EQ(settle(list, totals, message), 1);
        EXPECT_EQ(message, "as passed");
        EXPECT_EQ(read_file(single_file()), "");
        EXPECT_TRUE(list.unchanged());
    }
}

TEST_F(Single, WriteFailureKeepsTheMessage) {
    ReportList list{record('0', 1, "00000001")};
    std::string message;
    // The data file written, its flush to the disk fails.
    fs::create_directories(single_file().parent_path());
    // With default totals the single Mandiri record is a mismatch, which alone would return 2. The
    // failed flush takes precedence and returns 1.
    EXPECT_EQ(settle_single(Context(fixed_clock, kFailingSync), "07", "LOC01", "20181030100000",
                            "20181030110000", "3", {}, list.records(), message),
              1);
    // The tallies are checked before the write finishes, so the message is already set when the
    // flush fails and is not taken back.
    EXPECT_EQ(message, "Total Trx MANDIRI tidak sesuai, Report Data =1");
}

TEST_F(Single, UnsafeBaseNameCreatesNothing) {
    ReportList list{record('0', 1, "00000001")};
    // These totals would give 2 and a message if the checks ran. A result of 1 with the message
    // untouched shows that the name is refused before them.
    const IssuerTotals totals = totals_of({{&T::TotalTrxMandiri, 9}});
    for (const char *sequence :
         {"3/", "\\3", "3:", "3*", "3?", "\"3", "<3", "3>", "3|", "\n3", "\x1f", "\x7f"}) {
        SCOPED_TRACE(sequence);
        std::string message = "as passed";
        EXPECT_EQ(settle_single(fixed_clock, "07", "LOC01", "20181030100000", "20181030110000",
                                sequence, totals, list.records(), message),
                  1);
        EXPECT_EQ(message, "as passed");
    }
    std::string message;
    // Here the separator comes from the second argument: the rule covers the joined name, not just
    // the sequence.
    EXPECT_EQ(
        settle_single(fixed_clock, "..", "/etc", "x", "y", "3", totals, list.records(), message),
        1);
    EXPECT_FALSE(fs::exists("SettlementSingle"));
    EXPECT_TRUE(list.unchanged());
}

// Calls the export with the worked example's records and the given Mandiri
// count (1 passes every check).
int32_t call_export(int64_t mandiri_count, char *message, size_t size,
                    const CorvaneReport *report) {
    // The totals are count and amount pairs in the order of issuer codes 01 to 07: Mandiri first,
    // then three pairs of zeros, BCA with 1 and 2000, and two more pairs of zeros.
    return Generate_Settlement_Single("07", "LOC01", "20181030100000", "20181030110000", "3",
                                      mandiri_count, 1000, 0, 0, 0, 0, 0, 0, 1, 2000, 0, 0, 0, 0,
                                      report, message, size);
}

TEST_F(Single, ExportHandsTheMessageOverInTheCallersBuffer) {
    const std::string first = record('0', 1, "000003E8"), second = record('5', 2, "000007D0");
    // The array borrows the strings' characters, so first and second must outlive every call that
    // uses the report.
    const char *lines[] = {first.c_str(), second.c_str()};
    const CorvaneReport report{2, lines};
    const std::string full = "Total Trx MANDIRI tidak sesuai, Report Data =1";
    struct Case {
        const char *name;
        int64_t mandiri_count;
        size_t size;
        int32_t result;
        std::string buffer;  // the whole 64-byte buffer after the call
    };
    // The filler shows each byte the export touches: whatever lies behind the terminator must
    // still be '#'.
    const std::string untouched(64, '#');
    // The size includes the terminator. Size 10 holds the nine characters "Total Trx" and a zero
    // byte, size 1 holds the zero byte alone, and size 0 writes nothing. A cut message does not
    // change the result 2.
    const std::vector<Case> cases = {
        {"room for all", 2, 64, 2, full + '\0' + untouched.substr(full.size() + 1)},
        {"exactly room for all", 2, full.size() + 1, 2,
         full + '\0' + untouched.substr(full.size() + 1)},
        {"cut to size - 1", 2, 10, 2, full.substr(0, 9) + '\0' + untouched.substr(10)},
        {"size 1", 2, 1, 2, '\0' + untouched.substr(1)},
        {"size 0", 2, 0, 2, untouched},
        {"every check passes", 1, 64, 0, untouched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[64];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(call_export(c.mandiri_count, buffer, c.size, &report), c.result);
        EXPECT_EQ(std::string(buffer, sizeof buffer), c.buffer);
    }
    // A null buffer is accepted even with a nonzero size: the message is dropped and the result
    // stays 2.
    EXPECT_EQ(call_export(2, nullptr, 64, &report), 2);

    // The export takes no clock, so the day folder can't be named in advance and the file is
    // searched for instead. Repeated calls replace one file, and this writer adds no marker beside
    // it.
    const auto files = files_below("SettlementSingle");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), kSingleName);
    // The last call had count 2, so the final eight characters are the trailer of a mismatch.
    EXPECT_EQ(read_file(files[0]).substr(958 - 8), fields("07|01|0005"));
    EXPECT_EQ(std::strcmp(lines[0], first.c_str()), 0);
}

TEST_F(Single, ExportConversionFailureLeavesTheBufferAlone) {
    const std::string good = record('0', 1, "00000001"), bad = good.substr(0, 300);
    const char *short_record[] = {good.c_str(), bad.c_str(), good.c_str()};
    const char *null_line[] = {good.c_str(), nullptr};
    // A null line pointer inside the list must fail like a record that is too short, with result
    // 1, and not be read.
    const CorvaneReport reports[] = {{3, short_record}, {2, null_line}};
    for (const CorvaneReport &report : reports) {
        char buffer[16] = "as passed";
        // Count 5 would be a mismatch, so an unchanged buffer also shows that no check wrote its
        // message.
        EXPECT_EQ(call_export(5, buffer, sizeof buffer, &report), 1);
        EXPECT_STREQ(buffer, "as passed");
        const auto files = files_below("SettlementSingle");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(read_file(files[0]), "");
    }
    EXPECT_EQ(short_record[1], bad.c_str());
    EXPECT_EQ(null_line[1], nullptr);
}

}  // namespace
}  // namespace corvane::test
