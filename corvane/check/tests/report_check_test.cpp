// The checks of the settlement tool's terminal report files, in-process: the
// worked example as the tool writes it, then one fault at a time.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "report_check.h"

namespace {

using corvane::report_check::check;
using corvane::report_check::is_report_file;

// The widths are fixed, 16 and 8 characters: record and the names below rely on them to put the
// amount and the index in place.
const std::string kMid = "0000000000012345", kTid = "TERM0012";

// Builds a record line of 80 characters without its line end: 2 and 24 of identifiers, filler up
// to character 56, the amount at 57 to 64 and 16 more. A wrong line end after it is therefore
// expected at character 81.
std::string record(const std::string &amount, const std::string &mid = kMid,
                   const std::string &tid = kTid) {
    std::string r = "01" + mid + tid;
    // The length, not the counter, ends the loop, so identifiers of another length, up to 54
    // characters, still leave the amount at character 57.
    for (int i = 0; r.size() < 56; ++i)
        r += "0123456789ABCDEF"[i % 16];
    return r + amount + "FEDCBA9876543210";
}

// The third group of a run on 30 October 2018, named at 10:30: two records of
// 10000 and 5000.
const std::string kName =
    "201810301030"
    "03" +
    kMid + kTid + "01001.txt";
// Hexadecimal 2710 is 10000 and 1388 is 5000; the header holds the count 002 and the total
// 0000015000.
const std::string kContent =
    "0020000015000\r\n" + record("00002710") + "\r\n" + record("00001388") + "\r\n";

// Covers the accepted forms: a two-digit index, a group with no records, and a three-digit index
// with a lower-case amount (0000000a is 10).
TEST(ReportCheck, TheToolsFileIsConsistent) {
    const auto outcome = check(kName, kContent);
    EXPECT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.text, "ok (terminal report, 2 records, total 15000)");
    // A group without records: the header alone, zeros for the identifiers.
    const std::string empty_name =
        "201810301030"
        "01" +
        std::string(24, '0') + "01001.txt";
    // With no record to take identifiers from, the check compares the name with 24 zeros.
    EXPECT_EQ(check(empty_name, "0000000000000\r\n").text,
              "ok (terminal report, 0 records, total 0)");
    // Group index 100: a name of 48 characters; lower case hexadecimal digits.
    const std::string hundred =
        "201810301030"
        "100" +
        kMid + kTid + "01001.txt";
    EXPECT_TRUE(check(hundred, "0010000000010\r\n" + record("0000000a") + "\r\n").ok);
}

// Each row gives a name and content with the fault its label tells. The whole message is compared,
// so the wording and the line and character numbers in report_check.cpp are fixed by this table:
// changing one means changing the other.
TEST(ReportCheck, EachFaultIsFoundAndPlaced) {
    struct Case {
        const char *what;
        std::string name, content, expected;
    } cases[] = {
        {"count", kName,
         "0030000015000\r\n" + record("00002710") + "\r\n" + record("00001388") + "\r\n",
         "terminal report: line 1, character 1: the header 0030000015000 does not match the 2 "
         "records and their total 15000 (0020000015000)"},
        {"total", kName,
         "0020000015001\r\n" + record("00002710") + "\r\n" + record("00001388") + "\r\n",
         "terminal report: line 1, character 4: the header 0020000015001 does not match the 2 "
         "records and their total 15000 (0020000015000)"},
        {"LF only", kName,
         "0020000015000\r\n" + record("00002710") + "\n" + record("00001388") + "\r\n",
         "terminal report: line 2, character 81: a line ends in LF without CR"},
        {"lone CR", kName, "0020000015000\r" + record("00002710"),
         "terminal report: line 1, character 14: a CR not followed by LF"},
        {"no last line end", kName, kContent.substr(0, kContent.size() - 2),
         "terminal report: line 3, character 81: the last line has no CR LF line end"},
        {"empty", kName, "", "terminal report: the file is empty: no header line"},
        {"amount", kName, "0010000000000\r\n" + record("0000XY10") + "\r\n",
         "terminal report: line 2, character 57: the amount (characters 57 to 64) is not "
         "hexadecimal"},
        {"short record", kName, "0010000000000\r\nSHORT\r\n",
         "terminal report: line 2, character 6: the record has 5 characters and ends before its "
         "amount (characters 57 to 64)"},
        // A record cut inside its amount: the digits there (2710, 10000) are
        // not read as the amount, whatever the header says.
        {"record cut inside its amount", kName,
         "0020000015000\r\n" + record("00001388") + "\r\n" + record("00002710").substr(0, 60) +
             "\r\n",
         "terminal report: line 3, character 61: the record has 60 characters and ends before "
         "its amount (characters 57 to 64)"},
        {"first record one character short", kName,
         "0010000010000\r\n" + record("00002710").substr(0, 63) + "\r\n",
         "terminal report: line 2, character 64: the record has 63 characters and ends before "
         "its amount (characters 57 to 64)"},
        {"line end before a short record", kName,
         "0010000010000\r\n" + record("00002710").substr(0, 60) + "\r\n\n",
         "terminal report: line 3, character 1: a line ends in LF without CR"},
        {"header longer than any", kName,
         std::string(100, '0') + "\r\n" + record("00002710") + "\r\n" + record("00001388") + "\r\n",
         "terminal report: line 1, character 1: the header " + std::string(64, '0') +
             "... does not match the 2 records and their total 15000 (0020000015000)"},
        {"identifiers",
         "201810301030"
         "03" +
             kMid + "TERM0099" + "01001.txt",
         kContent,
         "terminal report: the name's merchant and terminal identifiers " + kMid +
             "TERM0099 are not those of its first record (" + kMid + kTid + ")"},
        {"day",
         "201813301030"
         "03" +
             kMid + kTid + "01001.txt",
         kContent, "terminal report: the name does not start with a day YYYYMMDD"},
        {"time",
         "201810302460"
         "03" +
             kMid + kTid + "01001.txt",
         kContent, "terminal report: characters 9 to 12 of the name are not a time hhnn"},
        {"index",
         "201810301030"
         "00" +
             kMid + kTid + "01001.txt",
         kContent,
         "terminal report: characters 13 to 14 of the name are not a group index 01 or higher"},
        {"tail",
         "201810301030"
         "03" +
             kMid + kTid + "01002.txt",
         kContent, "terminal report: the name does not end in 01001.txt"},
        {"length", "2018103010300301001.txt", kContent,
         "terminal report: the name has 23 characters, not 47 or more"},
    };
    // A failing row doesn't stop the others, since EXPECT goes on, and the label tells which row
    // it was.
    for (const auto &c : cases) {
        const auto outcome = check(c.name, c.content);
        EXPECT_FALSE(outcome.ok) << c.what;
        EXPECT_EQ(outcome.text, c.expected) << c.what;
    }
}

