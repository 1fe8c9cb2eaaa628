// The settlement run under real faults. Not part of the CTest suite: run by
// scripts/test.d/45-faults against a PostgreSQL server of its own, which
// these tests stop and start again (GATETALLY_STOP_SERVER and
// GATETALLY_START_SERVER, shell commands), and with CORVANE_FULL_FS, a small
// file system that fills up.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "settlement.h"
#include "testdb.h"

namespace gatetally {
namespace {

namespace fs = std::filesystem;
using fixture::report_record;
using fixture::TestDatabase;

std::string command(const char *variable) {
    const char *value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << variable << " is not set: run this through scripts/test.d/45-faults";
        return "false";
    }
    return value;
}

// Calls `hook` with each log line, as the run reports it.
class Hooked : public RunObserver {
  public:
    explicit Hooked(std::function<void(const std::string &)> hook = {}) : hook_(std::move(hook)) {}
    void log_line(const std::string &line) override {
        if (hook_)
            hook_(line);
    }
    void progress_maximum(int) override {}
    void progress_position(int) override {}

  private:
    std::function<void(const std::string &)> hook_;
};

// Keeps the run's warnings (the fsync warning of the test server aside).
class WarningsKept : public Hooked {
  public:
    explicit WarningsKept(std::vector<std::string> &kept) : kept_(kept) {}
    void warning(const std::string &line) override {
        if (line.find("fsync") == std::string::npos)
            kept_.push_back(line);
    }

  private:
    std::vector<std::string> &kept_;
};

// A folder with server.ex and bank_report, removed afterwards.
struct RunFolder {
    explicit RunFolder(const TestDatabase &db, fs::path reports = {}) {
        std::random_device random;
        dir = fs::temp_directory_path() / ("gatetally-fault-" + std::to_string(random()));
        fs::create_directories(dir);
        paths.server_file = dir / "server.ex";
        paths.report_dir = reports.empty() ? dir / "bank_report" : reports;
        fs::create_directories(paths.report_dir);
        db.write_server_file(paths.server_file);
    }
    ~RunFolder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    RunPaths paths;
};

// Every record line of every report file in the folder, with the number of
// files it stands in; temporary or other files are reported in `strays`.
struct Filed {
    std::map<std::string, int> records;
    std::vector<std::string> strays;
    int files = 0;
};

Filed filed(const fs::path &folder) {
    Filed out;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != 47 || entry.path().extension() != ".txt") {
            out.strays.push_back(name);
            continue;
        }
        ++out.files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        bool header = true;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!header)
                ++out.records[line];
            header = false;
        }
    }
    return out;
}

// Card payments, each with a record of its own (the amount tells them apart).
class Payments {
  public:
    explicit Payments(const TestDatabase &db) : connection_(db.connect()) {}

    // Inserts one committed payment of `pos` at `exit_time`; returns its record.
    std::string add(const std::string &pos, const std::string &exit_time) {
        const std::string record = report_record("MERCHANT" + pos + "000000", "TERM" + pos + "00",
                                                 static_cast<std::uint32_t>(++counter));
        pqxx::work work(*connection_);
        work.exec_params(
            "INSERT INTO transaksi_parkir (waktu_keluar, bayar_keluar, no_pol, cara_bayar, "
            "rep_bank, rep_content, rep_has_settle, id_pintu_keluar) "
            "VALUES ($1, 5000, 'B 1 XY', 3, '1', $2, 0, $3)",
            exit_time, record, pos);
        work.commit();
        return record;
    }

  private:
    std::unique_ptr<pqxx::connection> connection_;
    static inline std::atomic<std::uint32_t> counter{0};
};

std::set<std::string> records_where(const TestDatabase &db, const std::string &condition) {
    std::set<std::string> out;
    for (const auto &row : db.query("SELECT rep_content FROM transaksi_parkir WHERE " + condition))
        out.insert(row[0].c_str());
    return out;
}

