// The BCA writer: whole expected files for the worked example and records
// of every shape, its arguments, and the conversions that fail.
#include <map>

#include "support.h"

namespace corvane::test {
namespace {

// One field of a fixed layout: its name, its 1-based positions and its value.
struct Field {
    std::string name;
    // Both ends are inclusive, so a field is last - first + 1 characters wide: Amount at 47 to 56
    // holds ten.
    size_t first, last;
    std::string value;
};
using Layout = std::vector<Field>;

// The fields joined in order. Where every value fills its positions exactly
// (checked by expect_contiguous), this is the layout's record.
std::string join(const Layout &layout) {
    // Only the values count here; first and last are ignored. A value of the wrong width therefore
    // moves everything after it, which is why the base layouts go through expect_contiguous before
    // their joined text is relied on.
    std::string out;
    for (const auto &f : layout)
        out += f.value;
    return out;
}

void expect_contiguous(const Layout &layout, size_t width) {
    // The first position no field has covered yet. A gap or an overlap shows up at the field that
    // starts in the wrong place, and the message names that field.
    size_t next = 1;
    for (const auto &f : layout) {
        EXPECT_EQ(f.first, next) << f.name;
        EXPECT_EQ(f.value.size(), f.last - f.first + 1) << f.name;
        next = f.last + 1;
    }
    // Catches a layout that is sound field by field but stops early or runs on: kRecord ends at
    // 185, so next must be 186.
    EXPECT_EQ(next, width + 1);
}

// The same layout with some values replaced, by field name.
Layout with(Layout layout, const std::map<std::string, std::string> &values) {
    // The layout is a copy, so the shared constants stay as they are. Positions are not adjusted
    // to the new values: a value of another width, even an empty one, shifts the fields behind it
    // in the joined text, and the cases with short records count on that.
    size_t found = 0;
    for (auto &f : layout) {
        auto it = values.find(f.name);
        if (it != values.end()) {
            f.value = it->second;
            ++found;
        }
    }
    // Each replacement must have met a field. A misspelt name would otherwise leave the layout as
    // it was, and the case would test something other than what it says.
    EXPECT_EQ(found, values.size());
    return layout;
}

// The BCA report record of the worked example; every field has its own value.
const Layout kRecord = {
    {"CardNo", 1, 16, "6013500100012345"},
    {"PurseExpiryDate", 17, 22, "261231"},
    {"Year", 23, 26, "2018"},
    {"TransactionDate", 27, 30, "1029"},
    {"TransactionTime", 31, 36, "101502"},
    {"PurseBalance", 37, 46, "0000250000"},
    {"Amount", 47, 56, "0000000010"},
    {"UpdateStatus", 57, 57, "U"},
    {"PSAMID", 58, 65, "PSAM0042"},
    {"TTC", 66, 73, "TTC00007"},
    {"RTerm", 74, 89, "RTERM0123456789A"},
    {"CTerm", 90, 105, "CTERMBCDEF012345"},
    {"CCard30", 106, 113, "CC30ABCD"},
    {"CTC", 114, 119, "CTC042"},
    {"CDC76", 120, 123, "CD76"},
    {"MID", 124, 135, "885000100000"},
    {"TID", 136, 143, "TID00077"},
    {"TRN", 144, 159, "TRN0000000000099"},
    {"FlazzVersion", 160, 161, "02"},
    {"ExpiryDate", 162, 165, "2812"},
    {"FlazzOtherData", 166, 185, "OTHERDATA00000000009"},
};

// Its detail record in a batch of one.
const Layout kDetail = {
    {"RecordType", 1, 4, "0220"},
    {"CardNo", 5, 20, "6013500100012345"},
    {"ExpiryDate", 21, 24, "2812"},
    {"Amount", 25, 36, "000000001000"},
    {"SystemTraceNo", 37, 42, "000001"},
    {"TransactionTime", 43, 48, "101502"},
    {"TransactionDate", 49, 52, "1029"},
    {"PosEntryMode", 53, 55, "021"},
    {"NII", 56, 58, "006"},
    {"PosConditionCode", 59, 60, "00"},
    {"TID", 61, 68, "TID00077"},
    {"MID", 69, 83, "000885000100000"},
    {"InvoiceNo", 84, 89, "000001"},
    {"UpdateStatus", 90, 90, "U"},
    {"ProductID", 91, 92, "01"},
    {"PurseExpiryDate", 93, 98, "261231"},
    {"PursePAN", 99, 114, "6013500100012345"},
    {"PurseBalance", 115, 126, "000025000000"},
    {"PurseID", 127, 136, "0100012345"},
    {"RTerm", 137, 152, "RTERM0123456789A"},
    {"CTC", 153, 158, "CTC042"},
    {"CCard30", 159, 166, "CC30ABCD"},
    {"CTerm", 167, 182, "CTERMBCDEF012345"},
    {"TTC", 183, 190, "TTC00007"},
    {"CDC76", 191, 194, "CD76"},
    {"TRN", 195, 210, "TRN0000000000099"},
    {"Year", 211, 214, "2018"},
    {"PSAMID", 215, 222, "PSAM0042"},
    {"FlazzVersion", 223, 224, "02"},
    {"FlazzOtherData", 225, 244, "OTHERDATA00000000009"},
};

// The trailer of that batch.
const Layout kTrailer = {
    {"FRecordType", 1, 4, "0500"},         {"FTID", 5, 12, "TERM0001"},
    {"FMID", 13, 27, "000885000100000"},   {"FBatchNo", 28, 33, "000001"},
    {"FSalesCount", 34, 36, "001"},        {"FSalesAmount", 37, 48, "000000001000"},
    {"FSettlementTime", 49, 54, "103011"}, {"FSettlementDate", 55, 58, "1030"},
    {"FSettlementYear", 59, 62, "2018"},   {"FReserved", 63, 244, std::string(182, ' ')},
};

// Settlement date, terminal ID, batch number and settlement time run together: 20181030, TERM0001,
// 001, 103011. These are the values settle() passes by default, so the two must be changed
// together.
const std::string kBcaName = "20181030TERM0001001103011.txn";

// The path is relative to the current directory, and its day folder is the fixed one, so it finds
// only files written through fixed_clock.
fs::path bca_file(const std::string &name = kBcaName) {
    return fs::path("SettlementBCA") / kFixedDay / name;
}

// The terminal ID and the settlement time are the same in each call, so calls that keep the
// defaults all write to kBcaName, each replacing the file before it. fixed_clock converts to a
// Context that still uses the system's file operations, so real files are written.
int32_t settle(const ReportList &list, const char *BatchNo = "001",
               const char *DateSettle = "20181030") {
    return settle_bca(fixed_clock, DateSettle, "TERM0001", BatchNo, "103011", list.records());
}

using Bca = InTempDir;

// The three layouts are checked for gaps first, since join() would hide a mistake in their
// positions. What the example then shows includes Amount 0000000010 becoming 000000001000 (two
// zeros added behind, twelve wide), the merchant ID padded in front to fifteen, and PurseID as the
// last ten characters of the card number.
TEST_F(Bca, WorkedExampleHasEveryFieldInItsPlace) {
    expect_contiguous(kRecord, 185);
    expect_contiguous(kDetail, 244);
    expect_contiguous(kTrailer, 244);
    ReportList list{join(kRecord)};
    ASSERT_EQ(settle(list), 0);
    const std::string expected = "BULKFILE02" + join(kDetail) + join(kTrailer);
    // 10 for the opening text, 244 for the detail and 244 for the trailer; no line breaks stand
    // between them.
    ASSERT_EQ(expected.size(), 498u);
    EXPECT_EQ(read_file(bca_file()), expected);
    EXPECT_TRUE(list.unchanged());
}

// One case: the records passed in, the detail expected for each in the same order, and the trailer
// that closes the file.
struct Batch {
    const char *name;
    std::vector<std::string> records;
    std::vector<Layout> details;
    Layout trailer;
};

// The cases share one file name, so each call must fully replace the file of the case before. A
// long file followed by a shorter one, as with three merchants and then a single record, would
// show any leftover bytes.
TEST_F(Bca, RecordsOfEveryShape) {
    const std::string full = join(kRecord);
    const auto record_with = [](const std::map<std::string, std::string> &values) {
        return join(with(kRecord, values));
    };
    // SystemTraceNo and InvoiceNo carry the batch's record count.
    const auto in_batch_of = [](const Layout &detail, const std::string &count) {
        // Takes a detail that may already carry replacements, so a case first sets its own fields
        // and then the count, which is the same in each detail of the batch and not a running
        // number.
        return with(detail, {{"SystemTraceNo", count}, {"InvoiceNo", count}});
    };
    // Records that end early: each field takes what exists of its range.
    const Layout ends_in_mid = with(kDetail, {{"ExpiryDate", ""},
                                              {"TID", ""},
                                              {"MID", "000000008850001"},
                                              {"TRN", ""},
                                              {"FlazzVersion", ""},
                                              {"FlazzOtherData", ""}});
    // Only characters 47 to 50 of Amount exist, 0000, and the two zeros added behind make 000000:
    // the text is extended, not padded to twelve. The merchant ID is missing altogether yet still
    // padded to fifteen zeros, while the other fields beyond position 50 come out empty and
    // shorten the line.
    const Layout ends_at_50 = with(kDetail, {{"ExpiryDate", ""},
                                             {"Amount", "000000"},
                                             {"TID", ""},
                                             {"MID", std::string(15, '0')},
                                             {"UpdateStatus", ""},
                                             {"RTerm", ""},
                                             {"CTC", ""},
                                             {"CCard30", ""},
                                             {"CTerm", ""},
                                             {"TTC", ""},
                                             {"CDC76", ""},
                                             {"TRN", ""},
                                             {"PSAMID", ""},
                                             {"FlazzVersion", ""},
                                             {"FlazzOtherData", ""}});

    // The trailer's merchant ID is that of the last record, even when that record has none
    // (fifteen zeros); with no records it is empty. Its amount is the sum with two zeros behind: 1
    // + 20 + 300 = 321 gives 000000032100. In the signed case 2147483647 twice, less 5, plus 6 is
    // 4294967295, so the sum needs more than 32 bits although each amount fits in them, and a sign
    // stays in front of its detail amount.
    const std::vector<Batch> cases = {
        {"empty list",
         {},
         {},
         with(kTrailer, {{"FMID", ""}, {"FSalesCount", "000"}, {"FSalesAmount", "000000000000"}})},
        {"three merchants",
         {record_with({{"MID", "885000100001"}, {"Amount", "0000000001"}}),
          record_with({{"MID", "885000100002"}, {"Amount", "0000000020"}}),
          record_with({{"MID", "885000100003"}, {"Amount", "0000000300"}})},
         {in_batch_of(with(kDetail, {{"MID", "000885000100001"}, {"Amount", "000000000100"}}),
                      "000003"),
          in_batch_of(with(kDetail, {{"MID", "000885000100002"}, {"Amount", "000000002000"}}),
                      "000003"),
          in_batch_of(with(kDetail, {{"MID", "000885000100003"}, {"Amount", "000000030000"}}),
                      "000003")},
         with(kTrailer, {{"FMID", "000885000100003"},
                         {"FSalesCount", "003"},
                         {"FSalesAmount", "000000032100"}})},
        {"longer than 185", {full + "EXTRA CHARACTERS"}, {kDetail}, kTrailer},
        {"ends inside the merchant ID",
         {full.substr(0, 130), full},
         {in_batch_of(ends_in_mid, "000002"), in_batch_of(kDetail, "000002")},
         with(kTrailer, {{"FSalesCount", "002"}, {"FSalesAmount", "000000002000"}})},
        {"ends before the merchant ID, last",
         {full, full.substr(0, 50)},
         {in_batch_of(kDetail, "000002"), in_batch_of(ends_at_50, "000002")},
         with(kTrailer, {{"FMID", std::string(15, '0')},
                         {"FSalesCount", "002"},
                         {"FSalesAmount", "000000001000"}})},
        {"signed amounts and a total beyond 2147483647",
         {record_with({{"Amount", "2147483647"}}), record_with({{"Amount", "2147483647"}}),
          record_with({{"Amount", "-000000005"}}), record_with({{"Amount", "+000000006"}})},
         {in_batch_of(with(kDetail, {{"Amount", "214748364700"}}), "000004"),
          in_batch_of(with(kDetail, {{"Amount", "214748364700"}}), "000004"),
          in_batch_of(with(kDetail, {{"Amount", "-00000000500"}}), "000004"),
          in_batch_of(with(kDetail, {{"Amount", "+00000000600"}}), "000004")},
         with(kTrailer, {{"FSalesCount", "004"}, {"FSalesAmount", "429496729500"}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReportList list(c.records);
        ASSERT_EQ(settle(list), 0);
        // The expected file is put together from the opening text, the details in list order and
        // the trailer, then compared whole, so an extra or missing character anywhere fails the
        // case.
        std::string expected = "BULKFILE02";
        for (const auto &d : c.details)
            expected += join(d);
        expected += join(c.trailer);
        EXPECT_EQ(read_file(bca_file()), expected);
        EXPECT_TRUE(list.unchanged());
    }
}

// The batch number goes into the file name as given, but into the trailer padded to six digits,
// and whole when longer. The trailer's date is the last four characters of the settlement date and
// its year the first four, so 20181 gives 0181 and 2018, and 201 gives 201 for both.
TEST_F(Bca, BatchNumberAndSettlementDateArguments) {
    struct Case {
        const char *BatchNo;
        const char *DateSettle;
        const char *file;
        std::map<std::string, std::string> trailer;
    };
    // The file names must all differ, because the count after the loop expects one file for each
    // case.
    const std::vector<Case> cases = {
        {"1", "20181030", "20181030TERM00011103011.txn", {{"FBatchNo", "000001"}}},
        {"123456", "20181030", "20181030TERM0001123456103011.txn", {{"FBatchNo", "123456"}}},
        {"12345678", "20181030", "20181030TERM000112345678103011.txn", {{"FBatchNo", "12345678"}}},
        {"", "20181030", "20181030TERM0001103011.txn", {{"FBatchNo", "000000"}}},
        {"001",
         "201",
         "201TERM0001001103011.txn",
         {{"FSettlementDate", "201"}, {"FSettlementYear", "201"}}},
        {"001", "", "TERM0001001103011.txn", {{"FSettlementDate", ""}, {"FSettlementYear", ""}}},
        {"001",
         "20181",
         "20181TERM0001001103011.txn",
         {{"FSettlementDate", "0181"}, {"FSettlementYear", "2018"}}},
    };
    ReportList list{join(kRecord)};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(settle(list, c.BatchNo, c.DateSettle), 0);
        EXPECT_EQ(read_file(bca_file(c.file)),
                  "BULKFILE02" + join(kDetail) + join(with(kTrailer, c.trailer)));
    }
    // Also shows that no call left a second file beside its data file.
    EXPECT_EQ(files_below("SettlementBCA").size(), cases.size());
    EXPECT_TRUE(list.unchanged());
}

// The sales count is three digits wide but is not cut: 1000 takes four, which makes the trailer
// 245 characters instead of 244. The trace and invoice numbers have room for it as 001000.
TEST_F(Bca, ThousandRecordsWriteTheSalesCountWhole) {
    const std::vector<std::string> records(1000, join(kRecord));
    ReportList list(records);
    ASSERT_EQ(settle(list), 0);
    std::string expected = "BULKFILE02";
    const std::string detail =
        join(with(kDetail, {{"SystemTraceNo", "001000"}, {"InvoiceNo", "001000"}}));
    for (int i = 0; i < 1000; ++i)
        expected += detail;
    expected += join(with(kTrailer, {{"FSalesCount", "1000"}, {"FSalesAmount", "000001000000"}}));
    const std::string written = read_file(bca_file());
    EXPECT_EQ(written.size(), 10 + 244 * 1000 + 245u);
    // Compared as a plain truth value, so a failure does not print two strings of some 244,000
    // characters each.
    EXPECT_TRUE(written == expected);
    EXPECT_TRUE(list.unchanged());
}

TEST_F(Bca, AmountThatDoesNotConvertLeavesAnEmptyFile) {
    const std::string full = join(kRecord);
    // Ten times the file's buffer of detail records before the bad one: had
    // any of them been written before every amount was read, they would be
    // in the file.
    std::vector<std::string> long_list(45000, full);
    // The third record from the end, so nearly the whole list converts before the failure is met.
    long_list[long_list.size() - 3] = join(with(kRecord, {{"Amount", "00000000x1"}}));
    // The limits of the conversion: 2147483648 is one above the largest amount accepted. A record
    // of 46 characters ends just before Amount, which leaves an empty field, and one of 47 ends
    // with a sign that no digit follows. Both are refused rather than read as zero.
    const std::vector<std::pair<const char *, std::vector<std::string>>> cases = {
        {"above 2147483647", {join(with(kRecord, {{"Amount", "2147483648"}}))}},
        {"digits above the range", {join(with(kRecord, {{"Amount", "9999999999"}}))}},
        {"letter", {full, join(with(kRecord, {{"Amount", "000000001A"}}))}},
        {"space", {join(with(kRecord, {{"Amount", "00000 0010"}}))}},
        {"shorter than 47 characters", {full, full.substr(0, 46)}},
        {"sign alone at 47", {full.substr(0, 46) + "-"}},
        {"letter near the end of a long list", long_list},
    };
    for (const auto &[name, records] : cases) {
        SCOPED_TRACE(name);
        // A good call first leaves a full file under the same name. The empty file found
        // afterwards therefore shows that the failing call cleared the earlier contents, and that
        // result 1 does not leave an old settlement in place.
        ReportList good{full};
        ASSERT_EQ(settle(good), 0);
        ReportList list(records);
        EXPECT_EQ(settle(list), 1);
        EXPECT_EQ(read_file(bca_file()), "");
        EXPECT_TRUE(list.unchanged());
    }
}

// The terminal ID and the settlement date are both part of the base name, so either can make it
// unsafe. The name is checked before the daily folder is made, and since no call here succeeds,
// the writer's folder must still be missing at the end.
TEST_F(Bca, UnsafeBaseNameCreatesNothing) {
    ReportList list{join(kRecord)};
    for (const char *terminal : {"TERM/001", "TERM\\001", "TERM:001", "TERM*001", "TERM?001",
                                 "TERM\"001", "TERM<001", "TERM>001", "TERM|001", "TERM\t001"}) {
        SCOPED_TRACE(terminal);
        EXPECT_EQ(settle_bca(fixed_clock, "20181030", terminal, "001", "103011", list.records()),
                  1);
    }
    EXPECT_EQ(settle_bca(fixed_clock, "../../x", "TERM0001", "001", "103011", list.records()), 1);
    EXPECT_FALSE(fs::exists("SettlementBCA"));
    EXPECT_TRUE(list.unchanged());
}

// The day folder depends on the day the test runs, so the file is looked up below the writer's
// folder and not through bca_file(). The report holds plain pointers into record, which has to
// outlive the call.
TEST_F(Bca, ExportWritesThroughTheLocalClock) {
    const std::string record = join(kRecord);
    const char *lines[] = {record.c_str()};
    CorvaneReport report{1, lines};
    ASSERT_EQ(Generate_Settlement_BCA("20181030", "TERM0001", "001", "103011", &report), 0);
    auto files = files_below("SettlementBCA");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), kBcaName);
    EXPECT_EQ(read_file(files[0]), "BULKFILE02" + join(kDetail) + join(kTrailer));
    // Cleared so that the next call's file is the only one found.
    fs::remove_all("SettlementBCA");

    // Null arguments count as empty text: nothing is left of the file name but its extension. In
    // the trailer the terminal, merchant, time, date and year vanish, while the batch number,
    // count and amount are still padded with zeros and the 182 spaces remain.
    CorvaneReport empty{0, nullptr};
    ASSERT_EQ(Generate_Settlement_BCA(nullptr, nullptr, nullptr, nullptr, &empty), 0);
    files = files_below("SettlementBCA");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), ".txn");
    EXPECT_EQ(read_file(files[0]),
              fields("BULKFILE02|0500|000000|000|000000000000") + std::string(182, ' '));
}

}  // namespace
}  // namespace corvane::test
