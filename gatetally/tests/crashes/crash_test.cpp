// Exactly-once settlement under crashes, a second run, a silent server and a
// network that falls silent.
// Not part of the CTest suite: scripts/test.d/47-settlement-crashes runs it
// against a PostgreSQL server of its own, which these tests stop at once and
// start again (GATETALLY_STOP_SERVER, GATETALLY_START_SERVER: shell
// commands). The tool runs as the real program (`gatetally --run`); kills are
// real SIGKILLs of that process, at a chosen step of a group (the core's
// test-only GATETALLY_CRASH_AT) or at a random moment.
//
// After every trial a checker looks at the report folder and the database:
// no record is in two files, no final file holds the record of an unsettled
// payment, every header's count and total match its lines; and after the run
// that completes the trial, every payment is settled, each record is in
// exactly one final file, and no pending file is left.
//
// GATETALLY_CRASH_TRIALS (default 50) random trials of each kind, over a
// backlog of GATETALLY_CRASH_PAYMENTS payments (default 2000) in
// GATETALLY_CRASH_GROUPS groups (default 200).
//
// With GATETALLY_CRASH_PROGRAM the runs are those of another build of the
// tool: scripts/test.d/62-windows-crashes runs the tests at the end of this
// file with gatetally.exe under Wine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "claim_ahead.h"
#include "crash_points.h"
#include "settlement.h"
#include "silent_proxy.h"
#include "testdb.h"

extern char **environ;

namespace gatetally {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using crash_support::SilentProxy;
using fixture::TestDatabase;

// The steps of a group, by the names GATETALLY_CRASH_AT gives them.
const std::vector<std::string> kSteps = [] {
    std::vector<std::string> names;
    for (CrashStep step : kGroupSteps)
        names.emplace_back(crash_step_name(step));
    return names;
}();

int setting(const char *name, int fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

std::string command(const char *variable) {
    const char *value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << variable << " is not set: run this through "
                      << "scripts/test.d/47-settlement-crashes";
        return "false";
    }
    return value;
}

void stop_server() {
    ASSERT_EQ(std::system(command("GATETALLY_STOP_SERVER").c_str()), 0);
}
void start_server() {
    ASSERT_EQ(std::system(command("GATETALLY_START_SERVER").c_str()), 0);
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// How a run of the program ended.
struct Ended {
    bool signalled = false;
    int signal = 0;
    int code = -1;
    bool hung = false;  // still running at the limit: killed by the test
    double seconds = 0;
    std::string out, err;
};

// The program a run starts: the Linux build, or the build that
// GATETALLY_CRASH_PROGRAM names, started after the blank-separated words of
// GATETALLY_CRASH_PROGRAM_PREFIX (the Wine loader, for gatetally.exe). A
// program for Windows (its name ends in ".exe") is given its paths on Wine's
// drive Z:, the root of the Linux file system.
struct Program {
    std::vector<std::string> words;  // the prefix, then the program
    bool windows = false;

    bool other() const { return words.back() != GATETALLY_BINARY; }
    std::string path(const fs::path &path) const {
        if (!windows)
            return path.string();
        std::string text = "Z:" + fs::absolute(path).string();
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    }
};

const Program &program() {
    static const Program given = [] {
        Program p;
        if (const char *prefix = std::getenv("GATETALLY_CRASH_PROGRAM_PREFIX")) {
            std::istringstream words(prefix);
            for (std::string word; words >> word;)
                p.words.push_back(word);
        }
        const char *other = std::getenv("GATETALLY_CRASH_PROGRAM");
        const std::string path = other != nullptr && *other != '\0' ? other : GATETALLY_BINARY;
        p.words.push_back(path);
        p.windows = path.size() > 4 && path.substr(path.size() - 4) == ".exe";
        return p;
    }();
    return given;
}

// One `gatetally --run` process.
class ToolProcess {
  public:
    ToolProcess(const fs::path &dir, const std::map<std::string, std::string> &extra_env,
                const std::vector<std::string> &wrapper = {}, fs::path report_dir = {},
                const fs::path &server_file = "server.ex") {
        if (report_dir.empty())
            report_dir = dir / "bank_report";
        static std::atomic<int> counter{0};
        const int n = ++counter;
        out_ = dir / ("out." + std::to_string(n));
        err_ = dir / ("err." + std::to_string(n));
        std::vector<std::string> args = wrapper;
        args.insert(args.end(), program().words.begin(), program().words.end());
        for (const char *arg : {"--run", "--server-file"})
            args.emplace_back(arg);
        args.push_back(program().path(dir / server_file));
        args.emplace_back("--report-dir");
        args.push_back(program().path(report_dir));
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            if (!extra_env.count(key) && key.rfind("GATETALLY_CRASH", 0) != 0)
                env.push_back(entry);
        }
        for (const auto &[key, value] : extra_env)
            if (value != "<unset>")
                env.push_back(
                    key + "=" +
                    (key == "GATETALLY_CRASH_PAUSE_FILE" ? program().path(value) : value));
        env.emplace_back("LC_ALL=C");
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        started_ = Clock::now();
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot start " + args[0]);
    }
    ~ToolProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    void kill_now() { ::kill(pid_, SIGKILL); }

    // Whether it has ended by now (not reaped: wait() still tells how).
    bool ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

    // Waits until it ends; one still running after `limit` hangs: killed.
    // (A run of these backlogs takes seconds, under Wine on a busy machine
    // a minute: the bound only ends a hang.)
    Ended wait(std::chrono::seconds limit = std::chrono::seconds(600)) {
        Ended ended;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_)
                break;
            if (Clock::now() - started_ > limit) {
                ended.hung = true;
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = 0;
        ended.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        ended.signalled = WIFSIGNALED(status);
        ended.signal = ended.signalled ? WTERMSIG(status) : 0;
        ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ended.out = read_file(out_);
        ended.err = read_file(err_);
        return ended;
    }

  private:
    pid_t pid_ = 0;
    fs::path out_, err_;
    Clock::time_point started_;
};

std::ostream &operator<<(std::ostream &out, const Ended &e) {
    return out << (e.hung ? "hung, " : "") << "exit " << e.code << " signal " << e.signal
               << " after " << e.seconds << " s\nstdout:\n"
               << e.out.substr(e.out.size() > 2000 ? e.out.size() - 2000 : 0) << "\nstderr:\n"
               << e.err;
}

// The amount of a record: characters 57 to 64, hexadecimal.
long long amount_of(const std::string &record) {
    return record.size() < 64 ? -1 : std::stoll(record.substr(56, 8), nullptr, 16);
}

// The exit terminals of a backlog: its groups are its days times these.
constexpr int kPosCount = 10;

// On several connections a run settles its groups in batches: one batch
// commits at a time, and each worker may hold one batch of pending files
// written ahead of its turn.
constexpr int kBatch = kDefaultBatchGroups;
constexpr std::size_t kMostPendingFiles = std::size_t{kDefaultConnections} * kBatch;

// A backlog of card payments in groups of (day, POS), each payment with a
// record of its own, and a folder to run in.
class Backlog {
  public:
    Backlog(int payments, int groups) : payments_(payments) {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("gatetally-crash-" + std::to_string(random()));
        fs::create_directories(dir_ / "bank_report");
        db_.write_server_file(dir_ / "server.ex");
        const int pos_count = std::min(groups, kPosCount);
        for (int p = 0; p < pos_count; ++p)
            db_.add_pos(std::to_string(11 + p));
        const int per_group = std::max(1, payments / groups);
        // Records: "01", MID, TID, filler to 56, the payment number as the
        // amount (so every record differs), a tail.
        db_.exec(
            "INSERT INTO transaksi_parkir (waktu_keluar, bayar_keluar, no_pol, cara_bayar, "
            "rep_bank, rep_content, rep_has_settle, id_pintu_keluar) "
            "SELECT timestamp '2018-10-01 08:00' + (g / " +
            std::to_string(pos_count) +
            ") * interval '1 day' + (k % 600) * interval '1 second', 5000, 'B 1 XY', 3, '1', "
            "'01MERCHANT' || lpad(p::text, 8, '0') || 'TERM' || lpad(p::text, 4, '0') || "
            "'0123456789ABCDEF0123456789ABCD' || upper(lpad(to_hex(k + 1), 8, '0')) || "
            "'FEDCBA9876543210', 0, p FROM generate_series(0, " +
            std::to_string(payments - 1) + ") k, LATERAL (SELECT least(k / " +
            std::to_string(per_group) + ", " + std::to_string(groups - 1) +
            ") AS g) x, LATERAL (SELECT 11 + g % " + std::to_string(pos_count) + " AS p) y");
        // The parking schema has no index on the exit time; the run reads the
        // same with one (GATETALLY_CRASH_EXIT_TIME_INDEX=1).
        if (setting("GATETALLY_CRASH_EXIT_TIME_INDEX", 0) != 0)
            db_.exec("CREATE INDEX ON transaksi_parkir (waktu_keluar)");
        groups_ = std::stoi(db_.value(
            "SELECT count(DISTINCT (date(waktu_keluar), id_pintu_keluar)) FROM transaksi_parkir"));
    }
    ~Backlog() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    int payments() const { return payments_; }
    int groups() const { return groups_; }
    const fs::path &dir() const { return dir_; }
    fs::path reports() const { return dir_ / "bank_report"; }
    TestDatabase &db() { return db_; }
    RunPaths paths() const { return {dir_ / "server.ex", reports()}; }

    // Every payment unsettled again, no claim of them, an empty report
    // folder: a backlog never settled. Flushed before the server confirms it,
    // whatever the database sets.
    void reset() {
        db_.exec(
            "SET LOCAL synchronous_commit = on; UPDATE transaksi_parkir SET rep_has_settle = 0; "
            "DELETE FROM gatetally_claims");
        fs::remove_all(reports());
        fs::create_directories(reports());
    }

    ToolProcess start(const std::map<std::string, std::string> &env = {},
                      const std::vector<std::string> &wrapper = {},
                      const std::string &server_file = "server.ex") {
        return ToolProcess(dir_, env, wrapper, {}, server_file);
    }
    // A run of this backlog's database into another report folder.
    ToolProcess start_in(const fs::path &report_dir,
                         const std::map<std::string, std::string> &env = {}) {
        return ToolProcess(dir_, env, {}, report_dir);
    }

  private:
    TestDatabase db_;
    int payments_;
    int groups_ = 0;
    fs::path dir_;
};

// What the report folder holds.
struct Folder {
    std::map<std::string, int> final_records;  // record -> number of final files holding it
    std::set<std::string> pending_records;
    std::vector<std::string> finals, pendings, strays, faults;
};

Folder inspect(const fs::path &folder) {
    Folder f;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const bool pending =
            name.front() == '.' && name.size() > 8 && name.substr(name.size() - 8) == ".pending";
        const bool final_name =
            name.front() != '.' && name.size() >= 47 && name.substr(name.size() - 4) == ".txt";
        if (!pending && !final_name) {
            f.strays.push_back(name);
            continue;
        }
        (pending ? f.pendings : f.finals).push_back(name);
        const std::string content = read_file(entry.path());
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < content.size()) {
            const auto end = content.find("\r\n", at);
            if (end == std::string::npos) {
                f.faults.push_back(name + ": last line without CR LF");
                break;
            }
            lines.push_back(content.substr(at, end - at));
            at = end + 2;
        }
        if (pending) {
            // Cut short by a kill maybe: never sent, only its records count.
            for (std::size_t i = 1; i < lines.size(); ++i)
                f.pending_records.insert(lines[i]);
            continue;
        }
        if (lines.empty() || lines[0].size() < 13) {
            f.faults.push_back(name + ": no header");
            continue;
        }
        const std::string &header = lines[0];
        long long total = 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            total += amount_of(lines[i]);
            ++f.final_records[lines[i]];
        }
        const long long count = std::stoll(header.substr(0, header.size() - 10));
        if (count != static_cast<long long>(lines.size() - 1) ||
            std::stoll(header.substr(header.size() - 10)) != total)
            f.faults.push_back(name + ": header " + header + " for " +
                               std::to_string(lines.size() - 1) + " records totalling " +
                               std::to_string(total));
        if (lines.size() == 1)
            f.faults.push_back(name + ": a file without any record");
    }
    return f;
}

