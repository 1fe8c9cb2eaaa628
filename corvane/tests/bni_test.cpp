// BNI settlement file: header, records padded to 218 characters, trailer with
// the record count and the CRC-32 of the file as it was with "00000000".
#include <optional>

#include "support.h"

namespace corvane::test {
namespace {

constexpr const char *kMerchant = "012345678912345";
constexpr const char *kTerminal = "01234567";
constexpr const char *kDate = "20171201";
constexpr const char *kTime = "125959";
const std::string kDir = "SettlementBNI/20122026/";
const std::string kBase = kDir + "0123456789123450123456720171201125959";
const std::string kHeader = join({"H01", kMerchant, kTerminal, "\n"});

Tree bni_tree(const std::string &data) {
    return {{"SettlementBNI/", ""}, {kDir, ""}, {kBase + ".ok", ""}, {kBase + ".txt", data}};
}

using Bni = InTempDir;

TEST_F(Bni, HarnessArgumentsWithTwoRecords) {
    const std::string r1 = sample_text(202, 1), r2 = sample_text(202, 2);
    const ReportList list{r1, r2};
    ASSERT_EQ(settle_bni(fixed_clock, kMerchant, kTerminal, kDate, kTime, list.records()), 0);

    const std::string pad(218 - 202, ' ');
    const std::string first_pass =
        join({kHeader, r1, pad, "\n", r2, pad, "\n", "T000002", "00000000"});
    EXPECT_EQ(kHeader.size(), 27u);
    EXPECT_EQ(tree(), bni_tree(with_crc_trailer(first_pass)));

    // The check field verifies on its own: zeros back in place, CRC-32 of the whole.
    const std::string written = read_file(kBase + ".txt");
    ASSERT_EQ(written.size(), 27u + 2 * 219 + 15);
    const std::string field = written.substr(written.size() - 8);
    EXPECT_EQ(field, hex8(crc_of(written.substr(0, written.size() - 8) + "00000000")));
    EXPECT_TRUE(list.unchanged());
}

TEST_F(Bni, EmptyListIsHeaderAndTrailer) {
    const ReportList list;
    ASSERT_EQ(settle_bni(fixed_clock, kMerchant, kTerminal, kDate, kTime, list.records()), 0);
    // The checksum covers the header line, T and fourteen zeros.
    EXPECT_EQ(tree(), bni_tree(with_crc_trailer(kHeader + "T" + std::string(14, '0'))));
    EXPECT_TRUE(list.unchanged());
}

TEST_F(Bni, RecordsArePaddedTo218AndNeverCut) {
    const struct {
        const char *what;
        std::optional<std::string> record;  // nullopt: a NULL line
        std::string line;                   // without its line end
    } cases[] = {
        {"exactly 218", std::string(218, '7'), std::string(218, '7')},
        {"longer, written whole", sample_text(300, 3), sample_text(300, 3)},
        {"empty", "", std::string(218, ' ')},
        {"NULL line", std::nullopt, std::string(218, ' ')},
        {"own trailing spaces kept", "ABC   ", "ABC" + std::string(215, ' ')},
        {"8-bit bytes", "\x80\xff", "\x80\xff" + std::string(216, ' ')},
    };
    std::vector<const char *> lines;
    std::string first_pass = kHeader;
    for (const auto &c : cases) {
        lines.push_back(c.record ? c.record->c_str() : nullptr);
        first_pass += c.line + "\n";
    }
    first_pass += "T000006" + std::string(8, '0');
    const CorvaneReport report{static_cast<int32_t>(lines.size()), lines.data()};

    ASSERT_EQ(settle_bni(fixed_clock, kMerchant, kTerminal, kDate, kTime, Records(report)), 0);
    const std::string written = read_file(kBase + ".txt");
    EXPECT_EQ(written, with_crc_trailer(first_pass));
    for (const auto &c : cases)
        EXPECT_NE(written.find("\n" + c.line + "\n"), std::string::npos) << c.what;
}

TEST_F(Bni, EveryRecordLengthAroundTheField) {
    // Each length from empty to past the field, so every way a record is
    // copied into its line meets every remainder.
    std::vector<std::string> records;
    std::string first_pass = kHeader;
    for (size_t length = 0; length <= 240; ++length) {
        records.push_back(sample_text(length, static_cast<int>(length)));
        first_pass += records.back() + std::string(length < 218 ? 218 - length : 0, ' ') + "\n";
    }
    first_pass += "T000241" + std::string(8, '0');
    const ReportList list(records);
    ASSERT_EQ(settle_bni(fixed_clock, kMerchant, kTerminal, kDate, kTime, list.records()), 0);
    EXPECT_TRUE(read_file(kBase + ".txt") == with_crc_trailer(first_pass));
    EXPECT_TRUE(list.unchanged());
}

TEST_F(Bni, CheckFieldIsEightLowerCaseDigitsWithLeadingZeros) {
    // Find a terminal whose file has a checksum below 0x10000000 and with a letter in it.
    std::string terminal, first_pass;
    for (int i = 0;; ++i) {
        terminal = std::string("T").append(std::to_string(i));
        first_pass = "H01" + std::string(kMerchant) + terminal + "\nT00000000000000";
        const std::string check = hex8(crc_of(first_pass));
        if (check[0] == '0' && check.find_first_of("abcdef") != std::string::npos)
            break;
    }
    const ReportList list;
    ASSERT_EQ(settle_bni(fixed_clock, kMerchant, terminal, kDate, kTime, list.records()), 0);
    const std::string written = read_file(kDir + kMerchant + terminal + kDate + kTime + ".txt");
    EXPECT_EQ(written, with_crc_trailer(first_pass));
    const std::string field = written.substr(written.size() - 8);
    EXPECT_EQ(field[0], '0');
    EXPECT_EQ(field.find_first_not_of("0123456789abcdef"), std::string::npos) << field;
}

}  // namespace
}  // namespace corvane::test
