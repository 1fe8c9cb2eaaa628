// The groups of a run settled on connections of their own, in batches of
// consecutive groups: each worker claims the next batch on its connection,
// every group of it in one transaction, writes and flushes its files under
// their pending names and hands it over; the run's thread commits each batch
// and names its files in the order of the group statement, so that files
// and marks appear batch after batch in group order, whenever the run ends.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "batch.h"
#include "crash_points.h"
#include "database.h"
#include "day_candidates.h"
#include "group_rows.h"
#include "run_types.h"

namespace gatetally {

// Consecutive groups of a run, claimed and written together.
struct Batch {
    std::size_t first = 0;  // the place of its first group in the run, from 0
    std::size_t count = 0;  // its groups
    // Per group as far as the batch came: `done` once it came to an end
    // (nothing to settle, skipped, or settled once the batch is committed).
    std::vector<Outcome> outcomes;
    std::vector<int> member;  // per group: its member in `claimed`, or -1
    ClaimedBatch claimed;
    // What ended the batch: at its group outcomes.size() when that is short
    // of `count`, else at its files, its commit or its names.
    std::exception_ptr error;
};

// What the run does with each batch, on whichever connection claims it.
struct BatchSteps {
    // The time piece of a group's file name, read in group order.
    std::function<HourMinute()> now;
    // Claims the batch's groups on `on` and writes their files; a failure
    // is left in batch.error with nothing of the batch marked or kept.
    std::function<void(Connection &on, Batch &batch, const std::vector<HourMinute> &named_at)>
        prepare;
    // Commits the batch and names its files.
    std::function<void(Batch &batch)> finish;
    // Rolls back a batch whose turn never comes and removes its files.
    std::function<void(Batch &batch)> drop;
    // The group came to an end: the lines after its POS and day.
    std::function<void(const GroupRow &group, const Outcome &outcome)> ended;
    // Rethrows the failure that ends the run, in the run's words.
    std::function<void(std::exception_ptr error)> fail;
};

// The groups a batch holds at most unless GATETALLY_BATCH_GROUPS (1 to
// kMostBatchGroups) says otherwise. Each group's savepoint takes a
// subtransaction of the batch's transaction, and the server keeps up to 64
// of them in its shared cache; beyond that every session's snapshots slow
// down.
inline constexpr int kDefaultBatchGroups = 32;
inline constexpr int kMostBatchGroups = 32;
int batch_groups_from_environment();

// Settles `groups` with `workers` connections of their own (opened from
// `settings`); each day's candidates are read ahead on `own`, the run's
// connection, idle meanwhile; a batch holds `batch_groups` groups at most. A
// connection that can't be opened ends the run before any group is claimed;
// a batch whose turn never comes is rolled back and its files removed.
// Returns the number of groups, from the first, that came to an end: all of
// them, or fewer when a batch's files found no room in the report folder
// (the files written ahead may have taken it): that batch and every one
// after it are rolled back and their files removed, and the groups from its
// first on are left for the run to settle with fewer files at a time.
std::size_t claim_ahead(const std::vector<GroupRow> &groups, int workers,
                        const ConnectionSettings &settings, Connection &own,
                        DayCandidates &candidates, int batch_groups, const CrashPoints &crash,
                        RunObserver &observer, const BatchSteps &steps);

// The number of connections that claim groups side by side, from
// GATETALLY_CONNECTIONS (1 to kMostConnections), else kDefaultConnections.
int connections_from_environment();

}  // namespace gatetally
