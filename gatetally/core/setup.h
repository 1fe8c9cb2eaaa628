// The set-up of the parking database for the tool (`gatetally --setup`): the
// table of claims created beside transaksi_parkir, or brought up to date
// from an earlier form, and the rights a run uses given to the role that
// runs settlements, in one transaction, by the owner of the parking tables;
// and the index on the exit time that the run's day windows use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run_types.h"

namespace gatetally {

// The name the set-up gives the index it creates on transaksi_parkir.
inline constexpr const char *kExitTimeIndexName = "transaksi_parkir_waktu_keluar_idx";

struct SetupSettings {
    RunPaths paths;                    // the connection's settings, as a run's
    std::optional<std::string> grant;  // the role that runs settlements, as its name is
    bool create_index = false;         // create the index on waktu_keluar when there is none
    bool print = false;                // write the SQL only; change nothing
};

// What the set-up did (or, with print, the SQL it would run), line by line
// as the observer's log_line was given them, and whether it changed anything.
struct SetupReport {
    std::vector<std::string> lines;
    bool changed = false;
};

// Connects with the run's settings and sets up, each line said to
// `observer` (log_line) as it comes, warnings too. The table and the grants go
// in one transaction, run as the owner of transaksi_parkir (a superuser takes
// that role for it, so the owner owns what it creates). The index, when
// asked for, is created after that transaction with CREATE INDEX
// CONCURRENTLY, which lets the gates go on writing payments while it is
// built, within the session's statement_timeout; an index that did not
// finish is dropped again. Throws RunError (nothing changed) when the session's
// role is neither the owner nor a superuser, when the role to grant to does
// not exist, or when a table of claims is there that is no plain table; an
// InputError when the server file can't be read.
SetupReport set_up(const SetupSettings &settings, RunObserver &observer);

}  // namespace gatetally