// The pending files whose records are settled: committed, their final names
// still to be given (a pending file is written whole before its commit).
bool committed_pending(Backlog &backlog, const std::string &name) {
    std::set<std::string> settled;
    for (const auto &row :
         backlog.db().query("SELECT rep_content FROM transaksi_parkir WHERE rep_has_settle = 1"))
        settled.insert(row[0].c_str());
    const std::string content = read_file(backlog.reports() / name);
    const auto end = content.find("\r\n", content.find("\r\n") + 2);
    const auto first = content.find("\r\n") + 2;
    return end != std::string::npos && settled.count(content.substr(first, end - first));
}

std::size_t committed_pending(Backlog &backlog, const Folder &f) {
    std::size_t committed = 0;
    for (const auto &name : f.pendings)
        committed += committed_pending(backlog, name);
    return committed;
}

// The invariants that hold at every moment; with `complete` also those that
// hold once a run has ended normally.
void check(Backlog &backlog, bool complete) {
    const Folder f = inspect(backlog.reports());
    std::set<std::string> settled;
    for (const auto &row :
         backlog.db().query("SELECT rep_content FROM transaksi_parkir WHERE rep_has_settle = 1"))
        settled.insert(row[0].c_str());
    for (const auto &fault : f.faults)
        ADD_FAILURE() << fault;
    for (const auto &stray : f.strays)
        ADD_FAILURE() << "left in the report folder: " << stray;
    int in_two = 0, unsettled_filed = 0, settled_missing = 0;
    for (const auto &[record, files] : f.final_records) {
        in_two += files > 1;
        unsettled_filed += !settled.count(record);
    }
    for (const auto &record : settled)
        if (!f.final_records.count(record) && (complete || !f.pending_records.count(record)))
            ++settled_missing;
    EXPECT_EQ(in_two, 0) << "records in more than one final file";
    EXPECT_EQ(unsettled_filed, 0) << "records of unsettled payments in final files";
    EXPECT_EQ(settled_missing, 0) << "settled payments whose record is in no final file"
                                  << (complete ? "" : " nor pending");
    if (complete) {
        EXPECT_EQ(settled.size(), static_cast<std::size_t>(backlog.payments()))
            << "payments left unsettled";
        EXPECT_TRUE(f.pendings.empty()) << "pending file left: " << f.pendings.front();
        EXPECT_EQ(f.finals.size(), static_cast<std::size_t>(backlog.groups()));
    } else {
        EXPECT_LE(f.pendings.size(), kMostPendingFiles) << "more than one batch a worker in flight";
        EXPECT_LE(committed_pending(backlog, f), static_cast<std::size_t>(kBatch))
            << "more than one batch committed without its final names";
    }
}

// The run that completes a trial: ends normally, leaves everything settled.
void complete_the_trial(Backlog &backlog) {
    const Ended ended = backlog.start().wait();
    EXPECT_EQ(ended.code, 0) << ended;
    check(backlog, true);
}

class Crashes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        backlog_ = new Backlog(setting("GATETALLY_CRASH_PAYMENTS", 2000),
                               setting("GATETALLY_CRASH_GROUPS", 200));
    }
    static void TearDownTestSuite() {
        delete backlog_;
        backlog_ = nullptr;
    }
    Backlog &backlog() { return *backlog_; }
    static Backlog *backlog_;
};
Backlog *Crashes::backlog_ = nullptr;

// The group a step test stops in: past the first few, so that settled groups
// stand before it.
constexpr int kStoppedGroup = 4;

std::map<std::string, std::string> crash_at(const std::string &step, int group = kStoppedGroup) {
    return {{"GATETALLY_CRASH_AT", step + ":" + std::to_string(group)}};
}

// The environment that makes the tool wait at `step` of `group`, having
// created the file `pause`, until the file is removed.
std::map<std::string, std::string> paused_at(const std::string &step, int group,
                                             const fs::path &pause) {
    auto env = crash_at(step, group);
    env["GATETALLY_CRASH_MODE"] = "pause";
    env["GATETALLY_CRASH_PAUSE_FILE"] = pause.string();
    return env;
}

// Whether the tool came to its pause (five minutes at most: a hang).
bool paused_in_time(const fs::path &pause) {
    const auto waited = Clock::now();
    while (!fs::exists(pause) && Clock::now() - waited < std::chrono::seconds(300))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fs::exists(pause);
}

// A server file beside the backlog's, `name` (proxied.ex), that points at
// the proxy's (or the pooler's) port instead of the server's.
void write_proxied_server_file(const fs::path &dir, int port,
                               const std::string &name = "proxied.ex") {
    std::istringstream lines(read_file(dir / "server.ex"));
    std::vector<std::string> line;
    for (std::string one; std::getline(lines, one);)
        line.push_back(one);
    ASSERT_EQ(line.size(), 5u);
    line[0] = "127.0.0.1\r";
    line[4] = std::to_string(port) + "\r";
    std::ofstream out(dir / name, std::ios::binary);
    for (const auto &one : line)
        out << one << '\n';
    out.close();
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
}

