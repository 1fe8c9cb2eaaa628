// What a run settles before its groups, and after a commit in doubt: the run
// lock with the wait for earlier claims, the pending report files that
// earlier runs left, and the one pending file of a commit whose outcome the
// lost connection took with it (one group's, or a batch's).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database.h"
#include "group.h"
#include "platform.h"
#include "run_types.h"

namespace gatetally {

// Takes the run lock for this session and waits, within the session's lock
// timeout, until no claiming session of an earlier run is left. False when
// another session holds the lock; `locked` is set once it is taken. Throws
// RunError (kRunInProgress) when an earlier claim stays.
bool lock_run_and_wait(pqxx::connection_base &connection, bool &locked);

// The pending files that earlier runs left, resolved: what could not be,
// and the records that wait for a file that is left.
struct Recovered {
    std::vector<std::string> problems;  // make the run fail at its end
    WaitingRecords waiting;
};
// Resolves every pending file of this database in `folder` by the table of
// claims `claims`, each logged; another database's are left alone with one
// warning.
Recovered recover_pending(pqxx::connection_base &connection, const platform::Folder &folder,
                          const std::string &database, const std::string &claims,
                          RunObserver &observer);

// After a commit in doubt: the connection opened again from `settings` (into
// `connection`), the run lock taken again, and what became of the `pending`
// files of the group or the batch, as the closing error says it.
std::string resolve_in_doubt(std::unique_ptr<Connection> &connection, bool &locked,
                             const ConnectionSettings &settings, const platform::Folder &folder,
                             const std::string &database, const std::string &claims,
                             const std::vector<std::string> &pending);

}  // namespace gatetally
