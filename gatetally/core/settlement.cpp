#include "settlement.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "claims.h"
#include "crash_points.h"
#include "database.h"
#include "day.h"
#include "group.h"
#include "pending.h"
#include "platform.h"
#include "printable.h"
#include "report_file.h"
#include "server_file.h"

namespace gatetally {

HourMinute local_hour_minute() {
    return platform::local_hour_minute();
}

namespace {

// The text of an array of exit times, each element quoted.
void append_array_element(std::string &array, const char *element) {
    array.push_back(array.empty() ? '{' : ',');
    array.push_back('"');
    for (const char *c = element; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\')
            array.push_back('\\');
        array.push_back(*c);
    }
    array.push_back('"');
}

// The exit times of every unsettled payment of `day` with a report record,
// by POS, each as the array text the marking statement takes.
std::unordered_map<std::string, std::string> candidates_of_day(pqxx::transaction_base &work,
                                                               const Day &day) {
    const pqxx::result rows =
        work.exec_prepared("day candidates", iso_text(day), iso_text(next_day(day)));
    std::unordered_map<std::string, std::string> times;
    for (const auto &row : rows)
        append_array_element(times[row[0].c_str()], row[1].c_str());
    for (auto &entry : times)
        entry.second.push_back('}');
    return times;
}

// One row of the group statement, as the run settles it.
struct GroupRow {
    int IndexNya = 0;        // its index within the run, from 1
    std::string PosNya;      // bank_reader_tid as text
    bool has_day = false;    // false: payments without an exit time
    std::string tgl;         // the day as the database gave it
    std::optional<Day> day;  // nullopt when tgl is not a day
    std::string nom, jml;
};

// The candidates of the days being settled: the exit times of every
// unsettled payment with a report record, by POS, read once a day (by the
// first group of that day that needs them, unless read_ahead read them
// before) and handed to each group of the day once. A day is dropped when its
// last group has taken its times, so only the days in progress, and the one
// read ahead, are held. Safe to share between connections.
class DayCandidates {
  public:
    explicit DayCandidates(std::map<std::string, int> groups_of_day)
        : groups_of_day_(std::move(groups_of_day)) {}

    // The exit times of `pos` on `day` as array text ("{}" when it has
    // none: nothing of it is marked then), read with `connection` when no
    // one has read the day yet.
    std::string take(pqxx::connection_base &connection, const Day &day, const std::string &pos) {
        const std::string key = iso_text(day);
        std::unique_lock lock(mutex_);
        if (taken_.insert(key).second)
            read_.notify_all();  // read_ahead may go on to the next day
        for (;;) {
            auto found = days_.find(key);
            if (found == days_.end()) {
                fill(connection, day, lock);
                continue;
            }
            Entry &entry = found->second;
            if (!entry.ready) {
                read_.wait(lock);
                continue;
            }
            std::string times = "{}";
            if (auto mine = entry.times.find(pos); mine != entry.times.end()) {
                times = std::move(mine->second);
                entry.times.erase(mine);
            }
            if (--entry.left <= 0)
                days_.erase(found);
            return times;
        }
    }

    enum class Ahead { read, there, stopped };

    // Reads `day` with `connection` before its groups need it, once some
    // group has taken the times of `after` (the day before it in the run),
    // so that at most one day is read ahead: `read`, or `there` when a group
    // of the day came first. `stopped` after stop(), or a failure (the
    // day's groups then read it themselves).
    Ahead read_ahead(pqxx::connection_base &connection, const Day &day, const Day &after) {
        std::unique_lock lock(mutex_);
        read_.wait(lock, [&] { return stopped_ || taken_.count(iso_text(after)) > 0; });
        if (stopped_)
            return Ahead::stopped;
        if (days_.count(iso_text(day)) > 0 || taken_.count(iso_text(day)) > 0)
            return Ahead::there;
        try {
            fill(connection, day, lock);
        } catch (...) {
            return Ahead::stopped;
        }
        return Ahead::read;
    }

