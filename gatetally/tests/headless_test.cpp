// `gatetally --run` end to end: the built program in a fresh current
// directory with a server file that points at a test database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

#include "claims.h"
#include "program.h"
#include "testdb.h"

namespace {

namespace fs = std::filesystem;
using gatetally::fixture::kOddMark;
using gatetally::fixture::kOddPassword;
using gatetally::fixture::kOddPasswordQuoted;
using gatetally::fixture::Outcome;
using gatetally::fixture::Payment;
using gatetally::fixture::quoted;
using gatetally::fixture::read_file;
using gatetally::fixture::report_record;
using gatetally::fixture::run_shell;
using gatetally::fixture::server_warnings;
using gatetally::fixture::server_warnings_on_stderr;
using gatetally::fixture::TestDatabase;

const std::string kClosing = "settlement sudah selesai semua!!!!";
const std::string kRule = "=========================";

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
    Outcome gatetally(const std::string &arguments) { return gatetally_with("", arguments); }
    // The same with environment settings ("-u NAME ..." first, then
    // NAME=value ...).
    Outcome gatetally_with(const std::string &environment, const std::string &arguments) {
        // No display: the window never opens from a test.
        const std::string command = "cd " + quoted((dir_ / "work").string()) + " && " + shell_ +
                                    "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                    environment + " LC_ALL=C " + quoted(GATETALLY_BINARY) + " " +
                                    arguments;
        return run_shell(command, dir_ / "out", dir_ / "err");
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

    // Shell words before the program's environment ("umask 000 && ",
    // "timeout 20 ").
    std::string shell_;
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
    // Nothing on standard error but what the test server itself earns.
    EXPECT_EQ(run.err, server_warnings_on_stderr());
    EXPECT_EQ(run.out, "POS 12\ntanggal 10/30/18\ntotal 5000\njumlah 1\n" + kRule +
                           "\n\nPOS 14\ntanggal 10/31/18\ntotal 5000\njumlah 1\n" + kRule + "\n\n" +
                           "settled: 2 report files written, 2 groups with 2 payments settled, "
                           "no group left unsettled\n" +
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

    // Nothing left: no group is logged; the summary says so, and the closing
    // message still comes.
    Outcome again = gatetally("--run");
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out,
              "nothing to settle: no group of unsettled card payments, no report file written\n" +
                  kClosing + "\n");
}

// Pending files forged with the token of a committed claim are never put in
// place: the claim's row names its own file and bytes. One with a token no
// commit recorded is removed when its transaction rolled back, and left when
// nothing proves that it never committed.
TEST_F(Headless, ForgedPendingFilesAreNotPutInPlace) {
    pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    ASSERT_EQ(gatetally("--run").exit_code, 0);
    const fs::path folder = dir_ / "work" / "bank_report";
    const std::vector<std::string> settled = reports(folder);
    ASSERT_EQ(settled.size(), 1u);
    const std::string token = db_.value("SELECT token FROM gatetally_claims");
    const std::string database = db_.value(
        "SELECT substr(encode(sha256(convert_to(system_identifier::text || '/' || "
        "current_database(), 'UTF8')), 'hex'), 1, 16) FROM pg_control_system()");
    const std::string forged_content = "0010000099999\r\n" + report_record(M, T, 99999) + "\r\n";
    const std::string other_name =
        "201810302359"
        "01" +
        M + T + "01001.txt";
    const std::string xid = db_.value(
        "SELECT claimed_in || '-' || round(extract(epoch from claimed_at) * 1000000)::bigint FROM "
        "gatetally_claims");
    auto pending = [&](const std::string &final_name, const std::string &t) {
        return "." + final_name + "." + database + "." + t + "." + xid + ".pending";
    };
    const std::string under_other_name = pending(other_name, token);
    const std::string with_other_bytes = pending(settled[0], token);
    const std::string never_committed = "." + other_name + "." + database + "." +
                                        std::string(32, 'a') + "." + db_.rolled_back_transaction() +
                                        ".pending";
    // No row, a committed transaction, and a record no payment carries.
    const std::string unproven =
        "." + other_name + "." + database + "." + std::string(32, 'b') + "." + xid + ".pending";
    for (const auto &name : {under_other_name, with_other_bytes, never_committed, unproven})
        std::ofstream(folder / name, std::ios::binary) << forged_content;

    Outcome run = gatetally("--run");
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(under_other_name +
                           " is left: its claim was committed, but for the "
                           "report file " +
                           settled[0]),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(with_other_bytes + " is left: its claim was committed, but for other "
                                              "content"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(unproven + " is left: no row of public.gatetally_claims records its "
                                      "claim, which proves nothing"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find(never_committed + ": its claim was never committed, removed"),
              std::string::npos)
        << run.out;
    std::vector<std::string> expected = {settled[0], under_other_name, with_other_bytes, unproven};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reports(folder), expected);
    EXPECT_NE(read_file(folder / settled[0]), forged_content);
}

// A placed claim's file with its pending name standing beside another name
// of it (where renames can't refuse a name, the final name is given by a
// link and a removal; a crash between the two leaves this), after the
// operator moved the final file out: its pending name is removed, never
// placed again. Without the second name (its bytes put back under the
// pending name), it is left with an error. The name may carry any
// database's identity: the token is looked up in this database's claims.
TEST_F(Headless, PlacedClaimIsNeverPlacedAgain) {
    pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    ASSERT_EQ(gatetally("--run").exit_code, 0);
    const fs::path folder = dir_ / "work" / "bank_report";
    const fs::path sent = dir_ / "work" / "sent";
    fs::create_directories(sent);
    const std::vector<std::string> settled = reports(folder);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(db_.value("SELECT placed_at IS NOT NULL FROM gatetally_claims"), "t");
    // Its folder: the folder's identity, then its path.
    const std::string recorded = db_.value("SELECT folder FROM gatetally_claims");
    EXPECT_EQ(recorded.rfind("posix:", 0), 0u) << recorded;
    const std::string path = " " + fs::absolute(folder).string();
    EXPECT_EQ(recorded.substr(recorded.size() - std::min(recorded.size(), path.size())), path);
    const std::string token = db_.value("SELECT token FROM gatetally_claims");
    const std::string pending =
        "." + settled[0] + ".0123456789abcdef." + token + ".7731-1540895400123456.pending";
    const std::string content = read_file(folder / settled[0]);
    // Both names, then the final file sent (moved out).
    fs::create_hard_link(folder / settled[0], folder / pending);
    fs::rename(folder / settled[0], sent / settled[0]);
    Outcome linked = gatetally("--run");
    EXPECT_EQ(linked.exit_code, 0) << linked.err;
    EXPECT_NE(linked.out.find(pending + ": committed, it had been given its final name " +
                              settled[0] + " already; its pending name is removed"),
              std::string::npos)
        << linked.out;
    EXPECT_TRUE(reports(folder).empty());
    // The sent file's bytes put back under the pending name.
    std::ofstream(folder / pending, std::ios::binary) << content;
    Outcome put_back = gatetally("--run");
    EXPECT_EQ(put_back.exit_code, 1);
    EXPECT_NE(
        put_back.err.find(pending + " is left: its claim was placed as " + settled[0] + " at "),
        std::string::npos)
        << put_back.err;
    EXPECT_EQ(reports(folder), std::vector<std::string>{pending});
}

// The crash tests' switch names one of the run's steps; any other stops the
// run at its start, before anything is marked.
TEST_F(Headless, CrashSwitchWithAnUnknownStepIsRefusedAtTheStart) {
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    Outcome run = gatetally_with("GATETALLY_CRASH_AT=comitted:1", "--run");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "gatetally: GATETALLY_CRASH_AT names no step of a run (claimed, pending-written, "
              "pending-flushed, committed, final-named, worker-opened, claimed-ahead, "
              "day-read-ahead)\n");
    EXPECT_EQ(db_.settled(id), "NULL");
}

// On the sample car park (several days and POS, records of several
// merchants in every group, rows updated before they are settled), the dry
// run names exactly the files the run then writes, the minute apart.
TEST_F(Headless, DryRunNamesTheFilesTheRunWrites) {
    db_.exec(read_file(GATETALLY_DEMO_CAR_PARK));
    auto without_minute = [](const std::string &name) {
        return name.substr(0, 8) + name.substr(12);
    };
    Outcome dry = gatetally("--dry-run");
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    std::vector<std::string> planned;
    std::istringstream lines(dry.out);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 47 && line.substr(line.size() - 4) == ".txt")
            planned.push_back(without_minute(line.substr(line.rfind(' ') + 1)));
    ASSERT_GE(planned.size(), 9u) << dry.out;

    Outcome run = gatetally("--run");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> written;
    for (const auto &name : reports(dir_ / "work" / "bank_report"))
        written.push_back(without_minute(name));
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(planned, written);
}

