// Settlement runs against the test server, once with integer and once with
// text POS columns: report files byte for byte, log lines, progress, and the
// settlement marks in the database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "database.h"
#include "report_file.h"
#include "settlement.h"
#include "testdb.h"

namespace gatetally {
namespace {

namespace fs = std::filesystem;
using fixture::Payment;
using fixture::PosColumns;
using fixture::report_record;
using fixture::TestDatabase;

const std::string kRule = "=========================";

class Recorder : public RunObserver {
  public:
    void log_line(const std::string &line) override {
        lines.push_back(line);
        if (on_line)
            on_line(line);
    }
    // Warnings apart from the log, as the command line has them on standard
    // error.
    void warning(const std::string &line) override { warnings.push_back(line); }
    void progress_maximum(int value) override { maximum = value; }
    void progress_position(int value) override { positions.push_back(value); }

    std::vector<std::string> lines;
    std::vector<std::string> warnings;
    int maximum = -1;
    std::vector<int> positions;
    std::function<void(const std::string &)> on_line;
};

std::vector<std::string> group_log(const std::string &pos, const std::string &day,
                                   const std::string &total, const std::string &count) {
    return {"POS " + pos, "tanggal " + day, "total " + total, "jumlah " + count, kRule, ""};
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string file_text(const std::string &header, const std::vector<std::string> &records) {
    std::string text = header + "\r\n";
    for (const auto &r : records)
        text += r + "\r\n";
    return text;
}

HourMinute half_past_ten() {
    return {10, 30};
}

class Run : public ::testing::TestWithParam<PosColumns> {
  protected:
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>(GetParam());
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("gatetally-run-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_ / "bank_report");
        db_->write_server_file(dir_ / "server.ex");
        paths_.server_file = dir_ / "server.ex";
        paths_.report_dir = dir_ / "bank_report";
    }
    void TearDown() override {
        settlement_.reset();
        db_.reset();
        fs::remove_all(dir_);
    }

    // Report files are named at 10:30, or at 10:`minute_`.
    Settlement &settlement() {
        if (!settlement_)
            settlement_ = std::make_unique<Settlement>([this] { return HourMinute{10, minute_}; });
        return *settlement_;
    }
    int minute_ = 30;
    // Runs and returns the error message, empty when the run finished.
    std::string run(Recorder &recorder) {
        try {
            settlement().run(paths_, recorder);
            return {};
        } catch (const RunError &e) {
            return e.what();
        }
    }
    std::map<std::string, std::string> report_files() const {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::directory_iterator(paths_.report_dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            files[entry.path().filename().string()] = bytes.str();
        }
        return files;
    }
    int pay(const std::string &pos, const std::string &time, const std::string &record,
            int amount = 5000) {
        Payment p;
        p.pos = pos;
        p.exit_time = time;
        p.rep_content = record;
        p.amount = amount;
        return db_->add_payment(p);
    }

    std::unique_ptr<TestDatabase> db_;
    std::unique_ptr<Settlement> settlement_;
    fs::path dir_;
    RunPaths paths_;
};

const std::string M12 = "1234567890ABCDEF", T12 = "TERM0012";
const std::string M14 = "FEDCBA0987654321", T14 = "TERM0014";
std::string name(const std::string &day, const std::string &index, const std::string &mid,
                 const std::string &tid) {
    return day + "1030" + index + mid + tid + "01001.txt";
}

TEST_P(Run, ThreeGroupsTheThirdBeingTheWorkedExample) {
    db_->add_pos("12", "PINTU 1");
    db_->add_pos("14", "PINTU 2");
    const std::string a = report_record(M12, T12, 0x1388);
    const std::string b = report_record(M14, T14, 0x0BB8);
    const std::string c1 = report_record(M12, T12, 0x2710);
    const std::string c2 = report_record(M12, T12, 0x1388);
    Payment unclassified{.pos = "12",
                         .exit_time = "2018-10-28 08:00:00",
                         .amount = 5000,
                         .rep_content = a,
                         .rep_has_settle = std::nullopt};
    const int ida = db_->add_payment(unclassified);
    const int idb = pay("14", "2018-10-29 12:00:00", b, 3000);
    const int idc1 = pay("12", "2018-10-30 09:15:00", c1, 10000);
    const int idc2 = pay("12", "2018-10-30 17:45:00", c2, 5000);

    Recorder recorder;
    ASSERT_EQ(run(recorder), "");

    const std::string third = name("20181030", "03", M12, T12);
    EXPECT_EQ(third.size(), 47u);
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{
                  {name("20181028", "01", M12, T12), file_text("0010000005000", {a})},
                  {name("20181029", "02", M14, T14), file_text("0010000003000", {b})},
                  {third, "0020000015000\r\n" + c1 + "\r\n" + c2 + "\r\n"},
              }));
    EXPECT_EQ(recorder.lines, joined({group_log("12", "10/28/18", "5000", "1"),
                                      group_log("14", "10/29/18", "3000", "1"),
                                      group_log("12", "10/30/18", "15000", "2")}));
    EXPECT_EQ(recorder.lines.size(), 18u);
    EXPECT_EQ(recorder.maximum, 3);
    EXPECT_EQ(recorder.positions, (std::vector<int>{0, 1, 2, 3}));
    for (int id : {ida, idb, idc1, idc2})
        EXPECT_EQ(db_->settled(id), "1") << id;
}

TEST_P(Run, EmptyDatabaseStillClassifiesAndWritesNothing) {
    db_->add_pos("12");
    Payment card{.pos = "12",
                 .exit_time = "2018-10-30 08:00:00",
                 .amount = 0,
                 .rep_content = report_record(M12, T12, 0),
                 .rep_has_settle = std::nullopt};
    const int zero_amount = db_->add_payment(card);
    Payment cash = card;
    cash.amount = 4000;
    cash.cara_bayar = 1;
    const int cash_id = db_->add_payment(cash);

    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    EXPECT_EQ(db_->settled(zero_amount), "0");
    EXPECT_EQ(db_->settled(cash_id), "NULL");
    EXPECT_TRUE(recorder.lines.empty());
    EXPECT_EQ(recorder.maximum, 0);
    EXPECT_EQ(recorder.positions, std::vector<int>{0});
    EXPECT_TRUE(report_files().empty());
}

TEST_P(Run, GroupWhoseDetailFindsNoRowGetsAHeaderOfZerosAndStaysUnsettled) {
    db_->add_pos("20", std::nullopt);  // no nama_pos row
    db_->add_pos("21");
    const int unnamed = pay("20", "2018-10-30 08:00:00", report_record(M12, T12, 0x10));
    Payment no_record{.pos = "21", .exit_time = "2018-10-31 08:00:00"};
    const int without_record = db_->add_payment(no_record);

    for (int round = 0; round < 2; ++round) {
        Recorder recorder;
        ASSERT_EQ(run(recorder), "");
        const std::string zeros =
            "0000000000000000"
            "00000000";
        EXPECT_EQ(report_files(), (std::map<std::string, std::string>{
                                      {"20181030"
                                       "1030"
                                       "01" +
                                           zeros + "01001.txt",
                                       "0000000000000\r\n"},
                                      {"20181031"
                                       "1030"
                                       "02" +
                                           zeros + "01001.txt",
                                       "0000000000000\r\n"},
                                  }));
        EXPECT_EQ(recorder.lines, joined({group_log("20", "10/30/18", "5000", "1"),
                                          group_log("21", "10/31/18", "5000", "1")}));
        EXPECT_EQ(db_->settled(unnamed), "0");
        EXPECT_EQ(db_->settled(without_record), "0");
    }
}

TEST_P(Run, RowsTheFileDoesNotCarryAreMarkedOnlyWhereTheyWereAlwaysMarked) {
    db_->add_pos("12");
    db_->exec("INSERT INTO config_pos_hardware (id_pos) VALUES ('12')");  // twice
    const std::string day = "2018-10-30 ";
    const std::string written = report_record(M12, T12, 0x2710);
    const int written_id = pay("12", day + "08:00:00", written, 10000);
    Payment bank9{.pos = "12",
                  .exit_time = day + "09:00:00",
                  .rep_bank = "9",
                  .rep_content = report_record(M12, T12, 0x100)};
    const int bank9_id = db_->add_payment(bank9);
    Payment empty{.pos = "12", .exit_time = day + "10:00:00", .rep_content = ""};
    const int empty_id = db_->add_payment(empty);
    Payment null_record{.pos = "12", .exit_time = day + "11:00:00"};
    const int null_id = db_->add_payment(null_record);
    // Neither card payment nor amount is asked of a row the file carries.
    const std::string cash = report_record(M12, T12, 0x1388);
    Payment cash_row{.pos = "12",
                     .exit_time = day + "12:00:00",
                     .amount = 0,
                     .cara_bayar = 1,
                     .rep_content = cash};
    const int cash_id = db_->add_payment(cash_row);

    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    // Each record once, although the POS stands twice; the log keeps the
    // group statement's doubled sum and count.
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{{name("20181030", "01", M12, T12),
                                                   file_text("0020000015000", {written, cash})}}));
    EXPECT_EQ(recorder.lines, group_log("12", "10/30/18", "40000", "6"));
    for (int id : {written_id, bank9_id, empty_id, cash_id})
        EXPECT_EQ(db_->settled(id), "1") << id;
    EXPECT_EQ(db_->settled(null_id), "0");
}

