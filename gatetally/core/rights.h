// The rights a run uses, checked at its start: every table and column its
// statements read, the one column they change, and what they do with the
// table of claims. A role that lacks some is told each missing right with the
// GRANT that gives it, all in one message, before anything is marked or a
// pending file of an earlier run is touched; the dry run checks the same.
#pragma once

#include <pqxx/pqxx>

#include <string>
#include <vector>

namespace gatetally {

// One right that the run's statements use: `privilege` on `column` of
// `table` (a table of the parking database or gatetally_claims), and the
// statement that grants it as the operators' set-up does ("GRANT SELECT ON
// nama_pos TO", the role's name follows).
struct NeededRight {
    const char *table;
    const char *column;
    const char *privilege;
    const char *grant;
};

// Every right of the run, in the order a message names them.
const std::vector<NeededRight> &needed_rights();

// The GRANT statements that the session's role lacks, each once, in the order
// of needed_rights(), the role's name quoted as an identifier, and the
// parking tables the role can't see at all (missing, or in a schema it may
// not use). A missing gatetally_claims is left to check_claims_table. Both
// are empty when everything is granted.
struct MissingRights {
    std::string role;                 // the session's role, as an identifier
    std::vector<std::string> lines;   // GRANT statements
    std::vector<std::string> tables;  // tables not found
};
MissingRights missing_rights(pqxx::connection_base &connection);

// The GRANT statements that give the role named `role` every right of
// needed_rights() it lacks, in the same order and form as missing_rights
// (role quoted as an identifier, not escaped for showing: printable() them
// for a message), read in `work`, in which the table of claims
// may just have been created or brought up to date: a right on it, or on a
// column of it, that is not there yet counts as lacking. The table of claims
// is named `claims_table` (check_claims_table's form), the parking tables as
// the session's search path finds them, as the run's statements do.
std::vector<std::string> grants_lacking(pqxx::transaction_base &work, const std::string &role,
                                        const std::string &claims_table);

// Throws RunError naming every missing right (missing_rights) in one
// message; nothing is marked or written before it.
void check_rights(pqxx::connection_base &connection);

}  // namespace gatetally