TEST_F(Headless, SampleDataGivesThreeFiles) {
    db_.exec("DELETE FROM config_pos_hardware; DELETE FROM nama_pos");
    db_.load_sample_data();
    Outcome run = gatetally("--run");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 20);
    EXPECT_NE(run.out.find("\nsettled: 3 report files written, 3 groups with 5 payments settled, "
                           "no group left unsettled\n" +
                           kClosing + "\n"),
              std::string::npos)
        << run.out;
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
        // Ending among the amount digits: never read as the few that are there.
        {"record ending after the first amount digit",
         {with(56, "2").substr(0, 57)},
         "are cut short: the record ends after character 57"},
        {"record of 60 characters",
         {with(56, "2710").substr(0, 60)},
         "are cut short: the record ends after character 60"},
        {"record ending before the last amount digit",
         {with(56, "0000271").substr(0, 63)},
         "are cut short: the record ends after character 63"},
        {"negative amount", {with(56, "8000C350")}, "read as a negative amount"},
        {"total beyond ten digits", {big, big, big, big, big}, "exceeds 9999999999"},
        {"MID not usable in a file name", {with(2, "..\\..\\..\\windows")}, "file name"},
        {"TID not usable in a file name", {with(18, "TERM/../")}, "file name"},
        {"record holding CR LF", {with(30, "\r\n01FORGED")}, "control character"},
        {"record holding another control character", {with(30, "\x1B")}, "control character"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        db_.exec("DELETE FROM transaksi_parkir; DELETE FROM gatetally_claims");
        for (const auto &file : reports(dir_ / "work" / "bank_report"))
            fs::remove(dir_ / "work" / "bank_report" / file);
        const int before = pay("12", "2018-10-30 08:00:00", good);
        std::vector<int> bad_ids;
        for (const auto &record : c.bad_records)
            bad_ids.push_back(pay("14", "2018-10-30 09:00:00", record));
        const int after = pay("12", "2018-10-31 08:00:00", good);

        Outcome dry = gatetally("--dry-run");
        EXPECT_EQ(dry.exit_code, 0) << dry.err;
        Outcome run = gatetally("--run");
        EXPECT_EQ(run.exit_code, 1);
        const std::string named = "POS 14, day 2018-10-30 was skipped: ";
        EXPECT_EQ(
            run.err.rfind(server_warnings_on_stderr() +
                              "gatetally: the run ended, but not everything is settled:\n" + named,
                          0),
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
        // The dry run before it names the same reason.
        EXPECT_NE(dry.out.find(c.reason), std::string::npos) << dry.out;
        EXPECT_NE(dry.out.find(": a run skips this group)"), std::string::npos) << dry.out;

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
    EXPECT_EQ(missing.exit_code, 66);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "gatetally: cannot read the server file server.ex: No such file or directory\n");

    // A binary file: refused, none of its bytes shown.
    std::ofstream(dir_ / "work" / "server.ex", std::ios::binary) << std::string(
        "\x7F"
        "ELF\x02\x01\x01\0\0\0\r\n\xFF\xFE",
        15);
    Outcome binary = gatetally("--run");
    EXPECT_EQ(binary.exit_code, 66);
    EXPECT_EQ(binary.err,
              "gatetally: server.ex: line 1 holds a NUL byte; the server file must be plain "
              "text\n");
}