TEST_P(Run, SumsAreCarriedInSixtyFourBits) {
    db_->add_pos("12");
    const std::string big = report_record(M12, T12, 0x7FFFFFFF);
    pay("12", "2018-10-30 08:00:00", big);
    pay("12", "2018-10-30 09:00:00", big);
    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{
                  {name("20181030", "01", M12, T12), file_text("0024294967294", {big, big})}}));
}

TEST_P(Run, MidnightBelongsToItsOwnDay) {
    db_->add_pos("12");
    const std::string late = report_record(M12, T12, 0x10);
    const std::string midnight = report_record(M12, T12, 0x20);
    pay("12", "2018-10-30 23:59:59", late);
    pay("12", "2018-10-31 00:00:00", midnight);
    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{
                  {name("20181030", "01", M12, T12), file_text("0010000000016", {late})},
                  {name("20181031", "02", M12, T12), file_text("0010000000032", {midnight})}}));
}

TEST_P(Run, DayBoundsHoldWhateverTheSessionsDateStyle) {
    db_->exec("ALTER DATABASE " + db_->name() + " SET datestyle = 'SQL, DMY'");
    db_->add_pos("12");
    const std::string october = report_record(M12, T12, 0x10);
    const std::string may = report_record(M12, T12, 0x20);
    pay("12", "2018-05-10 08:00:00", may);
    pay("12", "2018-10-05 08:00:00", october);
    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{
                  {name("20180510", "01", M12, T12), file_text("0010000000032", {may})},
                  {name("20181005", "02", M12, T12), file_text("0010000000016", {october})}}));
    EXPECT_EQ(recorder.lines[1], "tanggal 05/10/18");
}

TEST_P(Run, SecondRunKeepsTheConnectionAndStartsAgainAtIndexOne) {
    db_->add_pos("12");
    const std::string first = report_record(M12, T12, 0x10);
    const int first_id = pay("12", "2018-10-30 08:00:00", first);
    Recorder recorder;
    ASSERT_EQ(run(recorder), "");

    // The open connection is kept: a changed server file has no effect.
    db_->write_server_file(paths_.server_file, "not-the-password");
    const std::string second = report_record(M14, T14, 0x20);
    const int second_id = pay("12", "2018-11-02 08:00:00", second);
    Recorder again;
    ASSERT_EQ(run(again), "");
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{
                  {name("20181030", "01", M12, T12), file_text("0010000000016", {first})},
                  {name("20181102", "01", M14, T14), file_text("0010000000032", {second})}}));
    EXPECT_EQ(again.lines, group_log("12", "11/02/18", "5000", "1"));
    EXPECT_EQ(again.positions, (std::vector<int>{0, 1}));
    EXPECT_EQ(db_->settled(first_id), "1");
    EXPECT_EQ(db_->settled(second_id), "1");
}

TEST_P(Run, BrokenConnectionIsOpenedAgainByTheNextRun) {
    db_->add_pos("12");
    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    // The server ends the tool's session, as a restart would.
    db_->exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
        "current_database() AND pid <> pg_backend_pid()");
    const std::string record = report_record(M12, T12, 0x10);
    const int id = pay("12", "2018-10-30 08:00:00", record);
    Recorder again;
    ASSERT_EQ(run(again), "");
    EXPECT_EQ(db_->settled(id), "1");
    EXPECT_EQ(report_files().size(), 1u);
}

