// Settlement runs against the test server, once with integer and once with
// text POS columns: report files byte for byte, log lines, progress, and the
// settlement marks in the database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "claims.h"
#include "database.h"
#include "digest.h"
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
    // A new database (and settlement) for one more case of a test, the
    // report folder emptied.
    void fresh_database() {
        db_ = std::make_unique<TestDatabase>(GetParam());
        db_->write_server_file(paths_.server_file);
        for (const auto &file : report_files())
            fs::remove(paths_.report_dir / file.first);
        settlement_.reset();
    }
    // Whether the run settles one group after another on its own
    // connection (GATETALLY_CONNECTIONS=1), each group committed alone.
    static bool in_turn() {
        const char *connections = std::getenv("GATETALLY_CONNECTIONS");
        return connections != nullptr && std::string(connections) == "1";
    }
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

// The log of a group skipped with `reason`, as the run writes it.
std::vector<std::string> skipped_log(const std::string &pos, const std::string &day,
                                     const std::string &reason) {
    return {"POS " + pos, "tanggal " + day, "skipped, nothing of it marked: " + reason, kRule, ""};
}

std::string not_settled(const std::string &line) {
    return "the run ended, but not everything is settled:\n" + line;
}

// A group whose marking would mark none of its payments is skipped with its
// reason, no file, in every run again; the dry run names the same reason.
// Beside it a good group is settled. A group that marks payments but carries
// no record (all records empty) still gets its header-only file.
TEST_P(Run, GroupThatWouldMarkNothingIsSkippedWithItsReason) {
    const std::string good = report_record(M12, T12, 0x10);
    const std::string zeros = std::string(16, '0') + std::string(8, '0');
    struct Case {
        const char *what;
        std::string pos;
        std::optional<std::string> name;  // nama_pos row; nullopt: none
        std::optional<std::string> record;
        bool text_only;
        std::string reason;  // empty: settled into a header-only file
    } cases[] = {
        {"a POS without a nama_pos row", "20", std::nullopt, report_record(M14, T14, 0x20), false,
         "its POS \"20\" stands in config_pos_hardware but not in nama_pos, and only payments "
         "of a POS in both are marked"},
        {"payments without a report record", "21", "PINTU 21", std::nullopt, false,
         "none of its payments has a report record (rep_content is NULL), so none of them can be "
         "marked or go into a report file"},
        {"a text POS with blanks around it in all three tables", " 22 ", "PINTU 22",
         report_record(M14, T14, 0x20), true,
         "its POS identifier \" 22 \" has blanks around it, and its payments are looked up by "
         "the POS without them (\"22\"), which finds none of them"},
        {"only empty records: marked, a header-only file", "23", "PINTU 23", "", false, ""},
    };
    db_->add_pos("12");
    for (const auto &c : cases) {
        if (c.text_only && GetParam() == PosColumns::integer)
            continue;
        SCOPED_TRACE(c.what);
        db_->exec("DELETE FROM transaksi_parkir; DELETE FROM gatetally_claims");
        for (const auto &file : report_files())
            fs::remove(paths_.report_dir / file.first);
        db_->add_pos(c.pos, c.name);
        const int good_id = pay("12", "2018-10-30 08:00:00", good);
        Payment odd{.pos = c.pos, .exit_time = "2018-10-31 08:00:00", .rep_content = c.record};
        const int odd_id = db_->add_payment(odd);

        Recorder dry;
        const std::vector<PlannedGroup> plan = settlement().dry_run(paths_, dry);
        ASSERT_EQ(plan.size(), 2u);
        EXPECT_EQ(plan[0].problem, "");
        EXPECT_EQ(plan[1].problem, c.reason.empty() ? "" : c.reason + ": a run skips this group");

        const std::string odd_file =
            "20181031"
            "1030"
            "02" +
            zeros + "01001.txt";
        std::map<std::string, std::string> files = {
            {name("20181030", "01", M12, T12), file_text("0010000000016", {good})}};
        if (c.reason.empty())
            files[odd_file] = "0000000000000\r\n";
        // Once more, as every later run would: the good group is done, the
        // skipped one skipped again.
        for (int round = 0; round < (c.reason.empty() ? 1 : 2); ++round) {
            SCOPED_TRACE("run " + std::to_string(round + 1));
            Recorder recorder;
            EXPECT_EQ(run(recorder),
                      c.reason.empty() ? ""
                                       : not_settled("POS " + c.pos +
                                                     ", day 2018-10-31 was skipped: " + c.reason));
            const std::vector<std::string> odd_log = c.reason.empty()
                                                         ? group_log(c.pos, "10/31/18", "5000", "1")
                                                         : skipped_log(c.pos, "10/31/18", c.reason);
            EXPECT_EQ(recorder.lines,
                      round == 0 ? joined({group_log("12", "10/30/18", "5000", "1"), odd_log})
                                 : skipped_log(c.pos, "10/31/18", c.reason));
            EXPECT_EQ(recorder.positions,
                      (round == 0 ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 1}));
            EXPECT_EQ(report_files(), files);
            EXPECT_EQ(db_->settled(good_id), "1");
            EXPECT_EQ(db_->settled(odd_id), c.reason.empty() ? "1" : "0");
        }
    }
}

// An exit time whose day the run can't work with (-infinity, infinity, a
// day before the common era, a year beyond 9999) skips its group alone,
// nothing of it marked; the good group beside it is settled, and the dry run
// names the same reason. The first and the last day of the common calendar
// are settled.
TEST_P(Run, ExitTimesOutsideTheCalendarSkipTheirGroupAlone) {
    db_->add_pos("12");
    db_->add_pos("14");
    const std::string good = report_record(M12, T12, 0x10);
    const std::string odd = report_record(M14, T14, 0x20);
    struct Case {
        std::string exit_time;
        std::string day;     // as the run shows it
        bool before_good;    // its group comes before the good one
        std::string logged;  // the tanggal line of a settled group; empty: skipped
        std::string compact;
    } cases[] = {
        {"-infinity", "-infinity", true, "", ""},
        {"infinity", "infinity", false, "", ""},
        {"0044-03-15 12:00:00 BC", "0044-03-15 BC", true, "", ""},
        {"12000-01-01 08:00:00", "12000-01-01", false, "", ""},
        {"0001-01-01 00:00:00", "0001-01-01", true, "01/01/01", "00010101"},
        {"9999-12-31 23:59:59", "9999-12-31", false, "12/31/99", "99991231"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.exit_time);
        db_->exec("DELETE FROM transaksi_parkir; DELETE FROM gatetally_claims");
        for (const auto &file : report_files())
            fs::remove(paths_.report_dir / file.first);
        const int good_id = pay("12", "2018-10-30 08:00:00", good);
        const int odd_id = pay("14", c.exit_time, odd);
        const bool skipped = c.logged.empty();
        const std::string reason = "its exit times fall on the day \"" + c.day +
                                   "\", which the run can't settle (only days of the years 1 to "
                                   "9999 can be settled)";
        const std::string good_index = c.before_good ? "02" : "01";
        const std::string odd_index = c.before_good ? "01" : "02";

        Recorder dry;
        const std::vector<PlannedGroup> plan = settlement().dry_run(paths_, dry);
        ASSERT_EQ(plan.size(), 2u);
        const PlannedGroup &planned = plan[c.before_good ? 0 : 1];
        EXPECT_EQ(planned.day, c.day);
        EXPECT_EQ(planned.problem, skipped ? reason + ": a run skips this group" : "");
        EXPECT_EQ(plan[c.before_good ? 1 : 0].file_name, name("20181030", good_index, M12, T12));

        Recorder recorder;
        const std::string error = run(recorder);
        const std::vector<std::string> good_log = group_log("12", "10/30/18", "5000", "1");
        const std::vector<std::string> odd_log =
            skipped ? skipped_log("14", c.day, reason) : group_log("14", c.logged, "5000", "1");
        EXPECT_EQ(recorder.lines,
                  c.before_good ? joined({odd_log, good_log}) : joined({good_log, odd_log}));
        EXPECT_EQ(recorder.positions, (std::vector<int>{0, 1, 2}));
        std::map<std::string, std::string> files = {
            {name("20181030", good_index, M12, T12), file_text("0010000000016", {good})}};
        if (skipped) {
            EXPECT_EQ(error, not_settled("POS 14, day " + c.day + " was skipped: " + reason));
        } else {
            EXPECT_EQ(error, "");
            files[name(c.compact, odd_index, M14, T14)] = file_text("0010000000032", {odd});
        }
        EXPECT_EQ(report_files(), files);
        EXPECT_EQ(db_->settled(good_id), "1");
        EXPECT_EQ(db_->settled(odd_id), skipped ? "0" : "1");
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

// A payment changed after the run read its candidates is another row version
// than the one read: the run waits for the gate's transaction and then
// leaves the changed payment, as it leaves one added meanwhile, for the next
// run, which writes it as it stands now.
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
            const auto since = std::chrono::steady_clock::now();
            for (;;) {
                pqxx::nontransaction look(*watcher);
                if (look.exec("SELECT 1 FROM pg_stat_activity WHERE datname = current_database() "
                              "AND wait_event_type = 'Lock'")
                        .size() > 0)
                    break;
                if (std::chrono::steady_clock::now() - since > std::chrono::minutes(5)) {
                    ADD_FAILURE() << "the run never waited for the gate's rows";
                    break;
                }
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
    EXPECT_EQ(files.begin()->second, file_text("0010000000032", {other}));
    EXPECT_EQ(db_->settled(changed_id), "0");
    EXPECT_EQ(db_->settled(other_id), "1");
    EXPECT_EQ(db_->settled(added_id), "0");

    minute_ = 31;
    Recorder next;
    ASSERT_EQ(run(next), "");
    EXPECT_EQ(db_->settled(changed_id), "1");
    EXPECT_EQ(db_->settled(added_id), "1");
    files = report_files();
    ASSERT_EQ(files.size(), 2u);
    // The later name (its minute) is the second run's.
    EXPECT_EQ(std::prev(files.end())->second, file_text("0020000000112", {changed, added}));
}

// The candidates of every day come from one pass over the table, read a
// chunk at a time: a day whose payments span two chunks, and days of payments
// that are candidates of no group (not card payments) before and after the
// run's days, leave no payment of a group unmarked or unwritten, in the run
// and in the dry run alike.
TEST_P(Run, CandidatesReadInChunksSettleEveryPaymentOfEachDay) {
    db_->add_pos("12");
    db_->add_pos("14");
    const std::string pos_type = db_->value(
        "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
        "'transaksi_parkir'::regclass AND attname = 'id_pintu_keluar'");
    // `n` unsettled payments of `pos` on `day`, a second apart from 08:00,
    // paid by `method`, their amounts 1 to n.
    auto payments = [&](int n, const std::string &pos, const std::string &mid,
                        const std::string &tid, const std::string &day, int method) {
        db_->exec(
            "INSERT INTO transaksi_parkir (waktu_keluar, bayar_keluar, no_pol, cara_bayar, "
            "rep_bank, rep_content, rep_has_settle, id_pintu_keluar) SELECT timestamp '" +
            day + " 08:00' + k * interval '1 second', 5000, 'B 1', " + std::to_string(method) +
            ", '1', '01" + mid + tid +
            "0123456789ABCDEF0123456789ABCD' || upper(lpad(to_hex(k + 1), 8, '0')) || "
            "'FEDCBA9876543210', 0, '" +
            pos + "'::" + pos_type + " FROM generate_series(0, " + std::to_string(n - 1) + ") k");
    };
    payments(5, "12", M12, T12, "2018-10-29", 1);
    payments(12000, "12", M12, T12, "2018-10-30", 3);
    payments(12000, "14", M14, T14, "2018-10-30", 3);
    payments(7, "12", M12, T12, "2018-10-31", 3);
    payments(5, "14", M14, T14, "2018-11-01", 1);

    Recorder dry;
    std::vector<std::size_t> planned;
    for (const PlannedGroup &group : settlement().dry_run(paths_, dry)) {
        EXPECT_EQ(group.problem, "");
        EXPECT_EQ(group.records, group.payments);
        planned.push_back(group.payments);
    }
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(planned, (std::vector<std::size_t>{7, 12000, 12000}));

    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    std::vector<std::size_t> lines;
    for (const auto &[name, content] : report_files()) {
        std::size_t count = 0;
        for (std::size_t at = content.find("\r\n"); at != std::string::npos;
             at = content.find("\r\n", at + 2))
            ++count;
        lines.push_back(count);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::size_t>{8, 12001, 12001}));  // with their headers
    EXPECT_EQ(db_->value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"),
              "24007");
    EXPECT_EQ(db_->value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 0 AND "
                         "cara_bayar = 1"),
              "10");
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

// The payments of two claims that carry the same records, settled in the
// same minute: the second's file would have the first's name and its very
// bytes. It is never taken for the second's: the second group waits, nothing
// of it marked, and a run in another minute gives it a file of its own; a
// file's lines always match the payments marked for it.
TEST_P(Run, SameRecordsSettledTwiceInOneMinuteGetAFileEach) {
    db_->add_pos("12");
    std::vector<std::string> records;
    for (int i = 1; i <= 5; ++i)
        records.push_back(report_record(M12, T12, 0x100 * i));
    std::vector<int> first, second;
    for (int i = 0; i < 5; ++i)
        first.push_back(pay("12", "2018-10-30 0" + std::to_string(i) + ":00:00", records[i]));
    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    const std::string file = name("20181030", "01", M12, T12);
    const std::string text = file_text("0050000003840", records);
    ASSERT_EQ(report_files(), (std::map<std::string, std::string>{{file, text}}));

    // The gate stores the same five records again, later that day.
    for (int i = 0; i < 5; ++i)
        second.push_back(pay("12", "2018-10-30 1" + std::to_string(i) + ":00:00", records[i]));
    const std::string marks =
        "SELECT string_agg(rep_has_settle::text, '' ORDER BY id) FROM transaksi_parkir";
    const std::string waits =
        (paths_.report_dir / file).string() +
        " already exists, the report file of another claim named in the same minute; a file is "
        "never replaced nor taken for another group's, so this group waits: run again in "
        "another minute";
    Recorder dry;
    const std::vector<PlannedGroup> plan = settlement().dry_run(paths_, dry);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].problem, waits + ": a run skips this group");
    EXPECT_EQ(plan[0].records, 5u);
    EXPECT_EQ(plan[0].payments, 5u);

    Recorder same_minute;
    EXPECT_EQ(run(same_minute),
              "the run ended, but not everything is settled:\nPOS 12, day 2018-10-30 was "
              "skipped: " +
                  waits);
    EXPECT_EQ(same_minute.lines,
              (std::vector<std::string>{"POS 12", "tanggal 10/30/18",
                                        "skipped, nothing of it marked: " + waits, kRule, ""}));
    EXPECT_EQ(db_->value(marks), "1111100000");
    EXPECT_EQ(report_files(), (std::map<std::string, std::string>{{file, text}}));

    minute_ = 31;
    Recorder next_minute;
    ASSERT_EQ(run(next_minute), "");
    EXPECT_EQ(db_->value(marks), "1111111111");
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{
                  {file, text}, {"20181030103101" + M12 + T12 + "01001.txt", text}}));
    EXPECT_EQ(db_->value("SELECT string_agg(file_name || ' ' || records, ',' ORDER BY file_name) "
                         "FROM gatetally_claims"),
              file + " 5,20181030103101" + M12 + T12 + "01001.txt 5");
}