    // Ends read_ahead.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        read_.notify_all();
    }

  private:
    struct Entry {
        bool ready = false;
        int left = 0;
        std::unordered_map<std::string, std::string> times;
    };

    // Reads `day` into its entry, the lock released meanwhile. A failure
    // leaves the day unread.
    void fill(pqxx::connection_base &connection, const Day &day,
              std::unique_lock<std::mutex> &lock) {
        const std::string key = iso_text(day);
        days_[key].left = groups_of_day_[key];
        lock.unlock();
        std::unordered_map<std::string, std::string> times;
        try {
            times = read(connection, day);
        } catch (...) {
            lock.lock();
            days_.erase(key);
            read_.notify_all();
            throw;
        }
        lock.lock();
        Entry &entry = days_[key];
        entry.times = std::move(times);
        entry.ready = true;
        read_.notify_all();
    }

    static std::unordered_map<std::string, std::string> read(pqxx::connection_base &connection,
                                                             const Day &day) {
        pqxx::work work(connection);
        auto times = candidates_of_day(work, day);
        work.commit();
        return times;
    }

    std::mutex mutex_;
    std::condition_variable read_;
    std::map<std::string, int> groups_of_day_;
    std::map<std::string, Entry> days_;
    std::set<std::string> taken_;  // days a group has begun to take from
    bool stopped_ = false;
};

// The number of connections that claim groups side by side, from
// GATETALLY_CONNECTIONS (1 to kMostConnections), else kDefaultConnections.
int connections_from_environment() {
    const char *text = std::getenv("GATETALLY_CONNECTIONS");
    if (text == nullptr || *text == '\0')
        return kDefaultConnections;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > kMostConnections)
        throw RunError("GATETALLY_CONNECTIONS must be a number from 1 to " +
                       std::to_string(kMostConnections));
    return static_cast<int>(value);
}

// Throws broken_connection when the server has closed `connection` (it
// stopped, or ended the session), without a round trip to the server: what
// has arrived on the connection is read twice, as a closing server sends its
// last message and then the connection's end.
void expect_still_open(pqxx::connection_base &connection) {
    for (int read = 0; read < 2 && connection.is_open(); ++read)
        connection.get_notifs();
    if (!connection.is_open())
        throw pqxx::broken_connection("the database server closed the connection");
}

// The group's day as a message names it: YYYY-MM-DD, or the database's
// text of a day the run can't settle.
std::string day_shown(const GroupRow &group) {
    return group.day ? iso_text(*group.day) : printable(group.tgl);
}

void log_start(RunObserver &observer, const GroupRow &group) {
    if (!group.has_day) {
        observer.log_line("POS " + printable(group.PosNya) + ": " + printable(group.jml) +
                          " pembayaran tanpa waktu keluar, dilewati");
        return;
    }
    observer.log_line("POS " + printable(group.PosNya));
    observer.log_line("tanggal " +
                      (group.day ? short_date_text(*group.day) : printable(group.tgl)));
}

// What every group of a run reads.
struct RunContext {
    const ConnectionSettings &settings;
    const RunPaths &paths;
    const CrashPoints &crash;
    const WaitingRecords &waiting;
    // The report folder, held from the start of the run; none when it was
    // not there.
    const std::optional<platform::Folder> &folder;
    const std::string &database;  // database_identity
};

// What a group came to: settled or skipped (`result`), or the failure
// that ends the run.
struct Outcome {
    bool done = false;
    std::optional<GroupResult> result;  // nullopt: no exit time, nothing to settle
    std::exception_ptr error;
};

}  // namespace

struct Settlement::Impl {
    explicit Impl(Clock c) : clock(std::move(c)) {}

    Clock clock;
    std::mutex clock_mutex;
    std::unique_ptr<Connection> connection;
    bool locked = false;
    int connections = kDefaultConnections;
    bool connections_from_caller = false;

    void run(const RunPaths &paths, RunObserver &observer);
    std::vector<PlannedGroup> dry_run(const RunPaths &paths, RunObserver &observer);