TEST_P(Run, PaymentsChangedOrAddedDuringTheRunAreNeverMarkedWithoutBeingWritten) {
    db_->add_pos("12");
    const std::string original = report_record(M12, T12, 0x10);
    const std::string changed = report_record(M12, T12, 0x30);
    const std::string other = report_record(M12, T12, 0x20);
    const std::string added = report_record(M12, T12, 0x40);
    const int changed_id = pay("12", "2018-10-30 08:00:00", original);
    const int other_id = pay("12", "2018-10-30 09:00:00", other);

    // While the group's day is logged, a gate changes one payment and adds
    // another; it commits only once the run waits for the changed row.
    auto gate = db_->connect();
    std::unique_ptr<pqxx::work> gate_work;
    std::thread committer;
    int added_id = 0;
    Recorder recorder;
    recorder.on_line = [&](const std::string &line) {
        if (line != "tanggal 10/30/18" || gate_work)
            return;
        gate_work = std::make_unique<pqxx::work>(*gate);
        gate_work->exec_params("UPDATE transaksi_parkir SET rep_content = $1 WHERE id = $2",
                               changed, changed_id);
        added_id = gate_work
                       ->exec_params1(
                           "INSERT INTO transaksi_parkir (waktu_keluar, bayar_keluar, "
                           "no_pol, cara_bayar, rep_bank, rep_content, rep_has_settle, "
                           "id_pintu_keluar) VALUES ('2018-10-30 10:00:00', 5000, 'B "
                           "9 Z', 3, '1', $1, 0, '12') RETURNING id",
                           added)[0]
                       .as<int>();
        committer = std::thread([&] {
            auto watcher = db_->connect();
            for (int i = 0; i < 3000; ++i) {
                pqxx::nontransaction look(*watcher);
                if (look.exec("SELECT 1 FROM pg_stat_activity WHERE datname = current_database() "
                              "AND wait_event_type = 'Lock'")
                        .size() > 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            gate_work->commit();
        });
    };
    const std::string error = run(recorder);
    if (committer.joinable())
        committer.join();
    ASSERT_EQ(error, "");

    auto files = report_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string &content = files.begin()->second;
    EXPECT_TRUE(content == file_text("0020000000080", {changed, other}) ||
                content == file_text("0020000000080", {other, changed}))
        << content;
    EXPECT_EQ(db_->settled(changed_id), "1");
    EXPECT_EQ(db_->settled(other_id), "1");
    EXPECT_EQ(db_->settled(added_id), "0");

    minute_ = 31;
    Recorder next;
    ASSERT_EQ(run(next), "");
    EXPECT_EQ(db_->settled(added_id), "1");
    EXPECT_EQ(report_files().size(), 2u);
}

// A day's payments are looked up once, before its first group is marked: a
// payment that arrives while an earlier group of the same day is settled is
// left for the next run, never marked without being written.
TEST_P(Run, PaymentArrivingDuringItsDayIsSettledByTheNextRun) {
    db_->add_pos("12");
    db_->add_pos("14");
    const std::string a = report_record(M12, T12, 0x10);
    const std::string b = report_record(M14, T14, 0x20);
    const std::string late = report_record(M14, T14, 0x40);
    pay("12", "2018-10-30 08:00:00", a);
    const int b_id = pay("14", "2018-10-30 08:30:00", b);
    int late_id = 0;
    Recorder recorder;
    recorder.on_line = [&](const std::string &line) {
        // The day's second group starts: a gate of POS 14 stores a payment.
        if (late_id == 0 && recorder.lines.size() > 2 && line.starts_with("POS "))
            late_id = pay(line.substr(4), "2018-10-30 09:00:00", late);
    };
    ASSERT_EQ(run(recorder), "");
    ASSERT_NE(late_id, 0);
    const auto first = report_files();
    ASSERT_EQ(first.size(), 2u);
    std::string files;
    for (const auto &[file, content] : first)
        files += content;
    EXPECT_EQ(files.find(late), std::string::npos) << files;
    EXPECT_EQ(db_->settled(late_id), "0");
    EXPECT_EQ(db_->settled(b_id), "1");

    minute_ = 31;
    Recorder next;
    ASSERT_EQ(run(next), "");
    EXPECT_EQ(db_->settled(late_id), "1");
    auto all = report_files();
    for (const auto &[file, content] : first)
        all.erase(file);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin()->second, file_text("0010000000064", {late}));
}

TEST_P(Run, RunInTheSameMinuteNeverReplacesAnEarlierFile) {
    db_->add_pos("12");
    const std::string first = report_record(M12, T12, 0x10);
    pay("12", "2018-10-30 08:00:00", first);
    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    const auto files = report_files();

    const std::string later = report_record(M12, T12, 0x20);
    const int later_id = pay("12", "2018-10-30 09:00:00", later);
    Recorder same_minute;
    const std::string error = run(same_minute);
    EXPECT_NE(error.find(name("20181030", "01", M12, T12) + " already exists"), std::string::npos)
        << error;
    EXPECT_EQ(report_files(), files);
    EXPECT_EQ(db_->settled(later_id), "0");

    minute_ = 31;
    Recorder next_minute;
    ASSERT_EQ(run(next_minute), "");
    EXPECT_EQ(report_files().at("20181030"
                                "1031"
                                "01" +
                                M12 + T12 + "01001.txt"),
              file_text("0010000000032", {later}));
    EXPECT_EQ(db_->settled(later_id), "1");
}

// The second of two groups can't be saved: the run ends there; the first
// keeps its file and its marks, nothing of the second is marked and no file
// of it carries a final name or is left pending. (A group whose records are
// unfit is skipped instead and the run goes on: BadGroupIsSkipped.)
TEST_P(Run, ReportFileThatCannotBeSavedEndsTheRunAfterEarlierGroupsAreSettled) {
    db_->add_pos("12");
    const std::string good = report_record(M12, T12, 0x10);
    const int kept = pay("12", "2018-10-30 08:00:00", good);
    const int failed1 = pay("12", "2018-10-31 08:00:00", good);
    const int failed2 = pay("12", "2018-10-31 09:00:00", good);
    Recorder recorder;
    std::string error;
    {
        // The first file (97 bytes) fits, the second (179 bytes) is cut short.
        fixture::FileSizeLimit limit(120);
        error = run(recorder);
    }
    for (const char *part : {"POS 12, day 2018-10-31", "the report file was not saved"})
        EXPECT_NE(error.find(part), std::string::npos) << error;
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{
                  {name("20181030", "01", M12, T12), file_text("0010000000016", {good})}}));
    EXPECT_EQ(db_->settled(kept), "1");
    EXPECT_EQ(db_->settled(failed1), "0");
    EXPECT_EQ(db_->settled(failed2), "0");
    EXPECT_EQ(recorder.lines,
              joined({group_log("12", "10/30/18", "5000", "1"), {"POS 12", "tanggal 10/31/18"}}));
    EXPECT_EQ(recorder.positions, (std::vector<int>{0, 1}));
}

