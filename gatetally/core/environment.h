// The tool's own environment variables: each a whole number within a range,
// checked before a run uses any of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gatetally {

struct NumberVariable {
    const char *name;
    int least;
    int most;
    int fallback;         // when it is not set, or set to the empty text
    const char *must_be;  // what it must be, in the message
};

// GATETALLY_CONNECTIONS, GATETALLY_BATCH_GROUPS, GATETALLY_NETWORK_TIMEOUT,
// GATETALLY_STATEMENT_TIMEOUT (kLongestStatementTimeout and
// kStatementTimeoutSeconds, database.h),
// with the ranges and defaults of kMostConnections and kDefaultConnections
// (run_types.h), kMostBatchGroups and kDefaultBatchGroups (claim_ahead.h),
// kLongestNetworkTimeout and kNetworkTimeoutSeconds (database.h); the
// modules that use them check that they agree.
inline constexpr NumberVariable kNumberVariables[] = {
    {"GATETALLY_CONNECTIONS", 1, 16, 4,
     "a number from 1 to 16 (the connections that claim groups side by side)"},
    {"GATETALLY_BATCH_GROUPS", 1, 32, 32,
     "a number from 1 to 32 (the groups claimed together in one transaction)"},
    {"GATETALLY_NETWORK_TIMEOUT", 0, 3600, 30,
     "a number of seconds from 0 (the operating system's defaults) to 3600"},
    {"GATETALLY_STATEMENT_TIMEOUT", 1, 86400, 300,
     "a number of seconds from 1 to 86400 (the longest a statement or a commit may take)"},
};
const std::vector<NumberVariable> &number_variables();

// Why `text`, the value of `variable`, can't be used: it must be decimal
// digits alone (no sign, no blanks), no more of them than `most` has, and a
// number from `least` to `most`. nullopt when it can. The message names the
// variable, says what it must be and shows the value escaped.
std::optional<std::string> number_problem(const NumberVariable &variable, const std::string &text);

// The value of the variable `name` (one of number_variables()); throws
// RunError with number_problem()'s message when it can't be used.
int number_from_environment(const char *name);

// Why one of the tool's variables can't be used (the first in the order of
// number_variables()), else nullopt: the command line refuses to start with
// it (exit 64), and a run of the window ends before it connects.
std::optional<std::string> environment_problem();

}  // namespace gatetally