TEST_F(Headless, HelpAndBadCommandLines) {
    Outcome help = gatetally("--help");
    EXPECT_EQ(help.exit_code, 0);
    for (const char *part : {"--run", "--dry-run", "--server-file", "--report-dir", "--conninfo",
                             "--user", "--log-file", "-q", "--resend-reopened", "--version",
                             "gatetally: ", "PGUSER", "Exit status:", "  64  ", "  66  "})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;

    for (const char *asked : {"--version", "-V"}) {
        Outcome version = gatetally(asked);
        EXPECT_EQ(version.exit_code, 0) << asked;
        EXPECT_EQ(version.out, "gatetally 1.0.0\n") << asked;
    }

    // No argument, or settings alone, open the window instead
    // (gatetally/window/qt/tests).

    for (const char *wrong :
         {"--frobnicate", "--log-file x", "-q", "--run --server-file", "--run --dry-run",
          "--run --user ''", "--run --conninfo dbname=x --server-file server.ex",
          "--resend-reopened", "--audit --resend-reopened"}) {
        Outcome bad = gatetally(wrong);
        EXPECT_EQ(bad.exit_code, 64) << wrong;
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

// A server file with a password that others can read: one warning line on
// standard error (and in the log file), and the run goes on. Readable by its
// owner only, or without a password: no warning.
TEST_F(Headless, ServerFileReadableByOthersGivesAWarning) {
    pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    const fs::path server = dir_ / "work" / "server.ex";
    fs::permissions(server, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    Outcome run = gatetally("--run --log-file run.log");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string warning =
        "gatetally: warning: the server file server.ex holds a password and can be read by its "
        "group or others (mode 0644); permissions should be u=rw (0600) or less\n";
    EXPECT_EQ(run.err, warning + server_warnings_on_stderr());
    EXPECT_NE(read_file(dir_ / "work" / "run.log").find(warning.substr(11)), std::string::npos);

    fs::permissions(server, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(gatetally("--run").err, server_warnings_on_stderr());
    db_.write_server_file(server, "");  // no password: PGPASSWORD gives it
    fs::permissions(server, fs::perms::all);
    Outcome without = gatetally("--run");
    EXPECT_EQ(without.exit_code, 0);
    EXPECT_EQ(without.err, server_warnings_on_stderr());
}

// The dry run over the three groups of the sample data: three lines with
// their report file names and the totals; afterwards every row is as it was
// (the not yet classified ones too) and the report folder is empty. A run
// then writes exactly those names (but for the minute).
TEST_F(Headless, DryRunListsTheGroupsAndChangesNothing) {
    db_.exec("DELETE FROM config_pos_hardware; DELETE FROM nama_pos");
    db_.load_sample_data();
    const std::string rows =
        "SELECT string_agg(id || ':' || coalesce(rep_has_settle::text, 'NULL'), ',' ORDER BY id) "
        "FROM transaksi_parkir";
    const std::string before = db_.value(rows);

    Outcome dry = gatetally("--dry-run");
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(dry.err, server_warnings_on_stderr());
    EXPECT_EQ(db_.value(rows), before);
    EXPECT_TRUE(reports(dir_ / "work" / "bank_report").empty());

    // The minute of each name is the dry run's own.
    std::string out = dry.out;
    const std::string id = "0000000000012345";
    for (std::size_t at = out.find(".txt"); at != std::string::npos; at = out.find(".txt", at + 1))
        out.replace(at - 35, 4, "hhnn");
    EXPECT_EQ(out,
              "dry run: nothing is marked or written; file names carry this minute\n"
              "day         POS       records         total  payments  report file\n"
              "2026-12-18  12              2         15000         2  20261218hhnn01" +
                  id +
                  "TERM001201001.txt\n"
                  "2026-12-18  14              1          3000         1  20261218hhnn02" +
                  id +
                  "TERM001401001.txt\n"
                  "2026-12-19  12              1          8000         2  20261219hhnn03" +
                  id +
                  "TERM001201001.txt\n"
                  "totals: 3 report files, 4 records, total 26000, 5 payments to mark\n");

    Outcome quiet = gatetally("--dry-run -q --log-file dry.log");
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(db_.value(rows), before);

    Outcome run = gatetally("--run");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> written = reports(dir_ / "work" / "bank_report");
    ASSERT_EQ(written.size(), 3u);
    for (auto &name : written)
        name.replace(8, 4, "hhnn");
    EXPECT_NE(out.find(written[0]), std::string::npos) << written[0];
    EXPECT_NE(out.find(written[1]), std::string::npos) << written[1];
    EXPECT_NE(out.find(written[2]), std::string::npos) << written[2];
}

// A group a run would skip is listed with its reason instead of a name,
// and not counted in the totals.
TEST_F(Headless, DryRunNamesTheGroupARunWouldStopAt) {
    std::string bad = report_record(M, T, 0x10);
    bad.replace(56, 8, "XYZ00000");
    pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    pay("14", "2018-10-31 08:00:00", bad);
    Outcome dry = gatetally("--dry-run");
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    std::istringstream lines(dry.out);
    std::vector<std::string> listed;
    for (std::string line; std::getline(lines, line);)
        listed.push_back(line);
    ASSERT_EQ(listed.size(), 5u) << dry.out;
    EXPECT_EQ(listed[2].substr(0, 55), "2018-10-30  12              1            16         1  ");
    EXPECT_EQ(listed[3],
              "2018-10-31  14              1             0         1  - (the amount "
              "digits (characters 57 to 64) of the report record \"" +
                  bad + "\" are not hexadecimal: a run skips this group)");
    EXPECT_EQ(listed[4],
              "totals: 1 report file, 1 records, total 16, 1 payments to mark; 1 "
              "group(s) a run would not settle");
    EXPECT_TRUE(reports(dir_ / "work" / "bank_report").empty());
}

// The dry run takes the run lock as a run does: while another session holds
// it, the dry run stops at once with the run's message.
TEST_F(Headless, DryRunTakesTheRunLock) {
    pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    auto other = db_.connect();
    pqxx::nontransaction holder(*other);
    holder.exec("SELECT pg_advisory_lock(" + std::to_string(0x4741544554414C59) + ")");
    Outcome dry = gatetally("--dry-run");
    EXPECT_EQ(dry.exit_code, 1);
    EXPECT_EQ(dry.out, "");
    EXPECT_EQ(
        dry.err.rfind(
            server_warnings_on_stderr() + "gatetally: a settlement run is already in progress", 0),
        0u)
        << dry.err;
    holder.exec("SELECT pg_advisory_unlock(" + std::to_string(0x4741544554414C59) + ")");
    EXPECT_EQ(gatetally("--dry-run").exit_code, 0);
}

// The settings from a file given with --config; the command line's own
// options win over it.
TEST_F(Headless, SettingsFromAFile) {
    pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    fs::create_directories(dir_ / "elsewhere" / "reports");
    fs::rename(dir_ / "work" / "server.ex", dir_ / "elsewhere" / "db.ex");
    {
        std::ofstream settings(dir_ / "work" / "gatetally.conf");
        settings << "server-file = \"../elsewhere/db.ex\"\nreport-dir = \"bank_report\"\n";
    }
    Outcome run = gatetally("--config gatetally.conf --report-dir ../elsewhere/reports --run");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(reports(dir_ / "elsewhere" / "reports").size(), 1u);
    EXPECT_TRUE(reports(dir_ / "work" / "bank_report").empty());

    Outcome missing = gatetally("--config no-such.conf --run");
    EXPECT_EQ(missing.exit_code, 64);
    EXPECT_NE(missing.err.find("no-such.conf"), std::string::npos) << missing.err;
}

// --log-file appends the run's log, each line after its local time; -q keeps
// standard output empty; a log file that can't be opened stops before the run.
TEST_F(Headless, LogFileAndQuiet) {
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x1388));
    {
        std::ofstream earlier(dir_ / "work" / "settle.log");
        earlier << "an earlier line\n";
    }
    Outcome run = gatetally("--run -q --log-file settle.log");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(db_.settled(id), "1");
    std::istringstream log(read_file(dir_ / "work" / "settle.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    // Where the run starts, then the test server's own warnings, as standard
    // error has them; the file written, the totals and where the run ends.
    const auto files = reports(dir_ / "work" / "bank_report");
    ASSERT_EQ(files.size(), 1u);
    const std::string totals =
        "settled: 1 report file written, 1 group with 1 payment settled, no group left unsettled";
    std::vector<std::string> logged = {"run started: gatetally 1.0.0, the database " + db_.name() +
                                       " on " + gatetally::fixture::environment("PGHOST") + ":" +
                                       gatetally::fixture::environment("PGPORT") +
                                       ", report folder bank_report"};
    for (const std::string &line : server_warnings())
        logged.push_back(line);
    for (const std::string &line :
         std::vector<std::string>{"POS 12", "tanggal 10/30/18", "total 5000", "jumlah 1", kRule, "",
                                  "report file written: bank_report/" + files[0], totals, kClosing,
                                  "run ended, exit status 0: " + totals})
        logged.push_back(line);
    ASSERT_EQ(lines.size(), logged.size() + 1) << read_file(dir_ / "work" / "settle.log");
    EXPECT_EQ(lines[0], "an earlier line");
    for (std::size_t i = 0; i < logged.size(); ++i) {
        // "YYYY-MM-DD hh:mm:ss +zzzz", then a blank and the line.
        ASSERT_GE(lines[i + 1].size(), 25u) << lines[i + 1];
        EXPECT_EQ(lines[i + 1][4], '-');
        EXPECT_EQ(lines[i + 1][13], ':');
        EXPECT_EQ(lines[i + 1].substr(25), logged[i].empty() ? "" : " " + logged[i]);
    }

    fs::remove(dir_ / "work" / "server.ex");
    Outcome failed = gatetally("--run --log-file settle.log");
    EXPECT_EQ(failed.exit_code, 66);
    const std::string after = read_file(dir_ / "work" / "settle.log");
    EXPECT_NE(after.find(" gatetally: cannot read the server file server.ex"), std::string::npos);
    // A run that ended before its groups: no totals of groups, its status.
    EXPECT_EQ(after.substr(after.rfind('\n', after.size() - 2) + 27),
              "run ended, exit status 66: nothing was settled: no report file written, no payment "
              "marked\n");

    Outcome nowhere = gatetally("--run --log-file no/such/folder/x.log");
    EXPECT_EQ(nowhere.exit_code, 1);
    EXPECT_NE(nowhere.err.find("no/such/folder/x.log"), std::string::npos) << nowhere.err;
}

// Texts from outside reach the log, standard output and standard error
// escaped: a text POS holding LF, ESC and the C1 controls CSI and NEL forges
// no line (not the closing message either), sends no terminal escape and
// turns no text around (U+202E), and a pending file name with a byte that is
// not UTF-8 is shown escaped.
TEST_F(Headless, OutsideTextsReachTheLogEscaped) {
    db_.exec(read_file(gatetally::fixture::fixture_dir() / "pos-as-text.sql"));
    const std::string forged = "12\n" + kClosing +
                               "\x1B[2J\xC2\x9B"
                               "2J\xC2\x85\xE2\x80\xAE";
    const std::string unnamed = "13\nPOS 99\x1B]0;owned\x07";
    db_.add_pos(forged);
    db_.add_pos(unnamed, std::nullopt);
    const std::string a = report_record(M, T, 0x10);
    const int settled_id = pay(forged, "2018-10-30 08:00:00", a);
    const int skipped_id = pay(unnamed, "2018-10-31 08:00:00", report_record(M, T, 0x20));
    // A pending file of this database whose claim's transaction rolled back.
    const std::string database = db_.value(
        "SELECT substr(encode(sha256(convert_to(system_identifier::text || '/' || "
        "current_database(), 'UTF8')), 'hex'), 1, 16) FROM pg_control_system()");
    const std::string token = std::string(32, '7') + "." + db_.rolled_back_transaction();
    const std::string final_name =
        "\xFF\x1B"
        "name.txt";
    std::ofstream(dir_ / "work" / "bank_report" /
                      ("." + final_name + "." + database + "." + token + ".pending"),
                  std::ios::binary)
        << "0000000000000\r\n";

    Outcome dry = gatetally("--dry-run");
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(std::count(dry.out.begin(), dry.out.end(), '\n'), 5) << dry.out;
    EXPECT_NE(
        dry.out.find("  12\\nsettlement sudah selesai semua!!!!\\x1B[2J\\u009B2J\\u0085\\u202E  "),
        std::string::npos)
        << dry.out;

    Outcome run = gatetally("--run --log-file run.log");
    const std::string shown_forged =
        "12\\nsettlement sudah selesai semua!!!!\\x1B[2J\\u009B2J\\u0085\\u202E";
    const std::string shown_unnamed = "13\\nPOS 99\\x1B]0;owned\\x07";
    const std::string reason = "its POS \"" + shown_unnamed +
                               "\" stands in config_pos_hardware but not in nama_pos, and only "
                               "payments of a POS in both are marked";
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "pending report file .\\xFF\\x1Bname.txt." + database + "." + token +
                           ".pending: its claim was never committed, removed (its payments stay "
                           "unsettled)\n" +
                           "POS " + shown_forged + "\ntanggal 10/30/18\ntotal 5000\njumlah 1\n" +
                           kRule + "\n\nPOS " + shown_unnamed +
                           "\ntanggal 10/31/18\nskipped, nothing of it marked: " + reason + "\n" +
                           kRule +
                           "\n\nsettled: 1 report file written, 1 group with 1 payment settled, 1 "
                           "group left unsettled\n");
    EXPECT_EQ(run.err, server_warnings_on_stderr() +
                           "gatetally: the run ended, but not everything is settled:\nPOS " +
                           shown_unnamed + ", day 2018-10-31 was skipped: " + reason + "\n");
    // The log file holds the same lines, each after its time, and the failure,
    // with the lines where the run starts and ends and the file written.
    const std::string log = read_file(dir_ / "work" / "run.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'),
              std::count(run.out.begin(), run.out.end(), '\n') + 2 + 3 +
                  static_cast<long>(server_warnings().size()))
        << log;
    for (const std::string *text :
         std::initializer_list<const std::string *>{&dry.out, &dry.err, &run.out, &run.err, &log}) {
        EXPECT_EQ(text->find_first_of("\x1B\x07\xFF"), std::string::npos) << *text;
        for (const char *raw : {"\xC2\x9B", "\xC2\x85", "\xE2\x80\xAE"})
            EXPECT_EQ(text->find(raw), std::string::npos) << *text;
    }
    EXPECT_EQ(db_.settled(settled_id), "1");
    EXPECT_EQ(db_.settled(skipped_id), "0");
    EXPECT_FALSE(fs::exists(dir_ / "work" / "bank_report" / final_name));
}

unsigned mode_of(const fs::path &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// Report files and a log file the run creates are readable by their owner
// and group only (0640), whatever the umask: they hold card payment records.
// A log file that exists keeps the mode it has.
TEST_F(Headless, ReportFilesAndTheLogAreCreatedWithModeZeroSixFourZero) {
    const fs::path folder = dir_ / "work" / "bank_report";
    const fs::path log = dir_ / "work" / "run.log";
    for (const char *mask : {"022", "000", "077"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        for (const auto &file : reports(folder))
            fs::remove(folder / file);
        fs::remove(log);
        pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
        shell_ = std::string("umask ") + mask + " && ";
        Outcome run = gatetally("--run --log-file run.log");
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const auto files = reports(folder);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(mode_of(folder / files[0]), 0640u);
        EXPECT_EQ(mode_of(log), 0640u);
    }
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(gatetally("--run --log-file run.log").exit_code, 0);
    EXPECT_EQ(mode_of(log), 0600u);
}

// A --log-file path that is a symbolic link (to a file or to nothing), a
// FIFO or a folder is refused before anything is marked or written; the
// link's target stays as it was.
TEST_F(Headless, LogFileThatIsASymbolicLinkIsRefused) {
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    std::ofstream(dir_ / "target.log") << "kept\n";
    fs::create_symlink(dir_ / "target.log", dir_ / "work" / "run.log");
    fs::create_symlink(dir_ / "nowhere.log", dir_ / "work" / "dangling.log");
    for (const std::string link : {"run.log", "dangling.log"}) {
        SCOPED_TRACE(link);
        Outcome run = gatetally("--run --log-file " + link);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "gatetally: the log file " + link +
                               " is a symbolic link, which is not followed: give the path of the "
                               "log file itself\n");
    }
    // Nor is a FIFO waited on, or a folder appended to.
    ASSERT_EQ(::mkfifo((dir_ / "work" / "fifo.log").c_str(), 0600), 0);
    fs::create_directory(dir_ / "work" / "folder.log");
    for (const std::string other : {"fifo.log", "folder.log"}) {
        SCOPED_TRACE(other);
        Outcome run = gatetally("--run --log-file " + other);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "gatetally: the log file " + other + " is not a regular file\n");
    }
    EXPECT_EQ(db_.settled(id), "NULL");
    EXPECT_TRUE(reports(dir_ / "work" / "bank_report").empty());
    EXPECT_EQ(read_file(dir_ / "target.log"), "kept\n");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.log"));
}

// The server file is read only when it is a regular file of at most 64 KiB,
// looked at before it is read: a device, a FIFO (never waited for) or a
// folder is refused, and so is a larger file, the path named and none of its
// bytes shown (it holds the password). 64 KiB exactly is read.
TEST_F(Headless, ServerFileIsReadOnlyWhenItIsASmallRegularFile) {
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    const fs::path work = dir_ / "work";
    const std::string lines = read_file(work / "server.ex");
    ASSERT_EQ(::mkfifo((work / "fifo.ex").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", work / "zero.ex");
    auto padded = [&](const std::string &name, std::size_t size) {
        std::ofstream(work / name, std::ios::binary)
            << lines << std::string(size - lines.size() - 2, 'x') << "\r\n";
        fs::permissions(work / name, fs::perms::owner_read | fs::perms::owner_write);
    };
    padded("large.ex", 65537);
    padded("limit.ex", 65536);
    struct Case {
        std::string file;
        std::string refused;
    } cases[] = {
        {"/dev/zero", "is a device, not a regular file; nothing was read from it"},
        {"zero.ex", "is a device, not a regular file; nothing was read from it"},
        {"fifo.ex", "is a FIFO, not a regular file; nothing was read from it"},
        {"bank_report", "is a folder, not a regular file; nothing was read from it"},
        {"large.ex", "holds 65537 bytes, more than a server file's 65536; it was not read"},
    };
    shell_ = "timeout 300 ";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Outcome run = gatetally("--run --server-file " + c.file);
        EXPECT_EQ(run.exit_code, 66);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "gatetally: the server file " + c.file + " " + c.refused + "\n");
    }
    EXPECT_EQ(db_.settled(id), "NULL");
    Outcome limit = gatetally("--run --server-file limit.ex");
    EXPECT_EQ(limit.exit_code, 0) << limit.err;
    EXPECT_EQ(db_.settled(id), "1");
}

// A server file that Notepad saved as UTF-8 begins with a byte-order mark:
// the mark is no part of the host, and the run settles (a settings file
// saved so reads the same). One saved as UTF-16 ("Unicode") is refused,
// saying so, before anything is sent to the database.
TEST_F(Headless, ServerFileWithAByteOrderMarkSettlesAndUtf16IsRefused) {
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    const fs::path work = dir_ / "work";
    const std::string lines = read_file(work / "server.ex");
    std::string utf16 = "\xFF\xFE";
    for (const char c : lines)
        utf16 += std::string(1, c) + '\0';
    for (const auto &[name, bytes] : std::initializer_list<std::pair<const char *, std::string>>{
             {"utf16.ex", utf16},
             {"marked.ex", "\xEF\xBB\xBF" + lines},
             {"marked.conf", "\xEF\xBB\xBFserver-file = marked.ex\nquiet = true\n"}}) {
        std::ofstream(work / name, std::ios::binary) << bytes;
        fs::permissions(work / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    Outcome refused = gatetally("--run --server-file utf16.ex");
    EXPECT_EQ(refused.exit_code, 66);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "gatetally: the server file utf16.ex is UTF-16 text (it begins with a UTF-16 "
              "byte-order mark); save it as UTF-8 or ANSI text\n");
    EXPECT_EQ(db_.settled(id), "NULL");

    Outcome run = gatetally("--run --config marked.conf");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, server_warnings_on_stderr());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(db_.settled(id), "1");
    EXPECT_EQ(reports(work / "bank_report").size(), 1u);
}

// A setting out of its range is refused before anything is read or opened,
// in a run, a dry run and the window alike: exit 64 and one message that
// names the setting (with the file and line where it stands) and shows its
// value escaped, but never a word that may be a piece of a password.
TEST_F(Headless, SettingsOutOfTheirRangeAreRefusedNamingThem) {
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    const fs::path work = dir_ / "work";
    for (const auto &[name, text] : std::initializer_list<std::pair<const char *, const char *>>{
             {"twice.conf", "user = settlement\nquiet = true\n\n  user=other\n"},
             {"empty-log.conf", "log-file = \"\"\n"},
             {"empty-user.conf", "# the role\nuser = ''\n"},
             {"empty-server.conf", "server-file =\n"}})
        std::ofstream(work / name) << text;
    const std::string connections =
        "gatetally: GATETALLY_CONNECTIONS must be a number from 1 to 16 (the connections that "
        "claim groups side by side), not ";
    const std::string batches =
        "gatetally: GATETALLY_BATCH_GROUPS must be a number from 1 to 32 (the groups claimed "
        "together in one transaction), not ";
    const std::string timeout =
        "gatetally: GATETALLY_NETWORK_TIMEOUT must be a number of seconds from 0 (the operating "
        "system's defaults) to 3600, not ";
    const std::string hidden =
        "a word of the command line that no option takes (not shown, as one may hold a "
        "password: a value with blanks goes in quotes)";
    struct Case {
        const char *what;
        std::string environment;
        std::string arguments;
        std::string err;
    } cases[] = {
        {"connections beyond 16", "GATETALLY_CONNECTIONS=99", "--run", connections + "\"99\""},
        {"no connection, dry run", "GATETALLY_CONNECTIONS=0", "--dry-run", connections + "\"0\""},
        {"connections with a sign", "GATETALLY_CONNECTIONS=+4", "--run", connections + "\"+4\""},
        {"connections with a blank", "GATETALLY_CONNECTIONS=' 4'", "--run", connections + "\" 4\""},
        {"connections in words, the window", "GATETALLY_CONNECTIONS=four",
         "--server-file server.ex", connections + "\"four\""},
        {"batch beyond 32, dry run", "GATETALLY_BATCH_GROUPS=33", "--dry-run", batches + "\"33\""},
        {"batch with a terminal sequence", "GATETALLY_BATCH_GROUPS=" + quoted("8\x1B[2J"), "--run",
         batches + "\"8\\x1B[2J\""},
        {"timeout beyond an hour", "GATETALLY_NETWORK_TIMEOUT=3601", "--run", timeout + "\"3601\""},
        {"timeout with its unit, dry run", "GATETALLY_NETWORK_TIMEOUT=30s", "--dry-run",
         timeout + "\"30s\""},
        {"negative timeout", "GATETALLY_NETWORK_TIMEOUT=-1", "--run", timeout + "\"-1\""},
        {"a setting given twice", "", "--run --config twice.conf",
         "gatetally: twice.conf, line 4: user is set again (first on line 1); each setting "
         "stands once"},
        {"an empty log file in the settings file", "", "--run --config empty-log.conf",
         "gatetally: empty-log.conf, line 1: log-file needs a path"},
        {"an empty user in the settings file", "", "--dry-run --config empty-user.conf",
         "gatetally: empty-user.conf, line 2: user needs a user name"},
        {"an empty server file in the settings file", "", "--run --config empty-server.conf",
         "gatetally: empty-server.conf, line 1: server-file needs a path"},
        {"an empty log file", "", "--run --log-file ''", "gatetally: --log-file needs a path"},
        {"an empty report folder", "", "--dry-run --report-dir ''",
         "gatetally: --report-dir needs a path"},
        {"an empty server file", "", "--run --server-file ''",
         "gatetally: --server-file needs a path"},
        {"an empty user", "", "--run --user ''", "gatetally: --user needs a user name"},
        {"a connection string not in quotes", "", "--run --conninfo host=db password=Zq7secret",
         "gatetally: " + hidden},
        {"a misspelt option with a password", "", "--run --pasword=Zq7secret",
         "gatetally: no option of gatetally is named --pasword"},
        {"a misspelt option and a stray word", "", "--run --usr settlement Zq7secret",
         "gatetally: no option of gatetally is named --usr; 2 words of the command line that "
         "no option takes (not shown, as one may hold a password: a value with blanks goes in "
         "quotes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome outcome = gatetally_with(c.environment, c.arguments);
        EXPECT_EQ(outcome.exit_code, 64);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err + "\n(gatetally --help explains the options)\n");
        EXPECT_EQ(outcome.err.find("Zq7secret"), std::string::npos);
    }
    EXPECT_EQ(db_.settled(id), "NULL");  // not even normalised
    EXPECT_TRUE(reports(work / "bank_report").empty());
    // The ranges' own ends are taken.
    Outcome ends = gatetally_with(
        "GATETALLY_CONNECTIONS=16 GATETALLY_BATCH_GROUPS=1 GATETALLY_NETWORK_TIMEOUT=0", "--run");
    EXPECT_EQ(ends.exit_code, 0) << ends.err;
    EXPECT_EQ(db_.settled(id), "1");
}

// Without a display the window says so and points to --run, exit 1, with
// or without settings on the command line.
TEST_F(Headless, WithoutDisplayTheWindowPointsToRun) {
    for (const char *arguments : {"", "--server-file server.ex --report-dir elsewhere"}) {
        Outcome outcome = gatetally(arguments);
        EXPECT_EQ(outcome.exit_code, 1) << arguments;
        EXPECT_EQ(outcome.out, "") << arguments;
        EXPECT_EQ(outcome.err,
                  "gatetally: no display was found (DISPLAY and WAYLAND_DISPLAY are not set): the "
                  "window can't open\n"
                  "gatetally: to settle without the window run: gatetally --run (gatetally --help "
                  "says more)\n")
            << arguments;
    }
}

// Where the window's program is not installed (the package without Qt
// alone), what would open the window says so and points to --run, exit 1;
// the run itself needs nothing of it.
TEST_F(Headless, WithoutTheWindowsProgramGatetallyPointsToRun) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    fs::copy_file(GATETALLY_BINARY, bin / "gatetally");
    const std::string expected = "gatetally: the window is not installed (" +
                                 (bin / GATETALLY_WINDOW_PROGRAM).lexically_normal().string() +
                                 "; package corvane-tools-gui): --run settles without it\n";
    auto alone = [&](const std::string &arguments) {
        const std::string command = "cd " + quoted((dir_ / "work").string()) + " && LC_ALL=C " +
                                    quoted((bin / "gatetally").string()) + " " + arguments;
        return run_shell(command, dir_ / "out", dir_ / "err");
    };
    for (const char *arguments : {"", "--server-file server.ex --report-dir elsewhere"}) {
        const Outcome outcome = alone(arguments);
        EXPECT_EQ(outcome.exit_code, 1) << arguments;
        EXPECT_EQ(outcome.out, "") << arguments;
        EXPECT_EQ(outcome.err, expected) << arguments;
    }
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x1388));
    const Outcome run = alone("--run -q");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(db_.settled(id), "1");
}