// Waits (five minutes at most: a hang) until no session but the asking one
// is connected to the database.
void wait_for_other_sessions_to_end(TestDatabase &db) {
    const auto since = Clock::now();
    while (db.value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid()") != "0") {
        ASSERT_LT(Clock::now() - since, std::chrono::seconds(300)) << "sessions stay";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// While the tool waits at its pause, the server is stopped at once and
// started again; then the tool goes on, to its end.
Ended stop_the_server_under(ToolProcess &tool, const fs::path &pause) {
    stop_server();
    start_server();
    fs::remove(pause);
    return tool.wait();
}

TEST_F(Crashes, KilledAtEachStepOfAGroupTheNextRunCompletes) {
    for (const std::string &step : kSteps) {
        SCOPED_TRACE(step);
        backlog().reset();
        const Ended killed = backlog().start(crash_at(step)).wait();
        ASSERT_TRUE(killed.signalled && killed.signal == SIGKILL) << killed;
        check(backlog(), false);
        const Folder f = inspect(backlog().reports());
        const bool committed =
            std::string(step) == "committed" || std::string(step) == "final-named";
        const bool written = std::string(step) != "claimed";
        // The group is one of the run's first batch: its files are written
        // together once its groups are claimed, committed together, then
        // renamed one by one. (Workers may have written files of later
        // batches ahead.)
        const std::size_t batch_written = written ? kBatch : 0;
        const std::size_t renamed = std::string(step) == "final-named" ? kStoppedGroup : 0u;
        EXPECT_GE(f.pendings.size(), batch_written - renamed);
        EXPECT_EQ(committed_pending(backlog(), f), committed ? kBatch - renamed : 0u);
        EXPECT_EQ(f.finals.size(), std::string(step) == "final-named" ? kStoppedGroup : 0u);
        // The batch's claim died with the process: its rows are free again.
        const int per_group = backlog().payments() / backlog().groups();
        EXPECT_EQ(
            backlog().db().value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"),
            std::to_string(per_group * (committed ? kBatch : 0)));

        const Ended next = backlog().start().wait();
        EXPECT_EQ(next.code, 0) << next;
        if (written) {
            EXPECT_NE(next.out.find(committed ? ": committed, " : "never committed, removed"),
                      std::string::npos)
                << next;
        }
        check(backlog(), true);
    }
}

TEST_F(Crashes, ServerStoppedAtEachStepOfAGroupTheNextRunCompletes) {
    const fs::path pause = backlog().dir() / "paused";
    for (const std::string &step : kSteps) {
        SCOPED_TRACE(step);
        backlog().reset();
        ToolProcess tool = backlog().start(paused_at(step, kStoppedGroup, pause));
        ASSERT_TRUE(paused_in_time(pause)) << tool.wait();
        const Ended ended = stop_the_server_under(tool, pause);
        EXPECT_FALSE(ended.hung) << ended;
        EXPECT_EQ(ended.code, 1) << ended;
        const bool committed =
            std::string(step) == "committed" || std::string(step) == "final-named";
        if (!committed) {
            // The commit never reached the server: the run asked again once
            // the server was back, and removed the group's pending file.
            // (Or it was lost before the commit was sent.)
            const bool in_doubt =
                ended.err.find("lost while the group was being committed") != std::string::npos;
            if (in_doubt)
                EXPECT_NE(ended.err.find("removed (its payments stay unsettled)"),
                          std::string::npos)
                    << ended;
            else
                EXPECT_NE(ended.err.find("lost before the group was committed; nothing of it is "
                                         "marked"),
                          std::string::npos)
                    << ended;
        }
        check(backlog(), false);
        // Between the commit and the placing's record, the placing can't
        // be recorded while the server is down: the committed pending
        // files stay for the next run. (Once it is recorded, the renames
        // need no server.)
        if (std::string(step) == "committed") {
            EXPECT_NE(ended.err.find("the placing of their report files could not be recorded"),
                      std::string::npos)
                << ended;
        } else {
            EXPECT_TRUE(inspect(backlog().reports()).pendings.empty());
        }
        complete_the_trial(backlog());
    }
}

// Points inside the run's work on several connections: a worker's
// connection just opened (no group claimed yet), a group claimed on its
// worker's connection while the groups before it may still be written and
// committed, and a day's candidates read ahead while the day before it is
// claimed. The tool killed there, or the server stopped there, the next
// run completes; files and marks stand as far as the groups before it came.
TEST_F(Crashes, KilledOrServerStoppedInsideTheWorkOnSeveralConnections) {
    struct Point {
        const char *step;
        int index;  // the worker, from 1, or the group
    } points[] = {{"worker-opened", 2},
                  {"claimed-ahead", kStoppedGroup + 2},
                  {"day-read-ahead", 3}};  // the day, from 1
    const fs::path pause = backlog().dir() / "paused";
    for (const auto &point : points) {
        for (const bool server_stops : {false, true}) {
            SCOPED_TRACE(std::string(point.step) +
                         (server_stops ? ", server stopped" : ", killed"));
            backlog().reset();
            ToolProcess tool =
                backlog().start(server_stops ? paused_at(point.step, point.index, pause)
                                             : crash_at(point.step, point.index));
            if (server_stops) {
                ASSERT_TRUE(paused_in_time(pause)) << tool.wait();
                const Ended ended = stop_the_server_under(tool, pause);
                EXPECT_FALSE(ended.hung) << ended;
                EXPECT_EQ(ended.code, 1) << ended;
            } else {
                const Ended killed = tool.wait();
                ASSERT_TRUE(killed.signalled && killed.signal == SIGKILL) << killed;
            }
            check(backlog(), false);
            const Folder f = inspect(backlog().reports());
            const std::string settled = backlog().db().value(
                "SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1");
            const int per_group = backlog().payments() / backlog().groups();
            if (std::string(point.step) == "worker-opened") {
                EXPECT_TRUE(f.finals.empty());
                EXPECT_TRUE(f.pendings.empty());
                EXPECT_EQ(settled, "0");
            } else if (std::string(point.step) == "day-read-ahead") {
                // Only the run's own connection waits there: the workers
                // go on claiming, reading the later days themselves, and
                // the run's thread commits their batches, so the stop
                // lands wherever a busy or an idle machine has brought
                // them. What stands is checked above; the run after it
                // completes.
            } else {
                // No group after the one claimed ahead has a file or a mark.
                EXPECT_LT(f.finals.size(), static_cast<std::size_t>(point.index));
                EXPECT_LT(std::stoi(settled), per_group * point.index);
            }
            complete_the_trial(backlog());
        }
    }
}

// The length of a whole run over the backlog, to aim random moments within:
// the shortest of three, as the machine may be busy.
double whole_run_seconds(Backlog &backlog) {
    double shortest = 1e9;
    for (int i = 0; i < 3; ++i) {
        backlog.reset();
        const Ended ended = backlog.start().wait();
        EXPECT_EQ(ended.code, 0) << ended;
        check(backlog, true);
        shortest = std::min(shortest, ended.seconds);
    }
    return shortest;
}

// Random moments of a run, from its start, to aim kills and stops at: within
// a whole run as measured, and within the shortest run seen to end by itself
// before its moment since (a machine busy while the runs were measured makes
// later runs shorter). However the machine's load changes, most moments
// then fall inside a run.
class Moments {
  public:
    explicit Moments(double whole) : whole_(whole) {}
    double whole() const { return whole_; }
    // The next moment; waits until it has come.
    void wait_for_next() {
        last_ = std::uniform_real_distribution<double>(0.0, whole_)(random_);
        std::this_thread::sleep_for(std::chrono::duration<double>(last_));
    }
    // The run of the last moment had ended by itself before it.
    void ended_before() { whole_ = std::min(whole_, last_); }

  private:
    double whole_;
    double last_ = 0;
    std::mt19937 random_{std::random_device{}()};
};

// Whether to run another trial: `trials` of them, and while no more than a
// third of them (`landed`) fell inside a run, as many again twice at most.
bool another_trial(int trial, int trials, int landed) {
    return trial < trials || (landed <= trials / 3 && trial < 3 * trials);
}

// The invariants over several report folders, for records that several
// payments may carry: a record stands in final files at most as often as
// payments carrying it are settled, and (`complete`) exactly as often, with
// every payment settled, one final file per group and no pending file left.
void check_across(Backlog &backlog, const std::vector<fs::path> &folders, bool complete) {
    std::map<std::string, int> in_finals;
    std::set<std::string> in_pending;
    std::size_t finals = 0, pendings = 0;
    for (const auto &folder : folders) {
        const Folder f = inspect(folder);
        for (const auto &fault : f.faults)
            ADD_FAILURE() << fault;
        for (const auto &stray : f.strays)
            ADD_FAILURE() << "left in " << folder << ": " << stray;
        for (const auto &[record, lines] : f.final_records)
            in_finals[record] += lines;
        in_pending.insert(f.pending_records.begin(), f.pending_records.end());
        finals += f.finals.size();
        pendings += f.pendings.size();
    }
    std::map<std::string, int> settled;
    int all_settled = 0;
    for (const auto &row : backlog.db().query(
             "SELECT rep_content, count(*) FROM transaksi_parkir WHERE rep_has_settle = 1 "
             "GROUP BY rep_content")) {
        settled[row[0].c_str()] = row[1].as<int>();
        all_settled += row[1].as<int>();
    }
    int doubled = 0, missing = 0;
    for (const auto &[record, lines] : in_finals)
        doubled += lines > settled[record];
    for (const auto &[record, payments] : settled)
        if (in_finals[record] < payments && (complete || !in_pending.count(record)))
            ++missing;
    EXPECT_EQ(doubled, 0) << "records in final files more often than their payments are settled";
    EXPECT_EQ(missing, 0) << "settled payments whose record is in no final file"
                          << (complete ? "" : " nor pending");
    if (complete) {
        EXPECT_EQ(all_settled, backlog.payments()) << "payments left unsettled";
        EXPECT_EQ(pendings, 0u) << "pending files left";
        EXPECT_EQ(finals, static_cast<std::size_t>(backlog.groups()));
    }
}

// One database settled from two report folders (the timer's and the
// window's, say): a run in the first goes down with the server at each step
// of a group, then a run from the second, then the first's again. The server
// hands out the lost claim's transaction id again after its crash, to a
// claim of the second folder's run: nothing of one folder's files may be
// taken for the other's.
TEST_F(Crashes, OneDatabaseFromTwoFoldersThroughServerCrashes) {
    const fs::path pause = backlog().dir() / "paused";
    const fs::path second = backlog().dir() / "bank_report.window";
    for (const std::string &step : kSteps) {
        SCOPED_TRACE(step);
        backlog().reset();
        fs::remove_all(second);
        fs::create_directories(second);
        // One group after another, so that nothing the group's claim wrote
        // is on the server's disk when it stops: the claim's transaction id
        // is lost, and handed out again.
        auto env = paused_at(step, kStoppedGroup, pause);
        env["GATETALLY_CONNECTIONS"] = "1";
        ToolProcess tool = backlog().start(env);
        ASSERT_TRUE(paused_in_time(pause)) << tool.wait();
        // The server and the tool go down together (a power loss): the
        // pending file stays for a later run of this folder.
        stop_server();
        tool.kill_now();
        tool.wait();
        start_server();
        fs::remove(pause);
        check_across(backlog(), {backlog().reports(), second}, false);
        const Ended other = backlog().start_in(second).wait();
        EXPECT_EQ(other.code, 0) << other;
        check_across(backlog(), {backlog().reports(), second}, false);
        const Ended again = backlog().start().wait();
        EXPECT_EQ(again.code, 0) << again;
        check_across(backlog(), {backlog().reports(), second}, true);
    }
    fs::remove_all(second);
}

// Two payments of different days carrying the same record: the tool killed,
// or the server stopped, at each step of a group of the later day. A record
// text proves nothing about whose claim a pending file is.
TEST_F(Crashes, PaymentsSharingRecordsThroughKillsAndServerCrashes) {
    Backlog shared(400, 40);
    // Every payment of the second day carries the record of one of the first.
    const int per_day = shared.payments() / 4;
    shared.db().exec(
        "UPDATE transaksi_parkir a SET rep_content = b.rep_content FROM "
        "transaksi_parkir b WHERE b.id = a.id - " +
        std::to_string(per_day) + " AND date(a.waktu_keluar) = '2018-10-02'");
    const int group = kPosCount + kStoppedGroup;  // a group of the second day
    const fs::path pause = shared.dir() / "paused";
    for (const std::string &step : kSteps) {
        for (const bool server_stops : {false, true}) {
            SCOPED_TRACE(std::string(step) + (server_stops ? ", server stopped" : ", killed"));
            shared.reset();
            ToolProcess tool =
                shared.start(server_stops ? paused_at(step, group, pause) : crash_at(step, group));
            if (server_stops) {
                ASSERT_TRUE(paused_in_time(pause)) << tool.wait();
                EXPECT_FALSE(stop_the_server_under(tool, pause).hung);
            } else {
                const Ended killed = tool.wait();
                ASSERT_TRUE(killed.signalled && killed.signal == SIGKILL) << killed;
            }
            check_across(shared, {shared.reports()}, false);
            const Ended next = shared.start().wait();
            EXPECT_EQ(next.code, 0) << next;
            check_across(shared, {shared.reports()}, true);
        }
    }
}

// The report folder moved away and a new one made in its place
// (`mv bank_report bank_report.sent; mkdir bank_report`) while a run is at
// each step of a group: a file is always finished in the folder it was
// written in, and a group whose file would stand in the moved folder before
// its commit is rolled back.
TEST_F(Crashes, ReportFolderMovedAwayDuringARunAtEachStep) {
    const fs::path pause = backlog().dir() / "paused";
    const fs::path sent = backlog().dir() / "bank_report.sent";
    for (const std::string &step : kSteps) {
        SCOPED_TRACE(step);
        backlog().reset();
        fs::remove_all(sent);
        ToolProcess tool = backlog().start(paused_at(step, kStoppedGroup, pause));
        ASSERT_TRUE(paused_in_time(pause)) << tool.wait();
        fs::rename(backlog().reports(), sent);
        fs::create_directory(backlog().reports());
        fs::remove(pause);
        const Ended moved = tool.wait();
        EXPECT_FALSE(moved.hung) << moved;
        EXPECT_EQ(moved.code, 1) << moved;
        EXPECT_NE(moved.err.find("was moved or replaced during the run; nothing of this group is "
                                 "marked"),
                  std::string::npos)
            << moved;
        check_across(backlog(), {backlog().reports(), sent}, false);
        EXPECT_TRUE(inspect(sent).pendings.empty());
        const Ended next = backlog().start().wait();
        EXPECT_EQ(next.code, 0) << next;
        check_across(backlog(), {backlog().reports(), sent}, true);
    }
    fs::remove_all(sent);
}

// Two databases settled into one report folder: a pending file of one is
// left to that database's runs by the other's, with one warning, and put in
// place by the next run of its own.
TEST_F(Crashes, TwoDatabasesShareOneReportFolder) {
    backlog().reset();
    const Ended killed = backlog().start(crash_at("committed")).wait();
    ASSERT_TRUE(killed.signalled && killed.signal == SIGKILL) << killed;
    ASSERT_GE(inspect(backlog().reports()).pendings.size(), std::size_t{kBatch});

    Backlog other(40, 4);
    // Its merchants differ, so its files' names do.
    other.db().exec(
        "UPDATE transaksi_parkir SET rep_content = overlay(rep_content placing 'ANOTHERM' from 3)");
    const auto before = inspect(backlog().reports());
    const Ended theirs =
        ToolProcess(other.dir(), {}, {}, backlog().reports(), other.dir() / "server.ex").wait();
    EXPECT_EQ(theirs.code, 0) << theirs;
    EXPECT_NE(theirs.err.find("warning: " + std::to_string(before.pendings.size()) +
                              " pending report file(s) of another database in the "
                              "report folder"),
              std::string::npos)
        << theirs;
    const auto after = inspect(backlog().reports());
    EXPECT_EQ(after.pendings, before.pendings);
    EXPECT_EQ(after.finals.size(), before.finals.size() + other.groups());
    // The other database's files go to its bank; this database's run goes on.
    for (const auto &name : after.finals)
        if (std::find(before.finals.begin(), before.finals.end(), name) == before.finals.end())
            fs::remove(backlog().reports() / name);
    complete_the_trial(backlog());
}

// Every final file of the report folder moved into `sent`, as an operator
// does who has sent them to the bank.
void move_final_files(const fs::path &reports, const fs::path &sent) {
    fs::create_directories(sent);
    for (const auto &name : inspect(reports).finals)
        fs::rename(reports / name, sent / name);
}

// The tool killed at random moments, each time followed by the operator's
// usual step, every final file moved out of the report folder (sent), and
// a run that completes the work: a payment stands in one file at most,
// across the sent files and the folder. GATETALLY_CRASH_SENT_TRIALS trials
// (default 20; the long form of docs/settlement-safety.md runs 200).
TEST_F(Crashes, KilledAtRandomMomentsThenSentFilesMovedOutNoPaymentTwice) {
    const fs::path sent = backlog().dir() / "sent";
    const int trials = setting("GATETALLY_CRASH_SENT_TRIALS", 20);
    Moments moments(whole_run_seconds(backlog()));
    int killed_in_run = 0, trial = 0;
    for (; another_trial(trial, trials, killed_in_run); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        backlog().reset();
        fs::remove_all(sent);
        ToolProcess tool = backlog().start();
        moments.wait_for_next();
        tool.kill_now();
        const Ended ended = tool.wait();
        killed_in_run += ended.signalled;
        if (!ended.signalled)
            moments.ended_before();
        move_final_files(backlog().reports(), sent);
        check_across(backlog(), {backlog().reports(), sent}, false);
        // A kill between the placing's record and the rename leaves the
        // very pending file recorded then: it is renamed now.
        const Ended next = backlog().start().wait();
        EXPECT_EQ(next.code, 0) << next;
        check_across(backlog(), {backlog().reports(), sent}, true);
        if (::testing::Test::HasFailure())
            break;
    }
    std::cout << "killed " << killed_in_run << " of " << trial << " runs before their end\n";
    EXPECT_GT(killed_in_run, trials / 3);
    fs::remove_all(sent);
}

// Killed once the first batch is committed (its files pending, or some of
// them named), then every settled payment set back to unsettled by hand and
// every final file moved out as sent: the next run puts the committed files
// in place and settles the rest of the backlog, but leaves every payment set
// back unsettled, each group named with its earlier file: the claims that
// recorded their records were committed with their marks, whether or not
// their files were in place. So does a run after all of them were sent. No
// record stands in two files across the folder and the sent ones.
TEST_F(Crashes, KilledAfterACommitPaymentsSetBackAreNotSentTwice) {
    const fs::path sent = backlog().dir() / "sent";
    const int per_group = backlog().payments() / backlog().groups();
    for (const std::string step : {"committed", "final-named"}) {
        SCOPED_TRACE(step);
        backlog().reset();
        fs::remove_all(sent);
        const Ended killed = backlog().start(crash_at(step)).wait();
        ASSERT_TRUE(killed.signalled && killed.signal == SIGKILL) << killed;
        move_final_files(backlog().reports(), sent);
        const std::string set_back =
            "SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle "
            "= 0";
        backlog().db().exec(
            "UPDATE transaksi_parkir SET rep_has_settle = 0 WHERE rep_has_settle = 1");
        const Ended next = backlog().start().wait();
        EXPECT_EQ(next.code, 1) << next;
        EXPECT_NE(next.out.find(": committed, put in place as "), std::string::npos) << next;
        EXPECT_EQ(backlog().db().value(set_back), std::to_string(per_group * kBatch));
        // Each group of the batch skipped, its payments counted, its file named.
        const std::string skipped = " was skipped: " + std::to_string(per_group) +
                                    " payments set back to unsettled have their records in the "
                                    "report file ";
        std::size_t left = 0;
        for (auto at = next.err.find(skipped); at != std::string::npos;
             at = next.err.find(skipped, at + 1))
            ++left;
        EXPECT_EQ(left, static_cast<std::size_t>(kBatch)) << next;
        // Once more after every file was sent, whatever the minute: nothing
        // of them is written again.
        move_final_files(backlog().reports(), sent);
        const Ended again = backlog().start().wait();
        EXPECT_EQ(again.code, 1) << again;
        EXPECT_NE(again.err.find(skipped), std::string::npos) << again;
        EXPECT_EQ(backlog().db().value(set_back), std::to_string(per_group * kBatch));
        const Folder here = inspect(backlog().reports()), away = inspect(sent);
        std::map<std::string, int> records = here.final_records;
        for (const auto &[record, files] : away.final_records)
            records[record] += files;
        int in_two = 0;
        for (const auto &[record, files] : records)
            in_two += files > 1;
        EXPECT_EQ(in_two, 0) << "records in more than one final file";
        EXPECT_EQ(records.size(), static_cast<std::size_t>(backlog().payments()));
        EXPECT_TRUE(here.pendings.empty());
        EXPECT_TRUE(here.finals.empty());
        EXPECT_EQ(away.finals.size(), static_cast<std::size_t>(backlog().groups()));
        if (::testing::Test::HasFailure())
            break;
    }
    fs::remove_all(sent);
}

// Pending files of committed claims copied into a second report folder of
// the same database (cp -a, rsync, a backup restored), the copy's folder
// run before or after the own one: each file is placed in its own folder
// only, the copy left with an error that names both folders.
TEST_F(Crashes, PendingFilesCopiedIntoASecondFolderArePlacedOnlyInTheirOwn) {
    const fs::path copy = backlog().dir() / "bank_report.copy";
    for (const bool copy_first : {true, false}) {
        SCOPED_TRACE(copy_first ? "the copy's folder first" : "the own folder first");
        backlog().reset();
        fs::remove_all(copy);
        const Ended killed = backlog().start(crash_at("committed")).wait();
        ASSERT_TRUE(killed.signalled && killed.signal == SIGKILL) << killed;
        // The batch committed; the others' pending files, never committed,
        // are removed by either folder's run.
        std::vector<std::string> pendings;
        for (const auto &name : inspect(backlog().reports()).pendings)
            if (committed_pending(backlog(), name))
                pendings.push_back(name);
        ASSERT_EQ(pendings.size(), std::size_t{kBatch});
        fs::copy(backlog().reports(), copy, fs::copy_options::recursive);
        for (const auto &name : inspect(copy).finals)
            fs::remove(copy / name);
        const Ended first = copy_first ? backlog().start_in(copy).wait() : backlog().start().wait();
        const Ended second =
            copy_first ? backlog().start().wait() : backlog().start_in(copy).wait();
        const Ended &in_copy = copy_first ? first : second;
        const Ended &own = copy_first ? second : first;
        EXPECT_EQ(own.code, 0) << own;
        EXPECT_EQ(in_copy.code, 1) << in_copy;
        EXPECT_NE(in_copy.err.find("its claim was committed in the report folder " +
                                   fs::absolute(backlog().reports()).string() + " (posix:"),
                  std::string::npos)
            << in_copy;
        EXPECT_NE(in_copy.err.find("not in this one, " + fs::absolute(copy).string() + " (posix:"),
                  std::string::npos)
            << in_copy;
        EXPECT_EQ(inspect(copy).pendings, pendings);
        check_across(backlog(), {backlog().reports(), copy}, false);
        // The operator removes the copies, as the message says.
        for (const auto &name : pendings)
            fs::remove(copy / name);
        check_across(backlog(), {backlog().reports(), copy}, true);
    }
    fs::remove_all(copy);
}

// A sent file's bytes put back under its pending name (a backup restored,
// a copy made before the file was placed): never placed again.
TEST_F(Crashes, SentFilePutBackUnderItsPendingNameIsNotPlacedAgain) {
    const fs::path sent = backlog().dir() / "sent";
    backlog().reset();
    fs::remove_all(sent);
    // In turn, one group a transaction: the one pending file is committed.
    auto env = crash_at("committed");
    env["GATETALLY_CONNECTIONS"] = "1";
    const Ended killed = backlog().start(env).wait();
    ASSERT_TRUE(killed.signalled && killed.signal == SIGKILL) << killed;
    ASSERT_EQ(inspect(backlog().reports()).pendings.size(), 1u);
    const std::string pending = inspect(backlog().reports()).pendings.front();
    complete_the_trial(backlog());
    move_final_files(backlog().reports(), sent);
    const std::string final_name = pending.substr(1, pending.find(".txt.") + 3);
    ASSERT_TRUE(fs::exists(sent / final_name)) << final_name;
    fs::copy_file(sent / final_name, backlog().reports() / pending);
    const Ended again = backlog().start().wait();
    EXPECT_EQ(again.code, 1) << again;
    EXPECT_NE(again.err.find("its claim was placed as " + final_name + " at "), std::string::npos)
        << again;
    EXPECT_NE(again.err.find("Was " + final_name + " sent to the bank? If it was, remove " +
                             pending + "; if not, rename " + pending + " to " + final_name),
              std::string::npos)
        << again;
    EXPECT_EQ(inspect(backlog().reports()).pendings, std::vector<std::string>{pending});
    check_across(backlog(), {backlog().reports(), sent}, false);
    fs::remove(backlog().reports() / pending);
    check_across(backlog(), {backlog().reports(), sent}, true);
    fs::remove_all(sent);
}

// The database renamed after a crash that left committed pending files
// (ALTER DATABASE ... RENAME; a backup restored under another name or
// server alike): its next run finishes its own files.
TEST_F(Crashes, DatabaseRenamedAfterACrashFinishesItsPendingFiles) {
    Backlog renamed(200, 20);
    const Ended killed = renamed.start(crash_at("committed")).wait();
    ASSERT_TRUE(killed.signalled && killed.signal == SIGKILL) << killed;
    ASSERT_FALSE(inspect(renamed.reports()).pendings.empty());
    const std::string old_name = renamed.db().name(), new_name = old_name + "_renamed";
    auto rename_database = [&](const std::string &from, const std::string &to) {
        pqxx::connection admin("dbname=postgres");
        pqxx::nontransaction work(admin);
        work.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " +
                  work.quote(from) + " AND pid <> pg_backend_pid()");
        // Ended sessions leave the list a moment later (five minutes at
        // most: a session that stays fails the rename below, naming it).
        for (const auto since = Clock::now();
             Clock::now() - since < std::chrono::seconds(300) &&
             work.exec("SELECT FROM pg_stat_activity WHERE datname = " + work.quote(from)).size() >
                 0;)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        work.exec("ALTER DATABASE " + work.esc(from) + " RENAME TO " + work.esc(to));
    };
    rename_database(old_name, new_name);
    // The server file names the database by its new name.
    std::string server = read_file(renamed.dir() / "server.ex");
    server.replace(server.find("\r\n" + old_name + "\r\n") + 2, old_name.size(), new_name);
    {
        std::ofstream out(renamed.dir() / "server.ex", std::ios::binary | std::ios::trunc);
        out << server;
    }
    const Ended next = renamed.start().wait();
    rename_database(new_name, old_name);
    EXPECT_EQ(next.code, 0) << next;
    EXPECT_EQ(next.err.find("of another database"), std::string::npos) << next;
    check(renamed, true);
}

// `trials` runs over `backlog`, each killed with SIGKILL at a random moment
// of a whole run, then checked, then completed and checked again.
void kill_at_random_moments(Backlog &backlog, int trials) {
    Moments moments(whole_run_seconds(backlog));
    const double whole = moments.whole();
    int killed_in_run = 0;
    int trial = 0;
    for (; another_trial(trial, trials, killed_in_run); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        backlog.reset();
        ToolProcess tool = backlog.start();
        moments.wait_for_next();
        tool.kill_now();
        const Ended ended = tool.wait();
        killed_in_run += ended.signalled;
        if (!ended.signalled)
            moments.ended_before();
        check(backlog, false);
        complete_the_trial(backlog);
        if (::testing::Test::HasFailure())
            break;
    }
    std::cout << "killed " << killed_in_run << " of " << trial << " runs before their end "
              << "(a whole run: " << whole << " s, at the end " << moments.whole() << " s, "
              << backlog.groups() << " groups, " << backlog.payments() << " payments)\n";
    // Most moments fall inside a run.
    EXPECT_GT(killed_in_run, trials / 3);
}

// The same with the database server stopped at once and started again.
void stop_the_server_at_random_moments(Backlog &backlog, int trials) {
    Moments moments(whole_run_seconds(backlog));
    int failed_runs = 0, in_doubt = 0;
    int trial = 0;
    for (; another_trial(trial, trials, failed_runs); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        backlog.reset();
        ToolProcess tool = backlog.start();
        moments.wait_for_next();
        const bool ran_past = tool.ended();
        stop_server();
        start_server();
        const Ended ended = tool.wait();
        EXPECT_FALSE(ended.hung) << ended;
        EXPECT_TRUE(ended.code == 0 || ended.code == 1) << ended;
        failed_runs += ended.code == 1;
        if (ran_past)
            moments.ended_before();
        in_doubt += ended.err.find("being committed") != std::string::npos;
        check(backlog, false);
        complete_the_trial(backlog);
        if (::testing::Test::HasFailure())
            break;
    }
    std::cout << "the server stopped under " << failed_runs << " of " << trial
              << " runs before their end, " << in_doubt << " times while a group committed ("
              << backlog.groups() << " groups, " << backlog.payments() << " payments)\n";
    EXPECT_GT(failed_runs, trials / 3);
}

TEST_F(Crashes, KilledAtRandomMomentsTheNextRunCompletes) {
    kill_at_random_moments(backlog(), setting("GATETALLY_CRASH_TRIALS", 50));
}

TEST_F(Crashes, ServerStoppedAtRandomMomentsTheNextRunCompletes) {
    stop_the_server_at_random_moments(backlog(), setting("GATETALLY_CRASH_TRIALS", 50));
}

// A database or a role whose commits the server confirms before they are on
// its disk (synchronous_commit = off, as an operator may set it for speed),
// and the server stopped at once at a random moment of a run: still no
// payment in two files, none settled without one. The tool's sessions wait
// for the flush themselves; otherwise a group's commit that the server had
// confirmed, and then lost, left the group's final file standing while its
// payments were unsettled again, and the next run settled them into a
// second file.
TEST_F(Crashes, SynchronousCommitOffServerStoppedAtRandomMomentsNoPaymentTwice) {
    TestDatabase &db = backlog().db();
    const struct {
        std::string set, reset;
    } settings[] = {
        {"ALTER DATABASE " + db.name() + " SET synchronous_commit = off",
         "ALTER DATABASE " + db.name() + " RESET synchronous_commit"},
        {"ALTER ROLE CURRENT_USER IN DATABASE " + db.name() + " SET synchronous_commit = off",
         "ALTER ROLE CURRENT_USER IN DATABASE " + db.name() + " RESET synchronous_commit"},
    };
    struct Reset {
        TestDatabase &db;
        const decltype(settings) &all;
        ~Reset() {
            for (const auto &setting : all)
                db.exec(setting.reset);
        }
    } reset{db, settings};
    const int trials =
        std::getenv("GATETALLY_CRASH_TRIALS") ? setting("GATETALLY_CRASH_TRIALS", 20) : 20;
    int failed_runs = 0, runs = 0;
    for (const auto &setting : settings) {
        SCOPED_TRACE(setting.set);
        db.exec(setting.set);
        ASSERT_EQ(db.value("SHOW synchronous_commit"), "off");
        Moments moments(whole_run_seconds(backlog()));
        int failed_here = 0;
        for (int trial = 0; another_trial(trial, trials / 2, failed_here); ++trial, ++runs) {
            SCOPED_TRACE("trial " + std::to_string(trial));
            backlog().reset();
            ToolProcess tool = backlog().start();
            moments.wait_for_next();
            const bool ran_past = tool.ended();
            stop_server();
            start_server();
            const Ended ended = tool.wait();
            EXPECT_FALSE(ended.hung) << ended;
            failed_runs += ended.code == 1;
            failed_here += ended.code == 1;
            if (ran_past)
                moments.ended_before();
            check(backlog(), false);
            complete_the_trial(backlog());
            if (HasFailure())
                return;
        }
        db.exec(setting.reset);
    }
    std::cout << "synchronous_commit off: the server stopped under " << failed_runs << " of "
              << runs << " runs before their end\n";
    EXPECT_GT(failed_runs, trials / 3);
}

// Two runs at once: exactly one settles, the other stops at once saying a
// run is in progress; no empty or duplicate file.
TEST_F(Crashes, TwoCommandLinesStartedTogetherOnlyOneSettles) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        backlog().reset();
        ToolProcess first = backlog().start();
        ToolProcess second = backlog().start();
        const Ended a = first.wait(), b = second.wait();
        EXPECT_EQ(std::min(a.code, b.code), 0) << a << b;
        const Ended &loser = a.code == 0 ? b : a;
        EXPECT_EQ(loser.code, 1) << loser;
        EXPECT_NE(loser.err.find("a settlement run is already in progress"), std::string::npos)
            << loser;
        EXPECT_EQ(loser.out, "") << loser;
        check(backlog(), true);
    }
}