    // The server file (read anew each run, with its warning) or the
    // connection string, then the connection; returns the settings used.
    ConnectionSettings connect(const RunPaths &paths, RunObserver &observer);
    SessionFacts connect(const ConnectionSettings &settings);
    void lock_run();
    void unlock_run() noexcept;
    HourMinute now();

    // Claims one group on `on`, its exit times taken among the day's
    // candidates. nullopt for a group without an exit time.
    std::optional<ClaimedGroup> claim(Connection &on, DayCandidates &candidates,
                                      const GroupRow &group, const RunContext &context);
    // Writes, commits and names the report file of a claimed group.
    std::optional<GroupResult> finish(std::optional<ClaimedGroup> &claimed,
                                      const RunContext &context);
    // The groups, one after another on the run's connection.
    void settle_in_turn(const std::vector<GroupRow> &groups, DayCandidates &candidates,
                        const RunContext &context, RunObserver &observer,
                        std::vector<std::string> &skipped);
    // The groups on `workers` connections of their own: the claims side by
    // side, each group's file, commit and final name in the order of the
    // group statement, as if settled in turn.
    void settle_side_by_side(const std::vector<GroupRow> &groups, int workers,
                             DayCandidates &candidates, const RunContext &context,
                             RunObserver &observer, std::vector<std::string> &skipped);
    // Reports a group that came to an end: the lines after its POS and day.
    void report(RunObserver &observer, const GroupRow &group, const Outcome &outcome, int &position,
                std::vector<std::string> &skipped);
    // Rethrows the failure that ended a group, a commit in doubt with what
    // became of it once the connection is back.
    [[noreturn]] void fail(std::exception_ptr error, const RunContext &context);
    // After a commit in doubt: once the connection is back, what became of
    // the group's pending file.
    std::string resolve_in_doubt(const RunContext &context, const std::string &pending);
};

ConnectionSettings Settlement::Impl::connect(const RunPaths &paths, RunObserver &observer) {
    ConnectionSettings settings{{}, paths.conninfo, paths.user};
    if (paths.conninfo.empty()) {
        settings.server = read_server_file(paths.server_file);
        if (auto warning = server_file_warning(paths.server_file, settings.server))
            observer.warning(*warning);
    }
    // Once a run: the commits it relies on may not reach the server's disk.
    if (connect(settings).fsync_off)
        observer.warning(kFsyncOffWarning);
    return settings;
}

SessionFacts Settlement::Impl::connect(const ConnectionSettings &settings) {
    if (connection) {
        // An open connection is kept; one that broke is opened anew.
        try {
            return setup_session(*connection);
        } catch (const pqxx::broken_connection &) {
            connection.reset();
        }
    }
    connection = open_connection(settings);
    return setup_session(*connection);
}

void Settlement::Impl::lock_run() {
    if (!take_run_lock(*connection))
        throw RunError(kRunInProgress);
    locked = true;
    // A claiming session of a run that ended may still be committing.
    wait_for_earlier_claims(*connection);
}

void Settlement::Impl::unlock_run() noexcept {
    if (locked && connection)
        release_run_lock(*connection);
    locked = false;
}

HourMinute Settlement::Impl::now() {
    std::lock_guard lock(clock_mutex);
    return clock();
}

std::optional<ClaimedGroup> Settlement::Impl::claim(Connection &on, DayCandidates &candidates,
                                                    const GroupRow &group,
                                                    const RunContext &context) {
    if (!group.has_day)
        return std::nullopt;
    if (!context.folder)
        throw RunError("the report folder " + printable(context.paths.report_dir.string()) +
                       " does not exist (it is not created by the tool)");
    if (!group.day) {
        // A day that the day arithmetic can't take (infinity, before the
        // common era, beyond the year 9999): the group alone is skipped,
        // nothing of it claimed.
        ClaimedGroup skipped;
        skipped.job.index = group.IndexNya;
        skipped.job.pos = group.PosNya;
        skipped.skipped = GroupResult{false, unusable_day_reason(group.tgl), {}};
        return skipped;
    }
    std::string times = candidates.take(on, *group.day, group.PosNya);
    const GroupJob job{group.IndexNya,   *group.day,      group.PosNya, {},
                       std::move(times), context.database};
    return claim_group(on, job, context.waiting);
}