TEST_P(Run, IdentifiersThatWouldLeaveTheFolderFailTheGroup) {
    db_->add_pos("12");
    const int id = pay("12", "2018-10-30 08:00:00", report_record("/../../../../tmp", T12, 0x10));
    Recorder recorder;
    const std::string error = run(recorder);
    EXPECT_NE(error.find("can't be part of a file name"), std::string::npos) << error;
    EXPECT_TRUE(report_files().empty());
    EXPECT_EQ(db_->settled(id), "0");
}

TEST_P(Run, MissingReportFolderIsNamedBeforeAnythingIsMarked) {
    db_->add_pos("12");
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M12, T12, 0x10));
    fs::remove(paths_.report_dir);
    Recorder recorder;
    const std::string error = run(recorder);
    EXPECT_NE(error.find("bank_report"), std::string::npos) << error;
    EXPECT_EQ(db_->settled(id), "0");
    EXPECT_FALSE(fs::exists(paths_.report_dir));
}

TEST_P(Run, GroupWithoutExitTimeIsSkippedWithOneLine) {
    db_->add_pos("12");
    Payment no_exit{
        .pos = "12", .exit_time = std::nullopt, .rep_content = report_record(M12, T12, 0x10)};
    const int skipped = db_->add_payment(no_exit);
    db_->add_payment(no_exit);
    const std::string r = report_record(M12, T12, 0x20);
    pay("12", "2018-10-30 08:00:00", r);
    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    EXPECT_EQ(recorder.lines, joined({group_log("12", "10/30/18", "5000", "1"),
                                      {"POS 12: 2 pembayaran tanpa waktu keluar, dilewati"}}));
    EXPECT_EQ(recorder.maximum, 2);
    EXPECT_EQ(recorder.positions, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(report_files().size(), 1u);
    EXPECT_EQ(db_->settled(skipped), "0");
}

// Pending files that earlier runs left behind are resolved at the start of
// a run by what became of their transactions.
TEST_P(Run, PendingFilesOfEarlierRunsAreResolvedByTheirTransactions) {
    for (const char *pos : {"12", "14", "16"})
        db_->add_pos(pos);
    const std::string a = report_record(M12, T12, 0x10), b = report_record(M12, T12, 0x20);
    const std::string c = report_record(M14, T14, 0x30), e = report_record(M12, T12, 0x40);
    const int ida = pay("12", "2018-10-27 08:00:00", a);
    const int idb = pay("12", "2018-10-28 08:00:00", b);
    const int idc = pay("14", "2018-10-29 08:00:00", c);
    const int ide = pay("12", "2018-10-26 08:00:00", e);
    const std::string d = report_record(M14, T14, 0x60);
    const int idd = pay("16", "2018-10-30 08:00:00", d);
    auto gate = db_->connect();
    // The group's transaction: its payments marked, then committed or not.
    auto claimed = [&](std::vector<int> ids, bool commit) {
        pqxx::work work(*gate);
        const std::string xid = work.exec1("SELECT txid_current()")[0].c_str();
        for (int id : ids)
            work.exec("UPDATE transaksi_parkir SET rep_has_settle = 1 WHERE id = " +
                      std::to_string(id));
        if (commit)
            work.commit();
        else
            work.abort();
        return xid;
    };
    auto put = [&](const std::string &file, const std::string &content) {
        std::ofstream(paths_.report_dir / file, std::ios::binary) << content;
    };
    // The names an earlier run gave them, at 09:00.
    auto at_nine = [](const std::string &day, const std::string &mid, const std::string &tid) {
        return day + "0900" + "01" + mid + tid + "01001.txt";
    };
    const std::string name_a = at_nine("20181027", M12, T12);
    const std::string name_b = at_nine("20181028", M12, T12);
    const std::string name_c = at_nine("20181029", M14, T14);
    const std::string name_d = at_nine("20181030", M14, T14);
    const std::string name_e = at_nine("20181026", M12, T12);
    const std::string pend_a = "." + name_a + "." + claimed({ida}, true) + ".pending";
    put(pend_a, file_text("0010000000016", {a}));
    const std::string pend_b = "." + name_b + "." + claimed({idb}, true) + ".pending";
    put(pend_b, file_text("0010000000032", {b}));
    put(name_b, file_text("0010000000032", {b}));  // the crash came after its final name
    const std::string pend_c = "." + name_c + "." + claimed({idc}, false) + ".pending";
    put(pend_c, file_text("0010000000048", {c}));
    const std::string pend_e = "." + name_e + "." + claimed({ide}, true) + ".pending";
    put(pend_e, file_text("0010000000064", {e}));
    put(name_e, "0000000000000\r\n");  // another file has its name
    auto open = db_->connect();
    pqxx::work in_progress(*open);
    const std::string pend_d =
        "." + name_d + "." + in_progress.exec1("SELECT txid_current()")[0].c_str() + ".pending";
    put(pend_d, file_text("0010000000096", {d}));
    // An id the server never handed out (its transaction was lost in a
    // crash): removed, as nothing of it is settled.
    const std::string pend_f = "." + name_d + ".99999999999.pending";
    put(pend_f, "0010000000048\r\n" + c + "\r\n");
    // Payments settled, but not by the file's transaction: left.
    const std::string g = report_record(M14, T14, 0x50);
    const int idg = pay("14", "2018-10-25 08:00:00", g);
    db_->exec("UPDATE transaksi_parkir SET rep_has_settle = 1 WHERE id = " + std::to_string(idg));
    const std::string name_g =
        "201810250900"
        "01" +
        M14 + T14 + "01001.txt";
    const std::string pend_g = "." + name_g + "." + claimed({}, false) + ".pending";
    put(pend_g, file_text("0010000000080", {g}));
    put(".not-ours.pending", "x");

    Recorder recorder;
    const std::string error = run(recorder);
    in_progress.abort();

    auto files = report_files();
    EXPECT_EQ(files[name_a], file_text("0010000000016", {a}));
    EXPECT_EQ(files[name_b], file_text("0010000000032", {b}));
    EXPECT_EQ(files.count(pend_a) + files.count(pend_b) + files.count(pend_c) + files.count(pend_f),
              0u);
    EXPECT_EQ(files.count(name_c), 0u);
    // The aborted group is settled by this run, into a file of its own.
    EXPECT_EQ(files[name("20181029", "01", M14, T14)], file_text("0010000000048", {c}));
    EXPECT_EQ(db_->settled(idc), "1");
    // Left: the one still in progress, the one whose name is taken, the one
    // whose payments were settled otherwise, and the file the tool never wrote.
    for (const auto &left : {pend_d, pend_e, pend_g, std::string(".not-ours.pending")})
        EXPECT_EQ(files.count(left), 1u) << left;
    EXPECT_EQ(files[name_e], "0000000000000\r\n");
    auto logged = [&](const std::string &part) {
        for (const auto &line : recorder.lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(logged(pend_a + ", transaction"));
    EXPECT_TRUE(logged("committed, put in place as " + name_a));
    EXPECT_TRUE(logged("committed, " + name_b + " was in place already"));
    EXPECT_TRUE(logged(pend_c + ", transaction"));
    EXPECT_TRUE(logged("not committed, removed"));
    EXPECT_TRUE(logged(pend_d + ", transaction"));
    EXPECT_TRUE(logged("still in progress, the file is left and its group waits"));
    EXPECT_TRUE(logged(pend_f + ", transaction 99999999999: never committed (the server lost it "
                                "in a crash), removed"));
    // The run fails naming each file it could not resolve, and only those.
    EXPECT_EQ(error.rfind("the run ended, but not everything is settled:\n", 0), 0u) << error;
    for (const auto &left : {pend_e, pend_g, std::string(".not-ours.pending")})
        EXPECT_NE(error.find(left), std::string::npos) << error;
    EXPECT_NE(error.find(name_e + " already exists with other content"), std::string::npos);
    EXPECT_NE(error.find("its payments are settled, but not by that transaction"),
              std::string::npos);
    // The group whose payment stands in the file that waits is not settled
    // again meanwhile.
    EXPECT_EQ(db_->settled(idd), "0");
    EXPECT_NE(error.find("POS 16, day 2018-10-30 was skipped: its payments wait for the pending "
                         "report file " +
                         pend_d),
              std::string::npos)
        << error;
}

// One run at a time: while another session holds the run lock, a run stops
// before it marks or writes anything.
TEST_P(Run, SecondRunStopsAtOnceWhileAnotherHoldsTheRunLock) {
    db_->add_pos("12");
    Payment unclassified{.pos = "12",
                         .exit_time = "2018-10-30 08:00:00",
                         .rep_content = report_record(M12, T12, 0x10),
                         .rep_has_settle = std::nullopt};
    const int id = db_->add_payment(unclassified);
    std::ofstream(paths_.report_dir / ".x.txt.1.pending") << "x";
    auto other = db_->connect();
    pqxx::nontransaction holder(*other);
    holder.exec("SELECT pg_advisory_lock(" + std::to_string(0x4741544554414C59) + ")");
    Recorder recorder;
    const std::string error = run(recorder);
    EXPECT_NE(error.find("a settlement run is already in progress on this database"),
              std::string::npos)
        << error;
    EXPECT_TRUE(recorder.lines.empty());
    EXPECT_EQ(db_->settled(id), "NULL");
    EXPECT_EQ(report_files().size(), 1u);  // the pending file untouched

    holder.exec("SELECT pg_advisory_unlock(" + std::to_string(0x4741544554414C59) + ")");
    fs::remove(paths_.report_dir / ".x.txt.1.pending");
    ASSERT_EQ(run(recorder), "");
    EXPECT_EQ(db_->settled(id), "1");
    // The lock is released at the end of the run: this session takes it now.
    EXPECT_TRUE(
        holder.exec("SELECT pg_try_advisory_lock(" + std::to_string(0x4741544554414C59) + ")")[0][0]
            .as<bool>());
}

// Rows that another session keeps locked stop the run within the lock
// timeout, with nothing of their group marked or written.
TEST_P(Run, LockedRowsStopTheRunClearly) {
    db_->exec("ALTER DATABASE " + db_->name() + " SET lock_timeout = '1s'");
    db_->add_pos("12");
    const std::string first = report_record(M12, T12, 0x10);
    const std::string second = report_record(M12, T12, 0x20);
    const int first_id = pay("12", "2018-10-30 08:00:00", first);
    const int second_id = pay("12", "2018-10-31 08:00:00", second);
    auto other = db_->connect();
    pqxx::work holder(*other);
    holder.exec("SELECT 1 FROM transaksi_parkir WHERE id = " + std::to_string(second_id) +
                " FOR UPDATE");
    Recorder recorder;
    const std::string error = run(recorder);
    EXPECT_NE(error.find("POS 12, day 2018-10-31: its payments are locked by another session"),
              std::string::npos)
        << error;
    EXPECT_EQ(db_->settled(first_id), "1");
    EXPECT_EQ(db_->settled(second_id), "0");
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{
                  {name("20181030", "01", M12, T12), file_text("0010000000016", {first})}}));
    holder.abort();
    minute_ = 31;
    ASSERT_EQ(run(recorder), "");
    EXPECT_EQ(db_->settled(second_id), "1");
}

// The dry run names exactly the files the run then writes, with their
// headers' counts and totals and the payments it marks; in between nothing
// changed. The cases: two records of one POS and day, a bank-9 payment that
// is marked but not written, an empty record, a POS without a name (a
// header-only file, nothing marked).
TEST_P(Run, DryRunForetellsTheRun) {
    db_->add_pos("12", "PINTU 1");
    db_->add_pos("14", std::nullopt);
    pay("12", "2018-10-30 08:00:00", report_record(M12, T12, 0x2710));
    pay("12", "2018-10-30 09:00:00", report_record(M12, T12, 0x1388));
    Payment bank9{.pos = "12",
                  .exit_time = "2018-10-31 08:00:00",
                  .rep_bank = "9",
                  .rep_content = report_record(M12, T12, 0x10)};
    db_->add_payment(bank9);
    pay("12", "2018-10-31 09:00:00", report_record(M12, T12, 0x20));
    pay("12", "2018-10-31 10:00:00", "");
    pay("14", "2018-10-31 08:00:00", report_record(M14, T14, 0x30));
    const std::string rows =
        "SELECT string_agg(id || ':' || coalesce(rep_has_settle::text, 'NULL'), ',' ORDER BY id) "
        "FROM transaksi_parkir";
    const std::string before = db_->value(rows);

    Recorder recorder;
    const std::vector<PlannedGroup> plan = settlement().dry_run(paths_, recorder);
    EXPECT_EQ(db_->value(rows), before);
    EXPECT_TRUE(report_files().empty());
    ASSERT_EQ(plan.size(), 3u);
    // Group indexes in the plan's order; the POS order within a day is the
    // database's, so the names are compared without them.
    std::map<std::string, std::string> planned;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto &group = plan[i];
        EXPECT_EQ(group.problem, "");
        EXPECT_EQ(group.file_name.substr(12, 2), "0" + std::to_string(i + 1));
        planned[group.day + " " + group.pos] =
            group.file_name.substr(0, 12) + "II" + group.file_name.substr(14) + " " +
            std::to_string(group.records) + " " + std::to_string(group.total) + " " +
            std::to_string(group.payments);
    }
    EXPECT_EQ(planned,
              (std::map<std::string, std::string>{
                  {"2018-10-30 12", name("20181030", "II", M12, T12) + " 2 15000 2"},
                  {"2018-10-31 12", name("20181031", "II", M12, T12) + " 1 32 3"},
                  {"2018-10-31 14",
                   name("20181031", "II", std::string(16, '0'), std::string(8, '0')) + " 0 0 0"}}));

    ASSERT_EQ(run(recorder), "");
    const auto files = report_files();
    ASSERT_EQ(files.size(), 3u);
    for (const auto &group : plan) {
        ASSERT_TRUE(files.count(group.file_name)) << group.file_name;
        const std::string &content = files.at(group.file_name);
        EXPECT_EQ(content.substr(0, 13), report_header(group.records, group.total));
    }
    EXPECT_EQ(db_->value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"), "5");
}

TEST_P(Run, ConnectionsSettingOutOfRangeIsRefusedBeforeAnythingIsMarked) {
    db_->add_pos("12");
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M12, T12, 0x10));
    const char *set = std::getenv("GATETALLY_CONNECTIONS");
    const std::optional<std::string> before = set ? std::optional<std::string>(set) : std::nullopt;
    for (const char *value : {"0", "17", "four", "4x", "-2"}) {
        SCOPED_TRACE(value);
        ::setenv("GATETALLY_CONNECTIONS", value, 1);
        Recorder recorder;
        const std::string error = run(recorder);
        EXPECT_NE(error.find("GATETALLY_CONNECTIONS must be a number from 1 to 16"),
                  std::string::npos)
            << error;
        EXPECT_EQ(db_->settled(id), "0");
        EXPECT_TRUE(report_files().empty());
    }
    if (before)
        ::setenv("GATETALLY_CONNECTIONS", before->c_str(), 1);
    else
        ::unsetenv("GATETALLY_CONNECTIONS");
}