class Silent : public RunObserver {
  public:
    std::function<void(const std::string &)> on_line;
    void log_line(const std::string &line) override {
        if (on_line)
            on_line(line);
    }
    void progress_maximum(int) override {}
    void progress_position(int) override {}
};

TEST_F(Crashes, CommandLineAndCoreTogetherOnlyOneSettles) {
    // The command line holds the run (paused at its first group's claim);
    // the core's run stops at once.
    {
        backlog().reset();
        const fs::path pause = backlog().dir() / "paused";
        ToolProcess tool = backlog().start(paused_at("claimed", 1, pause));
        while (!fs::exists(pause))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Settlement core;
        Silent quiet;
        std::string error;
        try {
            core.run(backlog().paths(), quiet);
        } catch (const RunError &e) {
            error = e.what();
        }
        EXPECT_NE(error.find("a settlement run is already in progress"), std::string::npos)
            << error;
        fs::remove(pause);
        const Ended ended = tool.wait();
        EXPECT_EQ(ended.code, 0) << ended;
        check(backlog(), true);
    }
    // The core holds the run; the command line stops at once.
    {
        backlog().reset();
        Settlement core;
        Silent hook;
        std::optional<Ended> other;
        hook.on_line = [&](const std::string &line) {
            if (!other && line.rfind("POS ", 0) == 0)
                other = backlog().start().wait();
        };
        EXPECT_NO_THROW(core.run(backlog().paths(), hook));
        ASSERT_TRUE(other);
        EXPECT_EQ(other->code, 1) << *other;
        EXPECT_NE(other->err.find("a settlement run is already in progress"), std::string::npos)
            << *other;
        check(backlog(), true);
    }
}

