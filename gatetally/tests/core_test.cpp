// The pieces of a settlement run that need no database: the server file, the
// days, the readers of a report record, the report file's name, header and
// content, and its saving.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "day.h"
#include "report_file.h"
#include "server_file.h"
#include "settlement.h"
#include "testdb.h"

namespace gatetally {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("gatetally-core-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
};

TEST(ServerFile, LinesEndInCrLfLfOrCrAndKeepTheirBlanks) {
    EXPECT_EQ(split_lines("a\r\nb\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(split_lines("host \r\n\r\n pw\r\n"), (std::vector<std::string>{"host ", "", " pw"}));
    EXPECT_EQ(split_lines("a\n\n"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(split_lines(""), std::vector<std::string>{});

    ServerSettings s =
        parse_server_lines({"db.local ", "", "secret", "parkir", "5433", "extra"}, "server.ex");
    EXPECT_EQ(s.host, "db.local ");
    EXPECT_EQ(s.password, "secret");
    EXPECT_EQ(s.database, "parkir");
    EXPECT_EQ(s.port, "5433");
}

TEST(ServerFile, FewerThanFiveLinesNameTheFileAndTheMissingLine) {
    std::vector<std::string> lines;
    for (int have = 0; have < 5; ++have) {
        try {
            parse_server_lines(lines, "server.ex");
            ADD_FAILURE() << have << " lines accepted";
        } catch (const RunError &e) {
            EXPECT_EQ(std::string(e.what()).rfind(
                          "server.ex: line " + std::to_string(have + 1) + " is missing", 0),
                      0u)
                << e.what();
        }
        lines.push_back("x");
    }
}

TEST_F(TempDir, MissingServerFileIsNamed) {
    try {
        read_server_file(dir_ / "server.ex");
        FAIL();
    } catch (const RunError &e) {
        EXPECT_NE(std::string(e.what()).find("server.ex"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
}

TEST(Day, IsoTextNextDayAndFileNamePiece) {
    EXPECT_EQ(parse_iso_day("2018-10-30"), (Day{2018, 10, 30}));
    for (const char *bad : {"30/10/2018", "2018-13-01", "2018-02-29", "2018-10-3", ""})
        EXPECT_FALSE(parse_iso_day(bad)) << bad;
    EXPECT_EQ(parse_iso_day("2020-02-29"), (Day{2020, 2, 29}));
    EXPECT_EQ(iso_text(next_day({2018, 10, 30})), "2018-10-31");
    EXPECT_EQ(iso_text(next_day({2018, 10, 31})), "2018-11-01");
    EXPECT_EQ(iso_text(next_day({2018, 12, 31})), "2019-01-01");
    EXPECT_EQ(iso_text(next_day({2020, 2, 28})), "2020-02-29");
    EXPECT_EQ(iso_text(next_day({2019, 2, 28})), "2019-03-01");
    EXPECT_EQ(compact_text({2018, 10, 30}), "20181030");
    // The C locale's short date.
    EXPECT_EQ(short_date_text({2018, 10, 30}), "10/30/18");
}

TEST(ReportRecord, MidTidAndAmount) {
    const std::string record =
        "01"
        "MMMMMMMMMMMMMMM1"
        "TTTTTTT1" +
        std::string(30, '.') +
        "0000C350"
        "tail";
    ASSERT_EQ(record.substr(56, 8), "0000C350");
    std::string mid, tid;
    ExtMidTidFromReport(record, mid, tid);
    EXPECT_EQ(mid, "MMMMMMMMMMMMMMM1");
    EXPECT_EQ(tid, "TTTTTTT1");
    ExtMidTidFromReport("01MID", mid, tid);
    EXPECT_EQ(mid, "MID");
    EXPECT_EQ(tid, "");
    ExtMidTidFromReport("", mid, tid);
    EXPECT_EQ(mid, "");

    const std::string head(56, 'x');
    struct Case {
        std::string digits;
        std::optional<std::int32_t> amount;
    } cases[] = {
        {"0000C350", 50000},        {"0000c350", 50000},        {"00002710", 10000},
        {"7FFFFFFF", 2147483647},   {"80000000", INT32_MIN},    {"FFFFFFFF", -1},
        {"C350", 0xC350},  // a 60-character record: its characters 57 to 60
        {"0000G350", std::nullopt}, {" 000C350", std::nullopt}, {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ExtractAmount(head + c.digits + (c.digits.size() == 8 ? "trailing" : "")),
                  c.amount)
            << c.digits;
    EXPECT_EQ(ExtractAmount(head.substr(0, 40)), std::nullopt);
}

TEST(ReportFileName, PiecesAndGroupIndexes) {
    const std::string M = "1234567890ABCDEF", T = "TERM0003";
    std::string name = report_file_name({2018, 10, 30}, {10, 30}, 3, M, T);
    EXPECT_EQ(name,
              "20181030"
              "1030"
              "03" +
                  M + T +
                  "01"
                  "001"
                  ".txt");
    EXPECT_EQ(name.size(), 47u);
    EXPECT_EQ(group_index_text(1), "01");
    EXPECT_EQ(group_index_text(9), "09");
    EXPECT_EQ(group_index_text(10), "10");
    EXPECT_EQ(group_index_text(100), "100");
    EXPECT_EQ(report_file_name({2018, 10, 30}, {10, 30}, 100, M, T).size(), 48u);
    EXPECT_EQ(report_file_name({2026, 1, 2}, {0, 5}, 1, "", "12"),
              "20260102"
              "0005"
              "01"
              "0000000000000000"
              "00000012"
              "01001.txt");
    EXPECT_EQ(report_file_name({2026, 1, 2}, {23, 59}, 1, "LONGER-THAN-SIXTEEN", "123456789"),
              "20260102"
              "2359"
              "01"
              "LONGER-THAN-SIXTEEN"
              "123456789"
              "01001.txt");
}

TEST(ReportFileName, PiecesFromARecordMustStayInTheFolder) {
    for (const char *good : {"1234567890ABCDEF", "", "A B", "\xC9T\xC9"})
        EXPECT_TRUE(is_safe_name_piece(good)) << good;
    for (const char *bad : {"../../etc/passw", "..\\..\\x", "a/b", "C:", "a*", "a?", "a\"", "a<",
                            "a>", "a|", "a\tb", "a\x7F"})
        EXPECT_FALSE(is_safe_name_piece(bad)) << bad;
}

TEST(ReportFile, HeaderAndContent) {
    EXPECT_EQ(report_header(2, 15000), "0020000015000");
    EXPECT_EQ(report_header(0, 0), "0000000000000");
    // Sums are carried in 64 bits.
    EXPECT_EQ(report_header(2, 2 * std::int64_t{2147483647}), "0024294967294");
    EXPECT_EQ(report_header(1000, 5), "10000000000005");
    EXPECT_EQ(report_header(1, -1), "00100000000-1");
    EXPECT_EQ(report_file_content("0020000015000", {"r1", "r2"}), "0020000015000\r\nr1\r\nr2\r\n");
    EXPECT_EQ(report_file_content("0000000000000", {}), "0000000000000\r\n");
}

TEST_F(TempDir, SavedFileNeverReplacesAnEarlierOneAndLeavesNoTemporaryFile) {
    save_report_file(dir_, "a.txt", "old old old\r\n");
    EXPECT_EQ(read_file(dir_ / "a.txt"), "old old old\r\n");
    try {
        save_report_file(dir_, "a.txt", "new\r\n");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("a.txt already exists"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(read_file(dir_ / "a.txt"), "old old old\r\n");
    // The same bytes once more lose nothing.
    save_report_file(dir_, "a.txt", "old old old\r\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"a.txt"});
}

TEST_F(TempDir, FileCutShortNeverCarriesItsFinalName) {
    std::string error;
    try {
        fixture::FileSizeLimit limit(10);
        save_report_file(dir_, "a.txt", std::string(100, 'x'));
    } catch (const std::exception &e) {
        error = e.what();
    }
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_EQ(entries(), std::vector<std::string>{});

    fs::create_directory(dir_ / "missing-is-a-folder");
    EXPECT_THROW(save_report_file(dir_ / "absent", "a.txt", "x"), std::runtime_error);
}

}  // namespace
}  // namespace gatetally