// Payments set back to unsettled by hand after their records went into a
// file: each claim records its records' digests, so the next run leaves them
// unsettled, named with the earlier file, whether or not that file is still
// in the report folder (operators move sent files out); the other payments
// of their group settle. Asked to, a run sends them again into a new file.
// A claim without digests (of an earlier version) gives no evidence.
TEST_P(Run, PaymentSetBackAfterItsFileIsLeftUnlessSentAgain) {
    db_->add_pos("12");
    db_->add_pos("14");
    const std::string a = report_record(M12, T12, 0x10), b = report_record(M12, T12, 0x20),
                      c = report_record(M12, T12, 0x80), d = report_record(M14, T14, 0x40);
    const int a_id = pay("12", "2018-10-30 08:00:00", a);
    const int b_id = pay("12", "2018-10-30 09:00:00", b);
    const int d_id = pay("14", "2018-10-30 10:00:00", d);
    Recorder first;
    ASSERT_EQ(run(first), "");
    const std::string f12 = name("20181030", "01", M12, T12),
                      f14 = name("20181030", "02", M14, T14);
    ASSERT_EQ(report_files(),
              (std::map<std::string, std::string>{{f12, file_text("0020000000048", {a, b})},
                                                  {f14, file_text("0010000000064", {d})}}));
    // The digests the server computed are the SHA-256 of the records' bytes.
    EXPECT_EQ(db_->value("SELECT string_agg(array_to_string(record_digests, ','), ';' ORDER BY "
                         "file_name) FROM gatetally_claims"),
              sha256_hex(a) + "," + sha256_hex(b) + ";" + sha256_hex(d));
    auto claimed = [&](const std::string &file) {
        return db_->value(
            "SELECT to_char(claimed_at, 'YYYY-MM-DD HH24:MI:SSOF') FROM gatetally_claims WHERE "
            "file_name = '" +
            file + "'");
    };
    auto left = [](const std::string &files, bool one_file) {
        return "1 payment set back to unsettled has its record in " + files +
               " already: it is left unsettled, so that the bank does not get it twice; if " +
               (one_file ? "that file" : "those files") +
               " never reached the bank, gatetally --run --resend-reopened sends it again";
    };
    auto in_file = [&](const std::string &file) {
        return "the report file " + file + " (claimed " + claimed(file) + ")";
    };
    const std::string r12 = left(in_file(f12), true), r14 = left(in_file(f14), true);
    auto reopened_warnings = [](const Recorder &recorder) {
        std::vector<std::string> found;
        for (const auto &line : recorder.warnings)
            if (line.starts_with("warning: POS "))
                found.push_back(line);
        return found;
    };
    const std::vector<std::string> warned = {"warning: POS 12, day 2018-10-30: " + r12,
                                             "warning: POS 14, day 2018-10-30: " + r14};

    // By hand: a and d unsettled again; a new payment c of POS 12.
    db_->exec("UPDATE transaksi_parkir SET rep_has_settle = 0 WHERE id IN (" +
              std::to_string(a_id) + ", " + std::to_string(d_id) + ")");
    const int c_id = pay("12", "2018-10-30 11:00:00", c);
    minute_ = 31;
    const std::string c_file = "20181030103101" + M12 + T12 + "01001.txt";
    // The dry run says the same with the earlier files in the folder and
    // once they are moved out.
    fs::create_directories(dir_ / "sent");
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "earlier files moved out" : "earlier files in the folder");
        if (moved)
            for (const auto &file : {f12, f14})
                fs::rename(paths_.report_dir / file, dir_ / "sent" / file);
        Recorder dry;
        const std::vector<PlannedGroup> plan = settlement().dry_run(paths_, dry);
        ASSERT_EQ(plan.size(), 2u);
        EXPECT_EQ(plan[0].file_name, c_file);
        EXPECT_EQ(plan[0].records, 1u);
        EXPECT_EQ(plan[0].payments, 1u);
        EXPECT_EQ(plan[0].problem, "");
        EXPECT_EQ(plan[0].left, r12 + ": a run settles the rest");
        EXPECT_EQ(plan[1].payments, 0u);
        EXPECT_EQ(plan[1].problem, r14 + ": a run skips this group");
        EXPECT_EQ(reopened_warnings(dry), warned);
    }

    Recorder second;
    EXPECT_EQ(run(second), not_settled("POS 12, day 2018-10-30 was skipped in part: " + r12 +
                                       "\nPOS 14, day 2018-10-30 was skipped: " + r14));
    EXPECT_EQ(second.lines,
              joined({{"POS 12", "tanggal 10/30/18", "skipped in part, the rest settled: " + r12,
                       "total 10000", "jumlah 2", kRule, ""},
                      skipped_log("14", "10/30/18", r14)}));
    EXPECT_EQ(reopened_warnings(second), warned);
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{{c_file, file_text("0010000000128", {c})}}));
    EXPECT_EQ(db_->settled(a_id), "0");
    EXPECT_EQ(db_->settled(d_id), "0");
    EXPECT_EQ(db_->settled(b_id), "1");
    EXPECT_EQ(db_->settled(c_id), "1");

    // Sent again when the operator asks for it, each group's warning saying so.
    minute_ = 32;
    const std::string a_file = "20181030103201" + M12 + T12 + "01001.txt",
                      d_file = "20181030103202" + M14 + T14 + "01001.txt";
    settlement().set_resend_reopened(true);
    Recorder dry_again;
    const std::vector<PlannedGroup> resent_plan = settlement().dry_run(paths_, dry_again);
    ASSERT_EQ(resent_plan.size(), 2u);
    EXPECT_EQ(resent_plan[0].file_name + resent_plan[0].problem + resent_plan[0].left, a_file);
    EXPECT_EQ(resent_plan[1].file_name + resent_plan[1].problem + resent_plan[1].left, d_file);
    auto again = [&](const std::string &pos, const std::string &earlier, const std::string &now,
                     const char *verb) {
        return "warning: POS " + pos +
               ", day 2018-10-30: 1 payment set back to unsettled, whose record stands in " +
               in_file(earlier) + " already, " + verb + " sent again in " + now +
               " (--resend-reopened)";
    };
    EXPECT_EQ(reopened_warnings(dry_again),
              (std::vector<std::string>{again("12", f12, a_file, "would be"),
                                        again("14", f14, d_file, "would be")}));
    Recorder third;
    EXPECT_EQ(run(third), "");
    EXPECT_EQ(third.lines, joined({group_log("12", "10/30/18", "5000", "1"),
                                   group_log("14", "10/30/18", "5000", "1")}));
    EXPECT_EQ(reopened_warnings(third), (std::vector<std::string>{again("12", f12, a_file, "is"),
                                                                  again("14", f14, d_file, "is")}));
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{{c_file, file_text("0010000000128", {c})},
                                                  {a_file, file_text("0010000000016", {a})},
                                                  {d_file, file_text("0010000000064", {d})}}));
    EXPECT_EQ(db_->settled(a_id), "1");
    EXPECT_EQ(db_->settled(d_id), "1");
    settlement().set_resend_reopened(false);

    // Set back once more: both files that hold its record are named.
    db_->exec("UPDATE transaksi_parkir SET rep_has_settle = 0 WHERE id = " + std::to_string(a_id));
    minute_ = 33;
    Recorder twice;
    const std::vector<PlannedGroup> plan = settlement().dry_run(paths_, twice);
    ASSERT_EQ(plan.size(), 1u);
    const std::string both = left("the report files " + f12 + " (claimed " + claimed(f12) +
                                      ") and " + a_file + " (claimed " + claimed(a_file) + ")",
                                  false);
    EXPECT_EQ(plan[0].problem, both + ": a run skips this group");
    EXPECT_EQ(reopened_warnings(twice),
              (std::vector<std::string>{"warning: POS 12, day 2018-10-30: " + both}));

    // Claims without digests, as earlier versions recorded them: no evidence,
    // and the payment is settled again.
    db_->exec("UPDATE gatetally_claims SET record_digests = NULL");
    Recorder without;
    ASSERT_EQ(run(without), "");
    EXPECT_EQ(reopened_warnings(without), std::vector<std::string>{});
    EXPECT_EQ(db_->settled(a_id), "1");
    EXPECT_EQ(report_files().at("20181030103301" + M12 + T12 + "01001.txt"),
              file_text("0010000000016", {a}));
}