// A folder flush that fails (an I/O error injected into the real call):
// before the commit the group is not marked; after it the run ends with an
// error and the next run finishes the group.
TEST_F(Crashes, FolderFlushThatFailsFailsItsGroup) {
    // Per group three fsync calls: the file, the folder before the commit,
    // the folder after the final name.
    struct Case {
        int fsync_call;
        bool committed;
    } cases[] = {{3 * 2 + 2, false}, {3 * 2 + 3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fsync_call);
        backlog().reset();
        // In turn, where the flushes come one group after another
        // (FolderFlushThatFailsFailsItsBatch: in batches).
        const Ended ended =
            backlog()
                .start({{"GATETALLY_CONNECTIONS", "1"}},
                       {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                        "inject=fsync:error=EIO:when=" + std::to_string(c.fsync_call)})
                .wait();
        EXPECT_EQ(ended.code, 1) << ended;
        EXPECT_NE(ended.err.find("Input/output error"), std::string::npos) << ended;
        const int per_group = backlog().payments() / backlog().groups();
        EXPECT_EQ(
            backlog().db().value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"),
            std::to_string(per_group * (2 + c.committed)));
        // After the commit the file has its final name before the flush
        // that failed: nothing stays pending.
        EXPECT_TRUE(inspect(backlog().reports()).pendings.empty());
        if (c.committed) {
            EXPECT_NE(ended.err.find("has its final name"), std::string::npos) << ended;
        }
        check(backlog(), false);
        complete_the_trial(backlog());
    }
}

// A role that runs settlements with the tool's rights and no more, owning no
// table (row-level security applies to it), and a server file "role.ex" for
// it beside the backlog's. Dropped after the backlog's database.
class SettlingRole {
  public:
    explicit SettlingRole(Backlog &backlog)
        : name_("gatetally_settler_" + backlog.db().name().substr(10)) {
        backlog.db().exec(
            "CREATE ROLE " + name_ + " LOGIN PASSWORD '" + kPassword +
            "'; GRANT SELECT ON transaksi_parkir, config_pos_hardware, nama_pos "
            "TO " +
            name_ + "; GRANT UPDATE (rep_has_settle) ON transaksi_parkir TO " + name_ +
            "; GRANT SELECT, INSERT, UPDATE (placed_at, placed_from) ON gatetally_claims TO " +
            name_);
        backlog.db().write_server_file(backlog.dir() / "role.ex", kPassword);
    }
    ~SettlingRole() {
        try {
            pqxx::connection admin("dbname=postgres");
            pqxx::nontransaction work(admin);
            work.exec("DROP ROLE IF EXISTS " + name_);
        } catch (...) {
        }
    }
    SettlingRole(const SettlingRole &) = delete;
    SettlingRole &operator=(const SettlingRole &) = delete;

    const std::string &name() const { return name_; }
    // `sql` with {role} and {db} replaced.
    std::string sql(std::string text, Backlog &backlog) const {
        for (const auto &[mark, value] :
             {std::pair<std::string, std::string>{"{role}", name_}, {"{db}", backlog.db().name()}})
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, mark.size(), value);
        return text;
    }
    // The environment of a run as this role, in turn or in batches.
    std::map<std::string, std::string> env(bool in_turn,
                                           std::map<std::string, std::string> more = {}) const {
        more["PGUSER"] = name_;
        if (in_turn)
            more["GATETALLY_CONNECTIONS"] = "1";
        return more;
    }

  private:
    static inline const std::string kPassword = "settlers own password";
    std::string name_;
};

// Things that drop, hide or lose the rows of the table of claims, each with
// a run killed right after a commit and the run after it: no payment ends
// settled in no file. Rows deleted or the table emptied after the kill: the
// committed pending files are kept with an error, since the absence of their
// rows proves nothing. A table that hides the rows it is given: refused at
// the start, before anything is marked. A table of the same name earlier on
// the role's search_path takes no claim: the next run finds them and puts
// the files in place.
TEST(ClaimsTable, LostOrHiddenRowsLeaveNoPaymentSettledInNoFile) {
    const std::string drop_claim =
        "CREATE FUNCTION drop_claim() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NULL; "
        "END'; CREATE TRIGGER drop_claim BEFORE INSERT ON gatetally_claims FOR EACH ROW EXECUTE "
        "FUNCTION drop_claim()";
    enum Outcome { kept, refused, placed };
    struct Case {
        const char *name;
        std::string before, after;  // as the owner, before the killed run and after it
        Outcome outcome;
        std::string reason;  // of a refusal
    } cases[] = {
        {"rows deleted", "", "DELETE FROM gatetally_claims", kept, ""},
        {"table truncated", "", "TRUNCATE gatetally_claims", kept, ""},
        {"row-level security allowing INSERT only",
         "ALTER TABLE gatetally_claims ENABLE ROW LEVEL SECURITY; CREATE POLICY insert_only ON "
         "gatetally_claims FOR INSERT WITH CHECK (true)",
         "", refused, "row-level security is enabled on it (pg_class.relrowsecurity)"},
        {"a rule DO INSTEAD NOTHING",
         "CREATE RULE nothing AS ON INSERT TO gatetally_claims DO INSTEAD NOTHING", "", refused,
         "it has the rule nothing (pg_rules)"},
        {"a BEFORE trigger returning NULL", drop_claim, "", refused,
         "it has the trigger drop_claim (pg_trigger, NOT tgisinternal)"},
        {"a table of the same name earlier on the role's search_path",
         "CREATE SCHEMA shadow; CREATE TABLE shadow.gatetally_claims (LIKE "
         "public.gatetally_claims INCLUDING ALL); GRANT USAGE ON SCHEMA shadow TO {role}; GRANT "
         "SELECT, INSERT ON shadow.gatetally_claims TO {role}; ALTER ROLE {role} IN DATABASE "
         "{db} SET search_path = shadow, public",
         "ALTER ROLE {role} IN DATABASE {db} RESET search_path", placed, ""},
    };
    for (const auto &c : cases) {
        for (const bool in_turn : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (in_turn ? ", in turn" : ", in batches"));
            // 8 groups of 10 payments: in batches all of them one batch.
            Backlog backlog(80, 8);
            SettlingRole role(backlog);
            if (!c.before.empty())
                backlog.db().exec(role.sql(c.before, backlog));
            const Ended first =
                backlog.start(role.env(in_turn, crash_at("committed")), {}, "role.ex").wait();
            if (c.outcome == refused) {
                EXPECT_EQ(first.code, 1) << first;
                EXPECT_NE(first.err.find(c.reason), std::string::npos) << first;
            } else {
                ASSERT_TRUE(first.signalled && first.signal == SIGKILL) << first;
            }
            if (!c.after.empty())
                backlog.db().exec(role.sql(c.after, backlog));
            const Ended next = backlog.start(role.env(in_turn), {}, "role.ex").wait();
            check(backlog, false);
            const Folder f = inspect(backlog.reports());
            const std::string settled = backlog.db().value(
                "SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1");
            switch (c.outcome) {
                case refused:
                    EXPECT_EQ(next.code, 1) << next;
                    EXPECT_NE(next.err.find(c.reason), std::string::npos) << next;
                    EXPECT_EQ(settled, "0");
                    EXPECT_TRUE(f.finals.empty() && f.pendings.empty());
                    break;
                case kept:
                    // The committed files stay pending, each named; in turn
                    // the next run settles the groups after the killed one.
                    EXPECT_EQ(next.code, 1) << next;
                    EXPECT_EQ(f.pendings.size(), in_turn ? 1u : 8u);
                    EXPECT_EQ(f.finals.size(), in_turn ? 7u : 0u);
                    for (const auto &name : f.pendings)
                        EXPECT_NE(next.err.find(name + " is left: no row of "
                                                       "public.gatetally_claims records its claim"),
                                  std::string::npos)
                            << next;
                    EXPECT_EQ(settled, "80");
                    break;
                case placed:
                    EXPECT_EQ(next.code, 0) << next;
                    EXPECT_NE(next.out.find(": committed, put in place as "), std::string::npos)
                        << next;
                    check(backlog, true);
                    EXPECT_EQ(backlog.db().value("SELECT count(*) FROM shadow.gatetally_claims"),
                              "0");
                    break;
            }
        }
    }
}

// The table of claims changed while a run waits inside a group, before its
// claim is recorded: the claim does not read back in its own transaction, so
// the group (in batches its batch) is not committed and its file not kept.
TEST(ClaimsTable, ChangedDuringARunItsClaimIsNotCommitted) {
    struct Case {
        const char *name;
        std::string change;
        const char *problem;
    } cases[] = {
        {"a rule DO INSTEAD NOTHING",
         "CREATE RULE nothing AS ON INSERT TO gatetally_claims DO INSTEAD NOTHING",
         "is not there when read back in the same transaction"},
        {"a BEFORE trigger returning NULL",
         "CREATE FUNCTION drop_claim() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NULL; "
         "END'; CREATE TRIGGER drop_claim BEFORE INSERT ON gatetally_claims FOR EACH ROW EXECUTE "
         "FUNCTION drop_claim()",
         "is not there when read back in the same transaction"},
        {"a BEFORE trigger that changes the file's name",
         "CREATE FUNCTION rename_claim() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN "
         "NEW.file_name := NEW.file_name || ''x''; RETURN NEW; END'; CREATE TRIGGER rename_claim "
         "BEFORE INSERT ON gatetally_claims FOR EACH ROW EXECUTE FUNCTION rename_claim()",
         "reads back other values (file_name) in the same transaction"},
        {"row-level security allowing INSERT only",
         "ALTER TABLE gatetally_claims ENABLE ROW LEVEL SECURITY; CREATE POLICY insert_only ON "
         "gatetally_claims FOR INSERT WITH CHECK (true)",
         "is not there when read back in the same transaction"},
    };
    for (const auto &c : cases) {
        for (const bool in_turn : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (in_turn ? ", in turn" : ", in batches"));
            Backlog backlog(80, 8);
            SettlingRole role(backlog);
            const fs::path pause = backlog.dir() / "paused";
            ToolProcess tool = backlog.start(
                role.env(in_turn, paused_at("claimed", kStoppedGroup, pause)), {}, "role.ex");
            ASSERT_TRUE(paused_in_time(pause)) << tool.wait();
            backlog.db().exec(c.change);
            fs::remove(pause);
            const Ended ended = tool.wait();
            EXPECT_EQ(ended.code, 1) << ended;
            // In turn the group waiting, in batches the batch's first.
            const std::string where =
                in_turn ? "POS 14, day 2018-10-01: " : "POS 11, day 2018-10-01: ";
            EXPECT_NE(ended.err.find(where +
                                     "the row that records its claim in public.gatetally_claims " +
                                     c.problem),
                      std::string::npos)
                << ended;
            EXPECT_NE(ended.err.find(in_turn ? "; nothing of this group is marked"
                                             : "; nothing of its batch (groups 1 to 8) is marked"),
                      std::string::npos)
                << ended;
            check(backlog, false);
            const Folder f = inspect(backlog.reports());
            EXPECT_TRUE(f.pendings.empty());
            EXPECT_EQ(f.finals.size(), in_turn ? 3u : 0u);
            EXPECT_EQ(backlog.db().value(
                          "SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"),
                      in_turn ? "30" : "0");
        }
    }
}

