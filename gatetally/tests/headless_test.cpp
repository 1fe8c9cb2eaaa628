// `gatetally --run` end to end: the built program in a fresh current
// directory with a server file that points at a test database.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <sstream>

#include "testdb.h"

namespace {

namespace fs = std::filesystem;
using gatetally::fixture::Payment;
using gatetally::fixture::report_record;
using gatetally::fixture::TestDatabase;

const std::string kClosing = "settlement sudah selesai semua!!!!";
const std::string kRule = "=========================";

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string quoted(const std::string &text) {
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class Headless : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("gatetally-headless-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_ / "work");
        fs::create_directories(dir_ / "work" / "bank_report");
        db_.write_server_file(dir_ / "work" / "server.ex");
        db_.add_pos("12");
        db_.add_pos("14");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs gatetally in dir_/work, days in the C locale's short date format.
    Outcome gatetally(const std::string &arguments) {
        const std::string command = "cd " + quoted((dir_ / "work").string()) + " && " +
                                    "LC_ALL=C " + quoted(GATETALLY_BINARY) + " " + arguments +
                                    " >" + quoted((dir_ / "out").string()) + " 2>" +
                                    quoted((dir_ / "err").string()) + " </dev/null";
        int status = std::system(command.c_str());
        Outcome outcome;
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = read_file(dir_ / "out");
        outcome.err = read_file(dir_ / "err");
        return outcome;
    }
    std::vector<std::string> reports(const fs::path &folder) const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    int pay(const std::string &pos, const std::string &time, const std::string &record) {
        return db_.add_payment(
            Payment{.pos = pos, .exit_time = time, .rep_content = record, .rep_has_settle = {}});
    }

    TestDatabase db_;
    fs::path dir_;
};

const std::string M = "1234567890ABCDEF", T = "TERM0012";

TEST_F(Headless, RunPrintsTheLogThenTheClosingMessage) {
    const std::string a = report_record(M, T, 0x1388), b = report_record(M, T, 0x2710);
    const int ida = pay("12", "2018-10-30 08:00:00", a);
    const int idb = pay("14", "2018-10-31 08:00:00", b);

    Outcome run = gatetally("--run");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "POS 12\ntanggal 10/30/18\ntotal 5000\njumlah 1\n" + kRule +
                           "\n\nPOS 14\ntanggal 10/31/18\ntotal 5000\njumlah 1\n" + kRule + "\n\n" +
                           kClosing + "\n");
    auto files = reports(dir_ / "work" / "bank_report");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].size(), 47u);
    EXPECT_EQ(files[0].substr(0, 8) + files[0].substr(12), "2018103001" + M + T + "01001.txt");
    EXPECT_EQ(read_file(dir_ / "work" / "bank_report" / files[0]),
              "0010000005000\r\n" + a + "\r\n");
    EXPECT_EQ(files[1].substr(0, 8) + files[1].substr(12, 2), "2018103102");
    EXPECT_EQ(db_.settled(ida), "1");
    EXPECT_EQ(db_.settled(idb), "1");

    // Nothing left: the log is empty, the closing message still comes.
    Outcome again = gatetally("--run");
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, kClosing + "\n");
}