// A final name taken, in the same minute, by a file that is not the group's
// own: that group waits alone, nothing of it marked; the groups before and
// after it in the same batch settle, and the run's end names the one left.
TEST_P(Run, TakenFinalNameLeavesItsGroupAloneTheRestOfTheBatchSettles) {
    db_->add_pos("12");
    const std::string a = report_record(M12, T12, 0x10), b = report_record(M12, T12, 0x20),
                      c = report_record(M12, T12, 0x30);
    const int ida = pay("12", "2018-10-28 08:00:00", a);
    const int idb = pay("12", "2018-10-29 08:00:00", b);
    const int idc = pay("12", "2018-10-30 08:00:00", c);
    const std::string taken = name("20181029", "02", M12, T12);
    const std::string other = file_text("0010000000064", {report_record(M12, T12, 0x40)});
    std::ofstream(paths_.report_dir / taken, std::ios::binary) << other;
    Recorder recorder;
    const std::string error = run(recorder);
    EXPECT_EQ(error,
              "the run ended, but not everything is settled:\nPOS 12, day 2018-10-29 was "
              "skipped: " +
                  (paths_.report_dir / taken).string() +
                  " already exists, the report file of another claim named in the same "
                  "minute; a file is never replaced nor taken for another group's, so "
                  "this group waits: run again in another minute");
    EXPECT_EQ(db_->settled(ida) + db_->settled(idb) + db_->settled(idc), "101");
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{
                  {name("20181028", "01", M12, T12), file_text("0010000000016", {a})},
                  {taken, other},
                  {name("20181030", "03", M12, T12), file_text("0010000000048", {c})}}));
}

// A payment whose record has no bank code (rep_bank NULL) goes into no file:
// its group waits, nothing of it marked, with the record named, until its
// bank code is set; the dry run says the same. An empty record without a
// bank code is marked without a line, as every empty record is.
TEST_P(Run, RecordWithoutABankCodeIsNeverMarkedWithoutItsLine) {
    db_->add_pos("12");
    const std::string a = report_record(M12, T12, 0x10);
    const std::string n = report_record(M12, T12, 0x20);
    const std::string b = report_record(M12, T12, 0x40);
    const int ida = pay("12", "2018-10-30 08:00:00", a);
    const int idn = db_->add_payment({.pos = "12",
                                      .exit_time = "2018-10-30 09:00:00",
                                      .rep_bank = std::nullopt,
                                      .rep_content = n});
    const int idb = pay("12", "2018-10-31 08:00:00", b);
    const int id_empty = db_->add_payment({.pos = "12",
                                           .exit_time = "2018-10-31 09:00:00",
                                           .rep_bank = std::nullopt,
                                           .rep_content = ""});
    const std::string reason = "the report record \"" + n +
                               "\" has no bank code (rep_bank is NULL): it can't go into a report "
                               "file, and its payment is not settled without it; set its rep_bank "
                               "and run again";

    Recorder dry;
    const std::vector<PlannedGroup> plan = settlement().dry_run(paths_, dry);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].day, "2018-10-30");
    EXPECT_EQ(plan[0].problem, reason + ": a run skips this group");
    EXPECT_EQ(plan[1].problem, "");
    EXPECT_EQ(plan[1].file_name, name("20181031", "02", M12, T12));
    EXPECT_EQ(plan[1].records, 1u);
    EXPECT_EQ(plan[1].payments, 2u);

    Recorder recorder;
    EXPECT_EQ(run(recorder),
              "the run ended, but not everything is settled:\nPOS 12, day 2018-10-30 was "
              "skipped: " +
                  reason);
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{
                  {name("20181031", "02", M12, T12), file_text("0010000000064", {b})}}));
    EXPECT_EQ(db_->settled(ida) + db_->settled(idn) + db_->settled(idb) + db_->settled(id_empty),
              "0011");

    // Its bank code set, the next run settles both payments into one file.
    db_->exec("UPDATE transaksi_parkir SET rep_bank = '2' WHERE id = " + std::to_string(idn));
    minute_ = 31;
    Recorder next;
    ASSERT_EQ(run(next), "");
    EXPECT_EQ(report_files().at("20181030103101" + M12 + T12 + "01001.txt"),
              file_text("0020000000048", {a, n}));
    EXPECT_EQ(db_->settled(ida) + db_->settled(idn), "11");
}