// A server that takes the connection and never answers: the run ends by
// itself within the connect timeout, with a clear error, writing nothing.
TEST(SilentServer, RunEndsWithinTheConnectTimeout) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    const int port = ntohs(address.sin_port);
    std::atomic<bool> open{true};
    std::vector<int> accepted;
    std::thread acceptor([&] {
        while (open) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection >= 0)
                accepted.push_back(connection);  // held, never answered
        }
    });

    std::random_device random;
    const fs::path dir =
        fs::temp_directory_path() / ("gatetally-silent-" + std::to_string(random()));
    fs::create_directories(dir / "bank_report");
    std::ofstream(dir / "server.ex", std::ios::binary)
        << "127.0.0.1\r\nsilent\r\nsecret\r\nparkir\r\n"
        << port << "\r\n";
    struct Case {
        std::string timeout;  // PGCONNECT_TIMEOUT
        double limit;
    } cases[] = {{"2", 2}, {"<unset>", 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE("PGCONNECT_TIMEOUT " + c.timeout);
        ToolProcess tool(dir, {{"PGCONNECT_TIMEOUT", c.timeout}});
        const Ended ended = tool.wait(std::chrono::seconds(300));
        EXPECT_FALSE(ended.hung) << ended;
        EXPECT_EQ(ended.code, 1) << ended;
        EXPECT_NE(ended.err.find("cannot connect to the database parkir on 127.0.0.1:"),
                  std::string::npos)
            << ended;
        EXPECT_NE(ended.err.find("timeout expired"), std::string::npos) << ended;
        EXPECT_TRUE(fs::is_empty(dir / "bank_report"));
        std::cout << "connect timeout " << c.limit << " s: the run ended after " << ended.seconds
                  << " s\n";
    }
    open = false;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    acceptor.join();
    for (int connection : accepted)
        ::close(connection);
    fs::remove_all(dir);
}

// The network between the tool and the server falls silent in the middle of
// a run (no byte, no FIN, no RST pass; see silent_proxy.h): at a claim on
// the run's connection, at claims on several connections, at a commit that
// never reaches the server, and at one that the server does while its
// answer is lost. Each time the run ends by itself within the network
// timeout (6 s here; once with the defaults, 30 s), with its message in the
// tool's words (the client library's text about a commit in doubt never
// shows), and once the network is back the next run completes.
TEST_F(Crashes, SilentNetworkEndsTheRunWithinTheNetworkTimeout) {
    if (SilentProxy probe(std::stoi(fixture::environment("PGPORT"))); !probe.available())
        GTEST_SKIP() << "the silent network needs a network namespace: " << probe.why_not();
    struct Case {
        const char *what;
        const char *step;
        int index;
        const char *connections;        // GATETALLY_CONNECTIONS
        bool after_commit;              // silent once a COMMIT has reached the server
        const char *timeout;            // GATETALLY_NETWORK_TIMEOUT
        std::vector<std::string> says;  // one of these
        const char *next_run_says;
    } cases[] = {
        {"a claim on the run's connection",
         "final-named",
         kStoppedGroup,
         "1",
         false,
         "6",
         {"the database connection broke: "},
         ""},
        {"claims on several connections",
         "worker-opened",
         2,
         "<unset>",
         false,
         "6",
         // (Another worker may still be opening its connection then.)
         {"the database connection broke: ", "a step that settles no group",
          "cannot connect to the database "},
         ""},
        {"a commit that never reaches the server",
         "pending-flushed",
         kStoppedGroup,
         "<unset>",
         false,
         "6",
         {"lost while the group was being committed; "},
         ": its claim was never committed, removed"},
        {"a claim recorded just before the silence",
         "claimed",
         kStoppedGroup,
         "<unset>",
         false,
         "6",
         {"lost before the group was committed; nothing of it is marked"},
         ""},
        {"a commit whose answer is lost",
         "pending-flushed",
         kStoppedGroup,
         "1",
         true,
         "6",
         // (Or the answer of the placing's record, the commit after it.)
         {"lost while the group was being committed; ",
          "the database connection was lost while their placing was being recorded"},
         ": committed, put in place"},
        {"the same with the default limits",
         "pending-flushed",
         kStoppedGroup,
         "1",
         true,
         "<unset>",
         // (Or the answer of the placing's record, the commit after it.)
         {"lost while the group was being committed; ",
          "the database connection was lost while their placing was being recorded"},
         ": committed, put in place"},
    };
    // The client library's words for a commit in doubt, its warnings, and
    // what it says of a connection whose reason went with it.
    const char *const raw[] = {"check manually", "no way to tell", "Connection lost while",
                               "WARNING",        "indeterminate",  "client encoding"};
    const fs::path pause = backlog().dir() / "paused";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        backlog().reset();
        SilentProxy proxy(std::stoi(fixture::environment("PGPORT")));
        ASSERT_TRUE(proxy.available()) << proxy.why_not();
        write_proxied_server_file(backlog().dir(), proxy.port());
        const std::vector<std::string> inside = {"nsenter", "--net=" + proxy.netns_path(), "--"};
        auto env = paused_at(c.step, c.index, pause);
        env["GATETALLY_CONNECTIONS"] = c.connections;
        env["GATETALLY_NETWORK_TIMEOUT"] = c.timeout;
        ToolProcess tool = backlog().start(env, inside, "proxied.ex");
        ASSERT_TRUE(paused_in_time(pause)) << tool.wait();
        if (c.after_commit)
            proxy.silence_after_commit();
        else
            proxy.silence();
        for (const auto since = Clock::now(); !c.after_commit && !proxy.silent();) {
            ASSERT_LT(Clock::now() - since, std::chrono::seconds(300))
                << "the proxy never fell silent";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto silent_from = Clock::now();
        fs::remove(pause);
        // A run that waits for the network for ever is killed here.
        const Ended ended = tool.wait(std::chrono::seconds(300));
        const double waited = std::chrono::duration<double>(Clock::now() - silent_from).count();
        std::cout << c.what << " (GATETALLY_NETWORK_TIMEOUT " << c.timeout << "): the run ended "
                  << waited << " s after the network fell silent\n  "
                  << ended.err.substr(0, ended.err.find('\n')) << "\n";
        EXPECT_TRUE(proxy.silent());
        EXPECT_FALSE(ended.hung) << ended;
        EXPECT_EQ(ended.code, 1) << ended;
        EXPECT_EQ(ended.err.rfind("gatetally: ", 0), 0u) << ended;
        EXPECT_TRUE(std::any_of(c.says.begin(), c.says.end(), [&](const std::string &words) {
            return ended.err.find(words) != std::string::npos;
        })) << ended;
        for (const char *words : raw)
            EXPECT_EQ(ended.err.find(words), std::string::npos) << ended;
        check(backlog(), false);
        const Folder left = inspect(backlog().reports());
        // A commit in doubt keeps the pending files of its group, or of its
        // batch on several connections.
        const std::size_t kept = std::string(c.connections) == "1" ? 1 : kBatch;
        EXPECT_EQ(left.pendings.size(), std::string(c.next_run_says).empty() ? 0u : kept);

        // The network is back; the sessions it cut off have ended at the
        // server. The next run, through it, completes.
        proxy.heal();
        wait_for_other_sessions_to_end(backlog().db());
        const Ended next = backlog().start({}, inside, "proxied.ex").wait();
        EXPECT_EQ(next.code, 0) << next;
        EXPECT_NE(next.out.find(c.next_run_says), std::string::npos) << next;
        check(backlog(), true);
        if (HasFailure())
            break;
    }
}

// A peer that keeps the connection and acknowledges everything the tool
// sends, but never answers (a pooler or proxy that hangs; see
// SilentProxy::hang): keepalives and tcp_user_timeout see nothing wrong.
// At a claim in turn, at the claims of several connections, at a commit
// that never reaches the server and at one whose answer never comes, the run
// ends within its answer limit (GATETALLY_STATEMENT_TIMEOUT 5 s and
// GATETALLY_NETWORK_TIMEOUT 6 s here: 11 s) saying what it waited for, a
// commit in doubt keeps its pending files, and once the peer answers again
// the next run completes.
TEST_F(Crashes, PeerThatNeverAnswersEndsTheRunWithinItsLimit) {
    if (SilentProxy probe(std::stoi(fixture::environment("PGPORT"))); !probe.available())
        GTEST_SKIP() << "the hanging proxy needs a network namespace: " << probe.why_not();
    struct Case {
        const char *what;
        const char *step;
        int index;
        const char *connections;        // GATETALLY_CONNECTIONS
        bool after_commit;              // hangs once a COMMIT has reached the server
        std::vector<std::string> says;  // all of these
        const char *next_run_says;
        // Or all of these instead: the group's commit answered, the peer
        // hangs at the commit that records the file's placing.
        std::vector<std::string> or_says = {};
    } cases[] = {
        {"a claim on the run's connection",
         "final-named",
         kStoppedGroup,
         "1",
         false,
         {"while the run waited for the claim of POS "},
         ""},
        {"claims on several connections",
         "claimed-ahead",
         kStoppedGroup + 2,
         "<unset>",
         false,
         {"nothing of it is marked"},
         ""},
        // (With several connections the connection that gives up first, and
        // so the words of what it waited for and of the reconnection, depend
        // on where each one stood when the peer hung.)
        {"a commit that never reaches the server",
         "pending-flushed",
         kStoppedGroup,
         "<unset>",
         false,
         {"lost while the group was being committed", "next run settles the question"},
         ": its claim was never committed, removed"},
        {"a commit whose answer never comes",
         "pending-flushed",
         kStoppedGroup,
         "1",
         true,
         {"lost while the group was being committed", "while the run waited for the commit of POS ",
          "the connection could not be opened again", "next run settles the question"},
         ": committed, put in place",
         {"the payments are settled, but the placing of the report file could not be recorded",
          "the next run finishes it from "}},
    };
    const fs::path pause = backlog().dir() / "paused";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        backlog().reset();
        SilentProxy proxy(std::stoi(fixture::environment("PGPORT")));
        ASSERT_TRUE(proxy.available()) << proxy.why_not();
        write_proxied_server_file(backlog().dir(), proxy.port());
        const std::vector<std::string> inside = {"nsenter", "--net=" + proxy.netns_path(), "--"};
        auto env = paused_at(c.step, c.index, pause);
        env["GATETALLY_CONNECTIONS"] = c.connections;
        env["GATETALLY_NETWORK_TIMEOUT"] = "6";
        env["GATETALLY_STATEMENT_TIMEOUT"] = "5";
        ToolProcess tool = backlog().start(env, inside, "proxied.ex");
        ASSERT_TRUE(paused_in_time(pause)) << tool.wait();
        if (c.after_commit)
            proxy.hang_after_commit();
        else
            proxy.hang();
        for (const auto since = Clock::now(); !c.after_commit && !proxy.silent();) {
            ASSERT_LT(Clock::now() - since, std::chrono::seconds(300))
                << "the proxy never fell silent";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto hung_from = Clock::now();
        fs::remove(pause);
        // A run that waits for the peer for ever is killed here.
        const Ended ended = tool.wait(std::chrono::seconds(300));
        const double waited = std::chrono::duration<double>(Clock::now() - hung_from).count();
        std::cout << c.what << ": the run ended " << waited << " s after the peer hung\n  "
                  << ended.err.substr(0, ended.err.find('\n')) << "\n";
        EXPECT_TRUE(proxy.silent());
        EXPECT_FALSE(ended.hung) << ended;
        EXPECT_EQ(ended.code, 1) << ended;
        EXPECT_EQ(ended.err.rfind("gatetally: ", 0), 0u) << ended;
        EXPECT_NE(ended.err.find("no answer from the database server for 11 seconds while the run "
                                 "waited for "),
                  std::string::npos)
            << ended;
        auto all_said = [&](const std::vector<std::string> &said) {
            return !said.empty() &&
                   std::all_of(said.begin(), said.end(), [&](const std::string &words) {
                       return ended.err.find(words) != std::string::npos;
                   });
        };
        if (!all_said(c.or_says)) {
            for (const auto &words : c.says)
                EXPECT_NE(ended.err.find(words), std::string::npos) << words << "\n" << ended;
        }
        check(backlog(), false);
        const Folder left = inspect(backlog().reports());
        const std::size_t kept = std::string(c.connections) == "1" ? 1 : kBatch;
        EXPECT_EQ(left.pendings.size(), std::string(c.next_run_says).empty() ? 0u : kept);

        // The peer answers again; the sessions it held have ended at the
        // server. The next run, through it, completes.
        proxy.heal();
        wait_for_other_sessions_to_end(backlog().db());
        const Ended next = backlog().start({}, inside, "proxied.ex").wait();
        EXPECT_EQ(next.code, 0) << next;
        EXPECT_NE(next.out.find(c.next_run_says), std::string::npos) << next;
        check(backlog(), true);
        if (HasFailure())
            break;
    }
}