TEST_F(Headless, SampleDataGivesThreeFiles) {
    db_.exec("DELETE FROM config_pos_hardware; DELETE FROM nama_pos");
    db_.load_sample_data();
    Outcome run = gatetally("--run");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 19);
    EXPECT_EQ(reports(dir_ / "work" / "bank_report").size(), 3u);
    EXPECT_EQ(db_.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"), "5");
    EXPECT_EQ(db_.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle IS NULL"), "1");
}

TEST_F(Headless, ServerFileAndReportFolderCanBeGiven) {
    pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    fs::create_directories(dir_ / "elsewhere" / "reports");
    fs::rename(dir_ / "work" / "server.ex", dir_ / "elsewhere" / "db.ex");
    Outcome run =
        gatetally("--run --server-file ../elsewhere/db.ex --report-dir ../elsewhere/reports");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(reports(dir_ / "elsewhere" / "reports").size(), 1u);
    EXPECT_TRUE(reports(dir_ / "work" / "bank_report").empty());
}

// A group whose own data can't go into a report file is rolled back and
// named with its reason; every other group is settled, and the run fails.
TEST_F(Headless, BadGroupIsSkippedWithItsReasonAndTheRunFails) {
    const std::string good = report_record(M, T, 0x10);
    auto with = [&](std::size_t at, std::string_view piece) {
        std::string record = report_record(M, "TERM0014", 0x20);
        record.replace(at, piece.size(), piece);
        return record;
    };
    const std::string big = report_record(M, "TERM0014", 0x7FFFFFFF);
    struct Case {
        const char *what;
        std::vector<std::string> bad_records;
        std::string reason;
    } cases[] = {
        {"amount digits not hexadecimal", {with(56, "XYZ00000")}, "are not hexadecimal"},
        {"record without amount digits", {with(0, "01").substr(0, 40)}, "are not hexadecimal"},
        {"negative amount", {with(56, "8000C350")}, "read as a negative amount"},
        {"total beyond ten digits", {big, big, big, big, big}, "exceeds 9999999999"},
        {"MID not usable in a file name", {with(2, "..\\..\\..\\windows")}, "file name"},
        {"TID not usable in a file name", {with(18, "TERM/../")}, "file name"},
        {"record holding CR LF", {with(30, "\r\n01FORGED")}, "control character"},
        {"record holding another control character", {with(30, "\x1B")}, "control character"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        db_.exec("DELETE FROM transaksi_parkir");
        for (const auto &file : reports(dir_ / "work" / "bank_report"))
            fs::remove(dir_ / "work" / "bank_report" / file);
        const int before = pay("12", "2018-10-30 08:00:00", good);
        std::vector<int> bad_ids;
        for (const auto &record : c.bad_records)
            bad_ids.push_back(pay("14", "2018-10-30 09:00:00", record));
        const int after = pay("12", "2018-10-31 08:00:00", good);

        Outcome run = gatetally("--run");
        EXPECT_EQ(run.exit_code, 1);
        const std::string named = "POS 14, day 2018-10-30 was skipped: ";
        EXPECT_EQ(
            run.err.rfind("gatetally: the run ended, but not everything is settled:\n" + named, 0),
            0u)
            << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_NE(run.out.find("POS 14\ntanggal 10/30/18\nskipped, nothing of it marked: "),
                  std::string::npos)
            << run.out;
        for (const auto *text : {&run.out, &run.err})
            EXPECT_EQ(text->find_first_of("\r\x1B"), std::string::npos) << *text;
        EXPECT_EQ(run.out.find("FORGED\n"), std::string::npos);
        EXPECT_EQ(run.out.find(kClosing), std::string::npos);

        // Both other groups settled, each with its file; nothing of the bad one.
        EXPECT_EQ(db_.settled(before), "1");
        EXPECT_EQ(db_.settled(after), "1");
        for (int id : bad_ids)
            EXPECT_EQ(db_.settled(id), "0");
        const auto files = reports(dir_ / "work" / "bank_report");
        ASSERT_EQ(files.size(), 2u);
        for (const auto &file : files) {
            EXPECT_EQ(file.size(), 47u) << file;
            EXPECT_EQ(read_file(dir_ / "work" / "bank_report" / file),
                      "0010000000016\r\n" + good + "\r\n");
        }
    }
}

TEST_F(Headless, FailureGoesToStandardErrorWithExitCodeOne) {
    fs::remove(dir_ / "work" / "server.ex");
    Outcome missing = gatetally("--run");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "gatetally: cannot read the server file server.ex: No such file or directory\n");

    // A binary file: refused, none of its bytes shown.
    std::ofstream(dir_ / "work" / "server.ex", std::ios::binary) << std::string(
        "\x7F"
        "ELF\x02\x01\x01\0\0\0\r\n\xFF\xFE",
        15);
    Outcome binary = gatetally("--run");
    EXPECT_EQ(binary.exit_code, 1);
    EXPECT_EQ(binary.err,
              "gatetally: server.ex: line 1 holds a NUL byte; the server file must be plain "
              "text\n");
}

TEST_F(Headless, HelpAndBadCommandLines) {
    Outcome help = gatetally("--help");
    EXPECT_EQ(help.exit_code, 0);
    for (const char *part : {"--run", "--server-file", "--report-dir", "gatetally: "})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;

    // No argument opens the window instead (gatetally/window/tests).

    for (const char *wrong : {"--frobnicate", "--report-dir x", "--run --server-file"}) {
        Outcome bad = gatetally(wrong);
        EXPECT_EQ(bad.exit_code, 2) << wrong;
        EXPECT_EQ(bad.err.rfind("gatetally: ", 0), 0u) << wrong << ": " << bad.err;
        EXPECT_EQ(bad.out, "") << wrong;
    }
}

TEST_F(Headless, ProgressBarOnlyWhileStandardErrorIsATerminal) {
    pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    pay("12", "2018-10-31 08:00:00", report_record(M, T, 0x20));
    // script(1) gives the program a terminal; its standard output still goes
    // to a file.
    const std::string inner =
        "LC_ALL=C " + quoted(GATETALLY_BINARY) + " --run >" + quoted((dir_ / "tty-out").string());
    const std::string command = "cd " + quoted((dir_ / "work").string()) + " && script -qec " +
                                quoted(inner) + " " + quoted((dir_ / "typescript").string()) +
                                " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string terminal = read_file(dir_ / "typescript");
    EXPECT_NE(terminal.find("] 1/2"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("] 2/2"), std::string::npos) << terminal;
    const std::string out = read_file(dir_ / "tty-out");
    EXPECT_EQ(out.find('['), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - kClosing.size() - 1), kClosing + "\n");
}

}  // namespace