// A run that ended (killed, its computer stopped) may leave a claiming
// session behind whose commit is still on its way. The next run waits for
// it before it looks at the payments: without waiting it would find the
// group unsettled, block on its rows until that commit, and write a report
// file that holds none of them.
TEST_P(Run, WaitsForTheClaimingSessionOfARunThatEnded) {
    db_->add_pos("12");
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M12, T12, 0x10));
    auto earlier = db_->connect();
    pqxx::nontransaction(*earlier).exec("SELECT pg_advisory_lock_shared(" +
                                        std::to_string(kClaimsLockKey) + ")");
    auto claim = std::make_unique<pqxx::work>(*earlier);
    claim->exec("UPDATE transaksi_parkir SET rep_has_settle = 1 WHERE id = " + std::to_string(id));
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        claim->commit();
        claim.reset();
        earlier.reset();
    });
    Recorder recorder;
    const std::string error = run(recorder);
    committer.join();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(report_files().empty());
    EXPECT_TRUE(recorder.lines.empty());
    EXPECT_EQ(db_->settled(id), "1");
}

// A backlog of a few thousand payments in over a hundred groups, with what
// the statements treat apart: a POS without a name, records of bank 9, empty
// and NULL records, unclassified payments, payments without an exit time,
// exits at midnight, several identifiers in one group, and a few groups
// skipped for a record whose amount digits are not hexadecimal.
void load_mixed_backlog(const TestDatabase &db) {
    db.exec(
        "INSERT INTO config_pos_hardware SELECT g FROM generate_series(1, 12) g;"
        "INSERT INTO nama_pos SELECT g, 'POS ' || g FROM generate_series(1, 11) g;"
        "INSERT INTO transaksi_parkir (waktu_keluar, bayar_keluar, no_pol, cara_bayar, "
        "rep_bank, rep_content, rep_has_settle, id_pintu_keluar) SELECT CASE WHEN i % 401 = 0 "
        "THEN NULL WHEN i % 211 = 0 THEN date '2018-10-01' + i / 300 ELSE timestamp "
        "'2018-10-01' + make_interval(secs => i * 277) END, 1000 + i % 7, 'B ' || i, 3, "
        "CASE WHEN i % 97 = 0 THEN '9' ELSE '1' END, CASE WHEN i % 89 = 0 THEN '' WHEN i % 83 "
        "= 0 THEN NULL ELSE '01' || lpad((i % 3)::text, 16, 'M') || lpad((1 + i % 12)::text, "
        "8, 'T') || rpad('', 30, 'ABCDEF0123') || CASE WHEN i % 1009 = 0 THEN "
        "'NOTAHEX!' ELSE lpad(to_hex(100 + i % 5000), 8, '0') END || 'FEDCBA9876543210' END, "
        "CASE "
        "WHEN i % 5 = 0 THEN NULL ELSE 0 END, 1 + i % 12 FROM "
        "generate_series(0, 2999) i");
}

