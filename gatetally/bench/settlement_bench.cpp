// A settlement run over a backlog of card payments, beside its floor and
// beside the time psql takes to copy the same detail rows out with one COPY.
//
// The backlogs: 50,000, 200,000 and 800,000 payments of 30 exit terminals
// over 5, 20 and 80 days (150, 600 and 2400 (day, terminal) groups), and
// 200,000 payments over 365 days (10,950 groups, a year of small groups), stored
// as the gates leave them (rep_has_settle NULL), in exit-time order, beside
// as many settled payments of the year before, with an index on the exit
// time; the table at fillfactor 100 (the default) and once more at 50. Then,
// at fillfactor 100, the backlogs of 600 and 10,950 groups once more without
// the index (as the parking schema has it), and 2,000,000 payments of 100
// exit terminals over 365 days (36,500 groups) with and without it.
//
// Each repetition measures, on a fresh copy of the backlog each:
//   run    the headless `gatetally --run` in a folder of its own (report files
//          fsynced); its peak memory is the child's maximum resident set;
//   floor  one psql session: the normalising statement, then one UPDATE ...
//          RETURNING that claims every row the run claims, output thrown away;
//   COPY   one psql COPY of the backlog's detail rows;
//   audit  `gatetally --audit` right after the shipped run, over its report
//          folder and the database it left (the payments of the year before,
//          settled without claims, make it report differences: exit 1).
//   prototype  the least work with the run's guarantees (prototype.h): one
//          transaction, one marking of every group, the files (same bytes,
//          same names but the time piece as the run's, checked each time)
//          fsynced one by one, one INSERT of the claims, the commit, the
//          placing recorded, the renames; `prototype_syncfs` the same with
//          one syncfs in place of the file flushes (not the same guarantee).
// The figures are ratios of the same repetition, the median of three.
//
// More runs can be measured beside the shipped one, each with environment
// settings of its own: `gatetally_bench -- NAME=VAR=VALUE[,VAR=VALUE] ...`;
// GATETALLY_BENCH_BINARY=PATH among them runs another build of the tool
// (an earlier revision, say) instead.
// Needs PG* of a PostgreSQL server (scripts/bench starts one, fsync on).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "prototype.h"
#include "table.h"
#include "testdb.h"