// What a claim marked is checked, before its commit, against what its file
// would carry: a trigger that marks, unmarks or changes the rows as they are
// marked makes the group fail with nothing of it marked or written, while
// the other groups are settled. The dry run tells the same.
TEST_P(Run, GroupWhoseMarksDifferFromItsFileFailsBeforeItsCommit) {
    // A row trigger after each row that the marking sets settled.
    const char *after_row =
        "AFTER UPDATE ON transaksi_parkir FOR EACH ROW WHEN (OLD.rep_has_settle = 0 AND "
        "NEW.rep_has_settle = 1 AND date(NEW.waktu_keluar) = '2018-10-30')";
    struct Case {
        const char *what;
        const char *action;             // the trigger's statement on the row NEW just marked
        const char *found;              // what the database holds marked by the claim
        const char *trigger = nullptr;  // when it fires: after_row unless given
    } cases[] = {
        {"a payment without a record marked too",
         "UPDATE transaksi_parkir SET rep_has_settle = 1 WHERE rep_content IS NULL AND "
         "rep_has_settle = 0 AND id_pintu_keluar = NEW.id_pintu_keluar AND date(waktu_keluar) = "
         "date(NEW.waktu_keluar)",
         "3 payments marked by it with 2 records for the file and 1 without a record"},
        {"its record rewritten",
         "UPDATE transaksi_parkir SET rep_content = overlay(rep_content placing 'FF' from 57) "
         "WHERE id = NEW.id",
         "2 payments marked by it with 2 other records for the file"},
        {"its record turned into one of bank 9",
         "UPDATE transaksi_parkir SET rep_bank = '9' WHERE id = NEW.id",
         "2 payments marked by it with 0 other records for the file"},
        {"its bank code taken away",
         "UPDATE transaksi_parkir SET rep_bank = NULL WHERE id = NEW.id",
         "2 payments marked by it with 0 other records for the file and 2 without a bank code"},
        {"set back to unsettled",
         "UPDATE transaksi_parkir SET rep_has_settle = 0 WHERE id = NEW.id",
         "0 payments marked by it with 0 other records for the file"},
        // Once per statement, with the rows it marked: a row the marking
        // never returned is marked beside them.
        {"a payment without a record marked by a statement trigger",
         "IF pg_trigger_depth() = 1 THEN UPDATE transaksi_parkir SET rep_has_settle = 1 WHERE "
         "rep_content IS NULL AND rep_has_settle = 0 AND (id_pintu_keluar, date(waktu_keluar)) IN "
         "(SELECT id_pintu_keluar, date(waktu_keluar) FROM marked WHERE rep_has_settle = 1); END "
         "IF",
         "3 payments marked by it with 2 records for the file and 1 without a record",
         "AFTER UPDATE ON transaksi_parkir REFERENCING NEW TABLE AS marked FOR EACH STATEMENT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_database();
        db_->add_pos("12");
        const std::string a1 = report_record(M12, T12, 0x10), a2 = report_record(M12, T12, 0x20);
        const std::string b = report_record(M12, T12, 0x40);
        pay("12", "2018-10-30 08:00:00", a1);
        pay("12", "2018-10-30 09:00:00", a2);
        db_->add_payment({.pos = "12", .exit_time = "2018-10-30 10:00:00"});  // no record
        const int idb = pay("12", "2018-10-31 08:00:00", b);
        db_->exec(std::string("CREATE FUNCTION meddle() RETURNS trigger LANGUAGE plpgsql AS $$ "
                              "BEGIN ") +
                  c.action + "; RETURN NULL; END $$; CREATE TRIGGER meddle " +
                  (c.trigger ? c.trigger : after_row) + " EXECUTE FUNCTION meddle()");
        const std::string rows =
            "SELECT string_agg(rep_has_settle || ' ' || coalesce(rep_bank, '-') || ' ' || "
            "coalesce(rep_content, '-'), ',' ORDER BY id) FROM transaksi_parkir WHERE "
            "date(waktu_keluar) = '2018-10-30'";
        const std::string before = db_->value(rows);
        const std::string reason =
            "what its claim marked is not what its report file would carry: the claim marked 2 "
            "payments with 2 records for the file, but the database holds " +
            std::string(c.found) +
            " (a trigger or rule on transaksi_parkir changed the rows as they were marked)";

        Recorder dry;
        const std::vector<PlannedGroup> plan = settlement().dry_run(paths_, dry);
        ASSERT_EQ(plan.size(), 2u);
        EXPECT_EQ(plan[0].problem, reason + ": a run skips this group");
        EXPECT_EQ(plan[1].problem, "");

        Recorder recorder;
        EXPECT_EQ(run(recorder),
                  "the run ended, but not everything is settled:\nPOS 12, day 2018-10-30 was "
                  "skipped: " +
                      reason);
        EXPECT_EQ(db_->value(rows), before);
        EXPECT_EQ(db_->settled(idb), "1");
        EXPECT_EQ(report_files(),
                  (std::map<std::string, std::string>{
                      {name("20181031", "02", M12, T12), file_text("0010000000064", {b})}}));
        EXPECT_EQ(db_->value("SELECT count(*) FROM gatetally_claims"), "1");
    }
}

// The second of two groups can't be saved: the run ends there; nothing of
// the second is marked and no file of it carries a final name or is left
// pending. The first keeps its file and its marks where it was committed on
// its own (in turn, or in batches of one group); in one batch with the second
// it shares its fate, nothing of it marked or kept. (A group whose records
// are unfit is skipped instead and the run goes on: BadGroupIsSkipped.)
TEST_P(Run, ReportFileThatCannotBeSavedEndsTheRunAfterEarlierGroupsAreSettled) {
    for (const char *batch_groups : {"1", "32"}) {
        SCOPED_TRACE(std::string("GATETALLY_BATCH_GROUPS=") + batch_groups);
        const ScopedEnvironment batches("GATETALLY_BATCH_GROUPS", batch_groups);
        fresh_database();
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
        const bool alone = in_turn() || std::string(batch_groups) == "1";
        using Files = std::map<std::string, std::string>;
        EXPECT_EQ(
            report_files(),
            (alone ? Files{{name("20181030", "01", M12, T12), file_text("0010000000016", {good})}}
                   : Files{}));
        EXPECT_EQ(db_->settled(kept), alone ? "1" : "0");
        EXPECT_EQ(db_->settled(failed1), "0");
        EXPECT_EQ(db_->settled(failed2), "0");
        EXPECT_EQ(recorder.lines, (alone ? joined({group_log("12", "10/30/18", "5000", "1"),
                                                   {"POS 12", "tanggal 10/31/18"}})
                                         : std::vector<std::string>{"POS 12", "tanggal 10/30/18"}));
        EXPECT_EQ(recorder.positions, (alone ? std::vector<int>{0, 1} : std::vector<int>{0}));
    }
}

// A group settled in turn is a batch of one on the run's connection, and a
// batch of one group on a worker's connection is a batch all the same: the
// closing error of a file that can't be saved speaks of the group alone in
// turn, and of its batch in batches (of one group, or of both), word for
// word.
TEST_P(Run, ReportFileThatCannotBeSavedIsSaidOfItsGroupOrOfItsBatch) {
    const std::string in_turn_words =
        "POS 12, day 2018-10-31: the report file was not saved: "
        "cannot write " +
        (paths_.report_dir / ".PENDING").string() + ": File too large";
    const struct {
        const char *batch_groups;
        std::string batch_words;
    } cases[] = {
        {"1", "; nothing of its batch (group 2) is marked"},
        {"32", "; nothing of its batch (groups 1 to 2) is marked"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("GATETALLY_BATCH_GROUPS=") + c.batch_groups);
        const ScopedEnvironment batches("GATETALLY_BATCH_GROUPS", c.batch_groups);
        fresh_database();
        db_->add_pos("12");
        const std::string good = report_record(M12, T12, 0x10);
        pay("12", "2018-10-30 08:00:00", good);
        pay("12", "2018-10-31 08:00:00", good);
        pay("12", "2018-10-31 09:00:00", good);
        Recorder recorder;
        std::string error;
        {
            // The first file (97 bytes) fits, the second (179 bytes) is cut short.
            fixture::FileSizeLimit limit(120);
            error = run(recorder);
        }
        // The pending name, which carries a random token, as one word.
        error = std::regex_replace(error, std::regex("/\\.[^/]*\\.pending"), "/.PENDING");
        EXPECT_EQ(error, in_turn() ? in_turn_words : in_turn_words + c.batch_words);
    }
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

// Card payments without an exit time are a group of their own that the run
// can't settle: reported as a skipped group, counted by payments (plates may
// be missing: jml counts them), failing the run and named in its closing
// list, and the dry run says the same.
TEST_P(Run, PaymentsWithoutExitTimeAreASkippedGroupCountedByPayments) {
    db_->add_pos("12");
    db_->add_pos("14");
    Payment no_exit{
        .pos = "12", .exit_time = std::nullopt, .rep_content = report_record(M12, T12, 0x10)};
    const int skipped = db_->add_payment(no_exit);
    no_exit.no_pol = std::nullopt;
    const int without_plate = db_->add_payment(no_exit);
    const int also_without_plate = db_->add_payment(no_exit);
    no_exit.pos = "14";
    const int alone = db_->add_payment(no_exit);
    const std::string r = report_record(M12, T12, 0x20);
    pay("12", "2018-10-30 08:00:00", r);
    const std::string three =
        "3 payments have no exit time (waktu_keluar is NULL): the run can't "
        "tell their day; give them their exit time, and the next run "
        "settles them";
    const std::string one =
        "1 payment has no exit time (waktu_keluar is NULL): the run can't "
        "tell its day; give it its exit time, and the next run settles it";

    Recorder dry;
    const std::vector<PlannedGroup> plan = settlement().dry_run(paths_, dry);
    ASSERT_EQ(plan.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(plan[i].day, "");
        EXPECT_EQ(plan[i].payments, 0u);
        EXPECT_EQ(plan[i].file_name, "");
    }
    EXPECT_EQ(plan[1].pos + ": " + plan[1].problem, "12: " + three + ": a run skips this group");
    EXPECT_EQ(plan[2].pos + ": " + plan[2].problem, "14: " + one + ": a run skips this group");

    Recorder recorder;
    EXPECT_EQ(run(recorder),
              "the run ended, but not everything is settled:\nPOS 12, day - was "
              "skipped: " +
                  three + "\nPOS 14, day - was skipped: " + one);
    EXPECT_EQ(recorder.lines,
              joined({group_log("12", "10/30/18", "5000", "1"),
                      {"POS 12", "tanggal ", "skipped, nothing of it marked: " + three,
                       "=========================", "", "POS 14", "tanggal ",
                       "skipped, nothing of it marked: " + one, "=========================", ""}}));
    EXPECT_EQ(recorder.maximum, 3);
    EXPECT_EQ(recorder.positions, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(report_files().size(), 1u);
    for (const int id : {skipped, without_plate, also_without_plate, alone})
        EXPECT_EQ(db_->settled(id), "0");
}

// Pending files that earlier runs left behind are resolved at the start of
// a run by their claims' rows: put in place only when the row of the file's
// token names that file with those bytes, removed when no commit recorded
// the token, left otherwise; another database's are left alone.
TEST_P(Run, PendingFilesOfEarlierRunsAreResolvedByTheirClaims) {
    for (const char *pos : {"12", "14", "16"})
        db_->add_pos(pos);
    auto record = [](const std::string &mid, const std::string &tid, int amount) {
        return report_record(mid, tid, amount);
    };
    const std::string a = record(M12, T12, 0x10), b = record(M12, T12, 0x20);
    const std::string c = record(M14, T14, 0x30), d = record(M14, T14, 0x60);
    const std::string e = record(M12, T12, 0x40), g = record(M14, T14, 0x50);
    const std::string h = record(M12, T12, 0x70);
    const int ida = pay("12", "2018-10-27 08:00:00", a);
    const int idb = pay("12", "2018-10-28 08:00:00", b);
    const int idc = pay("14", "2018-10-29 08:00:00", c);
    const int idd = pay("16", "2018-10-30 08:00:00", d);
    const int ide = pay("12", "2018-10-26 08:00:00", e);
    const int idg = pay("14", "2018-10-25 08:00:00", g);
    const int idh = pay("12", "2018-10-24 08:00:00", h);
    auto gate = db_->connect();
    const std::string ours = database_identity(*gate);
    int tokens = 0;
    auto token = [&] {
        char text[33];
        std::snprintf(text, sizeof text, "%032x", ++tokens);
        return std::string(text);
    };
    // A group's claim as a run makes it: its payments marked and its row
    // recorded, committed or not.
    auto claimed = [&](std::vector<int> ids, const std::string &file, const std::string &content,
                       bool commit) {
        const std::string t = token();
        pqxx::work work(*gate);
        for (int id : ids)
            work.exec("UPDATE transaksi_parkir SET rep_has_settle = 1 WHERE id = " +
                      std::to_string(id));
        work.exec_params(
            "INSERT INTO gatetally_claims (token, pos, day, file_name, records, total, "
            "content_sha256) VALUES ($1, '12', '2018-10-27', $2, 1, 0, $3)",
            t, file, sha256_hex(content));
        if (commit)
            work.commit();
        else
            work.abort();
        return t;
    };
    auto put = [&](const std::string &file, const std::string &content) {
        std::ofstream(paths_.report_dir / file, std::ios::binary) << content;
    };
    auto pending = [&](const std::string &file, const std::string &t) {
        return "." + file + "." + ours + "." + t + ".pending";
    };
    // The names an earlier run gave them, at 09:00.
    auto at_nine = [](const std::string &day, const std::string &mid, const std::string &tid) {
        return day + "0900" + "01" + mid + tid + "01001.txt";
    };
    const std::string name_a = at_nine("20181027", M12, T12),
                      text_a = file_text("0010000000016", {a});
    const std::string name_b = at_nine("20181028", M12, T12),
                      text_b = file_text("0010000000032", {b});
    const std::string name_c = at_nine("20181029", M14, T14),
                      text_c = file_text("0010000000048", {c});
    const std::string name_d = at_nine("20181030", M14, T14),
                      text_d = file_text("0010000000096", {d});
    const std::string name_e = at_nine("20181026", M12, T12),
                      text_e = file_text("0010000000064", {e});
    const std::string name_g = at_nine("20181025", M14, T14),
                      text_g = file_text("0010000000080", {g});
    const std::string name_h = at_nine("20181024", M12, T12),
                      text_h = file_text("0010000000112", {h});

    const std::string pend_a = pending(name_a, claimed({ida}, name_a, text_a, true));
    put(pend_a, text_a);
    const std::string pend_b = pending(name_b, claimed({idb}, name_b, text_b, true));
    put(pend_b, text_b);
    // The crash came after its final name: the one file under both names.
    fs::create_hard_link(paths_.report_dir / pend_b, paths_.report_dir / name_b);
    const std::string pend_c = pending(name_c, claimed({idc}, name_c, text_c, false));
    put(pend_c, text_c);
    const std::string pend_e = pending(name_e, claimed({ide}, name_e, text_e, true));
    put(pend_e, text_e);
    put(name_e, "0000000000000\r\n");  // another file has its name
    // Another claim's file with the very same bytes has its name: equal bytes
    // are no proof that the file there is this claim's.
    const std::string f = record(M14, T14, 0x80);
    const int idf = pay("14", "2018-10-23 08:00:00", f);
    const std::string name_f = at_nine("20181023", M14, T14),
                      text_f = file_text("0010000000128", {f});
    const std::string pend_f = pending(name_f, claimed({idf}, name_f, text_f, true));
    put(pend_f, text_f);
    put(name_f, text_f);
    // A committed claim's token on a file with other bytes, and on a file of
    // another name: neither is the file its group wrote.
    const std::string altered = file_text("0010000000080", {g});
    const std::string pend_g = pending(name_g, claimed({idg}, name_g, text_g + "x", true));
    put(pend_g, altered);
    const std::string pend_d = pending(name_d, claimed({}, name_a, text_a, true));
    put(pend_d, text_d);
    // Another database's pending file, carrying a record of this one: left
    // alone, and its record does not wait.
    const std::string pend_h = "." + name_h + ".0123456789abcdef." + token() + ".pending";
    put(pend_h, text_h);
    // Named by an earlier version of the tool, after its transaction id.
    const std::string earlier = "." + name_h + ".7731.pending";
    put(earlier, file_text("0010000000016", {a}));
    put(".not-ours.pending", "x");

    Recorder recorder;
    const std::string error = run(recorder);

    auto files = report_files();
    EXPECT_EQ(files[name_a], text_a);
    EXPECT_EQ(files[name_b], text_b);
    EXPECT_EQ(files.count(pend_a) + files.count(pend_b) + files.count(pend_c), 0u);
    EXPECT_EQ(files.count(name_c), 0u);
    // The group never committed is settled by this run, into a file of its own.
    EXPECT_EQ(files[name("20181029", "02", M14, T14)], text_c);
    EXPECT_EQ(db_->settled(idc), "1");
    // Left: the one whose name is taken, the two that are not their claims'
    // files, the other database's, the earlier version's and the stranger.
    for (const auto &left :
         {pend_e, pend_f, pend_g, pend_d, pend_h, earlier, std::string(".not-ours.pending")})
        EXPECT_EQ(files.count(left), 1u) << left;
    EXPECT_EQ(files[name_e], "0000000000000\r\n");
    EXPECT_EQ(files[name_f], text_f);
    EXPECT_EQ(files.count(name_g) + files.count(name_d), 0u);
    auto logged = [&](const std::string &part) {
        for (const auto &line : recorder.lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(logged(pend_a + ": committed, put in place as " + name_a));
    EXPECT_TRUE(logged(pend_b + ": committed, " + name_b + " was in place already"));
    EXPECT_TRUE(logged(pend_c + ": its claim was never committed, removed (its payments stay "
                                "unsettled)"));
    EXPECT_FALSE(logged(pend_h));
    std::vector<std::string> warnings = fixture::server_warnings();
    warnings.push_back(
        "warning: 1 pending report file(s) of another database in the report "
        "folder " +
        paths_.report_dir.string() + " are left to its runs");
    EXPECT_EQ(recorder.warnings, warnings);
    // The run fails naming each file it could not resolve, and only those.
    EXPECT_EQ(error.rfind("the run ended, but not everything is settled:\n", 0), 0u) << error;
    for (const auto &left :
         {pend_e, pend_f, pend_g, pend_d, earlier, std::string(".not-ours.pending")})
        EXPECT_NE(error.find(left), std::string::npos) << error;
    EXPECT_EQ(error.find(pend_h), std::string::npos) << error;
    for (const auto &taken : {name_e, name_f})
        EXPECT_NE(error.find(taken + " already exists as another file, not this claim's"),
                  std::string::npos)
            << error;
    EXPECT_FALSE(logged(pend_f + ": committed"));
    EXPECT_NE(error.find(pend_g + " is left: its claim was committed, but for other content"),
              std::string::npos)
        << error;
    EXPECT_NE(
        error.find(pend_d + " is left: its claim was committed, but for the report file " + name_a),
        std::string::npos)
        << error;
    EXPECT_NE(error.find(earlier + " is left: an earlier version of the tool wrote it"),
              std::string::npos)
        << error;
    // A group whose payment stands in a file that is left is not settled
    // again meanwhile; the other database's file holds nothing back.
    EXPECT_EQ(db_->settled(idd), "0");
    EXPECT_NE(error.find("POS 16, day 2018-10-30 was skipped: its payments wait for the pending "
                         "report file " +
                         pend_d),
              std::string::npos)
        << error;
    EXPECT_EQ(db_->settled(idh), "1");
}

// A pending file whose claim has no row is removed only when the database
// proves that its claim never committed: its transaction rolled back or was
// never begun, or its id handed out again to another claim (whose rows carry
// another start), or its records are carried by payments of its day that are
// all unsettled. A row that is not there proves nothing (deleted after the
// commit, the table emptied): every other such file is left with an error,
// its payments as they are.
TEST_P(Run, PendingFileWithoutItsClaimsRowIsRemovedOnlyOnProof) {
    // committed: with no claims row left; with_sibling: with the row of
    // another group of its batch left; reused: its id is another claim's.
    enum Xid { committed, with_sibling, reused, rolled_back, never_begun, none };
    struct Case {
        const char *name;
        bool settled;       // its payment is marked settled
        Xid xid;            // the transaction its pending name carries
        const char *day;    // the day of its file's name; the payment's is 20181030
        bool records;       // false: a header alone
        const char *found;  // left: what was found, as the error says it; null: removed
    } cases[] = {
        {"row deleted after the commit", true, committed, "20181030", true,
         "1 payment(s) of its day that carry its records are settled"},
        {"row deleted after the commit, its batch's other rows kept", true, with_sibling,
         "20181030", true, "1 payment(s) of its day that carry its records are settled"},
        {"transaction id handed out again to another claim", true, reused, "20181030", true,
         nullptr},
        {"named without a transaction id", true, none, "20181030", true,
         "1 payment(s) of its day that carry its records are settled"},
        {"a header alone", true, committed, "20181030", false,
         "it holds no record to look its payments up by"},
        {"records of another day", true, none, "20181029", true,
         "not all of its records are found among the payments of its day"},
        {"transaction rolled back, payments settled by another claim", true, rolled_back,
         "20181030", true, nullptr},
        {"transaction never begun, payments settled by another claim", true, never_begun,
         "20181030", true, nullptr},
        {"payments unsettled, transaction committed", false, committed, "20181030", true, nullptr},
        {"payments unsettled, no transaction id", false, none, "20181030", true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_database();
        db_->add_pos("12");
        const std::string record = report_record(M12, T12, 0x10);
        const int id = pay("12", "2018-10-30 08:00:00", record);
        auto gate = db_->connect();
        const std::string database = database_identity(*gate);
        std::string xid, piece;
        {
            // The claim's transaction: its payment marked (or not), no row
            // of its own.
            pqxx::work work(*gate);
            work.exec("UPDATE transaksi_parkir SET rep_has_settle = " +
                      std::string(c.settled ? "1" : "0") + " WHERE id = " + std::to_string(id));
            if (c.xid == with_sibling || c.xid == reused)
                work.exec(
                    "INSERT INTO gatetally_claims (token, pos, day, file_name, records, total, "
                    "content_sha256) VALUES ('" +
                    std::string(32, 'e') + "', '14', '2018-10-30', 'x.txt', 0, 0, 'x')");
            const pqxx::row row = work.exec1(
                "SELECT txid_current(), round(extract(epoch from now()) * 1000000)::bigint");
            xid = row[0].c_str();
            // Another claim's start: the server handed its id out again.
            piece = xid + "-" + std::to_string(row[1].as<long long>() + (c.xid == reused));
            work.commit();
        }
        if (c.xid == rolled_back) {
            piece = db_->rolled_back_transaction();
            xid = piece.substr(0, piece.find('-'));
        } else if (c.xid == never_begun) {
            xid = "9000000000000000000";
            piece = xid + "-1540890000000000";
        }
        const std::string final_name = std::string(c.day) + "0900" + "01" + M12 + T12 + "01001.txt";
        const std::string pending = "." + final_name + "." + database + "." + std::string(32, 'c') +
                                    (c.xid == none ? "" : "." + piece) + ".pending";
        const std::string content =
            c.records ? file_text("0010000000016", {record}) : "0000000000000\r\n";
        std::ofstream(paths_.report_dir / pending, std::ios::binary) << content;

        Recorder recorder;
        const std::string error = run(recorder);
        auto files = report_files();
        const std::string transaction =
            c.xid == none          ? "its name carries no transaction id (an earlier version of "
                                     "the tool wrote it)"
            : c.xid == rolled_back ? "its transaction " + xid + " was rolled back"
            : c.xid == never_begun ? "its transaction " + xid +
                                         " is unknown to the server (lost in a crash before any "
                                         "commit)"
            : c.xid == reused ? "its transaction " + xid +
                                    " is another claim's (the server handed the id out again "
                                    "after a crash)"
                              : "its transaction " + xid + " was committed";
        if (c.found) {
            EXPECT_EQ(files.size(), 1u);
            EXPECT_EQ(files[pending], content);
            EXPECT_EQ(error,
                      "the run ended, but not everything is settled:\nthe pending report "
                      "file " +
                          pending +
                          " is left: no row of public.gatetally_claims records its claim, "
                          "which proves nothing (a row may have been deleted after the "
                          "commit): " +
                          c.found + ", and " + transaction +
                          "; its payments are left as they are. Check whether they stand "
                          "in another report file; if not, give it its final name " +
                          final_name);
            EXPECT_EQ(db_->settled(id), "1");
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(files.count(pending), 0u);
        ASSERT_FALSE(recorder.lines.empty());
        if (c.settled) {
            EXPECT_EQ(
                recorder.lines,
                (std::vector<std::string>{"pending report file " + pending +
                                          ": its claim was never committed (" + transaction +
                                          "), removed (1 payment(s) that carry its records are "
                                          "settled by another claim)"}));
            EXPECT_TRUE(files.empty());
        } else {
            // Removed, and the payment settled anew into a file of its own.
            EXPECT_EQ(recorder.lines.front(), "pending report file " + pending +
                                                  ": its claim was never committed, removed (its "
                                                  "payments stay unsettled)");
            EXPECT_EQ(files[name("20181030", "01", M12, T12)],
                      file_text("0010000000016", {record}));
        }
        EXPECT_EQ(db_->settled(id), "1");
    }
}

// A table of claims that could hide or change the rows a run writes to it
// is refused at the start, before anything is marked, placed or removed, with
// the reason and the statement that takes it away. The internal triggers of
// a foreign key are no such thing.
TEST_P(Run, ClaimsTableThatCouldHideItsRowsIsRefusedAtTheStart) {
    const std::string owner = fixture::environment("PGUSER");
    const std::string stranger = "gatetally_stranger_" + db_->name().substr(10);
    db_->exec("CREATE ROLE " + stranger);
    const std::string refused =
        "the table of claims public.gatetally_claims may hide or change the rows a run writes to "
        "it, and a run tells a committed report file from one never committed by its claim's "
        "row; nothing was marked or written. As the owner of the parking tables, take away what "
        "is in the way:";
    const std::string rls =
        "row-level security is enabled on it (pg_class.relrowsecurity), which may hide its rows "
        "from the role that runs settlements: ALTER TABLE public.gatetally_claims DISABLE ROW "
        "LEVEL SECURITY;";
    const std::string rule =
        "it has the rule nothing (pg_rules), which may turn away or redirect the rows written to "
        "it: DROP RULE nothing ON public.gatetally_claims;";
    const std::string trigger =
        "it has the trigger drop_claim (pg_trigger, NOT tgisinternal), which may drop or change "
        "the rows written to it: DROP TRIGGER drop_claim ON public.gatetally_claims;";
    const std::string drop_claim =
        "CREATE FUNCTION drop_claim() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NULL; "
        "END'; CREATE TRIGGER drop_claim BEFORE INSERT ON gatetally_claims FOR EACH ROW EXECUTE "
        "FUNCTION drop_claim();";
    const std::string insert_only =
        "ALTER TABLE gatetally_claims ENABLE ROW LEVEL SECURITY; CREATE POLICY insert_only ON "
        "gatetally_claims FOR INSERT WITH CHECK (true);";
    struct Case {
        std::string name, setup, error;  // error empty: the run settles
    } cases[] = {
        {"row-level security, INSERT only", insert_only, refused + "\n" + rls},
        {"a rule DO INSTEAD NOTHING",
         "CREATE RULE nothing AS ON INSERT TO gatetally_claims DO INSTEAD NOTHING",
         refused + "\n" + rule},
        {"a BEFORE trigger returning NULL", drop_claim, refused + "\n" + trigger},
        {"another owner", "ALTER TABLE gatetally_claims OWNER TO " + stranger,
         refused + "\nit is owned by " + stranger + ", not by " + owner +
             ", the owner of transaksi_parkir, so that others than the owner of the parking data "
             "may change what becomes of its rows: ALTER TABLE public.gatetally_claims OWNER TO " +
             owner + ";"},
        {"all of them",
         insert_only + drop_claim +
             "CREATE RULE nothing AS ON INSERT TO gatetally_claims DO INSTEAD NOTHING; ALTER "
             "TABLE gatetally_claims OWNER TO " +
             stranger,
         refused + "\n" + rls + "\n" + rule + "\n" + trigger + "\nit is owned by " + stranger +
             ", not by " + owner +
             ", the owner of transaksi_parkir, so that others than the owner of the parking data "
             "may change what becomes of its rows: ALTER TABLE public.gatetally_claims OWNER TO " +
             owner + ";"},
        {"a view",
         "ALTER TABLE gatetally_claims RENAME TO hidden_claims; CREATE VIEW gatetally_claims AS "
         "SELECT * FROM hidden_claims",
         "the table of claims public.gatetally_claims is not a plain table (a view, or a "
         "partitioned, foreign or materialized table), which may not keep the rows a run writes "
         "to it; nothing was marked or written. Drop it and create it once, connected as the "
         "owner of the parking tables, with:\ngatetally --setup"},
        {"the internal triggers of a foreign key",
         "CREATE TABLE claim_notes (token text REFERENCES gatetally_claims)", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_database();
        db_->add_pos("12");
        Payment unclassified{.pos = "12",
                             .exit_time = "2018-10-30 08:00:00",
                             .rep_content = report_record(M12, T12, 0x10),
                             .rep_has_settle = std::nullopt};
        const int id = db_->add_payment(unclassified);
        // A pending file that a run would remove: its transaction rolled back.
        auto gate = db_->connect();
        const std::string pending = ".20181030090001" + M12 + T12 + "01001.txt." +
                                    database_identity(*gate) + "." + std::string(32, 'd') + "." +
                                    db_->rolled_back_transaction() + ".pending";
        std::ofstream(paths_.report_dir / pending, std::ios::binary) << "0000000000000\r\n";
        db_->exec(c.setup);

        Recorder recorder;
        EXPECT_EQ(run(recorder), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(db_->settled(id), "1");
            EXPECT_EQ(report_files().count(pending), 0u);
        } else {
            EXPECT_TRUE(recorder.lines.empty());
            EXPECT_EQ(db_->settled(id), "NULL");  // not even normalised
            EXPECT_EQ(report_files(),
                      (std::map<std::string, std::string>{{pending, "0000000000000\r\n"}}));
        }
        db_->exec("DROP OWNED BY " + stranger);
    }
    db_->exec("DROP ROLE " + stranger);
}

// The claims are recorded in the table beside the parking tables, whatever
// the session's search_path finds first.
TEST_P(Run, ClaimsAreRecordedBesideTheParkingTablesWhateverTheSearchPath) {
    db_->exec(
        "CREATE SCHEMA shadow; CREATE TABLE shadow.gatetally_claims (LIKE "
        "public.gatetally_claims INCLUDING ALL); ALTER DATABASE " +
        db_->name() + " SET search_path = shadow, public");
    db_->add_pos("12");
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M12, T12, 0x10));
    Recorder recorder;
    ASSERT_EQ(run(recorder), "");
    EXPECT_EQ(db_->settled(id), "1");
    EXPECT_EQ(db_->value("SELECT count(*) FROM shadow.gatetally_claims"), "0");
    EXPECT_EQ(db_->value("SELECT file_name FROM public.gatetally_claims"),
              name("20181030", "01", M12, T12));
}

// Something that is not a report file under a group's final name (a FIFO,
// a folder, a symbolic link) is looked at without being opened: that group
// is skipped with nothing marked, the others are settled, nothing waits.
TEST_P(Run, SomethingThatIsNotAFileUnderAFinalNameSkipsOnlyItsGroup) {
    db_->add_pos("12");
    const std::string a = report_record(M12, T12, 0x10), b = report_record(M12, T12, 0x20);
    const std::string c = report_record(M12, T12, 0x30), d = report_record(M12, T12, 0x40);
    const int ida = pay("12", "2018-10-27 08:00:00", a);
    const int idb = pay("12", "2018-10-28 08:00:00", b);
    const int idc = pay("12", "2018-10-29 08:00:00", c);
    const int idd = pay("12", "2018-10-30 08:00:00", d);
    const fs::path fifo = paths_.report_dir / name("20181027", "01", M12, T12);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(paths_.report_dir / name("20181028", "02", M12, T12));
    std::ofstream(dir_ / "elsewhere.txt") << "0010000000032\r\n" << b << "\r\n";
    fs::create_symlink(dir_ / "elsewhere.txt",
                       paths_.report_dir / name("20181029", "03", M12, T12));

    Recorder recorder;
    auto running = std::async(std::launch::async, [&] { return run(recorder); });
    if (running.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the run waits on the FIFO";
        std::_Exit(1);
    }
    const std::string error = running.get();
    for (const char *day : {"2018-10-27", "2018-10-28", "2018-10-29"})
        EXPECT_NE(error.find("POS 12, day " + std::string(day) + " was skipped: "),
                  std::string::npos)
            << error;
    EXPECT_NE(error.find("is taken by something that is not a report file"), std::string::npos)
        << error;
    EXPECT_EQ(db_->settled(ida) + db_->settled(idb) + db_->settled(idc) + db_->settled(idd),
              "0001");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    fs::remove(fifo);  // opening it to compare would wait for a writer
    const auto files = report_files();
    EXPECT_EQ(files.at(name("20181030", "04", M12, T12)), file_text("0010000000064", {d}));
    EXPECT_EQ(files.at(name("20181029", "03", M12, T12)), file_text("0010000000032", {b}));
    EXPECT_EQ(files.size(), 3u);  // the folder, the link, and the one settled: nothing pending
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
    // The first group keeps its file and marks where it was committed on its
    // own; in one batch with the locked one nothing of the batch is marked.
    for (const char *batch_groups : {"1", "32"}) {
        SCOPED_TRACE(std::string("GATETALLY_BATCH_GROUPS=") + batch_groups);
        const ScopedEnvironment batches("GATETALLY_BATCH_GROUPS", batch_groups);
        fresh_database();
        minute_ = 30;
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
        const bool alone = in_turn() || std::string(batch_groups) == "1";
        using Files = std::map<std::string, std::string>;
        EXPECT_EQ(db_->settled(first_id), alone ? "1" : "0");
        EXPECT_EQ(db_->settled(second_id), "0");
        EXPECT_EQ(
            report_files(),
            (alone ? Files{{name("20181030", "01", M12, T12), file_text("0010000000016", {first})}}
                   : Files{}));
        holder.abort();
        minute_ = 31;
        ASSERT_EQ(run(recorder), "");
        EXPECT_EQ(db_->settled(first_id), "1");
        EXPECT_EQ(db_->settled(second_id), "1");
    }
}

// The run's transactions are read committed, may write and are not
// deferrable whatever the database or the role give as defaults: with a
// serializable default the claims on several connections refused each
// other's commits; with a read-only one nothing could be marked. Each run
// settles, and the next one finds nothing left.
TEST_P(Run, DatabaseDefaultsOfTransactionsLeaveTheRunAsItIs) {
    struct Case {
        const char *where;  // "database", "role" or "PGOPTIONS"
        const char *settings;
    } cases[] = {
        {"database", "default_transaction_isolation = 'serializable'"},
        {"role", "default_transaction_isolation = 'repeatable read'"},
        {"database", "default_transaction_read_only = on"},
        {"PGOPTIONS",
         "-c default_transaction_isolation=serializable -c default_transaction_deferrable=on "
         "-c default_transaction_read_only=on"},
    };
    // One group a batch: the claims go side by side on several connections.
    const ScopedEnvironment batches("GATETALLY_BATCH_GROUPS", "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.where) + ": " + c.settings);
        fresh_database();
        db_->add_pos("12");
        db_->add_pos("14");
        // Six groups, a day each, the two POS in turn.
        std::map<std::string, std::string> expected;
        std::vector<int> ids;
        for (int index = 1; index <= 6; ++index) {
            const bool twelve = index % 2 == 1;
            const std::string day = "2018-10-2" + std::to_string(index + 2);
            const std::string record =
                report_record(twelve ? M12 : M14, twelve ? T12 : T14, 0x10 + index);
            Payment payment{.pos = twelve ? "12" : "14",
                            .exit_time = day + " 08:00:00",
                            .rep_content = record,
                            .rep_has_settle = std::nullopt};
            ids.push_back(db_->add_payment(payment));
            expected[name("2018102" + std::to_string(index + 2), "0" + std::to_string(index),
                          twelve ? M12 : M14, twelve ? T12 : T14)] =
                file_text("00100000000" + std::to_string(16 + index), {record});
        }
        std::optional<ScopedEnvironment> options;
        if (std::string(c.where) == "database")
            db_->exec("ALTER DATABASE " + db_->name() + " SET " + c.settings);
        else if (std::string(c.where) == "role")
            db_->exec("ALTER ROLE CURRENT_USER IN DATABASE " + db_->name() + " SET " + c.settings);
        else
            options.emplace("PGOPTIONS", c.settings);
        Recorder recorder;
        ASSERT_EQ(run(recorder), "");
        EXPECT_EQ(report_files(), expected);
        for (int id : ids)
            EXPECT_EQ(db_->settled(id), "1") << id;
        Recorder again;
        ASSERT_EQ(run(again), "");
        EXPECT_TRUE(again.lines.empty());
        EXPECT_EQ(report_files(), expected);
    }
}

// The server refuses a group's commit with a serialization failure or a
// deadlock (here a check of the site's, deferred to the commit): the run
// says so, nothing of the group or of its batch is marked, no file is left,
// and the next run settles them.
TEST_P(Run, CommitRefusedByTheServerIsSaidSoAndLosesNothing) {
    struct Case {
        const char *sqlstate;
        const char *text;
        const char *named;
    } cases[] = {
        {"40001", "could not serialize access due to read/write dependencies among transactions",
         "a serialization failure (SQLSTATE 40001)"},
        {"40P01", "deadlock detected", "a deadlock (SQLSTATE 40P01)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sqlstate);
        fresh_database();
        minute_ = 30;
        db_->add_pos("12");
        const std::string first = report_record(M12, T12, 0x10);
        const std::string second = report_record(M12, T12, 0x20);
        const int first_id = pay("12", "2018-10-30 08:00:00", first);
        const int second_id = pay("12", "2018-10-31 08:00:00", second);
        db_->exec(std::string("CREATE FUNCTION refuse_settling() RETURNS trigger LANGUAGE plpgsql "
                              "AS $$BEGIN RAISE EXCEPTION '%', TG_ARGV[1] USING ERRCODE = "
                              "TG_ARGV[0]; END$$; CREATE CONSTRAINT TRIGGER refuse_settling "
                              "AFTER UPDATE ON transaksi_parkir DEFERRABLE INITIALLY DEFERRED "
                              "FOR EACH ROW WHEN (NEW.rep_has_settle = 1) EXECUTE FUNCTION "
                              "refuse_settling('") +
                  c.sqlstate + "', '" + c.text + "')");
        Recorder recorder;
        const std::string error = run(recorder);
        const std::string said =
            std::string("POS 12, day 2018-10-30: the database server refused the commit with ") +
            c.named + " and rolled it back; nothing of this group is marked" +
            (in_turn() ? " and its report file was not kept"
                       : ", nor of the rest of its batch (groups 1 to 2), and their report files "
                         "were not kept") +
            ". Run again (";
        EXPECT_EQ(error.substr(0, said.size()), said) << error;
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        EXPECT_TRUE(report_files().empty());
        EXPECT_EQ(db_->settled(first_id), "0");
        EXPECT_EQ(db_->settled(second_id), "0");
        EXPECT_EQ(db_->value("SELECT count(*) FROM gatetally_claims"), "0");

        db_->exec("DROP TRIGGER refuse_settling ON transaksi_parkir");
        minute_ = 31;
        Recorder again;
        ASSERT_EQ(run(again), "");
        // Named at 10:31.
        const auto named = [](const std::string &day, const std::string &index) {
            return day + "1031" + index + M12 + T12 + "01001.txt";
        };
        EXPECT_EQ(report_files(),
                  (std::map<std::string, std::string>{
                      {named("20181030", "01"), file_text("0010000000016", {first})},
                      {named("20181031", "02"), file_text("0010000000032", {second})}}));
        EXPECT_EQ(db_->settled(first_id), "1");
        EXPECT_EQ(db_->settled(second_id), "1");
    }
}

// A second session and a batch's claim lock each other's payments: the
// server ends the deadlock by rolling the claim back. The run says so,
// nothing of the batch is marked or written, and the next run settles it.
TEST_P(Run, DeadlockAtAClaimIsSaidSoAndLosesNothing) {
    const ScopedEnvironment connections("GATETALLY_CONNECTIONS", "2");
    db_->add_pos("12");
    const std::string first = report_record(M12, T12, 0x10);
    const std::string second = report_record(M12, T12, 0x20);
    const int first_id = pay("12", "2018-10-30 08:00:00", first);
    const int second_id = pay("12", "2018-10-31 08:00:00", second);
    // The other session never looks for the deadlock itself: the claim's
    // session finds it, as the one that waits last.
    auto other = db_->connect();
    pqxx::nontransaction(*other).exec("SET deadlock_timeout = '1h'");
    auto holder = std::make_unique<pqxx::work>(*other);
    holder->exec("SELECT 1 FROM transaksi_parkir WHERE id = " + std::to_string(second_id) +
                 " FOR UPDATE");
    const int other_pid = other->backendpid();

    const fs::path pause = dir_ / "paused";
    std::future<std::string> running;
    {
        const ScopedEnvironment at("GATETALLY_CRASH_AT", "claimed-ahead:1");
        const ScopedEnvironment mode("GATETALLY_CRASH_MODE", "pause");
        const ScopedEnvironment file("GATETALLY_CRASH_PAUSE_FILE", pause.string());
        Recorder recorder;
        running = std::async(std::launch::async, [&] { return run(recorder); });
        const auto started = std::chrono::steady_clock::now();
        while (!fs::exists(pause) &&
               std::chrono::steady_clock::now() - started < std::chrono::minutes(2))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(fs::exists(pause));
        // The first group's payment is marked in the batch's transaction:
        // the other session waits for it, then the claim of the second
        // group waits for the other session.
        std::thread waiter([&] {
            try {
                holder->exec("SELECT 1 FROM transaksi_parkir WHERE id = " +
                             std::to_string(first_id) + " FOR UPDATE");
            } catch (const std::exception &) {
            }
        });
        auto watcher = db_->connect();
        bool waiting = false;
        for (const auto started_waiting = std::chrono::steady_clock::now();
             !waiting &&
             std::chrono::steady_clock::now() - started_waiting < std::chrono::minutes(2);) {
            pqxx::nontransaction look(*watcher);
            waiting = look.exec1("SELECT count(*) > 0 FROM pg_locks WHERE NOT granted AND pid = " +
                                 std::to_string(other_pid))[0]
                          .as<bool>();
        }
        EXPECT_TRUE(waiting);
        fs::remove(pause);
        const std::string error = running.get();
        waiter.join();
        const std::string said =
            "POS 12, day 2018-10-31: the database server rolled back the claim of its payments "
            "with a deadlock (SQLSTATE 40P01); nothing of this group is marked. Run again (";
        EXPECT_EQ(error.substr(0, said.size()), said) << error;
        EXPECT_NE(error.find("deadlock detected"), std::string::npos) << error;
    }
    holder->abort();
    holder.reset();
    EXPECT_TRUE(report_files().empty());
    EXPECT_EQ(db_->settled(first_id), "0");
    EXPECT_EQ(db_->settled(second_id), "0");
    Recorder again;
    ASSERT_EQ(run(again), "");
    EXPECT_EQ(report_files(),
              (std::map<std::string, std::string>{
                  {name("20181030", "01", M12, T12), file_text("0010000000016", {first})},
                  {name("20181031", "02", M12, T12), file_text("0010000000032", {second})}}));
    EXPECT_EQ(db_->settled(first_id), "1");
    EXPECT_EQ(db_->settled(second_id), "1");
}

// The normalising statement, rolled back by the server before any group is
// claimed, is tried again up to three times in all; when every attempt is
// rolled back the run says so, and nothing has changed.
TEST_P(Run, NormalisingRolledBackByTheServerIsTriedAgain) {
    for (const int refusals : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(refusals) + " refusals");
        fresh_database();
        db_->add_pos("12");
        const std::string record = report_record(M12, T12, 0x10);
        Payment unclassified{.pos = "12",
                             .exit_time = "2018-10-30 08:00:00",
                             .rep_content = record,
                             .rep_has_settle = std::nullopt};
        const int id = db_->add_payment(unclassified);
        db_->exec(
            "CREATE SEQUENCE refusals; CREATE FUNCTION refuse_classifying() RETURNS "
            "trigger LANGUAGE plpgsql AS $$BEGIN IF nextval('refusals') <= " +
            std::to_string(refusals) +
            " THEN RAISE EXCEPTION 'deadlock detected' USING ERRCODE = '40P01'; END IF; "
            "RETURN NULL; END$$; CREATE CONSTRAINT TRIGGER refuse_classifying AFTER "
            "UPDATE ON transaksi_parkir DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN "
            "(OLD.rep_has_settle IS NULL) EXECUTE FUNCTION refuse_classifying()");
        Recorder recorder;
        const std::string error = run(recorder);
        if (refusals < 3) {
            ASSERT_EQ(error, "");
            EXPECT_EQ(report_files(),
                      (std::map<std::string, std::string>{{name("20181030", "01", M12, T12),
                                                           file_text("0010000000016", {record})}}));
            EXPECT_EQ(db_->settled(id), "1");
            continue;
        }
        const std::string said =
            "the database server rolled back a transaction of the run with a deadlock (SQLSTATE "
            "40P01); nothing of it was kept. Run again (";
        EXPECT_EQ(error.substr(0, said.size()), said) << error;
        EXPECT_TRUE(report_files().empty());
        EXPECT_EQ(db_->settled(id), "NULL");
        EXPECT_TRUE(recorder.lines.empty());
        ASSERT_EQ(run(recorder), "");
        EXPECT_EQ(db_->settled(id), "1");
    }
}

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
        if (group.pos == "14") {
            EXPECT_EQ(group.problem,
                      "its POS \"14\" stands in config_pos_hardware but not in nama_pos, and only "
                      "payments of a POS in both are marked: a run skips this group");
            EXPECT_EQ(group.file_name, "");
            continue;
        }
        EXPECT_EQ(group.problem, "");
        EXPECT_EQ(group.file_name.substr(12, 2), "0" + std::to_string(i + 1));
        planned[group.day + " " + group.pos] =
            group.file_name.substr(0, 12) + "II" + group.file_name.substr(14) + " " +
            std::to_string(group.records) + " " + std::to_string(group.total) + " " +
            std::to_string(group.payments);
    }
    EXPECT_EQ(planned, (std::map<std::string, std::string>{
                           {"2018-10-30 12", name("20181030", "II", M12, T12) + " 2 15000 2"},
                           {"2018-10-31 12", name("20181031", "II", M12, T12) + " 1 32 3"}}));

    EXPECT_NE(run(recorder).find("POS 14, day 2018-10-31 was skipped"), std::string::npos);
    const auto files = report_files();
    ASSERT_EQ(files.size(), 2u);
    for (const auto &group : plan) {
        if (!group.problem.empty())
            continue;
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
    for (const char *value : {"0", "33", "eight", "8x"}) {
        SCOPED_TRACE(std::string("GATETALLY_BATCH_GROUPS=") + value);
        const ScopedEnvironment batches("GATETALLY_BATCH_GROUPS", std::string(value));
        Recorder recorder;
        const std::string error = run(recorder);
        EXPECT_NE(error.find("GATETALLY_BATCH_GROUPS must be a number from 1 to 32"),
                  std::string::npos)
            << error;
        EXPECT_EQ(db_->settled(id), "0");
        EXPECT_TRUE(report_files().empty());
    }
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
    // The commit once the run waits for the claiming session's lock: had the
    // run not waited, it would have found the payments unsettled.
    std::thread committer([&] {
        auto watcher = db_->connect();
        const auto since = std::chrono::steady_clock::now();
        while (pqxx::nontransaction(*watcher)
                   .exec("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")
                   .empty()) {
            if (std::chrono::steady_clock::now() - since > std::chrono::minutes(5)) {
                ADD_FAILURE() << "the run never waited for the claiming session";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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

// Every way the client library's or the server's words reach a run's
// message, with a password that quoting and escaping trip over: the message
// whole, on one line (the client library's lines joined, not escaped), and
// no piece of the password in it.
TEST_P(RunFails, LibpqMessagesReadAsOneLineWithoutThePassword) {
    db_->add_pos("12");
    const int id = pay("12", "2018-10-30 08:00:00", report_record(M12, T12, 0x10));
    const fixture::ReadingRole role(*db_);
    const std::string host = fixture::environment("PGHOST");
    const std::string free_port = fixture::unused_port();
    const std::string odd = fixture::kOddPassword;
    std::ofstream(paths_.server_file, std::ios::binary) << host << "\r\nx\r\n"
                                                        << odd << "\r\n"
                                                        << db_->name() << "\r\n"
                                                        << free_port << "\r\n";
    struct Case {
        const char *what;
        std::optional<std::string> conninfo;  // none: the server file
        std::string expected;
    } cases[] = {
        {"a connection string libpq can't read",
         "postgresql://" + role.name() + ":" + odd + "@" + host + "/" + db_->name(),
         "the connection string of --conninfo can't be read (it is not shown, as it may hold a "
         "password): a % in the URI is not followed by two hexadecimal digits (a % of a "
         "password is written %25)"},
        {"a server that is not running", std::nullopt,
         "cannot connect to the database " + db_->name() + " on " + host + ":" + free_port +
             ": connection to server at \"" + host + "\", port " + free_port +
             " failed: Connection refused; Is the server running on that host and accepting "
             "TCP/IP connections?"},
        {"a statement the role may not run", role.conninfo(),
         "the role " + role.name() +
             " lacks rights that the run uses; nothing was marked or written. Give them, as the "
             "owner of the tables, with:\nGRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " +
             role.name() + ";"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        paths_.conninfo = c.conninfo;
        Settlement fresh(half_past_ten);
        Recorder recorder;
        std::string error;
        try {
            fresh.run(paths_, recorder);
        } catch (const RunError &e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.expected);
        for (const auto &line : recorder.warnings)
            EXPECT_EQ(line.find(fixture::kOddMark), std::string::npos) << line;
    }
    EXPECT_EQ(db_->settled(id), "0");
    EXPECT_TRUE(report_files().empty());
}

// Without its report folder a run stops before it changes a row, also when
// it would have nothing to settle; the dry run warns that it would.
TEST_P(RunFails, MissingReportFolderStopsTheRunAtItsStart) {
    db_->add_pos("12");
    Payment unclassified{.pos = "12",
                         .exit_time = "2018-10-30 08:00:00",
                         .rep_content = report_record(M12, T12, 0x10),
                         .rep_has_settle = std::nullopt};
    const int id = db_->add_payment(unclassified);
    fs::remove(paths_.report_dir);
    const std::string missing = "the report folder " + paths_.report_dir.string() +
                                " does not exist (it is not created by the tool)";
    Recorder recorder;
    EXPECT_EQ(run(recorder), missing);
    EXPECT_TRUE(recorder.lines.empty());
    EXPECT_EQ(db_->settled(id), "NULL");  // not even normalised

    // Nothing to settle: still the same failure.
    db_->exec("UPDATE transaksi_parkir SET rep_has_settle = 1");
    Recorder nothing;
    EXPECT_EQ(run(nothing), missing);
    EXPECT_TRUE(nothing.lines.empty());

    Recorder dry;
    EXPECT_TRUE(settlement().dry_run(paths_, dry).empty());
    EXPECT_EQ(dry.warnings.back(), "warning: " + missing + ": a run would stop at its start");
    EXPECT_FALSE(fs::exists(paths_.report_dir));
}

INSTANTIATE_TEST_SUITE_P(Connection, RunFails, ::testing::Values(PosColumns::integer));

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

// A session of the tool's has transactions of its own kind whatever the
// database, the role or PGOPTIONS give as defaults: read committed, read
// write, not deferrable; an idle-in-transaction timeout shorter than the
// tool's becomes the tool's, a longer one is kept.
TEST(Session, TransactionsAreTheToolsOwnWhateverTheDefaults) {
    struct Case {
        const char *where;  // "database", "role" or "PGOPTIONS"
        const char *name;
        const char *value;
        const char *session;  // SHOW `name`, in a transaction of the session
    } cases[] = {
        {"database", "default_transaction_isolation", "serializable", "read committed"},
        {"role", "default_transaction_isolation", "repeatable read", "read committed"},
        {"PGOPTIONS", "default_transaction_isolation", "serializable", "read committed"},
        {"database", "default_transaction_read_only", "on", "off"},
        {"role", "default_transaction_read_only", "on", "off"},
        {"PGOPTIONS", "default_transaction_read_only", "on", "off"},
        {"database", "default_transaction_deferrable", "on", "off"},
        {"database", "idle_in_transaction_session_timeout", "1s", "5min"},
        {"role", "idle_in_transaction_session_timeout", "0", "5min"},
        {"PGOPTIONS", "idle_in_transaction_session_timeout", "299999ms", "5min"},
        {"database", "idle_in_transaction_session_timeout", "1h", "1h"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.where) + " " + c.name + " " + c.value);
        TestDatabase db;
        std::optional<ScopedEnvironment> options;
        const std::string setting = std::string(c.name) + " = '" + c.value + "'";
        if (std::string(c.where) == "database")
            db.exec("ALTER DATABASE " + db.name() + " SET " + setting);
        else if (std::string(c.where) == "role")
            db.exec("ALTER ROLE CURRENT_USER IN DATABASE " + db.name() + " SET " + setting);
        else
            options.emplace("PGOPTIONS", std::string("-c ") + c.name + "=" + c.value);
        const fs::path dir = fs::temp_directory_path() / ("gatetally-session-" + db.name());
        fs::create_directories(dir);
        db.write_server_file(dir / "server.ex");
        auto connection = open_connection(read_server_file(dir / "server.ex"));
        setup_session(*connection);
        // The transaction's own setting where the session's is a default.
        std::string shown = c.name;
        if (shown.starts_with("default_"))
            shown.erase(0, std::string("default_").size());
        pqxx::work work(*connection);
        EXPECT_EQ(work.exec1("SHOW " + shown)[0].as<std::string>(), c.session);
        work.abort();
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
        ConnectionSettings settings{
            read_server_file(dir / "server.ex"),
            c.conninfo.empty() ? std::nullopt : std::optional<std::string>(c.conninfo),
            {}};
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
