// What the sources of a settlement run share: the settlement's state
// (Settlement::Impl) and its steps, what every group of a run reads, and the
// report folder's and the reopened payments' look-ups that a run and a dry
// run both make. Only the settlement's own sources include it.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "claim_ahead.h"
#include "claims.h"
#include "crash_points.h"
#include "database.h"
#include "day.h"
#include "day_candidates.h"
#include "group.h"
#include "group_rows.h"
#include "platform.h"
#include "recovery.h"
#include "settlement.h"

namespace gatetally {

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

bool report_folder_exists(const std::filesystem::path &path);

// What a run that finds no report folder says of it.
std::string missing_report_folder(const std::filesystem::path &path);

// The payments of each group set back to unsettled after their records went
// into a file, looked up once for all the days of the run.
void look_up_reopened(pqxx::transaction_base &work, const ClaimsTable &claims, GroupRows &rows,
                      bool resend);

// The candidates of the day the dry run is at, read in its transaction.
struct DryRunDay {
    CandidateStream stream;
    std::optional<std::pair<Day, CandidatesOfDay>> day;
};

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

}  // namespace gatetally
