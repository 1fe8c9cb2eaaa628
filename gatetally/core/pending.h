// Report files that wait for their group's commit. A group's file is first
// written under a pending name that carries its final name, the identity of
// the database, a random token of the group's claim, and the id and start
// (microseconds since 1970) of the claim's transaction,
// ".NAME.DATABASE.TOKEN.XID-STARTED.pending" in the report folder; it takes its final name only
// once that claim is committed. A pending file that a crash or a lost connection left behind is
// resolved by the claim's row in gatetally_claims (claims.h): only a committed claim has one.
// Without the row it is removed only when the database proves that the claim never committed
// (claim_without_row); otherwise it is left.
#pragma once

#include <pqxx/pqxx>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace gatetally {

inline constexpr std::string_view kPendingSuffix = ".pending";

// The lengths, in hexadecimal digits, of the database's and the token's
// pieces of a pending name; the transaction's id and start have at most
// kXidDigits decimal digits each.
inline constexpr std::size_t kDatabaseDigits = 16;
inline constexpr std::size_t kTokenDigits = 32;
inline constexpr std::size_t kXidDigits = 20;

// `transaction` is XID-STARTED (ClaimTransaction::piece).
std::string pending_name(const std::string &final_name, const std::string &database,
                         const std::string &token, const std::string &transaction);

struct PendingParts {
    std::string final_name;
    std::string database;  // kDatabaseDigits hexadecimal digits
    std::string token;     // kTokenDigits hexadecimal digits
    // The claim's transaction id and start; none in the names that earlier
    // versions wrote, ".NAME.DATABASE.TOKEN.pending".
    std::optional<std::string> xid, started;
};
// nullopt for a name the tool does not write.
std::optional<PendingParts> parse_pending_name(std::string_view name);

// The last step of a committed group, once its placing is recorded
// (record_placed): the pending file takes its final name in one step that
// never replaces a file and never leaves both names standing
// (rename_without_replacing), then the folder is flushed.
// A folder flush that failed once the final names were given: the files have
// their final names, which a power loss before the system writes the folder
// may take back to the pending names (the next run then finishes them).
struct FolderNotFlushed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Placed {
    now,            // it has its final name now
    already,        // the file had the name already (given before the run stopped): its
                    // pending name is removed
    name_is_taken,  // another file has the name, whatever its bytes: the pending file is kept
};
// `after_link` runs once the final name is given, before the flush.
Placed put_in_place(const platform::Folder &folder, const std::string &pending,
                    const std::string &final_name, const std::function<void()> &after_link = {});

// The last step of the committed groups of a batch, once their placing is
// recorded: every pending file takes its final name in turn (`after_link`
// runs with its place in `files` once it has), then one folder flush (none
// when no file took its name). One whose name another file has is kept
// (name_is_taken).
struct ToPlace {
    std::string pending, final_name;
};
std::vector<Placed> put_all_in_place(const platform::Folder &folder,
                                     const std::vector<ToPlace> &files,
                                     const std::function<void(std::size_t)> &after_link = {});

// What became of a pending file.
struct Resolution {
    enum Outcome {
        placed,   // committed: it has its final name
        removed,  // never committed: removed, its payments stay unsettled
        foreign,  // another database's: left alone
        left,     // can't be resolved: left, and `message` is an error
    };
    std::string pending;
    Outcome outcome = left;
    std::string message;
    // The records of a file that is left: their payments wait for it and are
    // not settled again while it stands.
    std::vector<std::string> records;
};

// Resolves one pending file by its claim's row in `claims`, the table of
// this database (`database` its identity), whatever database its name
// carries: a database renamed or restored elsewhere finishes its own files;
// only a token without a row whose name carries another database is
// another's. It must run while no claim of that database can still commit
// (the run lock held, and no claiming session left). The file is put in
// place only when the row names it, records its very bytes and this very
// folder (never a copy of it), and no earlier placing: a claim recorded as
// placed is never placed again (its pending file, with a second name still
// standing from the link and removal where renames can't refuse a name, has
// its pending name removed; else it is left with an error). Without a row
// it is removed only when its claim provably never committed: its
// transaction rolled back or never begun, or every record of it carried by
// payments of its day that are all unsettled; else it is left, its payments
// as they are, since a row that is not there may have been deleted.
// Everything else is left with an error too.
Resolution resolve_pending(pqxx::connection_base &connection, const platform::Folder &folder,
                           const std::string &database, const std::string &claims,
                           const std::string &pending);

// Every pending file of the folder, in name order.
std::vector<Resolution> resolve_all_pending(pqxx::connection_base &connection,
                                            const platform::Folder &folder,
                                            const std::string &database, const std::string &claims);

}  // namespace gatetally