// The role the tool needs no more than: SELECT on its three tables, UPDATE
// of rep_has_settle, and SELECT and INSERT on its table of claims. Roles belong to the whole
// server: each test's own, dropped after the test's database.
class Connections : public Headless {
  protected:
    void SetUp() override {
        Headless::SetUp();
        role_ = "gatetally_settler_" + db_.name().substr(10);
        db_.exec("CREATE ROLE " + role_ + " LOGIN PASSWORD '" + kRolePassword + "'");
        db_.exec("GRANT SELECT ON transaksi_parkir, config_pos_hardware, nama_pos TO " + role_ +
                 "; GRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " + role_ +
                 "; GRANT SELECT, INSERT, UPDATE (placed_at, placed_from) ON gatetally_claims TO " +
                 role_);
        id_ = pay("12", "2018-10-30 08:00:00", report_record(M, T, 0x10));
    }
    void TearDown() override {
        db_.exec(
            "REVOKE ALL ON transaksi_parkir, config_pos_hardware, nama_pos, gatetally_claims "
            "FROM " +
            role_);
        // The role goes once the test's database has gone.
        dropping_.push_back(role_);
        Headless::TearDown();
    }
    static void TearDownTestSuite() {
        for (const auto &role : dropping_) {
            auto admin = std::make_unique<pqxx::connection>("dbname=postgres");
            pqxx::nontransaction work(*admin);
            try {
                work.exec("DROP ROLE IF EXISTS " + role);
            } catch (...) {
            }
        }
    }
    // Settled, with its one file, and a log that ends in the closing message.
    void expect_settled(const Outcome &run) {
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out.substr(run.out.size() - kClosing.size() - 1), kClosing + "\n");
        EXPECT_EQ(reports(dir_ / "work" / "bank_report").size(), 1u);
        EXPECT_EQ(db_.settled(id_), "1");
    }

    static inline const std::string kRolePassword = "settlers own password";
    static inline std::vector<std::string> dropping_;
    std::string role_;
    int id_ = 0;
};