std::optional<GroupResult> Settlement::Impl::finish(std::optional<ClaimedGroup> &claimed,
                                                    const RunContext &context) {
    if (!claimed)
        return std::nullopt;
    // The time piece of the file's name: read as the file is named, so that
    // the names follow the order of the groups.
    return finish_group(*claimed, now(), *context.folder, context.crash);
}

void Settlement::Impl::report(RunObserver &observer, const GroupRow &group, const Outcome &outcome,
                              int &position, std::vector<std::string> &skipped) {
    const auto &result = outcome.result;
    if (result && !result->settled) {
        const std::string what = "POS " + printable(group.PosNya) + ", day " + day_shown(group);
        observer.log_line("skipped, nothing of it marked: " + result->reason);
        skipped.push_back(what + " was skipped: " + result->reason);
    }
    observer.progress_position(++position);
    if (result && result->settled) {
        observer.log_line("total " + printable(group.nom));
        observer.log_line("jumlah " + printable(group.jml));
    }
    if (result) {
        observer.log_line("=========================");
        observer.log_line("");
    }
}

void Settlement::Impl::fail(std::exception_ptr error, const RunContext &context) {
    try {
        std::rethrow_exception(error);
    } catch (const CommitInDoubt &doubt) {
        throw RunError(std::string(doubt.what()) + "; " +
                       resolve_in_doubt(context, doubt.pending()));
    }
}

void Settlement::Impl::settle_in_turn(const std::vector<GroupRow> &groups,
                                      DayCandidates &candidates, const RunContext &context,
                                      RunObserver &observer, std::vector<std::string> &skipped) {
    int position = 0;
    for (const auto &group : groups) {
        log_start(observer, group);
        Outcome outcome;
        try {
            std::optional<ClaimedGroup> claimed = claim(*connection, candidates, group, context);
            outcome.result = finish(claimed, context);
        } catch (...) {
            fail(std::current_exception(), context);
        }
        report(observer, group, outcome, position, skipped);
    }
}