namespace {

namespace fs = std::filesystem;
using gatetally::fixture::TestDatabase;

struct Backlog {
    int payments;
    int terminals;
    int days;
    int fillfactor;
    bool indexed = true;  // an index on the exit time
    int groups() const { return terminals * days; }
    std::string label() const {
        return std::to_string(payments) + "/" + std::to_string(groups()) + "/ff" +
               std::to_string(fillfactor) + (indexed ? "" : "/noindex");
    }
};

// A run of the tool beside the shipped one: a name and its environment.
struct Variant {
    std::string name;
    std::vector<std::pair<std::string, std::string>> environment;
};
std::vector<Variant> variants{{"run", {}}};

// The tool a variant runs: this build's, unless it names another.
std::string binary_of(const Variant &variant) {
    for (const auto &[name, value] : variant.environment)
        if (name == "GATETALLY_BENCH_BINARY")
            return value;
    return GATETALLY_BINARY;
}

// Every row the run claims: unsettled, with a report record and an exit
// time, of a POS that stands in config_pos_hardware and nama_pos; returns
// what the run's marking returns.
constexpr const char *kNormalise =
    "UPDATE TRANSAKSI_PARKIR SET REP_HAS_SETTLE =0 WHERE REP_HAS_SETTLE IS NULL AND CARA_BAYAR =3";
constexpr const char *kClaimAll =
    "update transaksi_parkir set rep_has_settle = 1 where rep_has_settle = 0 and rep_content is "
    "not null and waktu_keluar is not null and exists (select 1 from nama_pos, config_pos_hardware "
    "a where nama_pos.id = a.id_pos and transaksi_parkir.id_pintu_keluar = nama_pos.id) returning "
    "rep_content, coalesce(rep_content <> '' and rep_bank <> '9', false) as carried";
constexpr const char *kCopy =
    "COPY (select bayar_keluar, id_pintu_keluar, nama_pos.nama, rep_bank, rep_content, "
    "waktu_keluar from transaksi_parkir, nama_pos where (rep_has_settle = 0 or rep_has_settle is "
    "null) and cara_bayar = 3 and id_pintu_keluar = nama_pos.id) TO STDOUT";

// VACUUM runs outside a transaction block.
void vacuum(const TestDatabase &db) {
    auto connection = db.connect();
    pqxx::nontransaction session(*connection);
    session.exec("VACUUM ANALYZE transaksi_parkir");
}

// The exit gates, each with a POS name, and the table's fillfactor.
void load_gates(const TestDatabase &db, const Backlog &b) {
    const std::string t = std::to_string(b.terminals);
    db.exec("INSERT INTO config_pos_hardware SELECT g FROM generate_series(1, " + t +
            ") g;"
            "INSERT INTO nama_pos SELECT g, 'POS ' || g FROM generate_series(1, " +
            t + ") g;");
    if (b.indexed)
        db.exec("CREATE INDEX ON transaksi_parkir (waktu_keluar)");
    db.exec("ALTER TABLE transaksi_parkir SET (fillfactor = " + std::to_string(b.fillfactor) + ")");
}

// The payments, in the order the gates stored them: `payments` settled card
// payments of the year before, then the backlog of as many not yet
// classified ones, spread evenly over `days` days, the gates taking turns;
// each with an 80-character report record. A fresh load keeps the table's
// rows in exit-time order, as a car park's table has them.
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
    payments("2018-01-01", "NULL");
    vacuum(db);
}

// The prototypes measured beside the run, each by the name it has in the
// tables and the flushing its child is told.
const std::vector<std::pair<std::string, std::string>> prototypes{{"prototype", "per-file"},
                                                                  {"prototype_syncfs", "syncfs"}};

// The report folder's files, each by its name with the time piece (hhnn,
// characters 9 to 12 of a final name) put aside, and their bytes.
std::map<std::string, std::string> report_files(const fs::path &folder) {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 12 && name.front() != '.')
            name.replace(8, 4, "hhnn");
        std::ifstream in(entry.path(), std::ios::binary);
        files[name].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

struct Child {
    double seconds = 0;
    long peak_kb = 0;
    int status = -1;
};