// --user wins over PGUSER.
TEST_F(Connections, UserWithOnlyTheNeededRightsSettles) {
    db_.write_server_file(dir_ / "work" / "server.ex", kRolePassword);
    expect_settled(gatetally_with("PGUSER=nobody_at_all", "--run --user " + role_));
}

// Without its table of claims a run stops before anything is marked, naming
// the set-up that creates it (or the grant the role lacks); done as the
// message says, the run settles.
TEST_F(Connections, ClaimsTableMissingOrNotGrantedStopsTheRunWithTheSetUp) {
    db_.write_server_file(dir_ / "work" / "server.ex", kRolePassword);
    db_.exec("DROP TABLE gatetally_claims");
    Outcome missing = gatetally("--run --user " + role_);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("the database has no table gatetally_claims in the schema public "
                               "of transaksi_parkir, in which each settled group's claim is "
                               "recorded; nothing was marked or written. Create it once there, "
                               "connected as the owner of the parking tables, with:\ngatetally "
                               "--setup --grant " +
                               role_ + "\n"),
              std::string::npos)
        << missing.err;
    EXPECT_EQ(db_.settled(id_), "NULL");  // not even normalised
    EXPECT_TRUE(reports(dir_ / "work" / "bank_report").empty());

    // The set-up as the owner (the test server's superuser owns the tables)
    // without --grant: the table, no right for the role.
    const std::string owner = " --conninfo " + quoted("dbname=" + db_.name());
    ASSERT_EQ(gatetally("--setup" + owner).exit_code, 0);
    Outcome not_granted = gatetally("--run --user " + role_);
    EXPECT_EQ(not_granted.exit_code, 1);
    const std::string grant =
        "GRANT SELECT, INSERT, UPDATE (placed_at, placed_from) ON "
        "gatetally_claims TO " +
        role_ + ";";
    EXPECT_NE(not_granted.err.find(grant), std::string::npos) << not_granted.err;
    EXPECT_EQ(db_.settled(id_), "NULL");

    ASSERT_EQ(gatetally("--setup --grant " + role_ + owner).exit_code, 0);
    expect_settled(gatetally("--run --user " + role_));
    // The claim names the file its group wrote.
    EXPECT_EQ(db_.query("SELECT file_name FROM gatetally_claims")[0][0].c_str(),
              reports(dir_ / "work" / "bank_report").front());
}

