// The least work that settles a backlog with the run's guarantees and the
// run's bytes, for the settlement benchmark only (never shipped): one
// transaction, one statement that marks every candidate payment of every
// group and returns them in file order, the report files under their pending
// names, the claims in one statement, the commit, the placing recorded and
// the final names, without a round trip per group.
#pragma once

#include <string>

namespace gatetally::bench {

enum class Flushing {
    per_file,  // every pending file fsynced, then the folder: the run's guarantee
    syncfs,    // one syncfs of the folder's file system instead (not the same guarantee)
};

// Settles every group of the database `database` (PG* give the server) into
// the report folder `folder`; throws on anything the run would not settle.
void settle_at_once(const std::string &database, const std::string &folder, Flushing flushing);

}  // namespace gatetally::bench