// Three exit gates over four days, five payments each: twelve groups.
std::vector<std::string> backlog(TestDatabase &db, Payments &payments) {
    std::vector<std::string> records;
    for (const char *pos : {"11", "12", "13"})
        db.add_pos(pos);
    for (int day = 1; day <= 4; ++day)
        for (const char *pos : {"11", "12", "13"})
            for (int k = 0; k < 5; ++k)
                records.push_back(payments.add(
                    pos, "2018-10-0" + std::to_string(day) + " 1" + std::to_string(k) + ":00:00"));
    return records;
}

// Each record of a settled payment stands in exactly one file; no other
// record stands in any.
void expect_each_settled_record_filed_once(const TestDatabase &db, const Filed &files) {
    const auto settled = records_where(db, "rep_has_settle = 1");
    for (const auto &record : settled) {
        auto it = files.records.find(record);
        EXPECT_TRUE(it != files.records.end() && it->second == 1)
            << "settled payment's record in " << (it == files.records.end() ? 0 : it->second)
            << " files: " << record;
    }
    for (const auto &[record, count] : files.records)
        EXPECT_TRUE(settled.count(record))
            << "record of an unsettled payment in a file: " << record;
    EXPECT_TRUE(files.strays.empty()) << "left in bank_report: " << files.strays.front();
}

TEST(ServerStops, RunEndsClearlyEarlierGroupsStayNextRunSettlesTheRest) {
    const std::string stop = command("GATETALLY_STOP_SERVER");
    const std::string start = command("GATETALLY_START_SERVER");
    TestDatabase db;
    Payments payments(db);
    const auto records = backlog(db, payments);
    RunFolder folder(db);

    // Batches of four groups, so that the stop comes before the last ones.
    ::setenv("GATETALLY_BATCH_GROUPS", "4", 1);
    struct Unset {
        ~Unset() { ::unsetenv("GATETALLY_BATCH_GROUPS"); }
    } unset;
    int minute = 0;
    Settlement settlement([&] { return HourMinute{10, minute++ % 60}; });
    int groups_begun = 0, groups_settled = 0;
    bool stopped = false;
    Hooked stop_at_fifth_group([&](const std::string &line) {
        groups_settled += line.rfind("total ", 0) == 0;
        if (line.rfind("POS ", 0) == 0 && ++groups_begun == 5 && !stopped) {
            stopped = true;
            ASSERT_EQ(std::system(stop.c_str()), 0);
        }
    });
    try {
        settlement.run(folder.paths, stop_at_fifth_group);
        ADD_FAILURE() << "the run went on without its database server";
    } catch (const RunError &e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("database"), std::string::npos) << message;
    }
    ASSERT_TRUE(stopped);
    ASSERT_EQ(std::system(start.c_str()), 0);

    // The groups before the stop are settled, with their files: the four
    // before it, and those committed with them in its batch, which the log
    // shows as settled too.
    const Filed after_stop = filed(folder.paths.report_dir);
    EXPECT_GE(groups_settled, 4);
    EXPECT_EQ(after_stop.files, groups_settled);
    EXPECT_EQ(records_where(db, "rep_has_settle = 1").size(), groups_settled * 5u);
    expect_each_settled_record_filed_once(db, after_stop);

    // The same program start runs again once the server is back.
    Hooked quiet;
    ASSERT_NO_THROW(settlement.run(folder.paths, quiet));
    EXPECT_EQ(records_where(db, "rep_has_settle <> 1 OR rep_has_settle IS NULL").size(), 0u);
    const Filed all = filed(folder.paths.report_dir);
    EXPECT_EQ(all.files, 12);
    EXPECT_EQ(all.records.size(), records.size());
    expect_each_settled_record_filed_once(db, all);
}