// Settled side by side on several connections, a backlog ends with the very
// files, marks, log and progress of the run that settles one group after
// another.
TEST_P(Run, SideBySideRunWritesTheFilesAndMarksOfTheRunInTurn) {
    load_mixed_backlog(*db_);
    Recorder in_turn;
    settlement().set_connections(1);
    const std::string in_turn_error = run(in_turn);
    ASSERT_NE(in_turn_error.find("NOTAHEX!"), std::string::npos) << in_turn_error;
    const auto in_turn_files = report_files();
    const std::string marks =
        "SELECT string_agg(id || ':' || coalesce(rep_has_settle::text, 'NULL'), ',' ORDER BY "
        "id) "
        "FROM transaksi_parkir";
    const std::string in_turn_marks = db_->value(marks);
    ASSERT_GT(in_turn.maximum, 100);
    ASSERT_NE(in_turn_marks.find(":1"), std::string::npos);

    for (int connections : {2, 4, 7}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        db_ = std::make_unique<TestDatabase>(GetParam());
        load_mixed_backlog(*db_);
        db_->write_server_file(paths_.server_file);
        for (const auto &file : report_files())
            fs::remove(paths_.report_dir / file.first);
        settlement_.reset();
        settlement().set_connections(connections);
        Recorder side_by_side;
        EXPECT_EQ(run(side_by_side), in_turn_error);
        EXPECT_EQ(report_files(), in_turn_files);
        EXPECT_EQ(db_->value(marks), in_turn_marks);
        EXPECT_EQ(side_by_side.lines, in_turn.lines);
        EXPECT_EQ(side_by_side.maximum, in_turn.maximum);
        EXPECT_EQ(side_by_side.positions, in_turn.positions);
    }
}

