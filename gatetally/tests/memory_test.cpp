// The peak memory of `gatetally --run` against the figure docs/operating.md gives
// for it (a base, plus so much for each 100,000 payments of the largest
// group and of the batches claimed at once), for one large group, one batch
// of large groups and a backlog of many small ones, and the report files
// those runs write, byte for byte.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "program.h"
#include "testdb.h"

namespace {

namespace fs = std::filesystem;
using gatetally::fixture::quoted;
using gatetally::fixture::read_file;
using gatetally::fixture::TestDatabase;

// The manual's figure: peak memory within a base, plus so much for each
// 100,000 payments of the backlog's largest group and for each 100,000
// payments of the batches claimed at once: one a connection (four), each of
// 32 consecutive groups, their files held and their records sent with their
// claims.
constexpr double kBaseMb = 30, kLargestGroupMb = 35, kBatchesMb = 30;
constexpr int kGroupsClaimedAtOnce = 4 * 32;

struct Finished {
    int exit_code = -1;
    long peak_kb = 0;  // the process's maximum resident set
};

// The built tool in `dir`, its output to files there; its own peak resident
// set, as the system counted it.
Finished run_in(const fs::path &dir, const std::vector<std::string> &arguments) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0 || !std::freopen("out", "w", stdout) ||
            !std::freopen("err", "w", stderr) || !std::freopen("/dev/null", "r", stdin))
            ::_exit(126);
        ::unsetenv("DISPLAY");
        // The run's own number of connections and batch size.
        ::unsetenv("GATETALLY_CONNECTIONS");
        ::unsetenv("GATETALLY_BATCH_GROUPS");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("LC_ALL", "C", 1);
        std::vector<char *> argv{const_cast<char *>(GATETALLY_BINARY)};
        for (const auto &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Finished finished;
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        finished.peak_kb = usage.ru_maxrss;
    }
    return finished;
}

struct Backlog {
    const char *name;
    int pos;       // exit terminals
    int days;      // the groups are pos * days
    int payments;  // spread evenly over the groups
    int groups() const { return pos * days; }
    int largest_group() const { return payments / groups(); }
    double documented_peak_mb() const {
        const int batched = largest_group() * std::min(groups(), kGroupsClaimedAtOnce);
        return kBaseMb + (kLargestGroupMb * largest_group() + kBatchesMb * batched) / 100000.0;
    }
};

void PrintTo(const Backlog &backlog, std::ostream *out) {
    *out << backlog.name;
}

class RunMemory : public ::testing::TestWithParam<Backlog> {
  protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("gatetally-memory-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_ / "bank_report");
        db_.write_server_file(dir_ / "server.ex");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The backlog as the gates leave it (not yet classified), made on the
    // server: group g is POS 1 + g % pos on day g / pos, its payments half
    // a second apart, each with an 80-character record whose amount is its
    // bayar_keluar and whose MID and TID name its POS.
    void load(const Backlog &b) {
        const std::string pos = std::to_string(b.pos),
                          per_group = std::to_string(b.largest_group());
        db_.exec("INSERT INTO config_pos_hardware SELECT g FROM generate_series(1, " + pos +
                 ") g; INSERT INTO nama_pos SELECT g, 'POS ' || g FROM generate_series(1, " + pos +
                 ") g");
        db_.exec(
            "INSERT INTO transaksi_parkir (waktu_keluar, bayar_keluar, no_pol, cara_bayar, "
            "rep_bank, rep_content, rep_has_settle, id_pintu_keluar) "
            "SELECT timestamp '2018-10-01' + (g / " +
            pos +
            ") * interval '1 day' + k * interval '0.5 second', amount, 'B ' || i, 3, '1', "
            "'01' || lpad(p::text, 16, '0') || lpad(p::text, 8, '0') || "
            "'0123456789ABCDEF0123456789ABCD' || upper(lpad(to_hex(amount), 8, '0')) || "
            "'FEDCBA9876543210', NULL, p "
            "FROM generate_series(0, " +
            std::to_string(b.payments - 1) + ") i, LATERAL (SELECT i / " + per_group +
            " AS g, i % " + per_group +
            " AS k, 1000 + i % 1000 AS amount) x, LATERAL (SELECT 1 + g % " + pos + " AS p) y");
    }

    // Each group's report file as it must be: the header (the count, three
    // digits or more, and the total, ten), then the records in the order of
    // their exit times, every line ending in CR LF. Sorted.
    std::vector<std::string> expected_files() const {
        std::vector<std::string> files;
        for (const auto &row :
             db_.query("SELECT lpad(count(*)::text, greatest(3, length(count(*)::text)), '0') || "
                       "lpad(sum(bayar_keluar)::text, 10, '0') || E'\\r\\n' || "
                       "string_agg(rep_content || E'\\r\\n', '' ORDER BY waktu_keluar) "
                       "FROM transaksi_parkir GROUP BY date(waktu_keluar), id_pintu_keluar"))
            files.push_back(row[0].c_str());
        std::sort(files.begin(), files.end());
        return files;
    }

    TestDatabase db_;
    fs::path dir_;
};

TEST_P(RunMemory, PeakStaysWithinTheDocumentedFigureAndTheFilesAreWhole) {
    const Backlog b = GetParam();
    load(b);
    const std::vector<std::string> expected = expected_files();
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(b.groups()));

    const Finished run = run_in(dir_, {"--run"});
    ASSERT_EQ(run.exit_code, 0) << read_file(dir_ / "err");
    const double peak_mb = run.peak_kb / 1024.0;
    RecordProperty("peak_mb", std::to_string(peak_mb));
    EXPECT_LT(peak_mb, b.documented_peak_mb())
        << "a run over " << b.name << " peaked at " << peak_mb << " MB, beyond the "
        << b.documented_peak_mb() << " MB docs/operating.md gives for it";

    std::vector<std::string> written, names;
    std::size_t lines = 0;
    for (const auto &entry : fs::directory_iterator(dir_ / "bank_report")) {
        names.push_back(entry.path().string());
        written.push_back(read_file(entry.path()));
        lines += static_cast<std::size_t>(
            std::count(written.back().begin(), written.back().end(), '\n'));
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(lines, static_cast<std::size_t>(b.payments + b.groups()));
    EXPECT_TRUE(written == expected) << "the report files are not the groups' records";

    // Every payment settled, each group's claim recorded with its file placed.
    EXPECT_EQ(db_.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle IS DISTINCT "
                        "FROM 1"),
              "0");
    EXPECT_EQ(db_.value("SELECT count(*) || ' ' || sum(records) || ' ' || count(placed_at) FROM "
                        "gatetally_claims"),
              std::to_string(b.groups()) + " " + std::to_string(b.payments) + " " +
                  std::to_string(b.groups()));

#ifdef CORVANE_BINARY
    // The library's own check of terminal report files.
    std::string command = quoted(CORVANE_BINARY) + " verify";
    for (const auto &name : names)
        command += " " + quoted(name);
    command += " >" + quoted((dir_ / "verified").string()) + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir_ / "verified");
#endif
}

INSTANTIATE_TEST_SUITE_P(Backlogs, RunMemory,
                         ::testing::Values(Backlog{"one group of 100,000 payments", 1, 1, 100000},
                                           Backlog{"4 groups of 25,000 payments", 2, 2, 100000},
                                           Backlog{"1,000 groups of 100 payments", 10, 100,
                                                   100000}),
                         [](const ::testing::TestParamInfo<Backlog> &info) {
                             return "Groups" + std::to_string(info.param.groups()) + "Of" +
                                    std::to_string(info.param.largest_group());
                         });

}  // namespace
