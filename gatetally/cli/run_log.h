// What the command line says of a run as a whole: the summary line it ends
// with, and the log file's lines where a run starts and ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "run_types.h"

namespace gatetally::cli {

// What a run came to, as far as it went.
struct RunTotals {
    std::vector<std::string> files;  // the report files it named, in order
    std::size_t payments = 0;        // the payments of those groups, marked settled
    std::optional<int> groups;       // the groups it found; none before it read them
};

// One line: the files written, the groups and payments settled, the groups
// left (found but not settled, when the groups were read). "nothing was
// settled: ..." when no group was.
std::string summary_line(const RunTotals &totals);

// The database a run connects to as its settings name it, for the log's
// first line: the server file's database, host and port, or what the
// connection string (or the environment) names; never a password.
std::string database_named(const RunPaths &paths);

}  // namespace gatetally::cli
