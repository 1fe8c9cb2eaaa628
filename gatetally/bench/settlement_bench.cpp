// A settlement run over a backlog of card payments, beside the time psql
// takes to copy the same detail rows out with one COPY. The backlog is 200,000
// payments in 600 (day, terminal) groups, and twice that; each with and
// without an index on the exit time. The run is the headless `gatetally --run`
// in a folder of its own; its peak memory is the child's maximum resident set.
// Needs PG* of a PostgreSQL server (scripts/bench starts one).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "table.h"
#include "testdb.h"

namespace {

namespace fs = std::filesystem;
using gatetally::fixture::TestDatabase;

struct Backlog {
    int payments;
    int terminals;
    int days;
    bool index;
    std::string label() const {
        return std::to_string(payments) + "/" + std::to_string(terminals * days) + "/" +
               (index ? "index" : "no-index");
    }
};

// VACUUM runs outside a transaction block.
void vacuum(const TestDatabase &db) {
    auto connection = db.connect();
    pqxx::nontransaction session(*connection);
    session.exec("VACUUM ANALYZE transaksi_parkir");
}

// The exit gates, each with a POS name.
void load_gates(const TestDatabase &db, const Backlog &b) {
    const std::string t = std::to_string(b.terminals);
    db.exec("INSERT INTO config_pos_hardware SELECT g FROM generate_series(1, " + t +
            ") g;"
            "INSERT INTO nama_pos SELECT g, 'POS ' || g FROM generate_series(1, " +
            t + ") g;");
    if (b.index)
        db.exec("CREATE INDEX ON transaksi_parkir (waktu_keluar)");
}

// The payments, in the order the gates stored them: `payments` settled card
// payments of the year before, then the backlog of as many unsettled ones,
// spread evenly over `days` days, the gates taking turns; each with an
// 80-character report record. A fresh load keeps the table's rows in
// exit-time order, as a car park's table has them.
void load_payments(const TestDatabase &db, const Backlog &b) {
    const std::string t = std::to_string(b.terminals), n = std::to_string(b.payments),
                      step = std::to_string(b.days * 86400.0 / b.payments);
    auto payments = [&](const char *first_day, const char *settled) {
        std::string sql =
            "INSERT INTO transaksi_parkir (waktu_keluar, bayar_keluar, no_pol, cara_bayar, "
            "rep_bank, rep_content, rep_has_settle, id_pintu_keluar) SELECT timestamp '";
        sql += first_day;
        sql += "' + make_interval(secs => i * " + step +
               "), 5000, 'B ' || i, 3, '1', '01' || lpad(p::text, 16, '0') || lpad(p::text, 8, "
               "'0') || rpad('', 30, 'ABCDEF0123') || lpad(to_hex(1000 + i % 50000), 8, '0') || "
               "'FEDCBA9876543210', ";
        sql += settled;
        sql += ", p FROM (SELECT i, 1 + i % " + t + " AS p FROM generate_series(0, " + n +
               " - 1) i) s";
        db.exec(sql);
    };
    db.exec("TRUNCATE transaksi_parkir");
    payments("2017-01-01", "1");
    payments("2018-01-01", "0");
    vacuum(db);
}

struct Child {
    double seconds = 0;
    long peak_kb = 0;
    int status = -1;
};

// Runs argv in dir with standard output to /dev/null; wall time and the
// child's peak resident set.
Child run(const std::vector<std::string> &argv, const fs::path &dir) {
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    Child child;
    struct rusage usage {};
    wait4(pid, &child.status, 0, &usage);
    child.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    child.peak_kb = usage.ru_maxrss;
    return child;
}

// One backlog: its database, a folder for the run, and its detail COPY.
struct Bench {
    explicit Bench(const Backlog &b) : backlog(b) {
        load_gates(db, b);
        load_payments(db, b);
        dir = fs::temp_directory_path() / ("gatetally-bench-" + db.name());
        fs::create_directories(dir / "bank_report");
        db.write_server_file(dir / "server.ex");
    }
    ~Bench() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A fresh backlog, with the server's pages of loading it and the files
    // of the run before written out, so that the run does not share the disk
    // with their writeback.
    void reset() {
        load_payments(db, backlog);
        fs::remove_all(dir / "bank_report");
        fs::create_directories(dir / "bank_report");
        db.exec("CHECKPOINT");
        ::sync();
    }
    Backlog backlog;
    TestDatabase db;
    fs::path dir;
};

std::map<std::string, std::unique_ptr<Bench>> benches;

Bench &bench_for(const Backlog &b) {
    auto &slot = benches[b.label()];
    if (!slot)
        slot = std::make_unique<Bench>(b);
    return *slot;
}

void register_backlog(const Backlog &b, int repetitions) {
    benchmark::RegisterBenchmark(
        ("copy/" + b.label()).c_str(),
        [b](benchmark::State &state) {
            Bench &bench = bench_for(b);
            const std::string copy =
                "COPY (select bayar_keluar, id_pintu_keluar, nama_pos.nama, rep_bank, rep_content, "
                "waktu_keluar from transaksi_parkir, nama_pos where rep_has_settle = 0 and "
                "cara_bayar = 3 and id_pintu_keluar = nama_pos.id) TO STDOUT";
            for (auto _ : state) {
                Child c = run({"psql", "-X", "-q", "-d", bench.db.name(), "-c", copy}, bench.dir);
                if (c.status != 0)
                    state.SkipWithError("psql failed");
                state.SetIterationTime(c.seconds);
            }
        })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        ("run/" + b.label()).c_str(),
        [b](benchmark::State &state) {
            Bench &bench = bench_for(b);
            for (auto _ : state) {
                state.PauseTiming();
                bench.reset();
                state.ResumeTiming();
                Child c = run({GATETALLY_BINARY, "--run"}, bench.dir);
                if (c.status != 0)
                    state.SkipWithError("gatetally --run failed");
                state.SetIterationTime(c.seconds);
                state.counters["peak_kb"] = static_cast<double>(c.peak_kb);
            }
            const std::string left =
                bench.db.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 0");
            if (left != "0")
                state.SkipWithError("payments left unsettled");
        })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
    // 600 groups: 30 terminals over 20 days; doubled: 30 terminals over 40 days.
    const Backlog sizes[] = {{200000, 30, 20, true},
                             {400000, 30, 40, true},
                             {200000, 30, 20, false},
                             {400000, 30, 40, false}};
    for (const auto &b : sizes)
        register_backlog(b, b.index ? 3 : 1);

    benchmark::Initialize(&argc, argv);
    bench::Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    benches.clear();

    auto &s = reporter.seconds;
    auto &c = reporter.counters;
    std::printf(
        "\n| payments | groups | exit-time index | run s | COPY s | run / COPY | peak memory "
        "of the run MB |\n|---:|---:|---|---:|---:|---:|---:|\n");
    for (const auto &b : sizes) {
        const std::string run = "run/" + b.label(), copy = "copy/" + b.label();
        if (!s.count(run) || !s.count(copy))
            continue;
        std::printf("| %d | %d | %s | %.2f | %.2f | %.1f | %.1f |\n", b.payments,
                    b.terminals * b.days, b.index ? "yes" : "no", s[run], s[copy], s[run] / s[copy],
                    c[run]["peak_kb"] / 1024.0);
    }
    for (bool index : {true, false}) {
        const Backlog small{200000, 30, 20, index}, big{400000, 30, 40, index};
        const std::string a = "run/" + small.label(), z = "run/" + big.label();
        if (s.count(a) && s.count(z))
            std::printf("\nDoubling the backlog (%s index): the run takes %.2f times as long.\n",
                        index ? "with" : "without", s[z] / s[a]);
    }
    return 0;
}