// A port of 127.0.0.1 that no one listens on just now.
int free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr *>(&address), length);
    ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// Debian's pgbouncer in front of the test server, in `mode` (session or
// transaction): its own folder with its ini, auth file, log and pidfile, its
// own port; as the postgres user when the test runs as root (it refuses to
// run as root). With auth_type trust it takes any client named in its auth
// file, and logs in to the server with the password written there.
class Pooler {
  public:
    explicit Pooler(const std::string &mode) {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("gatetally-pooler-" + std::to_string(random()));
        fs::create_directories(dir_);
        port_ = free_port();
        std::ofstream(dir_ / "users.txt") << '"' << fixture::environment("PGUSER") << "\" \""
                                          << fixture::environment("PGPASSWORD") << "\"\n";
        std::ofstream(dir_ / "pgbouncer.ini")
            << "[databases]\n* = host=127.0.0.1 port=" << fixture::environment("PGPORT")
            << "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port_
            << "\nunix_socket_dir =\nauth_type = trust\nauth_file = "
            << (dir_ / "users.txt").string() << "\npool_mode = " << mode
            << "\nlogfile = " << (dir_ / "pgbouncer.log").string()
            << "\npidfile = " << (dir_ / "pgbouncer.pid").string() << "\n";
        const bool root = ::geteuid() == 0;
        if (root && std::system(("chown -R postgres: " + dir_.string()).c_str()) != 0)
            return;
        const std::string start = std::string(root ? "runuser -u postgres -- " : "") +
                                  "pgbouncer -d -q " + (dir_ / "pgbouncer.ini").string();
        if (std::system(start.c_str()) != 0)
            return;
        // Until it takes a client to the server (five minutes at most: a hang).
        const auto since = Clock::now();
        while (Clock::now() - since < std::chrono::seconds(300)) {
            try {
                pqxx::connection probe("host=127.0.0.1 port=" + std::to_string(port_) +
                                       " dbname=postgres user=" + fixture::environment("PGUSER"));
                pqxx::nontransaction(probe).exec("SELECT 1");
                running_ = true;
                return;
            } catch (const std::exception &) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~Pooler() {
        const std::string pid = read_file(dir_ / "pgbouncer.pid");
        if (!pid.empty()) {
            const pid_t process = std::stoi(pid);
            ::kill(process, SIGTERM);
            const auto since = Clock::now();
            while (::kill(process, 0) == 0 && Clock::now() - since < std::chrono::seconds(60))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Pooler(const Pooler &) = delete;
    Pooler &operator=(const Pooler &) = delete;

    bool running() const { return running_; }
    int port() const { return port_; }
    std::string log() const { return read_file(dir_ / "pgbouncer.log"); }

  private:
    fs::path dir_;
    int port_ = 0;
    bool running_ = false;
};

// Waits (two minutes at most: a lock that stays) until no session holds an
// advisory lock of the test's database: the run lock and the claims locks
// of a killed run go with its sessions, or, through a pooler in session
// mode, with the reset of its server sessions.
void wait_for_advisory_locks_to_go(TestDatabase &db) {
    const auto since = Clock::now();
    while (db.value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                    "(SELECT oid FROM pg_database WHERE datname = current_database())") != "0") {
        ASSERT_LT(Clock::now() - since, std::chrono::seconds(120))
            << "an advisory lock stays after the run was killed";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Through pgbouncer in session mode, which keeps one server session per
// client: whole runs, two runs at once (through the pooler, and one through
// it beside one direct), and kills at random moments, each followed by a
// completing run, direct and through the pooler in turn; no run is left
// refused after a kill, and every payment is settled once.
TEST_F(Crashes, ThroughAPoolerInSessionModeEveryPaymentOnce) {
    Pooler pooler("session");
    ASSERT_TRUE(pooler.running()) << pooler.log();
    write_proxied_server_file(backlog().dir(), pooler.port(), "pooled.ex");
    double whole = 1e9;
    for (const char *connections : {"1", "<unset>"}) {
        SCOPED_TRACE(std::string("whole run, GATETALLY_CONNECTIONS ") + connections);
        backlog().reset();
        const Ended ended =
            backlog().start({{"GATETALLY_CONNECTIONS", connections}}, {}, "pooled.ex").wait();
        EXPECT_EQ(ended.code, 0) << ended << pooler.log();
        check(backlog(), true);
        whole = std::min(whole, ended.seconds);
    }
    for (const char *other : {"pooled.ex", "server.ex"}) {
        SCOPED_TRACE(std::string("two at once, the other with ") + other);
        backlog().reset();
        ToolProcess first = backlog().start({}, {}, "pooled.ex");
        ToolProcess second = backlog().start({}, {}, other);
        const Ended a = first.wait(), b = second.wait();
        EXPECT_EQ(std::min(a.code, b.code), 0) << a << b;
        const Ended &loser = a.code == 0 ? b : a;
        EXPECT_EQ(loser.code, 1) << loser;
        EXPECT_NE(loser.err.find("a settlement run is already in progress"), std::string::npos)
            << loser;
        check(backlog(), true);
    }
    Moments moments(whole);
    const int trials = setting("GATETALLY_CRASH_POOLER_TRIALS", 10);
    int killed_in_run = 0, trial = 0;
    for (; another_trial(trial, trials, killed_in_run); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        backlog().reset();
        ToolProcess tool = backlog().start({}, {}, "pooled.ex");
        moments.wait_for_next();
        tool.kill_now();
        const Ended ended = tool.wait();
        killed_in_run += ended.signalled;
        if (!ended.signalled)
            moments.ended_before();
        check(backlog(), false);
        wait_for_advisory_locks_to_go(backlog().db());
        const Ended next = backlog().start({}, {}, trial % 2 ? "pooled.ex" : "server.ex").wait();
        EXPECT_EQ(next.code, 0) << next;
        check(backlog(), true);
        if (HasFailure())
            break;
    }
    std::cout << "through the pooler in session mode: killed " << killed_in_run << " of " << trial
              << " runs before their end (a whole run " << whole << " s)\n";
    EXPECT_GT(killed_in_run, trials / 3);
}

// Through pgbouncer in transaction mode, where consecutive transactions of
// one client may run on different server sessions: every run through it is
// refused at its start, naming the pooling mode and what to change, with
// nothing marked, no file and no lock left behind, also two at once and
// runs killed at random moments; a direct run after each completes. (A run
// that took its session lock through it left the lock in a pooled server
// session, and every later run, direct or pooled, was refused until the
// pooler dropped that session.)
TEST_F(Crashes, ThroughAPoolerInTransactionModeRefusedBeforeAnythingIsMarked) {
    Pooler pooler("transaction");
    ASSERT_TRUE(pooler.running()) << pooler.log();
    write_proxied_server_file(backlog().dir(), pooler.port(), "pooled.ex");
    auto nothing_done = [&] {
        EXPECT_EQ(
            backlog().db().value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"),
            "0");
        EXPECT_TRUE(fs::is_empty(backlog().reports()));
        wait_for_advisory_locks_to_go(backlog().db());
    };
    auto refused = [&](const Ended &ended) {
        EXPECT_EQ(ended.code, 1) << ended;
        EXPECT_NE(ended.err.find("goes through a connection pooler in transaction mode"),
                  std::string::npos)
            << ended;
        EXPECT_NE(ended.err.find("pool_mode = session"), std::string::npos) << ended;
        EXPECT_EQ(ended.out, "") << ended;
    };
    double longest = 0;
    for (const char *connections : {"1", "<unset>"}) {
        SCOPED_TRACE(std::string("GATETALLY_CONNECTIONS ") + connections);
        backlog().reset();
        const Ended ended =
            backlog().start({{"GATETALLY_CONNECTIONS", connections}}, {}, "pooled.ex").wait();
        refused(ended);
        nothing_done();
        longest = std::max(longest, ended.seconds);
    }
    {
        SCOPED_TRACE("two at once");
        backlog().reset();
        ToolProcess first = backlog().start({}, {}, "pooled.ex");
        ToolProcess second = backlog().start({}, {}, "pooled.ex");
        refused(first.wait());
        refused(second.wait());
        nothing_done();
    }
    Moments moments(longest);
    for (int trial = 0; trial < setting("GATETALLY_CRASH_POOLER_TRIALS", 10); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        backlog().reset();
        ToolProcess tool = backlog().start({}, {}, "pooled.ex");
        moments.wait_for_next();
        tool.kill_now();
        const Ended ended = tool.wait();
        if (!ended.signalled)
            refused(ended);
        nothing_done();
        const Ended next = backlog().start().wait();
        EXPECT_EQ(next.code, 0) << next;
        check(backlog(), true);
        if (HasFailure())
            break;
    }
}

// Another build of the tool (GATETALLY_CRASH_PROGRAM): scripts/test.d/
// 62-windows-crashes runs these for gatetally.exe under Wine. The process
// that runs the program is killed with SIGKILL from outside, at random
// moments and at each step of a group, or the server is stopped at once at
// random moments; each trial is followed by a run of the same program that
// completes the work, and checked as above. Skipped for the Linux build,
// which the tests above cover.

// The processes that still run the program (under Wine the loader's process
// carries the program's path among the words of its command line).
std::vector<int> processes_of_the_program() {
    std::vector<int> found;
    std::error_code ec;
    for (fs::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string pid = entry->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::istringstream words(read_file(entry->path() / "cmdline"));
        for (std::string word; std::getline(words, word, '\0');)
            if (word == program().words.back()) {
                found.push_back(std::stoi(pid));
                break;
            }
    }
    return found;
}

// The sessions of the test's database but the asking one: their client
// ports, and for each the process that holds the client's socket (ss).
std::vector<std::string> holders_of_other_sessions(TestDatabase &db) {
    std::vector<std::string> holders;
    for (const auto &row : db.query("SELECT client_port, state FROM pg_stat_activity WHERE "
                                    "datname = current_database() AND pid <> pg_backend_pid()")) {
        std::string holder = "session from port " + std::string(row[0].c_str()) + " (" +
                             row[1].c_str() + "), socket held by:";
        const std::string ss = "ss -Htnp 'sport = :" + std::string(row[0].c_str()) + "'";
        if (FILE *pipe = ::popen(ss.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, pipe) != nullptr)
                holder += std::string(" ") + line;
            ::pclose(pipe);
        }
        holders.push_back(holder);
    }
    return holders;
}

// After a kill: how long until the server saw the killed program's sessions
// end, and whether Wine's server had to be restarted for it. Under Wine the
// sockets of a killed process are closed by Wine's server, some tens of
// milliseconds after the process has gone; but now and then (Wine 8.0) it
// keeps one open, and the database server then holds that session, with the
// claim or the run lock it has, for as long as Wine's server runs. Sessions
// that stay 5 seconds, every one of whose sockets Wine's server holds, are
// ended by restarting it (GATETALLY_CRASH_WINE_RESTART, a shell command), as
// an operator would (`wineserver -k`); then they must end (five minutes at most: a hang).
struct SessionsEnded {
    double seconds = 0;
    bool wine_restarted = false;
    std::string kept;  // the sessions Wine's server kept, when it was restarted
};

SessionsEnded wait_until_its_sessions_end(TestDatabase &db) {
    const auto since = Clock::now();
    SessionsEnded ended;
    auto others = [&] {
        return db.value(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                   "current_database() AND pid <> pg_backend_pid()") != "0";
    };
    while (others()) {
        const auto waited = Clock::now() - since;
        if (!ended.wine_restarted && waited > std::chrono::seconds(5)) {
            const auto holders = holders_of_other_sessions(db);
            const bool all_wine = std::all_of(holders.begin(), holders.end(), [](auto &h) {
                return h.find("\"wineserver") != std::string::npos;
            });
            const char *restart = std::getenv("GATETALLY_CRASH_WINE_RESTART");
            if (all_wine && restart != nullptr && *restart != '\0') {
                EXPECT_EQ(std::system(restart), 0) << restart;
                ended.wine_restarted = true;
                for (const auto &holder : holders)
                    ended.kept += "\n  " + holder;
                continue;
            }
        }
        if (waited > std::chrono::seconds(300)) {
            std::string who;
            for (const auto &holder : holders_of_other_sessions(db))
                who += "\n  " + holder;
            ADD_FAILURE() << "the killed run's sessions stay:" << who;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended.seconds = std::chrono::duration<double>(Clock::now() - since).count();
    return ended;
}

// Where in a run a kill or a stop landed, from what the run logged (each
// line is flushed as it is logged) and how it ended; and what the runs that
// completed the trials found left.
struct Landings {
    int before_groups = 0;  // in the program's start, the connection, the
                            // recovery, the normalising or the group statement
    int in_groups = 0;      // while groups were settled
    int after_end = 0;      // the run had ended by itself
    int first_group = 1 << 30, last_group = 0;
    int pending_left = 0, put_in_place = 0, in_place_already = 0, removed = 0;
    double longest_session = 0;  // seconds from a kill to its sessions' end
    int wine_restarts = 0;       // kills whose sessions Wine's server kept

    void sessions_ended(const SessionsEnded &ended) {
        if (ended.wine_restarted)
            ++wine_restarts;
        else
            longest_session = std::max(longest_session, ended.seconds);
    }

    void landed(const Ended &ended, bool ended_by_itself) {
        int begun = 0;
        std::istringstream lines(ended.out);
        for (std::string line; std::getline(lines, line);)
            begun += line.rfind("POS ", 0) == 0;
        if (ended_by_itself) {
            ++after_end;
        } else if (begun == 0) {
            ++before_groups;
        } else {
            ++in_groups;
            first_group = std::min(first_group, begun);
            last_group = std::max(last_group, begun);
        }
    }
    void completed(const Folder &left, const Ended &next) {
        pending_left += !left.pendings.empty();
        put_in_place += next.out.find(": committed, put in place as ") != std::string::npos;
        in_place_already += next.out.find(" was in place already") != std::string::npos;
        removed += next.out.find(": its claim was never committed, removed") != std::string::npos;
    }
};

std::ostream &operator<<(std::ostream &out, const Landings &l) {
    out << l.before_groups << " before the first group, " << l.in_groups << " while groups were "
        << "settled";
    if (l.in_groups > 0)
        out << " (in group " << l.first_group << " to " << l.last_group << ")";
    return out << ", " << l.after_end << " after the run's end; " << l.pending_left
               << " left a pending file (the next run put " << l.put_in_place << " in place, found "
               << l.in_place_already << " in place already, removed " << l.removed << ")";
}

// The run that completes a trial, noting what it found left.
void complete_and_note(Backlog &backlog, Landings &landings) {
    const Folder left = inspect(backlog.reports());
    const Ended next = backlog.start().wait();
    EXPECT_EQ(next.code, 0) << next;
    check(backlog, true);
    landings.completed(left, next);
}

TEST_F(Crashes, OtherProgramKilledAtRandomMomentsTheNextRunCompletes) {
    if (!program().other())
        GTEST_SKIP() << "for another build of the tool (GATETALLY_CRASH_PROGRAM)";
    Moments moments(whole_run_seconds(backlog()));
    const double whole = moments.whole();
    const int trials = setting("GATETALLY_CRASH_KILLS", 20);
    Landings landings;
    int trial = 0;
    for (; another_trial(trial, trials, landings.in_groups); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        backlog().reset();
        ToolProcess tool = backlog().start();
        moments.wait_for_next();
        tool.kill_now();
        const Ended ended = tool.wait();
        landings.landed(ended, !ended.signalled);
        if (!ended.signalled)
            moments.ended_before();
        EXPECT_TRUE(ended.signalled || ended.code == 0) << ended;
        EXPECT_EQ(processes_of_the_program(), std::vector<int>{}) << "left running after the kill";
        const SessionsEnded sessions = wait_until_its_sessions_end(backlog().db());
        landings.sessions_ended(sessions);
        if (sessions.wine_restarted)
            std::cout << "trial " << trial << ": Wine's server kept the killed run's sockets open "
                      << "until it was restarted:" << sessions.kept << "\n";
        check(backlog(), false);
        complete_and_note(backlog(), landings);
        if (HasFailure())
            break;
    }
    std::cout << program().words.back() << " killed at " << trial << " random moments of a "
              << whole << " s run (" << backlog().groups() << " groups, " << backlog().payments()
              << " payments): " << landings << "; the killed runs' sessions ended "
              << landings.longest_session << " s after the kill at the most, but for "
              << landings.wine_restarts << " kills whose sockets Wine's server kept open until "
              << "it was restarted\n";
    EXPECT_GT(landings.in_groups, trials / 3);
}

TEST_F(Crashes, OtherProgramServerStoppedAtRandomMomentsTheNextRunCompletes) {
    if (!program().other())
        GTEST_SKIP() << "for another build of the tool (GATETALLY_CRASH_PROGRAM)";
    Moments moments(whole_run_seconds(backlog()));
    const double whole = moments.whole();
    const int trials = setting("GATETALLY_CRASH_STOPS", 10);
    Landings landings;
    int trial = 0;
    for (; another_trial(trial, trials, landings.in_groups); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        backlog().reset();
        ToolProcess tool = backlog().start();
        moments.wait_for_next();
        const bool ran_past = tool.ended();
        stop_server();
        start_server();
        const Ended ended = tool.wait();
        EXPECT_FALSE(ended.hung) << ended;
        EXPECT_TRUE(ended.code == 0 || ended.code == 1) << ended;
        landings.landed(ended, ended.code == 0);
        if (ran_past)
            moments.ended_before();
        check(backlog(), false);
        complete_and_note(backlog(), landings);
        if (HasFailure())
            break;
    }
    std::cout << "the server stopped at " << trial << " random moments of a " << whole
              << " s run of " << program().words.back() << ": " << landings << "\n";
    EXPECT_GT(landings.in_groups, trials / 3);
}

// The program paused at each step of a group (the crash tests' switch, which
// this build of the program must have) and its process killed from outside
// there: the next run finishes or removes the pending files it left.
TEST_F(Crashes, OtherProgramKilledFromOutsideAtEachStepOfAGroup) {
    if (!program().other())
        GTEST_SKIP() << "for another build of the tool (GATETALLY_CRASH_PROGRAM)";
    const fs::path pause = backlog().dir() / "paused";
    const int per_group = backlog().payments() / backlog().groups();
    for (const std::string &step : kSteps) {
        SCOPED_TRACE(step);
        backlog().reset();
        ToolProcess tool = backlog().start(paused_at(step, kStoppedGroup, pause));
        ASSERT_TRUE(paused_in_time(pause)) << tool.wait();
        tool.kill_now();
        const Ended killed = tool.wait();
        fs::remove(pause);
        ASSERT_TRUE(killed.signalled && killed.signal == SIGKILL) << killed;
        EXPECT_EQ(processes_of_the_program(), std::vector<int>{}) << "left running after the kill";
        const SessionsEnded sessions = wait_until_its_sessions_end(backlog().db());
        if (sessions.wine_restarted)
            std::cout << step << ": Wine's server kept the killed run's sockets open until it "
                      << "was restarted:" << sessions.kept << "\n";
        check(backlog(), false);
        // The stopped group is one of the run's first batch, as in the
        // Linux program's step test: its files are written together, then
        // committed together, then renamed one by one.
        const Folder f = inspect(backlog().reports());
        const bool committed = step == "committed" || step == "final-named";
        const bool written = step != "claimed";
        const std::size_t renamed = step == "final-named" ? kStoppedGroup : 0u;
        EXPECT_GE(f.pendings.size(), written ? kBatch - renamed : 0u);
        EXPECT_EQ(committed_pending(backlog(), f), committed ? kBatch - renamed : 0u);
        EXPECT_EQ(f.finals.size(), step == "final-named" ? std::size_t{kStoppedGroup} : 0u);
        EXPECT_EQ(
            backlog().db().value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"),
            std::to_string(per_group * (committed ? kBatch : 0)));

        const Ended next = backlog().start().wait();
        EXPECT_EQ(next.code, 0) << next;
        if (written) {
            EXPECT_NE(next.out.find(committed ? ": committed, " : "never committed, removed"),
                      std::string::npos)
                << next.out.substr(0, 600);
        }
        check(backlog(), true);
    }
}

// A flush that fails (an I/O error injected into the real fsync of the
// report folder) in a run in batches: strace counts each thread's calls, so
// the first flush to fail is a worker's, before its batch's commit (the
// batch fails with nothing of it marked and its files removed); the second
// and third are the run's thread's, after the commit of the second and third
// batch once their final names are given (the run ends with the batch's
// pending files kept, and the next run finishes them). Whichever it was,
// only whole batches stand.
TEST_F(Crashes, FolderFlushThatFailsFailsItsBatch) {
    const int per_group = backlog().payments() / backlog().groups();
    int before_commit = 0, after_commit = 0;
    const std::size_t last_batch = backlog().groups() % kBatch;
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE(call);
        backlog().reset();
        const Ended ended = backlog()
                                .start({}, {"strace", "-f", "-qq", "-o", "/dev/null", "-P",
                                            backlog().reports().string(), "-e", "trace=fsync", "-e",
                                            "inject=fsync:error=EIO:when=" + std::to_string(call)})
                                .wait();
        EXPECT_EQ(ended.code, 1) << ended;
        EXPECT_NE(ended.err.find("Input/output error"), std::string::npos) << ended;
        const Folder f = inspect(backlog().reports());
        const std::size_t committed = committed_pending(backlog(), f);
        EXPECT_EQ(f.pendings.size(), committed) << "uncommitted pending files left";
        EXPECT_TRUE(committed == 0 || committed == std::size_t{kBatch} || committed == last_batch)
            << committed;
        EXPECT_TRUE(f.finals.size() % kBatch == 0 ||
                    f.finals.size() == static_cast<std::size_t>(backlog().groups()))
            << f.finals.size() << " final files: a batch in part";
        EXPECT_EQ(
            backlog().db().value("SELECT count(*) FROM transaksi_parkir WHERE rep_has_settle = 1"),
            std::to_string(per_group * f.finals.size()));
        // After the commit the files have their final names before the
        // flush that failed.
        const bool after = ended.err.find("have their final names") != std::string::npos;
        EXPECT_TRUE(committed == 0 || !after) << committed;
        (after ? after_commit : before_commit) += 1;
        check(backlog(), false);
        complete_the_trial(backlog());
    }
    std::cout << "a folder flush failed " << before_commit << " times before its batch's commit, "
              << after_commit << " times after it\n";
    EXPECT_GT(before_commit, 0);
    EXPECT_GT(after_commit, 0);
}

// The crashes again over a year of small groups: many batches, each a few
// payments a group. GATETALLY_CRASH_MANY_TRIALS (default 10) trials of each
// kind over GATETALLY_CRASH_MANY_PAYMENTS payments (default 20,000) in
// GATETALLY_CRASH_MANY_GROUPS groups (default 3650: 10 exit terminals over
// 365 days).
class ManyGroupCrashes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        backlog_ = new Backlog(setting("GATETALLY_CRASH_MANY_PAYMENTS", 20000),
                               setting("GATETALLY_CRASH_MANY_GROUPS", 3650));
    }
    static void TearDownTestSuite() {
        delete backlog_;
        backlog_ = nullptr;
    }
    Backlog &backlog() { return *backlog_; }
    static int trials() { return setting("GATETALLY_CRASH_MANY_TRIALS", 10); }
    static Backlog *backlog_;
};
Backlog *ManyGroupCrashes::backlog_ = nullptr;

TEST_F(ManyGroupCrashes, KilledAtRandomMomentsTheNextRunCompletes) {
    kill_at_random_moments(backlog(), trials());
}

TEST_F(ManyGroupCrashes, ServerStoppedAtRandomMomentsTheNextRunCompletes) {
    stop_the_server_at_random_moments(backlog(), trials());
}

}  // namespace
}  // namespace gatetally
