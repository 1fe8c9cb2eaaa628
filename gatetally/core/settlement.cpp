// A settlement run and a dry run, as the steps an operator's run goes
// through: connect, lock the run, recover what earlier runs left, normalise,
// read the groups, settle them (in turn or claimed ahead), report. Each step
// is a call into a room of its own (recovery, group_rows, day_candidates,
// claim_ahead, group).
#include "settlement.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "batch.h"
#include "claim_ahead.h"
#include "claims.h"
#include "crash_points.h"
#include "database.h"
#include "day.h"
#include "day_candidates.h"
#include "environment.h"
#include "group.h"
#include "group_rows.h"
#include "platform.h"
#include "printable.h"
#include "recovery.h"
#include "reopened.h"
#include "report_file.h"
#include "rights.h"
#include "server_file.h"

namespace gatetally {

HourMinute local_hour_minute() {
    return platform::local_hour_minute();
}

namespace {

// What every group of a run reads.
struct RunContext {
    const ConnectionSettings &settings;
    const RunPaths &paths;
    const CrashPoints &crash;
    const WaitingRecords &waiting;
    // The report folder, held from the start of the run.
    const platform::Folder &folder;
    const std::string &database;  // database_identity
    const ClaimsTable &claims;    // check_claims_table
    const std::vector<GroupRow> &groups;
};

bool report_folder_exists(const std::filesystem::path &path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::string missing_report_folder(const std::filesystem::path &path) {
    return "the report folder " + printable(path.string()) +
           " does not exist (it is not created by the tool)";
}

// The report folder, held from the start of the run: every file of the run
// goes into the folder that is there now. A run without one stops before
// it changes anything, also when it would have nothing to settle.
platform::Folder hold_report_folder(const std::filesystem::path &path) {
    if (!report_folder_exists(path))
        throw RunError(missing_report_folder(path));
    return platform::Folder(path);
}

// Tried again when the server rolls it back (a deadlock with the car park's
// own sessions over the same rows): it is the same statement each time, and
// no group of the run has been claimed yet.
void normalise(pqxx::connection_base &connection) {
    const ServerWait wait(connection, "the normalising statement");
    retried_when_rolled_back([&] {
        pqxx::work work(connection);
        work.exec(kNormalisingStatement);
        work.commit();
    });
}

GroupRows read_groups(pqxx::connection_base &connection) {
    const ServerWait wait(connection, "the group statement");
    pqxx::work work(connection);
    GroupRows groups = read_group_rows(work.exec(kGroupStatement));
    count_without_exit_time(work, groups);
    work.commit();
    return groups;
}

// The payments of each group set back to unsettled after their records went
// into a file, looked up once for all the days of the run.
void look_up_reopened(pqxx::transaction_base &work, const ClaimsTable &claims, GroupRows &rows,
                      bool resend) {
    std::vector<Day> days;
    for (const auto &[day, groups] : rows.groups_of_day)
        if (auto parsed = parse_iso_day(day))
            days.push_back(*parsed);
    const ReopenedGroups found = find_reopened(work, claims, days, resend);
    for (GroupRow &group : rows.groups)
        if (group.day)
            if (auto at = found.find({group.PosNya, iso_text(*group.day)}); at != found.end())
                group.reopened = at->second;
}

// A run that left anything unsettled fails at its end, naming each thing.
void end_of_run(std::vector<std::string> problems, const std::vector<std::string> &skipped) {
    problems.insert(problems.end(), skipped.begin(), skipped.end());
    if (problems.empty())
        return;
    std::string message = "the run ended, but not everything is settled:";
    for (const auto &line : problems)
        message += "\n" + line;
    throw RunError(message);
}

// The candidates of the day the dry run is at, read in its transaction.
struct DryRunDay {
    CandidateStream stream;
    std::optional<std::pair<Day, CandidatesOfDay>> day;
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
    int batch_groups = kDefaultBatchGroups;  // of a run on several connections
    bool resend_reopened = false;            // payments set back are settled again

    void run(const RunPaths &paths, RunObserver &observer);
    std::vector<PlannedGroup> dry_run(const RunPaths &paths, RunObserver &observer);

    // The server file (read anew each run, with its warning) or the
    // connection string, then the connection; returns the settings used.
    ConnectionSettings connect(const RunPaths &paths, RunObserver &observer);
    SessionFacts connect(const ConnectionSettings &settings);
    void lock_run();
    void unlock_run() noexcept;
    HourMinute now();
    // How the run reads its candidates: on its own connection, outside any
    // transaction (kept by WITH HOLD), within the deadline.
    CandidateStream::Exec own_connection();

    // The groups, in turn on the run's connection or claimed ahead on
    // `workers` connections of their own.
    void settle(const std::vector<GroupRow> &groups, int workers, DayCandidates &candidates,
                const RunContext &context, RunObserver &observer,
                std::vector<std::string> &skipped);
    // Settles one group on `on`, alone, its rows taken among the day's
    // candidates. nullopt for a group without an exit time.
    std::optional<GroupResult> settle_one(Connection &on, DayCandidates &candidates,
                                          const GroupRow &group, const RunContext &context);
    // Claims a batch of groups on `on` and writes their files (claim_ahead).
    void prepare(Connection &on, DayCandidates &candidates, Batch &batch,
                 const std::vector<HourMinute> &named_at, const RunContext &context);
    // Commits a batch and names its files.
    void finish(Batch &batch, const RunContext &context);
    // Rethrows the failure that ended a group, a commit in doubt with what
    // became of it once the connection is back.
    [[noreturn]] void fail(std::exception_ptr error, const RunContext &context);
    // What the dry run tells of one group.
    PlannedGroup plan(pqxx::transaction_base &work, const GroupRow &group, DryRunDay &candidates,
                      const platform::Folder *folder);
};

ConnectionSettings Settlement::Impl::connect(const RunPaths &paths, RunObserver &observer) {
    ConnectionSettings settings{{}, paths.conninfo, paths.user};
    if (!paths.conninfo) {
        settings.server = read_server_file(paths.server_file, paths.server_file_name);
        if (auto warning =
                server_file_warning(paths.server_file, settings.server, paths.server_file_name))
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
    // Through a pooler that shares server sessions the run stops here,
    // before its session is set up or locked.
    refuse_shared_sessions(*connection, settings);
    return setup_session(*connection);
}

void Settlement::Impl::lock_run() {
    if (!lock_run_and_wait(*connection, locked))
        throw RunError(kRunInProgress);
}

void Settlement::Impl::unlock_run() noexcept {
    if (locked && connection)
        release_run_lock(*connection);
    locked = false;
}

CandidateStream::Exec Settlement::Impl::own_connection() {
    return [this](const std::string &sql) {
        if (!connection)
            throw RunError("the database connection was lost");
        const ServerWait wait(*connection, "the candidate payments of the run");
        pqxx::nontransaction statement(*connection);
        return statement.exec(sql);
    };
}

HourMinute Settlement::Impl::now() {
    std::lock_guard lock(clock_mutex);
    return clock();
}

std::optional<GroupResult> Settlement::Impl::settle_one(Connection &on, DayCandidates &candidates,
                                                        const GroupRow &group,
                                                        const RunContext &context) {
    if (!group.has_day)
        return std::nullopt;
    // The time piece of the file's name, read in group order.
    const HourMinute named_at = now();
    // A day that the day arithmetic can't take (infinity, before the common
    // era, beyond the year 9999): the group alone is skipped, nothing of it
    // claimed.
    if (!group.day)
        return GroupResult{false, unusable_day_reason(group.tgl), {}, 0};
    std::string times = candidates.take(*group.day, group.PosNya);
    GroupJob job{group.IndexNya,   *group.day,     group.PosNya, named_at, std::move(times),
                 context.database, context.claims, {},           {}};
    leave_out(job, group.reopened);
    return settle_in_turn(on, job, context.waiting, context.folder, context.crash);
}

void Settlement::Impl::prepare(Connection &on, DayCandidates &candidates, Batch &batch,
                               const std::vector<HourMinute> &named_at, const RunContext &context) {
    try {
        for (std::size_t k = 0; k < batch.count; ++k) {
            const GroupRow &group = context.groups[batch.first + k];
            Outcome outcome{true, std::nullopt, nullptr};
            int member = -1;
            if (!group.has_day) {
                outcome.result = GroupResult{false, without_exit_time_reason(group), {}, 0};
            } else if (!group.day) {
                outcome.result = GroupResult{false, unusable_day_reason(group.tgl), {}, 0};
            } else {
                // Its candidates, read on the run's own connection when no
                // one has read its day yet.
                GroupJob job{group.IndexNya,
                             *group.day,
                             group.PosNya,
                             named_at[k],
                             candidates.take(*group.day, group.PosNya),
                             context.database,
                             context.claims,
                             {},
                             {}};
                leave_out(job, group.reopened);
                claim_into_batch(batch.claimed, on, job, named_at[k], context.waiting,
                                 context.folder, context.crash);
                const BatchMember &claimed = batch.claimed.members.back();
                if (claimed.skipped)
                    outcome.result = claimed.skipped;
                else
                    outcome.done = false;  // settled once the batch is committed
                member = static_cast<int>(batch.claimed.members.size()) - 1;
            }
            batch.outcomes.push_back(std::move(outcome));
            batch.member.push_back(member);
        }
        write_batch(batch.claimed, context.folder, context.crash);
    } catch (...) {
        batch.error = std::current_exception();
        drop_batch(batch.claimed, context.folder);
    }
}

void Settlement::Impl::finish(Batch &batch, const RunContext &context) {
    commit_and_name_batch(batch.claimed, context.folder, context.crash);
    for (std::size_t k = 0; k < batch.outcomes.size(); ++k)
        if (!batch.outcomes[k].done) {
            const BatchMember &member = batch.claimed.members[batch.member[k]];
            batch.outcomes[k].result = GroupResult{true, {}, member.file_name, member.payments};
            batch.outcomes[k].done = true;
        }
}

void Settlement::Impl::fail(std::exception_ptr error, const RunContext &context) {
    try {
        std::rethrow_exception(error);
    } catch (const CommitInDoubt &doubt) {
        std::string lost = doubt.what();
        if (auto expired = take_expired_wait())
            lost += " (" + *expired + ")";
        throw RunError(lost + "; " +
                       resolve_in_doubt(connection, locked, context.settings, context.folder,
                                        context.database, context.claims, doubt.pending()));
    }
}

void Settlement::Impl::settle(const std::vector<GroupRow> &groups, int workers,
                              DayCandidates &candidates, const RunContext &context,
                              RunObserver &observer, std::vector<std::string> &skipped) {
    int position = 0;
    // In turn: one group after another on the run's own connection, each in
    // a transaction of its own.
    auto in_turn = [&](std::size_t from, DayCandidates &times) {
        for (std::size_t g = from; g < groups.size(); ++g) {
            const GroupRow &group = groups[g];
            log_start(observer, group);
            Outcome outcome;
            try {
                const ServerWait wait(*connection, "the settlement of POS " +
                                                       printable(group.PosNya) + ", day " +
                                                       printable(group.tgl));
                outcome.result = settle_one(*connection, times, group, context);
                if (!group.has_day)
                    outcome.result = GroupResult{false, without_exit_time_reason(group), {}, 0};
            } catch (...) {
                fail(std::current_exception(), context);
            }
            log_end(observer, group, outcome, position, skipped);
        }
    };
    if (workers > 1) {
        const BatchSteps steps{
            [&] { return now(); },
            [&](Connection &on, Batch &batch, const std::vector<HourMinute> &named_at) {
                const ServerWait wait(on, "the claims of a batch");
                prepare(on, candidates, batch, named_at, context);
            },
            [&](Batch &batch) { finish(batch, context); },
            [&](Batch &batch) { drop_batch(batch.claimed, context.folder); },
            [&](const GroupRow &group, const Outcome &outcome) {
                log_end(observer, group, outcome, position, skipped);
            },
            [&](std::exception_ptr error) { fail(error, context); },
        };
        const std::size_t ended =
            claim_ahead(groups, workers, context.settings, *connection, candidates, batch_groups,
                        context.crash, observer, steps);
        if (ended == groups.size())
            return;
        // The files written ahead took the room a batch needed: the rest in
        // turn, one file at a time, as far as the room goes. Their candidates
        // are read anew: the batches that took them were rolled back.
        const GroupRow &next = groups[ended];
        observer.warning(
            "warning: the report folder's file system has no room for the files "
            "written ahead; from POS " +
            printable(next.PosNya) + ", day " + day_shown(next) +
            " on the groups are settled one at a time");
        std::map<std::string, int> groups_of_day;
        for (std::size_t g = ended; g < groups.size(); ++g)
            if (groups[g].day)
                ++groups_of_day[iso_text(*groups[g].day)];
        DayCandidates rest(std::move(groups_of_day), own_connection());
        in_turn(ended, rest);
        return;
    }
    in_turn(0, candidates);
}

void Settlement::Impl::run(const RunPaths &paths, RunObserver &observer) {
    observer.progress_position(0);
    // Every setting of the environment is checked before any is used.
    if (const auto problem = environment_problem())
        throw RunError(*problem);
    const CrashPoints crash = CrashPoints::from_environment();
    const int workers_wanted =
        connections_from_caller ? connections : connections_from_environment();
    batch_groups = batch_groups_from_environment();

    take_expired_wait();  // a deadline of an earlier run's says nothing of this one
    const ConnectionSettings settings = connect(paths, observer);
    lock_run();
    // Every wait of the run's own connection for the server, up to its
    // groups, within the deadline.
    std::optional<ServerWait> waiting(std::in_place, *connection, "an answer of the database");
    // Before anything is marked or removed: the report folder, the table
    // that records the claims, and the database's identity that the pending
    // names carry.
    const platform::Folder folder = hold_report_folder(paths.report_dir);
    check_rights(*connection);
    const ClaimsTable claims = check_claims_table(*connection);
    const std::string database = database_identity(*connection);
    // What earlier runs left pending is settled first.
    Recovered recovered = recover_pending(*connection, folder, database, claims, observer);

    normalise(*connection);
    GroupRows rows = read_groups(*connection);
    {
        pqxx::work work(*connection);
        look_up_reopened(work, claims, rows, resend_reopened);
        work.commit();
    }
    observer.progress_maximum(static_cast<int>(rows.groups.size()));
    prepare_run_statements(*connection);

    std::vector<std::string> skipped;
    DayCandidates candidates(std::move(rows.groups_of_day), own_connection());
    const RunContext context{settings, paths,    crash,  recovered.waiting,
                             folder,   database, claims, rows.groups};
    const int workers = std::min<int>(workers_wanted, static_cast<int>(rows.groups.size()));
    waiting.reset();
    settle(rows.groups, workers, candidates, context, observer, skipped);
    end_of_run(std::move(recovered.problems), skipped);
}

PlannedGroup Settlement::Impl::plan(pqxx::transaction_base &work, const GroupRow &group,
                                    DryRunDay &candidates, const platform::Folder *folder) {
    PlannedGroup planned;
    planned.pos = group.PosNya;
    if (!group.has_day) {
        planned.problem = without_exit_time_reason(group) + ": a run skips this group";
        return planned;
    }
    planned.day = group.tgl;
    if (!group.day) {
        planned.problem = unusable_day_reason(group.tgl) + ": a run skips this group";
        return planned;
    }
    // The run's own claim, in the dry run's transaction: the same payments,
    // the same records in the same order, so the same file.
    const Day &day = *group.day;
    if (!candidates.day || candidates.day->first != day)
        candidates.day.emplace(day, candidates.stream.take(day));
    const auto times = candidates.day->second.find(group.PosNya);
    GroupJob job{group.IndexNya,
                 day,
                 group.PosNya,
                 {},
                 times == candidates.day->second.end() ? "{}" : times->second,
                 {},
                 {},
                 {},
                 {}};
    leave_out(job, group.reopened);
    const MarkedGroup marked = mark_group(work, job);
    planned.payments = marked.payments;
    planned.records = marked.StrConten.size();
    if (!marked.unfit.empty()) {
        // A group that a run skips for its own records: nothing of it is
        // marked or written.
        planned.problem = marked.unfit + ": a run skips this group";
        return planned;
    }
    const ReportPlan report = plan_report(day, clock(), group.IndexNya, marked.StrConten);
    planned.total = report.TotAmt;
    planned.file_name = report.FileName;
    if (group.reopened.payments > 0 && !group.reopened.resend)
        planned.left = reopened_reason(group.reopened) + ": a run settles the rest";
    // A name taken in the report folder makes a run skip the group now.
    if (folder != nullptr)
        if (auto taken = final_name_taken(*folder, report.FileName))
            planned.problem = *taken + ": a run skips this group";
    return planned;
}

std::vector<PlannedGroup> Settlement::Impl::dry_run(const RunPaths &paths, RunObserver &observer) {
    // The run's settings, although the dry run uses only some of them.
    if (const auto problem = environment_problem())
        throw RunError(*problem);
    take_expired_wait();
    connect(paths, observer);
    // The run lock, as a run takes it: no run changes the rows meanwhile.
    lock_run();
    const ServerWait wait(*connection, "an answer of the database");
    check_rights(*connection);
    const ClaimsTable claims = check_claims_table(*connection);
    prepare_run_statements(*connection);
    // Everything in one transaction that is never committed: the rows are
    // as they were when it ends, whatever happens in between.
    pqxx::work work(*connection);
    work.exec(kNormalisingStatement);
    GroupRows rows = read_group_rows(work.exec(kGroupStatement));
    count_without_exit_time(work, rows);
    look_up_reopened(work, claims, rows, resend_reopened);
    std::vector<PlannedGroup> planned;
    DryRunDay candidates{
        CandidateStream(
            rows.groups_of_day, [&](const std::string &sql) { return work.exec(sql); }, false),
        std::nullopt};
    std::optional<platform::Folder> folder;
    if (report_folder_exists(paths.report_dir))
        folder.emplace(paths.report_dir);
    for (const auto &group : rows.groups) {
        planned.push_back(plan(work, group, candidates, folder ? &*folder : nullptr));
        // Payments set back: named as a run names them, left or sent again.
        const Reopened &reopened = group.reopened;
        if (reopened.payments > 0 && (!reopened.resend || planned.back().problem.empty()))
            observer.warning(
                reopened_warning("POS " + printable(group.PosNya) + ", day " + day_shown(group),
                                 reopened, planned.back().file_name, true));
    }
    work.abort();
    if (!report_folder_exists(paths.report_dir))
        observer.warning("warning: " + missing_report_folder(paths.report_dir) +
                         ": a run would stop at its start");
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
    } catch (const RunError &e) {
        // A failure that came of a deadline says what was waited for.
        if (auto expired = take_expired_wait())
            throw RunError(std::string(e.what()) + " (" + *expired + ")");
        throw;
    } catch (const pqxx::in_doubt_error &e) {
        // Group commits say so themselves (CommitInDoubt): this is another.
        throw RunError(database_failure(e));
    } catch (const pqxx::broken_connection &e) {
        throw RunError("the database connection broke: " + database_failure(e));
    } catch (const pqxx::failure &e) {
        if (server_rollback(e))
            throw RunError(database_failure(e));
        throw RunError("database error: " + readable_message(e.what()));
    } catch (const std::exception &e) {
        throw RunError(readable_message(e.what()));
    }
}

// `work` as_run_error, the run lock released at its end however it ends.
template <typename Impl, typename Work>
auto unlocking(Impl &impl, Work &&work) -> decltype(work()) {
    struct Unlock {
        Impl &impl;
        ~Unlock() { impl.unlock_run(); }
    } unlock{impl};
    return as_run_error(work);
}

}  // namespace

std::vector<PlannedGroup> Settlement::dry_run(const RunPaths &paths, RunObserver &observer) {
    return unlocking(*impl_, [&] { return impl_->dry_run(paths, observer); });
}

void Settlement::set_connections(int connections) {
    impl_->connections = std::clamp(connections, 1, kMostConnections);
    impl_->connections_from_caller = true;
}

void Settlement::set_resend_reopened(bool resend) {
    impl_->resend_reopened = resend;
}

void Settlement::run(const RunPaths &paths, RunObserver &observer) {
    unlocking(*impl_, [&] { impl_->run(paths, observer); });
}

}  // namespace gatetally