// Fed a byte at a time, as a file read in pieces splits anywhere (between
// CR and LF too), every outcome is that of the whole content.
TEST(ReportCheck, PiecesOfAnySizeGiveTheSameOutcome) {
    // The good file; one ending between CR and LF; a lone CR; a record cut at 62 characters; a
    // header counting 3 records where 2 follow. They leave the stream by different branches of
    // feed and finish.
    const std::string contents[] = {
        kContent,
        kContent.substr(0, kContent.size() - 1),
        "0020000015000\r" + record("00002710"),
        "0010000000000\r\n" + record("00002710").substr(0, 62) + "\r\n",
        "0030000015000\r\n" + record("00002710") + "\r\n" + record("00001388") + "\r\n",
    };
    for (const std::string &content : contents) {
        // The stream takes the same name as check does below, so only the splitting of the content
        // differs.
        corvane::report_check::Stream stream(kName);
        // The view points at the loop variable and ends with it, which works because Stream copies
        // the characters it keeps.
        for (char c : content)
            stream.feed(std::string_view(&c, 1));
        const auto whole = check(kName, content);
        const auto pieces = stream.finish();
        EXPECT_EQ(pieces.text, whole.text);
        EXPECT_EQ(pieces.ok, whole.ok);
    }
}

// No file of these names need exist: the answer comes from the path alone.
TEST(ReportCheck, ReportFilesAreToldByFolderOrName) {
    EXPECT_TRUE(is_report_file("bank_report/anything.txt"));
    // Here the folder says nothing and the shape of the name decides.
    EXPECT_TRUE(is_report_file("/srv/car-park/" + kName));
    // The same name below a settlement folder is refused: the folder overrules it, even two levels
    // up.
    EXPECT_FALSE(is_report_file("SettlementBNI/20122026/" + kName));
    EXPECT_FALSE(
        is_report_file("SettlementSingle/20122026/0701012012202608002012202623000000_1.txt"));
    EXPECT_FALSE(is_report_file("notes.txt"));
}

TEST(ReportCheck, FilesOnDisk) {
    // The seed and the address of kName go into the folder's name to keep it apart from that of
    // another run.
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("report-check-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         std::to_string(reinterpret_cast<std::uintptr_t>(&kName)));
    std::filesystem::create_directories(dir / "bank_report");
    std::ofstream(dir / "bank_report" / kName, std::ios::binary) << kContent;
    auto good = corvane::report_check::verify_file(dir / "bank_report" / kName);
    EXPECT_TRUE(good.ok) << good.text;
    // A file that isn't there is unreadable as well as not ok, and the text carries the system's
    // own wording for the error.
    auto missing = corvane::report_check::verify_file(dir / "bank_report" / "gone.txt");
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.readable);
    EXPECT_EQ(missing.text, "can't read: No such file or directory");
    std::filesystem::remove_all(dir);
}

// corvane verify end to end: a report file among others, its exit statuses
// (a file that can't be read wins, as for the other layouts).
TEST(ReportCheck, VerifyCommand) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("report-verify-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bank_report");
    std::ofstream(dir / "bank_report" / kName, std::ios::binary) << kContent;
    // Its place in bank_report makes it a report file, and its name of 7 characters fails the
    // shape check whatever the content says.
    std::ofstream(dir / "bank_report" / "bad.txt", std::ios::binary) << "0010000000000\r\n";
    // Runs the command through the shell inside dir, so the paths given and printed are relative,
    // with both output streams in the file out. Returns the exit status, or -1 when the shell did
    // not exit normally, and the text.
    auto verify = [&](const std::string &files) {
        const std::string command =
            "cd '" + dir.string() + "' && '" CORVANE_CLI_PATH "' verify " + files + " >out 2>&1";
        // std::system gives a wait status, not the exit code; WEXITSTATUS takes the code out of
        // it.
        const int status = std::system(command.c_str());
        std::ifstream in(dir / "out");
        std::ostringstream out;
        out << in.rdbuf();
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out.str());
    };
    const std::string good = "bank_report/" + kName;
    EXPECT_EQ(verify(good),
              std::make_pair(0, good + ": ok (terminal report, 2 records, total 15000)\n"));
    // 66 is expected for a file that can't be read, 1 for one that was read and failed; the last
    // of these lines gives both kinds and expects 66.
    EXPECT_EQ(verify(good + " bank_report/gone.txt").first, 66);
    EXPECT_EQ(verify(good + " bank_report/bad.txt").first, 1);
    EXPECT_EQ(verify(good + " bank_report/bad.txt bank_report/gone.txt").first, 66);
    fs::remove_all(dir);
}

}  // namespace