TEST(GatesKeepInserting, EveryPaymentPresentAtTheStartIsSettledOnceOverTwoRuns) {
    TestDatabase db;
    Payments payments(db);
    const auto before = backlog(db, payments);
    RunFolder folder(db);

    // Gates on their own connections: one inserts as fast as it can, the
    // other inserts into the group being settled, into one already settled
    // and into a new day, each time a group begins.
    std::atomic<bool> running{true};
    std::atomic<int> inserted{0};
    std::thread gate([&] {
        Payments own(db);
        for (int k = 0; running; ++k) {
            own.add(k % 2 ? "12" : "13", "2018-10-0" + std::to_string(1 + k % 5) + " 20:00:00");
            ++inserted;
        }
    });
    Payments beside(db);
    std::string day_of_group;
    Hooked insert_while_settling([&](const std::string &line) {
        if (line.rfind("POS ", 0) == 0) {
            const std::string pos = line.substr(4);
            beside.add(pos, "2018-10-02 21:00:00");
            beside.add(pos, "2018-10-01 22:00:00");
            beside.add(pos, "2018-10-09 08:00:00");
        }
    });

    Settlement settlement([] { return HourMinute{10, 30}; });
    EXPECT_NO_THROW(settlement.run(folder.paths, insert_while_settling));
    running = false;
    gate.join();
    EXPECT_GT(inserted.load(), 0);

    Settlement next([] { return HourMinute{10, 31}; });
    Hooked quiet;
    EXPECT_NO_THROW(next.run(folder.paths, quiet));

    const auto unsettled = records_where(db, "rep_has_settle <> 1");
    for (const auto &record : before)
        EXPECT_FALSE(unsettled.count(record))
            << "present at the start, still unsettled: " << record;
    EXPECT_TRUE(unsettled.empty()) << unsettled.size() << " payments left unsettled";
    expect_each_settled_record_filed_once(db, filed(folder.paths.report_dir));
}