// A server with fsync off is named in one warning line a run, whatever the
// number of connections the run opens, in a second run on the kept
// connection and in a dry run; the log itself stays the run's.
TEST_P(Run, ServerWithFsyncOffIsNamedOnceARun) {
    db_->load_sample_data();
    settlement().set_connections(4);
    Recorder first;
    ASSERT_EQ(run(first), "");
    EXPECT_EQ(first.warnings, fixture::server_warnings());
    EXPECT_EQ(first.lines.size(), 18u);
    pay("12", "2026-12-20 09:00:00", report_record(M12, T12, 0x10));
    Recorder second;
    ASSERT_EQ(run(second), "");
    EXPECT_EQ(second.warnings, fixture::server_warnings());
    Recorder dry;
    settlement().dry_run(paths_, dry);
    EXPECT_EQ(dry.warnings, fixture::server_warnings());
    // scripts/test's server runs with fsync off: there it is the line.
    if (db_->value("SELECT current_setting('fsync')") == "off") {
        EXPECT_EQ(first.warnings, std::vector<std::string>{kFsyncOffWarning});
    }
}

INSTANTIATE_TEST_SUITE_P(PosColumns, Run, ::testing::Values(PosColumns::integer, PosColumns::text),
                         [](const auto &info) {
                             return info.param == PosColumns::integer ? "Integer" : "Text";
                         });

// Failures before any statement: the server file and the connection.
class RunFails : public Run {};

TEST_P(RunFails, ServerFileAndConnectionErrorsAreClear) {
    db_->add_pos("12");
    Payment unclassified{.pos = "12",
                         .exit_time = "2018-10-30 08:00:00",
                         .rep_content = report_record(M12, T12, 0x10),
                         .rep_has_settle = std::nullopt};
    const int id = db_->add_payment(unclassified);
    const std::string host = fixture::environment("PGHOST");
    const std::string port = fixture::environment("PGPORT");
    const std::string secret = "Wr0ng-Secret-Word";
    struct Case {
        std::string server_file;  // empty: no server file
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    } cases[] = {
        {"", {"server.ex", "No such file"}, {}},
        {host + "\r\n\r\n" + secret + "\r\n" + db_->name() + "\r\n",
         {"server.ex: line 5 is missing"},
         {}},
        {host + "\n", {"server.ex: line 2 is missing"}, {}},
        {host + "\r\nx\r\n" + secret + "\r\n" + db_->name() + "\r\n" + port + "\r\n",
         {"cannot connect", "password authentication failed"},
         {secret}},
        {host + "\r\nx\r\n\r\nno_such_database\r\n" + port + "\r\n",
         {"cannot connect", "no_such_database", "does not exist"},
         {}},
        // Settings written into the database line stay part of the name.
        {host + "\r\nx\r\n\r\nnone port=1 host=/nowhere\r\n" + port + "\r\n",
         {"cannot connect", "database \"none port=1 host=/nowhere\" does not exist"},
         {}},
    };
    for (const auto &c : cases) {
        fs::remove(paths_.server_file);
        if (!c.server_file.empty()) {
            std::ofstream(paths_.server_file, std::ios::binary) << c.server_file;
            // Its owner's only: no warning line.
            fs::permissions(paths_.server_file, fs::perms::owner_read | fs::perms::owner_write);
        }
        Settlement fresh(half_past_ten);
        Recorder recorder;
        std::string error;
        try {
            fresh.run(paths_, recorder);
        } catch (const RunError &e) {
            error = e.what();
        }
        for (const auto &part : c.expected)
            EXPECT_NE(error.find(part), std::string::npos) << error;
        for (const auto &part : c.absent)
            EXPECT_EQ(error.find(part), std::string::npos) << error;
        EXPECT_TRUE(recorder.lines.empty());
    }
    EXPECT_EQ(db_->settled(id), "NULL");
    EXPECT_TRUE(report_files().empty());
}

TEST_P(RunFails, EmptyPasswordLineLeavesThePasswordToLibpq) {
    db_->add_pos("12");
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M12, T12, 0x10));
    db_->write_server_file(paths_.server_file, "");  // PGPASSWORD supplies it
    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    EXPECT_EQ(db_->settled(id), "1");
}

INSTANTIATE_TEST_SUITE_P(Connection, RunFails, ::testing::Values(PosColumns::integer));

// An environment variable set for one test, restored after it.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char *name, const std::optional<std::string> &value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~ScopedEnvironment() { set(old_); }

  private:
    void set(const std::optional<std::string> &value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    const char *name_;
    std::optional<std::string> old_;
};

// A session of the tool's makes sure that a commit the server confirms is
// on its disk: synchronous_commit off, from the database, the role or
// PGOPTIONS, becomes on; the values that flush locally are kept.
TEST(Session, CommitsAreFlushedWhateverTheServerSets) {
    struct Case {
        const char *where;  // "database", "role" or "PGOPTIONS"
        const char *value;
        const char *session;
    } cases[] = {
        {"database", "off", "on"},
        {"role", "off", "on"},
        {"PGOPTIONS", "off", "on"},
        {"database", "local", "local"},
        {"database", "remote_write", "remote_write"},
        {"role", "remote_apply", "remote_apply"},
        {"PGOPTIONS", "on", "on"},
        {"database", "false", "on"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.where) + " " + c.value);
        TestDatabase db;
        const std::string setting = std::string("synchronous_commit = ") + c.value;
        std::optional<ScopedEnvironment> options;
        if (std::string(c.where) == "database")
            db.exec("ALTER DATABASE " + db.name() + " SET " + setting);
        else if (std::string(c.where) == "role")
            db.exec("ALTER ROLE CURRENT_USER IN DATABASE " + db.name() + " SET " + setting);
        else
            options.emplace("PGOPTIONS", std::string("-c synchronous_commit=") + c.value);
        const fs::path dir = fs::temp_directory_path() / ("gatetally-session-" + db.name());
        fs::create_directories(dir);
        db.write_server_file(dir / "server.ex");
        auto connection = open_connection(read_server_file(dir / "server.ex"));
        {
            pqxx::nontransaction before(*connection);
            if (std::string(c.value) == "off") {
                EXPECT_EQ(before.exec1("SHOW synchronous_commit")[0].as<std::string>(), "off");
            }
        }
        setup_session(*connection);
        pqxx::nontransaction after(*connection);
        EXPECT_EQ(after.exec1("SHOW synchronous_commit")[0].as<std::string>(), c.session);
        fs::remove_all(dir);
    }
}