// Every right the run uses is checked before anything is marked (not even
// the normalising statement runs): each one revoked alone is named by its
// GRANT, for the run and the dry run alike; a right given on the columns
// alone counts, one column short of what the run reads names the table's
// GRANT; all of them missing are named in one message.
TEST_F(Connections, EachMissingRightIsNamedWithItsGrantBeforeAnythingIsMarked) {
    db_.write_server_file(dir_ / "work" / "server.ex", kRolePassword);
    const std::string r = role_;
    const std::string grants =
        "GRANT SELECT ON transaksi_parkir, config_pos_hardware, nama_pos TO " + r +
        "; GRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " + r +
        "; GRANT SELECT, INSERT, UPDATE (placed_at, placed_from) ON gatetally_claims TO " + r;
    const std::string revoke_all =
        "REVOKE ALL ON transaksi_parkir, config_pos_hardware, nama_pos, gatetally_claims FROM " + r;
    const std::string read_columns =
        "waktu_keluar, bayar_keluar, no_pol, cara_bayar, rep_bank, "
        "rep_has_settle, rep_content, id_pintu_keluar, xmin, ctid";
    const struct {
        std::string revoke;
        std::string missing;  // the message's lines after its first
    } cases[] = {
        {"REVOKE SELECT ON transaksi_parkir FROM " + r,
         "GRANT SELECT ON transaksi_parkir TO " + r + ";"},
        {"REVOKE SELECT ON config_pos_hardware FROM " + r,
         "GRANT SELECT ON config_pos_hardware TO " + r + ";"},
        {"REVOKE SELECT ON nama_pos FROM " + r, "GRANT SELECT ON nama_pos TO " + r + ";"},
        {"REVOKE UPDATE (rep_has_settle) ON transaksi_parkir FROM " + r,
         "GRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " + r + ";"},
        {"REVOKE SELECT ON gatetally_claims FROM " + r,
         "GRANT SELECT ON gatetally_claims TO " + r + ";"},
        {"REVOKE INSERT ON gatetally_claims FROM " + r,
         "GRANT INSERT ON gatetally_claims TO " + r + ";"},
        {"REVOKE SELECT ON transaksi_parkir FROM " + r +
             "; GRANT SELECT (waktu_keluar, bayar_keluar, cara_bayar, rep_bank, rep_has_settle, "
             "rep_content, id_pintu_keluar, xmin) ON transaksi_parkir TO " +
             r,
         "GRANT SELECT ON transaksi_parkir TO " + r + ";"},
        {revoke_all, "GRANT SELECT ON transaksi_parkir TO " + r +
                         ";\nGRANT SELECT ON "
                         "config_pos_hardware TO " +
                         r + ";\nGRANT SELECT ON nama_pos TO " + r +
                         ";\nGRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " + r +
                         ";\nGRANT SELECT, INSERT, UPDATE (placed_at, placed_from) ON "
                         "gatetally_claims TO " +
                         r + ";"},
    };
    const std::string first = "gatetally: the role " + r +
                              " lacks rights that the run uses; nothing was marked or written. "
                              "Give them, as the owner of the tables, with:\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.revoke);
        db_.exec(c.revoke);
        for (const char *mode : {"--run", "--dry-run"}) {
            SCOPED_TRACE(mode);
            Outcome outcome = gatetally(std::string(mode) + " --user " + r);
            EXPECT_EQ(outcome.exit_code, 1);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, server_warnings_on_stderr() + first + c.missing + "\n");
        }
        EXPECT_EQ(db_.settled(id_), "NULL");  // not even normalised
        EXPECT_TRUE(reports(dir_ / "work" / "bank_report").empty());
        db_.exec(revoke_all + "; " + grants);
    }
    // The parking tables' columns that the run uses granted one by one, and
    // nothing more, settle.
    db_.exec(revoke_all + "; GRANT SELECT (" + read_columns + ") ON transaksi_parkir TO " + r +
             "; GRANT SELECT (id_pos) ON config_pos_hardware TO " + r +
             "; GRANT SELECT (id) ON nama_pos TO " + r +
             "; GRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " + r +
             "; GRANT SELECT, INSERT, UPDATE (placed_at, placed_from) ON gatetally_claims TO " + r);
    expect_settled(gatetally("--run --user " + r));
}

// A table of claims of an earlier form, without the folder and the placing
// of its claims: refused at the start with the statements that bring it up
// to date; done as the message says, the run settles.
TEST_F(Connections, ClaimsTableOfAnEarlierFormStopsTheRunWithItsUpgrade) {
    db_.write_server_file(dir_ / "work" / "server.ex", kRolePassword);
    db_.exec(
        "DROP TABLE gatetally_claims; CREATE TABLE gatetally_claims (token text PRIMARY KEY, "
        "claimed_in bigint NOT NULL DEFAULT txid_current(), claimed_at timestamptz NOT NULL "
        "DEFAULT now(), pos text NOT NULL, day date NOT NULL, file_name text NOT NULL, records "
        "integer NOT NULL, total bigint NOT NULL, content_sha256 text NOT NULL); GRANT SELECT, "
        "INSERT ON gatetally_claims TO " +
        role_);
    Outcome earlier = gatetally("--run --user " + role_);
    EXPECT_EQ(earlier.exit_code, 1);
    const std::string upgrade =
        "ALTER TABLE public.gatetally_claims ADD COLUMN folder text, ADD COLUMN placed_at "
        "timestamptz, ADD COLUMN placed_from text, ADD COLUMN record_digests text[];";
    EXPECT_NE(earlier.err.find(upgrade), std::string::npos) << earlier.err;
    EXPECT_EQ(db_.settled(id_), "NULL");  // not even normalised

    // The form of the version before the digests of each claim's records,
    // with its rights: refused with the one column it lacks, the dry run too.
    db_.exec(
        "ALTER TABLE public.gatetally_claims ADD COLUMN folder text, ADD COLUMN placed_at "
        "timestamptz, ADD COLUMN placed_from text; GRANT UPDATE (placed_at, placed_from) ON "
        "gatetally_claims TO " +
        role_);
    const std::string digests =
        "gatetally: the table of claims public.gatetally_claims has the form of an earlier "
        "version, without the column(s) that record each claim's report folder, its placing and "
        "the digests of its records; nothing was marked or written. Bring it up to date once, "
        "connected as the owner of the parking tables, with:\ngatetally --setup --grant " +
        role_ +
        "\n(which runs ALTER TABLE public.gatetally_claims ADD COLUMN record_digests text[]; and "
        "gives this role the rights a run uses)\n";
    for (const char *mode : {"--run", "--dry-run"}) {
        SCOPED_TRACE(mode);
        Outcome previous = gatetally(std::string(mode) + " --user " + role_);
        EXPECT_EQ(previous.exit_code, 1);
        EXPECT_EQ(previous.out, "");
        EXPECT_EQ(previous.err, server_warnings_on_stderr() + digests);
        EXPECT_EQ(db_.settled(id_), "NULL");
    }
    // Brought up to date, without the right to record placings yet.
    db_.exec(
        "ALTER TABLE public.gatetally_claims ADD COLUMN record_digests text[]; REVOKE UPDATE "
        "(placed_at, placed_from) ON gatetally_claims FROM " +
        role_);
    Outcome not_granted = gatetally("--run --user " + role_);
    EXPECT_EQ(not_granted.exit_code, 1);
    const std::string grant =
        "GRANT UPDATE (placed_at, placed_from) ON gatetally_claims TO " + role_ + ";";
    EXPECT_NE(not_granted.err.find(grant), std::string::npos) << not_granted.err;
    EXPECT_EQ(db_.settled(id_), "NULL");

    db_.exec(grant);
    expect_settled(gatetally("--run --user " + role_));
    EXPECT_EQ(db_.value("SELECT placed_at IS NOT NULL FROM gatetally_claims"), "t");
}