void Settlement::Impl::settle_side_by_side(const std::vector<GroupRow> &groups, int workers,
                                           DayCandidates &candidates, const RunContext &context,
                                           RunObserver &observer,
                                           std::vector<std::string> &skipped) {
    const CrashPoints &crash = context.crash;
    const int n = static_cast<int>(groups.size());

    // Each worker claims the next group on a connection of its own and hands
    // it over; this thread then writes the group's report file, commits the
    // claim on the worker's connection and names the file, group by group in
    // the order of the group statement, so that files and marks appear as if
    // the groups were settled one after another, whenever the run ends. A
    // claim is seen by no one before its commit; one whose turn never comes
    // is rolled back by its worker.
    struct Slot {
        bool claimed = false;   // handed over: `group` or `error` is set
        bool finished = false;  // this thread is done with it
        std::optional<ClaimedGroup> group;
        std::exception_ptr error;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots(groups.size());
    int next = 0;       // the next group to be claimed
    bool stop = false;  // the run ends: no group is claimed or finished any more
    int running = workers;
    int opened = 0;  // groups are claimed once every connection is open
    std::exception_ptr opening_error;

    auto work = [&](int worker) {
        std::unique_ptr<Connection> own;
        std::unique_lock lock(mutex, std::defer_lock);
        try {
            own = open_connection(context.settings);
            setup_session(*own);
            hold_claims_lock(*own);
            prepare_run_statements(*own);
            crash.reach(CrashStep::worker_opened, worker);
            lock.lock();
            ++opened;
            changed.notify_all();
        } catch (...) {
            if (!lock.owns_lock())
                lock.lock();
            if (!opening_error)
                opening_error = std::current_exception();
            stop = true;
            --running;
            changed.notify_all();
            return;
        }
        for (;;) {
            changed.wait(lock, [&] { return stop || opened == workers; });
            if (stop || next >= n)
                break;
            const int i = next++;
            Slot &slot = slots[i];
            lock.unlock();
            std::optional<ClaimedGroup> group;
            std::exception_ptr error;
            try {
                group = claim(*own, candidates, groups[i], context);
                if (group)
                    crash.reach(CrashStep::claimed_ahead, groups[i].IndexNya);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            slot.group = std::move(group);
            slot.error = error;
            slot.claimed = true;
            changed.notify_all();
            changed.wait(lock, [&] { return stop || slot.finished; });
            if (!slot.finished) {
                // Its turn never comes: the claim is rolled back.
                std::optional<ClaimedGroup> dropped = std::move(slot.group);
                slot.group.reset();
                lock.unlock();
                dropped.reset();
                lock.lock();
                break;
            }
        }
        --running;
        changed.notify_all();
    };

    std::vector<std::thread> threads;
    auto join_all = [&] {
        {
            std::lock_guard lock(mutex);
            stop = true;
            changed.notify_all();
        }
        candidates.stop();
        for (auto &t : threads)
            if (t.joinable())
                t.join();
    };
    struct Joiner {
        std::function<void()> join;
        ~Joiner() { join(); }
    } joiner{join_all};
    for (int w = 1; w <= workers; ++w)
        threads.emplace_back(work, w);
    // Each day's candidates are read on the run's own connection (idle
    // until the run ends) while the day before is claimed, so that the
    // first claim of a day does not wait for them.
    threads.emplace_back([&] {
        std::vector<Day> days;
        for (const GroupRow &group : groups)
            if (group.day && (days.empty() || days.back() != *group.day))
                days.push_back(*group.day);
        for (size_t d = 1; d < days.size(); ++d) {
            const auto ahead = candidates.read_ahead(*connection, days[d], days[d - 1]);
            if (ahead == DayCandidates::Ahead::stopped)
                break;
            if (ahead == DayCandidates::Ahead::read)
                crash.reach(CrashStep::day_read_ahead, static_cast<int>(d) + 1);
        }
    });

    {
        // A connection that can't be opened ends the run before any group.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return opened == workers || opening_error; });
        if (opening_error) {
            lock.unlock();
            join_all();
            std::rethrow_exception(opening_error);
        }
    }

    int position = 0;
    for (int i = 0; i < n; ++i) {
        const GroupRow &group = groups[i];
        Slot &slot = slots[i];
        log_start(observer, group);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return slot.claimed || running == 0; });
        std::exception_ptr error =
            slot.claimed ? slot.error
                         : std::make_exception_ptr(RunError("no connection left to settle with"));
        lock.unlock();
        Outcome outcome{true, std::nullopt, nullptr};
        if (!error) {
            try {
                // The claim waited for its turn, and its session may have
                // ended meanwhile (the server stopped, the session was
                // terminated): such a group fails as it would at its claim,
                // with no file.
                if (slot.group && slot.group->work)
                    expect_still_open(slot.group->work->conn());
                outcome.result = finish(slot.group, context);
            } catch (...) {
                error = std::current_exception();
            }
        }
        // Done with the worker's transaction: committed, or rolled back here.
        slot.group.reset();
        lock.lock();
        slot.finished = true;
        changed.notify_all();
        lock.unlock();
        if (error) {
            join_all();
            fail(error, context);
        }
        report(observer, group, outcome, position, skipped);
    }
    join_all();
}

std::string Settlement::Impl::resolve_in_doubt(const RunContext &context,
                                               const std::string &pending) {
    const std::string left = "its report file is kept as " + printable(pending) +
                             " and the next run settles the question";
    try {
        locked = false;  // the lock went with the broken session
        connection.reset();
        connection = open_connection(context.settings);
        setup_session(*connection);
        if (!take_run_lock(*connection))
            return "the run lock is still held (by the lost session, until the server notices "
                   "it is gone, or by another run); " +
                   left;
        locked = true;
        wait_for_earlier_claims(*connection);
        const Resolution resolution =
            resolve_pending(*connection, *context.folder, context.database, pending);
        return resolution.message;
    } catch (const std::exception &e) {
        return "the connection could not be opened again (" + database_failure(e) + "); " + left;
    }
}