// A report file that does not fit on the disk: nothing of its group is
// marked and no file of it keeps a final name. The group of the day before
// keeps its file and its marks: in turn it was committed on its own; in one
// batch with the failed group the batch finds no room, is rolled back, and
// the run settles its groups again one at a time, as far as the room goes.
TEST(DiskFills, ReportFileThatDoesNotFitMarksNothingAndKeepsNoFinalName) {
    const char *small = std::getenv("CORVANE_FULL_FS");
    ASSERT_TRUE(small != nullptr && *small != '\0')
        << "CORVANE_FULL_FS is not set: run this through scripts/test.d/45-faults";
    const fs::path reports = fs::path(small) / "bank_report";
    for (const char *connections : {"1", "4"}) {
        SCOPED_TRACE(std::string("GATETALLY_CONNECTIONS=") + connections);
        ::setenv("GATETALLY_CONNECTIONS", connections, 1);
        TestDatabase db;
        Payments payments(db);
        db.add_pos("12");
        // Day 1: one payment, a small file. Day 2: 300 payments, about 25 KB.
        payments.add("12", "2018-10-01 10:00:00");
        for (int k = 0; k < 300; ++k)
            payments.add("12", "2018-10-02 10:" + std::to_string(10 + k % 50) + ":00");

        RunFolder folder(db, reports);
        {
            // Leave about 8 KB free.
            struct statvfs fsinfo {};
            ASSERT_EQ(statvfs(small, &fsinfo), 0);
            const std::uintmax_t free_bytes = fsinfo.f_bavail * fsinfo.f_frsize;
            ASSERT_GT(free_bytes, 16384u);
            std::ofstream filler(fs::path(small) / "filler", std::ios::binary);
            filler << std::string(free_bytes - 8192, 'x');
        }

        Settlement settlement([] { return HourMinute{10, 30}; });
        std::vector<std::string> warnings;
        WarningsKept observer(warnings);
        std::string message;
        try {
            settlement.run(folder.paths, observer);
        } catch (const RunError &e) {
            message = e.what();
        }
        const Filed files = filed(reports);
        fs::remove(fs::path(small) / "filler");
        EXPECT_NE(message.find("POS 12, day 2018-10-02: the report file was not saved: "),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
        // Nothing of the second day is marked and no file carries a final
        // name for it; the first day stands, settled alone.
        EXPECT_EQ(files.files, 1);
        EXPECT_EQ(db.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"), "1");
        EXPECT_EQ(db.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 0"),
                  "300");
        expect_each_settled_record_filed_once(db, files);
        EXPECT_EQ(warnings, std::string(connections) == "1"
                                ? std::vector<std::string>{}
                                : std::vector<std::string>{
                                      "warning: the report folder's file system has no room for "
                                      "the files written ahead; from POS 12, day 2018-10-01 on "
                                      "the groups are settled one at a time"});
        fs::remove_all(reports);
    }
    ::unsetenv("GATETALLY_CONNECTIONS");
}

// A report disk that holds some of the files of a backlog but not all: the
// files that the connections write ahead (batches of 32 groups on each)
// must not keep the run from settling what fits. Eighty groups of about
// 3.8 KB each, 200 KB of room: with every connection the run settles as
// many as in turn, then stops at the first that does not fit, each settled
// payment in one file and nothing else marked; the next run, with room
// again, settles the rest.
TEST(DiskFills, ANearlyFullDiskSettlesWhatFitsWithEveryConnection) {
    const char *small = std::getenv("CORVANE_FULL_FS");
    ASSERT_TRUE(small != nullptr && *small != '\0')
        << "CORVANE_FULL_FS is not set: run this through scripts/test.d/45-faults";
    const fs::path reports = fs::path(small) / "bank_report";
    std::map<std::string, int> settled_by;
    for (const char *connections : {"1", "4"}) {
        SCOPED_TRACE(std::string("GATETALLY_CONNECTIONS=") + connections);
        ::setenv("GATETALLY_CONNECTIONS", connections, 1);
        TestDatabase db;
        Payments payments(db);
        for (int pos = 10; pos < 30; ++pos)
            db.add_pos(std::to_string(pos));
        for (int day = 1; day <= 4; ++day)
            for (int pos = 10; pos < 30; ++pos)
                for (int k = 0; k < 45; ++k)
                    payments.add(std::to_string(pos), "2018-10-0" + std::to_string(day) + " 1" +
                                                          std::to_string(k % 10) + ":" +
                                                          std::to_string(10 + k) + ":00");
        RunFolder folder(db, reports);
        std::string filler;
        {
            struct statvfs fsinfo {};
            ASSERT_EQ(statvfs(small, &fsinfo), 0);
            const std::uintmax_t free_bytes = fsinfo.f_bavail * fsinfo.f_frsize;
            ASSERT_GT(free_bytes, 300u * 1024);
            std::ofstream(fs::path(small) / "filler", std::ios::binary)
                << std::string(free_bytes - 200 * 1024, 'x');
        }
        Settlement settlement([] { return HourMinute{10, 30}; });
        Hooked quiet;
        std::string message;
        try {
            settlement.run(folder.paths, quiet);
        } catch (const RunError &e) {
            message = e.what();
        }
        const Filed files = filed(reports);
        EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
        const int settled =
            std::stoi(db.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"));
        EXPECT_GT(files.files, 20);
        EXPECT_LT(files.files, 80);
        EXPECT_EQ(settled, 45 * files.files);
        expect_each_settled_record_filed_once(db, files);
        settled_by[connections] = files.files;

        // Room again: the next run settles the rest, each payment once.
        fs::remove(fs::path(small) / "filler");
        Settlement next([] { return HourMinute{10, 31}; });
        EXPECT_NO_THROW(next.run(folder.paths, quiet));
        const Filed all = filed(reports);
        EXPECT_EQ(all.files, 80);
        EXPECT_EQ(db.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 0"), "0");
        expect_each_settled_record_filed_once(db, all);
        fs::remove_all(reports);
    }
    ::unsetenv("GATETALLY_CONNECTIONS");
    // Every connection settles what one does (the same files, in the same
    // order, until the first that does not fit).
    EXPECT_EQ(settled_by["4"], settled_by["1"]);
}

}  // namespace
}  // namespace gatetally