TEST_F(Connections, PgUserIsTheUserWithoutUserOption) {
    db_.write_server_file(dir_ / "work" / "server.ex", kRolePassword);
    // Neither --user nor PGUSER: postgres, whose password this is not.
    Outcome as_postgres = gatetally_with("-u PGUSER", "--run");
    EXPECT_EQ(as_postgres.exit_code, 1);
    EXPECT_NE(as_postgres.err.find("password authentication failed for user \"postgres\""),
              std::string::npos)
        << as_postgres.err;
    EXPECT_EQ(as_postgres.err.find(kRolePassword), std::string::npos) << as_postgres.err;
    EXPECT_EQ(db_.settled(id_), "NULL");

    expect_settled(gatetally_with("PGUSER=" + role_, "--run"));
}

TEST_F(Connections, ConninfoUriReplacesTheServerFile) {
    fs::remove(dir_ / "work" / "server.ex");
    const std::string uri = "postgresql://" + role_ + ":" + "settlers%20own%20password@" +
                            gatetally::fixture::environment("PGHOST") + ":" +
                            gatetally::fixture::environment("PGPORT") + "/" + db_.name();
    expect_settled(gatetally("--run --conninfo " + quoted(uri)));

    // A wrong password: the reason, never the password.
    Outcome wrong = gatetally("--run --conninfo " +
                              quoted("postgresql://" + role_ + ":NotTheSecret@" +
                                     gatetally::fixture::environment("PGHOST") + ":" +
                                     gatetally::fixture::environment("PGPORT") + "/" + db_.name()));
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_NE(wrong.err.find("password authentication failed"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.err.find("NotTheSecret"), std::string::npos) << wrong.err;
}

TEST_F(Connections, ConninfoServiceFromTheServiceFile) {
    fs::remove(dir_ / "work" / "server.ex");
    {
        std::ofstream services(dir_ / "pg_service.conf");
        services << "[parking]\nhost=" << gatetally::fixture::environment("PGHOST")
                 << "\nport=" << gatetally::fixture::environment("PGPORT")
                 << "\ndbname=" << db_.name() << "\nuser=" << role_ << "\n";
    }
    expect_settled(gatetally_with("PGSERVICEFILE=" + quoted((dir_ / "pg_service.conf").string()) +
                                      " PGPASSWORD=" + quoted(kRolePassword) + " PGUSER=nobody",
                                  "--run --conninfo service=parking"));
}

// --conninfo "" takes everything from the environment, as libpq's own
// programs do: here PGDATABASE, PGUSER and PGPASSWORD name the role's
// database, user and password.
TEST_F(Connections, EmptyConninfoTakesTheEnvironment) {
    fs::remove(dir_ / "work" / "server.ex");
    expect_settled(gatetally_with(
        "PGDATABASE=" + db_.name() + " PGUSER=" + role_ + " PGPASSWORD=" + quoted(kRolePassword),
        "--run --conninfo ''"));
}

void write_text(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// A connection that fails is told in the client library's and the server's
// words, and nothing in them comes from the password: with a password that is
// a word of the message (the database's name, "exist", one letter, the role,
// the host, the port, a piece of the message) the message is the same as with
// any other password, letter for letter, from the server file, PGPASSWORD or
// the connection string. No asterisks tell the password's length, its place
// or that it equals a word of the message.
TEST_F(Connections, AFailedConnectionReadsTheSameWhateverThePassword) {
    const std::string host = gatetally::fixture::environment("PGHOST");
    const std::string port = gatetally::fixture::environment("PGPORT");
    const std::string at = " on " + host + ":" + port;
    const std::string refused =
        "connection to server at \"" + host + "\", port " + port + " failed: FATAL:  ";
    const std::string missing = refused + "database \"nosuchdb\" does not exist\n";
    const std::string wrong =
        refused + "password authentication failed for user \"" + role_ + "\"\n";
    const std::string passwords[] = {
        "Zq9 unrelated Zq9", "nosuchdb", "exist",   "x", "e", "s", role_, host, port,
        "database",          "does not", "FATAL:  "};
    for (const std::string &password : passwords) {
        SCOPED_TRACE(password);
        auto server_file = [&](const std::string &name, const std::string &line3,
                               const std::string &database) {
            write_text(dir_ / "work" / name,
                       host + "\r\nx\r\n" + line3 + "\r\n" + database + "\r\n" + port + "\r\n");
        };
        server_file("missing.ex", password, "nosuchdb");
        server_file("wrong.ex", password, db_.name());
        server_file("empty.ex", "", "nosuchdb");
        std::string in_quotes;
        for (const char c : password)
            in_quotes += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        const std::string conninfo = "host=" + host + " port=" + port +
                                     " dbname=nosuchdb user=" + role_ + " password='" + in_quotes +
                                     "'";
        std::string literal;
        for (const char c : password)
            literal += c == '\'' ? std::string("''") : std::string(1, c);
        const struct {
            const char *what;
            const char *role_password;  // nullptr: the password tried
            std::string environment, arguments, err;
        } cases[] = {
            {"missing database, server file", nullptr, "",
             "--run --server-file missing.ex --user " + role_,
             "gatetally: cannot connect to the database nosuchdb" + at + ": " + missing},
            {"wrong password, server file", "the role own password", "",
             "--dry-run --server-file wrong.ex --user " + role_,
             "gatetally: cannot connect to the database " + db_.name() + at + ": " + wrong},
            {"missing database, PGPASSWORD", nullptr, "PGPASSWORD=" + quoted(password),
             "--run --server-file empty.ex --user " + role_,
             "gatetally: cannot connect to the database nosuchdb" + at + ": " + missing},
            {"missing database, connection string", nullptr, "",
             "--run --conninfo " + quoted(conninfo),
             "gatetally: cannot connect to the database nosuchdb" + at +
                 " (--conninfo): " + missing},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            db_.exec("ALTER ROLE " + role_ + " PASSWORD '" +
                     (c.role_password ? std::string(c.role_password) : literal) + "'");
            Outcome outcome = gatetally_with(c.environment, c.arguments);
            EXPECT_EQ(outcome.exit_code, 1);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, c.err);
        }
    }
    EXPECT_EQ(db_.settled(id_), "NULL");
}

// What an operator gets wrong, each with the odd password somewhere in what
// the tool reads: the exit status and the whole message, on standard error
// and as the log file's last line, and the password nowhere.
TEST_F(Connections, MistakesAreToldWithoutThePassword) {
    const std::string host = gatetally::fixture::environment("PGHOST");
    const std::string port = gatetally::fixture::environment("PGPORT");
    const std::string free_port = gatetally::fixture::unused_port();
    db_.exec("ALTER ROLE " + role_ + " PASSWORD 'Zq7%Zq7 Zq7''Zq7\\Zq7'");
    TestDatabase bare;
    bare.exec(
        "DROP TABLE transaksi_parkir, config_pos_hardware, nama_pos; GRANT SELECT, INSERT, "
        "UPDATE (placed_at, placed_from) ON gatetally_claims TO " +
        role_);
    auto server_file = [&](const std::string &name, const std::string &database,
                           const std::string &at_port, bool five_lines = true) {
        write_text(dir_ / "work" / name,
                   host + "\r\nx\r\n" + kOddPassword + "\r\n" +
                       (five_lines ? database + "\r\n" + at_port + "\r\n" : std::string()));
    };
    server_file("wrong.ex", db_.name(), port);
    server_file("down.ex", db_.name(), free_port);
    server_file("port.ex", db_.name(), "54x2");
    server_file("nodb.ex", "no_such_database", port);
    server_file("bare.ex", bare.name(), port);
    server_file("short.ex", db_.name(), port, false);
    const std::string conninfo = "host=" + host + " port=" + port + " dbname=" + db_.name() +
                                 " user=" + role_ + " password=" + kOddPasswordQuoted;
    write_text(dir_ / "work" / "typo.conf", "# settings\n\nusr = " + role_ + "\n");
    write_text(dir_ / "work" / "reprot.conf", "user = " + role_ + "\nreprot-dir = x\n");
    write_text(dir_ / "work" / "section.conf", "[gatetally]\nuser = " + role_ + "\n");
    write_text(dir_ / "work" / "secret.conf",
               "conninfo = \"" + conninfo + "\"\n" + kOddPassword + "\n");
    fs::create_directories(dir_ / "work" / "readonly");
    fs::permissions(dir_ / "work" / "readonly", fs::perms(0555));
    fs::create_directories(dir_ / "logs");
    fs::permissions(dir_ / "logs", fs::perms::all);
    // Root writes into a read-only folder: the program then runs as nobody.
    const std::string not_root = ::geteuid() == 0 ? "runuser -u nobody -- " : "";

    const std::string user = " --user " + role_;
    const std::string warnings = server_warnings_on_stderr();
    const std::string refused =
        "connection to server at \"" + host + "\", port " + port + " failed: FATAL:  ";
    const std::string usage = "\n(gatetally --help explains the options)\n";
    const std::string unreadable =
        "gatetally: the connection string of --conninfo can't be read (it is not shown, as it "
        "may hold a password): ";
    struct Case {
        const char *what;
        std::string arguments;
        int exit_code;
        std::string err;
        std::string shell = "";
        std::function<void()> before = [] {};
        std::string out = "";
    } cases[] = {
        {"wrong password", "--run --server-file wrong.ex", 1,
         "gatetally: cannot connect to the database " + db_.name() + " on " + host + ":" + port +
             ": " + refused + "password authentication failed for user \"postgres\"\n"},
        {"server down", "--run --server-file down.ex" + user, 1,
         "gatetally: cannot connect to the database " + db_.name() + " on " + host + ":" +
             free_port + ": connection to server at \"" + host + "\", port " + free_port +
             " failed: Connection refused; Is the server running on that host and accepting "
             "TCP/IP connections?\n"},
        {"port that is no number", "--run --server-file port.ex" + user, 1,
         "gatetally: cannot connect to the database " + db_.name() + " on " + host +
             ":54x2: invalid integer value \"54x2\" for connection option \"port\"\n"},
        {"missing database", "--run --server-file nodb.ex" + user, 1,
         "gatetally: cannot connect to the database no_such_database on " + host + ":" + port +
             ": " + refused + "database \"no_such_database\" does not exist\n"},
        {"missing tables", "--run --server-file bare.ex" + user, 1,
         warnings + "gatetally: the role " + role_ +
             " finds no table transaksi_parkir, config_pos_hardware, nama_pos in the database (it "
             "has none of that name, or the table's schema does not grant the role USAGE); "
             "nothing was marked or written\n"},
        {"role without UPDATE, server file", "--run --server-file wrong.ex" + user, 1,
         warnings + "gatetally: the role " + role_ +
             " lacks rights that the run uses; nothing was marked or written. Give them, "
             "as the owner of the tables, with:\nGRANT UPDATE (rep_has_settle) ON "
             "transaksi_parkir TO " +
             role_ + ";\n",
         "", [&] { db_.exec("REVOKE UPDATE ON transaksi_parkir FROM " + role_); }},
        {"role without UPDATE, connection string", "--run --conninfo " + quoted(conninfo), 1,
         warnings + "gatetally: the role " + role_ +
             " lacks rights that the run uses; nothing was marked or written. Give them, "
             "as the owner of the tables, with:\nGRANT UPDATE (rep_has_settle) ON "
             "transaksi_parkir TO " +
             role_ + ";\n"},
        {"missing report folder", "--run --report-dir missing --conninfo " + quoted(conninfo), 1,
         warnings + "gatetally: the report folder missing does not exist (it is not created by "
                    "the tool)\n",
         "", [&] { db_.exec("GRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " + role_); }},
        {"read-only report folder", "--run --report-dir readonly --conninfo " + quoted(conninfo), 1,
         warnings + "gatetally: POS 12, day 2018-10-30: the report file was not saved: cannot "
                    "create readonly/.PENDING: Permission denied\n",
         not_root, [] {},
         "POS 12\ntanggal 10/30/18\nnothing was settled: no report file written, no payment "
         "marked, 1 group left unsettled\n"},
        {"missing server file", "--run --server-file no-such.ex" + user, 66,
         "gatetally: cannot read the server file no-such.ex: No such file or directory\n"},
        {"short server file", "--run --server-file short.ex" + user, 66,
         "gatetally: short.ex: line 4 is missing (the server file has 3 lines, it needs 5)\n"},
        {"short copy of the operator's server file, named as that file",
         "--run --server-file short.ex --server-file-name /etc/gatetally/server.ex" + user, 66,
         "gatetally: /etc/gatetally/server.ex: line 4 is missing (the server file has 3 lines, "
         "it needs 5)\n"},
        {"URI with the password not %-encoded",
         "--run --conninfo " +
             quoted("postgresql://" + role_ + ":" + kOddPassword + "@" + host + "/db"),
         64,
         unreadable +
             "a % in the URI is not followed by two hexadecimal digits (a % of a password is "
             "written %25)" +
             usage},
        {"password with a blank, not in quotes",
         "--run --conninfo " + quoted("host=" + host + " password=" + kOddPassword), 64,
         unreadable +
             "a word is not followed by \"=\" (settings are key=value pairs; a value with blanks "
             "goes in single quotes)" +
             usage},
        {"connection string in the settings file, and a line of the password alone",
         "--run --config secret.conf", 64,
         "gatetally: secret.conf, line 2: neither a setting (name = value) nor a comment (# "
         "first); sections such as [name] are not read" +
             usage},
        {"misspelt setting", "--run --config typo.conf", 64,
         "gatetally: typo.conf, line 3: no setting of gatetally is named so (its settings: "
         "server-file, server-file-name, report-dir, conninfo, user, log-file, quiet, run, "
         "dry-run)" +
             usage},
        {"misspelt setting after a good one", "--dry-run --config reprot.conf", 64,
         "gatetally: reprot.conf, line 2: no setting of gatetally is named so (its settings: "
         "server-file, server-file-name, report-dir, conninfo, user, log-file, quiet, run, "
         "dry-run)" +
             usage},
        {"a section", "--run --config section.conf", 64,
         "gatetally: section.conf, line 1: neither a setting (name = value) nor a comment (# "
         "first); sections such as [name] are not read" +
             usage},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        shell_ = c.shell;
        const fs::path log = dir_ / "logs" / (std::to_string(++number) + ".log");
        Outcome outcome = gatetally(c.arguments + " --log-file " + quoted(log.string()));
        // A pending name carries the minute and a token of its own.
        const std::regex pending(R"(readonly/\.[^ :]*\.pending)");
        outcome.err = std::regex_replace(outcome.err, pending, "readonly/.PENDING");
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, c.out);
        const std::string logged = std::regex_replace(read_file(log), pending, "readonly/.PENDING");
        for (const std::string *text :
             std::initializer_list<const std::string *>{&outcome.out, &outcome.err, &logged})
            EXPECT_EQ(text->find(kOddMark), std::string::npos) << *text;
        if (c.exit_code == 64) {
            EXPECT_FALSE(fs::exists(log));  // refused before anything opened
            continue;
        }
        // The log's last lines: the message after its time, as standard error
        // has it, and where the run ended, with its exit status.
        const std::string last = c.err.substr(c.err.rfind('\n', c.err.size() - 2) + 1);
        ASSERT_GT(logged.size(), 26u) << logged;
        const std::size_t end = logged.rfind('\n', logged.size() - 2);
        ASSERT_NE(end, std::string::npos) << logged;
        EXPECT_EQ(logged.substr(end + 27, 25 + std::to_string(c.exit_code).size()),
                  "run ended, exit status " + std::to_string(c.exit_code) + ": ")
            << logged;
        const std::string before = logged.substr(0, end + 1);
        EXPECT_EQ(before.substr(before.rfind('\n', before.size() - 2) + 27), last) << logged;
    }
    shell_.clear();
    EXPECT_EQ(db_.settled(id_), "0");
    EXPECT_TRUE(reports(dir_ / "work" / "bank_report").empty());
    EXPECT_TRUE(fs::is_empty(dir_ / "work" / "readonly"));
}

}  // namespace