void Settlement::Impl::run(const RunPaths &paths, RunObserver &observer) {
    observer.progress_position(0);
    const CrashPoints crash = CrashPoints::from_environment();
    const int workers_wanted =
        connections_from_caller ? connections : connections_from_environment();

    const ConnectionSettings settings = connect(paths, observer);
    lock_run();

    // Before anything is marked: the table that records the claims, and
    // the database's identity that the pending names carry.
    check_claims_table(*connection);
    const std::string database = database_identity(*connection);

    // Problems that let the run go on but make it fail at its end.
    std::vector<std::string> problems;
    WaitingRecords waiting;
    // The report folder is held from here on: every file of the run goes
    // into the folder that was there now.
    std::optional<platform::Folder> folder;
    std::error_code ec;
    if (std::filesystem::is_directory(paths.report_dir, ec))
        folder.emplace(paths.report_dir);
    if (folder) {
        // What earlier runs left pending is settled first.
        int foreign = 0;
        for (const auto &resolution : resolve_all_pending(*connection, *folder, database)) {
            if (resolution.outcome == Resolution::foreign) {
                ++foreign;
                continue;
            }
            observer.log_line(resolution.message);
            if (resolution.outcome == Resolution::left)
                problems.push_back(resolution.message);
            for (const auto &record : resolution.records)
                waiting.emplace(record, resolution.pending);
        }
        if (foreign > 0)
            observer.warning("warning: " + std::to_string(foreign) +
                             " pending report file(s) of another database in the report folder " +
                             printable(paths.report_dir.string()) + " are left to its runs");
    }

    {
        pqxx::work work(*connection);
        work.exec(kNormalisingStatement);
        work.commit();
    }

    std::vector<GroupRow> groups;
    std::map<std::string, int> groups_of_day;
    {
        pqxx::work work(*connection);
        const pqxx::result rows = work.exec(kGroupStatement);
        work.commit();
        groups.reserve(rows.size());
        for (const auto &row : rows) {
            GroupRow &group = groups.emplace_back();
            group.IndexNya = static_cast<int>(groups.size());
            group.PosNya = row["bank_reader_tid"].c_str();
            group.nom = row["nom"].c_str();
            group.jml = row["jml"].c_str();
            group.has_day = !row["tgl"].is_null();
            if (group.has_day) {
                group.tgl = row["tgl"].c_str();
                group.day = parse_iso_day(group.tgl);
                if (group.day)
                    ++groups_of_day[iso_text(*group.day)];
            }
        }
    }
    observer.progress_maximum(static_cast<int>(groups.size()));
    prepare_run_statements(*connection);

    std::vector<std::string> skipped;
    DayCandidates candidates(std::move(groups_of_day));
    const RunContext context{settings, paths, crash, waiting, folder, database};
    const int workers = std::min<int>(workers_wanted, static_cast<int>(groups.size()));
    if (workers > 1)
        settle_side_by_side(groups, workers, candidates, context, observer, skipped);
    else
        settle_in_turn(groups, candidates, context, observer, skipped);

    for (const auto &line : skipped)
        problems.push_back(line);
    if (!problems.empty()) {
        std::string message = "the run ended, but not everything is settled:";
        for (const auto &line : problems)
            message += "\n" + line;
        throw RunError(message);
    }
}

