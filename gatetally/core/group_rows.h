// The rows of the group statement as the run and the dry run settle them, and
// the log lines around each group: its POS and day before, its total and
// count (or why it was skipped) after.
#pragma once

#include <pqxx/pqxx>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "day.h"
#include "group.h"
#include "reopened.h"
#include "run_types.h"

namespace gatetally {

// One row of the group statement.
struct GroupRow {
    int IndexNya = 0;        // its index within the run, from 1
    std::string PosNya;      // bank_reader_tid as text
    bool has_day = false;    // false: payments without an exit time
    std::string tgl;         // the day as the database gave it
    std::optional<Day> day;  // nullopt when tgl is not a day the run can settle
    std::string nom, jml;
    // Without a day: its payments, counted one by one (jml counts plates).
    std::size_t without_exit_time = 0;
    // Its payments set back to unsettled after they went into a file.
    Reopened reopened;
};

struct GroupRows {
    std::vector<GroupRow> groups;              // in the statement's order
    std::map<std::string, int> groups_of_day;  // groups of each day (YYYY-MM-DD)
};

// The group statement's rows, read once for the run and the dry run alike.
GroupRows read_group_rows(const pqxx::result &rows);

// Counts, in `work`, the payments of each group without an exit time
// (without_exit_time): the group statement's card payments of its POS whose
// exit time is NULL, each once however often the POS stands in
// config_pos_hardware.
void count_without_exit_time(pqxx::transaction_base &work, GroupRows &rows);

// Why the group of payments without an exit time is left, as the run and the
// dry run say it.
std::string without_exit_time_reason(const GroupRow &group);

// The group's day as a message names it: YYYY-MM-DD, the database's text of
// a day the run can't settle, or "-" for payments without an exit time.
std::string day_shown(const GroupRow &group);

// What a group came to: settled or skipped (`result`), or the failure
// that ends the run.
struct Outcome {
    bool done = false;
    std::optional<GroupResult> result;  // nullopt: no exit time, nothing to settle
    std::exception_ptr error;
};

// The lines before a group: its POS and day (the day's text as the database
// gave it, empty for payments without an exit time).
void log_start(RunObserver &observer, const GroupRow &group);

// The lines after a group that came to an end, and the progress bar:
// `position` counts the groups done, `skipped` gathers the closing error's
// lines. Payments set back to unsettled are named in a warning; those left
// of a group that settles are a line of their own ("skipped in part").
void log_end(RunObserver &observer, const GroupRow &group, const Outcome &outcome, int &position,
             std::vector<std::string> &skipped);

}  // namespace gatetally
