// The groups of a run settled on connections of their own: each worker
// claims the next group on its connection and hands it over; the run's
// thread writes, commits and names each group's file in the order of the
// group statement, so files and marks appear as if the groups were settled
// one after another, whenever the run ends.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "crash_points.h"
#include "database.h"
#include "day_candidates.h"
#include "group.h"
#include "group_rows.h"
#include "run_types.h"

namespace gatetally {

// What the run does with each group, on whichever connection claims it.
struct GroupSteps {
    // Claims `group` on `on`; nullopt when there is nothing to claim.
    std::function<std::optional<ClaimedGroup>(Connection &on, const GroupRow &group)> claim;
    // Writes, commits and names the claimed group's file.
    std::function<std::optional<GroupResult>(std::optional<ClaimedGroup> &claimed)> finish;
    // The group came to an end: the lines after its POS and day.
    std::function<void(const GroupRow &group, const Outcome &outcome)> ended;
    // Rethrows the failure that ends the run, in the run's words.
    std::function<void(std::exception_ptr error)> fail;
};

// Settles `groups` with `workers` connections of their own (opened from
// `settings`); each day's candidates are read ahead on `own`, the run's
// connection, idle meanwhile. A connection that can't be opened ends the run
// before any group is claimed; a claim whose turn never comes is rolled back.
void claim_ahead(const std::vector<GroupRow> &groups, int workers,
                 const ConnectionSettings &settings, Connection &own, DayCandidates &candidates,
                 const CrashPoints &crash, RunObserver &observer, const GroupSteps &steps);

// The number of connections that claim groups side by side, from
// GATETALLY_CONNECTIONS (1 to kMostConnections), else kDefaultConnections.
int connections_from_environment();

// Throws broken_connection when the server has closed `connection` (it
// stopped, or ended the session), without a round trip to the server.
void expect_still_open(pqxx::connection_base &connection);

}  // namespace gatetally
