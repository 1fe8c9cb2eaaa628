// A settlement run, as the steps an operator's run goes through: connect,
// lock the run, recover what earlier runs left, normalise, read the groups,
// settle them (in turn or claimed ahead), report. Each step is a call into a
// room of its own (recovery, group_rows, day_candidates, claim_ahead, group).
#include <algorithm>
#include <exception>
#include <map>
#include <optional>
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
#include "rights.h"
#include "settlement_internal.h"

namespace gatetally {

namespace {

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

}  // namespace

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

}  // namespace gatetally
