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

TEST_F(Headless, FailureGoesToStandardErrorWithExitCodeOne) {
    const std::string good = report_record(M, T, 0x10);
    std::string bad = good;
    bad.replace(56, 8, "XYZ00000");
    const int kept = pay("12", "2018-10-30 08:00:00", good);
    const int failed = pay("12", "2018-10-31 08:00:00", bad);

    Outcome run = gatetally("--run");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "POS 12\ntanggal 10/30/18\ntotal 5000\njumlah 1\n" + kRule +
                           "\n\nPOS 12\ntanggal 10/31/18\n");
    EXPECT_EQ(run.err.rfind("gatetally: POS 12, day 2018-10-31: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(bad), std::string::npos) << run.err;
    EXPECT_EQ(reports(dir_ / "work" / "bank_report").size(), 1u);
    EXPECT_EQ(db_.settled(kept), "1");
    EXPECT_EQ(db_.settled(failed), "0");

    fs::remove(dir_ / "work" / "server.ex");
    Outcome missing = gatetally("--run");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "gatetally: cannot read the server file server.ex: No such file or directory\n");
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