// Runs argv in dir with standard output to /dev/null and the given
// environment added; wall time and the child's peak resident set.
Child run(const std::vector<std::string> &argv, const fs::path &dir,
          const std::vector<std::pair<std::string, std::string>> &environment = {}) {
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(126);
        for (const auto &[name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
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

// One backlog: its database and a folder for the run.
struct Bench {
    explicit Bench(const Backlog &b) : backlog(b) {
        load_gates(db, b);
        dir = fs::temp_directory_path() / ("gatetally-bench-" + db.name());
        fs::create_directories(dir / "bank_report");
        db.write_server_file(dir / "server.ex");
    }
    ~Bench() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A fresh copy of the backlog, with the server's pages of loading it and
    // the files of the run before written out, so that what is measured next
    // does not share the disk with their writeback.
    void reset() {
        load_payments(db, backlog);
        fs::remove_all(dir / "bank_report");
        fs::create_directories(dir / "bank_report");
        db.exec("CHECKPOINT");
        ::sync();
    }
    double table_mb() const {
        return std::stod(db.value("SELECT pg_relation_size('transaksi_parkir')")) / 1048576.0;
    }
    std::string settled() const {
        return db.value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1");
    }
    std::string unsettled() const {
        return db.value(
            "SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 0 OR rep_has_settle IS "
            "NULL");
    }
    Child psql(const std::vector<std::string> &commands) const {
        std::vector<std::string> argv{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db.name()};
        for (const auto &c : commands) {
            argv.push_back("-c");
            argv.push_back(c);
        }
        return run(argv, dir);
    }
    Backlog backlog;
    TestDatabase db;
    fs::path dir;
};

void register_backlog(const Backlog &b, int repetitions) {
    benchmark::RegisterBenchmark(
        b.label().c_str(),
        [b](benchmark::State &state) {
            Bench bench(b);
            for (auto _ : state) {
                // The floor, on a copy of its own.
                bench.reset();
                const double loaded_mb = bench.table_mb();
                const Child floor = bench.psql({kNormalise, kClaimAll});
                if (floor.status != 0)
                    state.SkipWithError("the floor's psql failed");
                const std::string claimed = bench.settled();
                std::map<std::string, std::string> run_files;
                state.counters["floor_s"] = floor.seconds;
                state.counters["table_mb"] = loaded_mb;
                for (const auto &variant : variants) {
                    bench.reset();
                    if (variant.name == variants.front().name) {
                        const Child copy = bench.psql({kCopy});
                        if (copy.status != 0)
                            state.SkipWithError("COPY failed");
                        state.counters["copy_s"] = copy.seconds;
                    }
                    const Child c =
                        run({binary_of(variant), "--run"}, bench.dir, variant.environment);
                    if (c.status != 0)
                        state.SkipWithError(("gatetally --run failed: " + variant.name).c_str());
                    if (bench.unsettled() != "0" || bench.settled() != claimed)
                        state.SkipWithError(
                            (variant.name + " settled other payments than the floor").c_str());
                    state.counters[variant.name + "_s"] = c.seconds;
                    state.counters[variant.name + "_peak_kb"] = static_cast<double>(c.peak_kb);
                    state.counters[variant.name + "_table_mb"] = bench.table_mb();
                    if (variant.name == variants.front().name) {
                        run_files = report_files(bench.dir / "bank_report");
                        ::sync();
                        const Child audit = run({binary_of(variant), "--audit"}, bench.dir);
                        if (!WIFEXITED(audit.status) || WEXITSTATUS(audit.status) > 1)
                            state.SkipWithError("gatetally --audit failed");
                        state.counters["audit_s"] = audit.seconds;
                        state.counters["audit_peak_kb"] = static_cast<double>(audit.peak_kb);
                    }
                }
                for (const auto &[name, flushing] : prototypes) {
                    bench.reset();
                    const Child c = run({"/proc/self/exe", "--prototype", bench.db.name(),
                                         (bench.dir / "bank_report").string(), flushing},
                                        bench.dir);
                    if (c.status != 0)
                        state.SkipWithError((name + " failed").c_str());
                    if (bench.unsettled() != "0" || bench.settled() != claimed)
                        state.SkipWithError(
                            (name + " settled other payments than the floor").c_str());
                    if (report_files(bench.dir / "bank_report") != run_files)
                        state.SkipWithError((name + " wrote other files than the run").c_str());
                    state.counters[name + "_s"] = c.seconds;
                    state.counters[name + "_peak_kb"] = static_cast<double>(c.peak_kb);
                    state.counters[name + "_table_mb"] = bench.table_mb();
                    state.counters[name + "_files"] = static_cast<double>(run_files.size());
                }
                state.SetIterationTime(floor.seconds);
            }
        })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->Unit(benchmark::kMillisecond);
}

using Repetition = std::map<std::string, double>;

double get(const Repetition &r, const std::string &key) {
    auto found = r.find(key);
    return found == r.end() ? 0 : found->second;
}

// The median of one figure over the repetitions of a backlog.
double median(const std::vector<Repetition> &runs,
              const std::function<double(const Repetition &)> &figure) {
    std::vector<double> values;
    for (const auto &r : runs)
        values.push_back(figure(r));
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

// NAME=VAR=VALUE[,VAR=VALUE...]
Variant parse_variant(const std::string &text) {
    Variant v;
    auto equals = text.find('=');
    v.name = text.substr(0, equals);
    std::string rest = equals == std::string::npos ? "" : text.substr(equals + 1);
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string setting = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        auto at = setting.find('=');
        if (at != std::string::npos)
            v.environment.emplace_back(setting.substr(0, at), setting.substr(at + 1));
    }
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    // A prototype's child: gatetally_bench --prototype DATABASE FOLDER per-file|syncfs
    if (argc == 5 && std::strcmp(argv[1], "--prototype") == 0) {
        try {
            gatetally::bench::settle_at_once(argv[2], argv[3],
                                             std::strcmp(argv[4], "syncfs") == 0
                                                 ? gatetally::bench::Flushing::syncfs
                                                 : gatetally::bench::Flushing::per_file);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "prototype: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--") != 0)
            variants.push_back(parse_variant(argv[i]));

    std::vector<Backlog> sizes;
    for (int fillfactor : {100, 50})
        for (auto [payments, days] :
             {std::pair{50000, 5}, {200000, 20}, {800000, 80}, {200000, 365}})
            sizes.push_back({payments, 30, days, fillfactor});
    for (auto [payments, days] : {std::pair{200000, 20}, {200000, 365}})
        sizes.push_back({payments, 30, days, 100, false});
    for (bool indexed : {true, false})
        sizes.push_back({2000000, 100, 365, 100, indexed});
    for (const auto &b : sizes)
        register_backlog(b, 3);

    bench::Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "\n| payments | groups | fillfactor | exit-time index | run | run / floor | run / COPY | "
        "floor / "
        "COPY | run s | floor s | COPY s | table MB loaded, after the run | peak memory "
        "of the run MB |\n|---:|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto &b : sizes) {
        auto found = reporter.repetitions.find(b.label());
        if (found == reporter.repetitions.end())
            continue;
        const auto &runs = found->second;
        auto of = [&](const std::string &key) {
            return median(runs, [&](const Repetition &r) { return get(r, key); });
        };
        auto ratio = [&](const std::string &a, const std::string &z) {
            return median(runs, [&](const Repetition &r) { return get(r, a) / get(r, z); });
        };
        std::vector<std::string> measured;
        for (const auto &v : variants)
            measured.push_back(v.name);
        for (const auto &p : prototypes)
            measured.push_back(p.first);
        for (const auto &measure : measured) {
            const std::string s = measure + "_s";
            std::printf(
                "| %d | %d | %d | %s | %s | %.2f | %.1f | %.1f | %.2f | %.2f | %.2f | %.0f, "
                "%.0f | %.1f |\n",
                b.payments, b.groups(), b.fillfactor, b.indexed ? "yes" : "no", measure.c_str(),
                ratio(s, "floor_s"), ratio(s, "copy_s"), ratio("floor_s", "copy_s"), of(s),
                of("floor_s"), of("copy_s"), of("table_mb"), of(measure + "_table_mb"),
                of(measure + "_peak_kb") / 1024.0);
        }
    }
    std::printf(
        "\n| payments | groups | fillfactor | exit-time index | run s | audit s | audit / run | "
        "peak memory "
        "of the audit MB |\n|---:|---:|---:|---|---:|---:|---:|---:|\n");
    for (const auto &b : sizes) {
        auto found = reporter.repetitions.find(b.label());
        if (found == reporter.repetitions.end())
            continue;
        const auto &runs = found->second;
        const std::string s = variants.front().name + "_s";
        auto of = [&](const std::string &key) {
            return median(runs, [&](const Repetition &r) { return get(r, key); });
        };
        std::printf(
            "| %d | %d | %d | %s | %.2f | %.2f | %.2f | %.1f |\n", b.payments, b.groups(),
            b.fillfactor, b.indexed ? "yes" : "no", of(s), of("audit_s"),
            median(runs, [&](const Repetition &r) { return get(r, "audit_s") / get(r, s); }),
            of("audit_peak_kb") / 1024.0);
    }
    return 0;
}