// The TCP settings of a connection's socket, as the kernel holds them.
struct TcpGuards {
    int keepalive = -1, idle = -1, interval = -1, count = -1, user_timeout = -1;
    bool operator==(const TcpGuards &) const = default;
};
std::ostream &operator<<(std::ostream &out, const TcpGuards &g) {
    return out << "keepalive " << g.keepalive << ", idle " << g.idle << " s, interval "
               << g.interval << " s, count " << g.count << ", user timeout " << g.user_timeout
               << " ms";
}
TcpGuards tcp_guards(const pqxx::connection_base &connection) {
    TcpGuards g;
    auto get = [&](int level, int name, int &value) {
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(connection.sock(), level, name, &value, &length), 0);
    };
    get(SOL_SOCKET, SO_KEEPALIVE, g.keepalive);
    get(IPPROTO_TCP, TCP_KEEPIDLE, g.idle);
    get(IPPROTO_TCP, TCP_KEEPINTVL, g.interval);
    get(IPPROTO_TCP, TCP_KEEPCNT, g.count);
    get(IPPROTO_TCP, TCP_USER_TIMEOUT, g.user_timeout);
    return g;
}

int kernel_setting(const char *name) {
    std::ifstream in(std::string("/proc/sys/net/ipv4/") + name);
    int value = -1;
    in >> value;
    return value;
}

// Every connection keeps a silent network from holding the run: keepalives
// and a limit for unacknowledged data, by default 10 s idle, probes every
// 5 s, 4 of them and 30 s. GATETALLY_NETWORK_TIMEOUT gives another limit (0:
// the operating system's); a keyword in the connection string, or in the
// service file, wins over the tool's value, each on its own; keepalives=0
// leaves all of them to the operating system.
TEST(Session, SilentNetworkGuardsOnEveryConnection) {
    TestDatabase db;
    const fs::path dir = fs::temp_directory_path() / ("gatetally-guards-" + db.name());
    fs::create_directories(dir);
    db.write_server_file(dir / "server.ex");
    const std::string where = "host=" + fixture::environment("PGHOST") +
                              " port=" + fixture::environment("PGPORT") + " dbname=" + db.name();
    std::ofstream(dir / "services")
        << "# the operator's\n[other]\ntcp_user_timeout=1000\n"
        << "[parkir]\nhost=" << fixture::environment("PGHOST")
        << "\nport=" << fixture::environment("PGPORT") << "\ndbname=" << db.name()
        << "\n  keepalives_interval=3\ntcp_user_timeout=12000\n"
        << "[later]\nkeepalives_count=9\n";
    ScopedEnvironment service_file("PGSERVICEFILE", (dir / "services").string());
    const TcpGuards kernel{1, kernel_setting("tcp_keepalive_time"),
                           kernel_setting("tcp_keepalive_intvl"),
                           kernel_setting("tcp_keepalive_probes"), 0};
    struct Case {
        const char *what;
        std::optional<std::string> timeout;  // GATETALLY_NETWORK_TIMEOUT
        std::string conninfo;                // empty: the server file
        std::optional<std::string> service;  // PGSERVICE
        TcpGuards expected;
    } cases[] = {
        {"defaults, server file", {}, "", {}, {1, 10, 5, 4, 30000}},
        {"defaults, connection string", {}, where, {}, {1, 10, 5, 4, 30000}},
        {"a shorter limit", "6", "", {}, {1, 2, 1, 4, 6000}},
        {"a limit of 1 s", "1", where, {}, {1, 1, 1, 4, 1000}},
        {"a longer limit", "120", "", {}, {1, 40, 20, 4, 120000}},
        {"0: the operating system's", "0", "", {}, kernel},
        {"empty: the defaults", "", "", {}, {1, 10, 5, 4, 30000}},
        {"the string's keywords win",
         "6",
         where + " keepalives_idle=7 tcp_user_timeout=9000",
         {},
         {1, 7, 1, 4, 9000}},
        {"a URI's too",
         {},
         "postgresql://" + fixture::environment("PGHOST") + ":" + fixture::environment("PGPORT") +
             "/" + db.name() + "?keepalives_count=2",
         {},
         {1, 10, 5, 2, 30000}},
        {"the service's keywords win", {}, "service=parkir", {}, {1, 10, 3, 4, 12000}},
        {"PGSERVICE's too", "6", where, "parkir", {1, 2, 3, 4, 12000}},
        {"with the server file too", {}, "", "parkir", {1, 10, 3, 4, 12000}},
        // libpq then sets none of them: the operating system's.
        {"keepalives off",
         {},
         where + " keepalives=0",
         {},
         {0, kernel.idle, kernel.interval, kernel.count, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnvironment timeout("GATETALLY_NETWORK_TIMEOUT", c.timeout);
        ScopedEnvironment service("PGSERVICE", c.service);
        ConnectionSettings settings{read_server_file(dir / "server.ex"), c.conninfo, {}};
        auto connection = open_connection(settings);
        EXPECT_EQ(tcp_guards(*connection), c.expected);
    }
    for (const char *wrong : {"abc", "-1", "3601", "1.5", "30s", "99999"}) {
        SCOPED_TRACE(wrong);
        ScopedEnvironment timeout("GATETALLY_NETWORK_TIMEOUT", wrong);
        std::string error;
        try {
            open_connection(read_server_file(dir / "server.ex"));
        } catch (const RunError &e) {
            error = e.what();
        }
        EXPECT_EQ(error,
                  "GATETALLY_NETWORK_TIMEOUT must be a number of seconds from 0 (the "
                  "operating system's defaults) to 3600");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace gatetally