std::vector<PlannedGroup> Settlement::Impl::dry_run(const RunPaths &paths, RunObserver &observer) {
    connect(paths, observer);
    // The run lock, as a run takes it: no run changes the rows meanwhile.
    lock_run();
    check_claims_table(*connection);
    // Everything in one transaction that is never committed: the rows are
    // as they were when it ends, whatever happens in between.
    prepare_run_statements(*connection);
    pqxx::work work(*connection);
    work.exec(kNormalisingStatement);
    const pqxx::result groups = work.exec(kGroupStatement);
    std::vector<PlannedGroup> planned;
    std::optional<std::pair<Day, std::unordered_map<std::string, std::string>>> candidates;
    int index = 1;
    for (const auto &group : groups) {
        PlannedGroup plan;
        plan.pos = group["bank_reader_tid"].c_str();
        const int this_index = index++;
        if (group["tgl"].is_null()) {
            plan.problem = std::string(group["jml"].c_str()) +
                           " payments without an exit time: skipped, as by a run";
            planned.push_back(std::move(plan));
            continue;
        }
        plan.day = group["tgl"].c_str();
        const auto day = parse_iso_day(plan.day);
        if (!day) {
            plan.problem = unusable_day_reason(plan.day) + ": a run skips this group";
            planned.push_back(std::move(plan));
            continue;
        }
        // The run's own claim, in this transaction: the same payments, the
        // same records in the same order, so the same file.
        if (!candidates || candidates->first != *day)
            candidates.emplace(*day, candidates_of_day(work, *day));
        const auto times = candidates->second.find(plan.pos);
        const GroupJob job{this_index,
                           *day,
                           plan.pos,
                           {},
                           times == candidates->second.end() ? "{}" : times->second,
                           {}};
        const MarkedGroup marked = mark_group(work, job);
        plan.payments = marked.payments;
        plan.records = marked.StrConten.size();
        if (!marked.unfit.empty()) {
            // A group that a run skips for its own records: nothing of it is
            // marked or written.
            plan.problem = marked.unfit + ": a run skips this group";
            planned.push_back(std::move(plan));
            continue;
        }
        const ReportPlan report = plan_report(*day, clock(), this_index, marked.StrConten);
        plan.total = report.TotAmt;
        plan.file_name = report.FileName;
        planned.push_back(std::move(plan));
    }
    work.abort();
    std::error_code ec;
    if (!planned.empty() && !std::filesystem::is_directory(paths.report_dir, ec))
        observer.warning("warning: the report folder " + printable(paths.report_dir.string()) +
                         " does not exist: a run would stop at its first group");
    return planned;
}

Settlement::Settlement() : Settlement(Clock{local_hour_minute}) {}
Settlement::Settlement(Clock clock) : impl_(std::make_unique<Impl>(std::move(clock))) {}
Settlement::~Settlement() = default;

namespace {

// The tool's own errors pass; the database's and the rest become RunError.
template <typename Work>
auto as_run_error(Work &&work) -> decltype(work()) {
    try {
        return work();
    } catch (const RunError &) {
        throw;
    } catch (const pqxx::in_doubt_error &e) {
        // Group commits say so themselves (CommitInDoubt): this is another.
        throw RunError(database_failure(e));
    } catch (const pqxx::broken_connection &e) {
        throw RunError("the database connection broke: " + database_failure(e));
    } catch (const pqxx::failure &e) {
        throw RunError("database error: " + printable(one_line(e.what())));
    } catch (const std::exception &e) {
        throw RunError(printable(one_line(e.what())));
    }
}

}  // namespace

std::vector<PlannedGroup> Settlement::dry_run(const RunPaths &paths, RunObserver &observer) {
    struct Unlock {
        Impl &impl;
        ~Unlock() { impl.unlock_run(); }
    } unlock{*impl_};
    return as_run_error([&] { return impl_->dry_run(paths, observer); });
}

void Settlement::set_connections(int connections) {
    impl_->connections = std::clamp(connections, 1, kMostConnections);
    impl_->connections_from_caller = true;
}

void Settlement::run(const RunPaths &paths, RunObserver &observer) {
    struct Unlock {
        Impl &impl;
        ~Unlock() { impl.unlock_run(); }
    } unlock{*impl_};
    as_run_error([&] { impl_->run(paths, observer); });
}

}  // namespace gatetally
