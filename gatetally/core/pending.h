// Report files that wait for their group's commit. A group's file is first
// written under a pending name that carries its final name and the id of the
// group's transaction, ".NAME.XID.pending" in the report folder; it takes its
// final name only once that transaction is committed. A pending file that a
// crash or a lost connection left behind is resolved by asking the server
// what became of its transaction.
#pragma once

#include <pqxx/pqxx>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gatetally {

inline constexpr std::string_view kPendingSuffix = ".pending";

std::string pending_name(const std::string &final_name, const std::string &transaction);

struct PendingParts {
    std::string final_name;
    std::string transaction;  // decimal digits
};
// nullopt for a name the tool does not write.
std::optional<PendingParts> parse_pending_name(std::string_view name);

// The last step of a committed group: the pending file takes its final name
// (never replacing a file), the folder is flushed, the pending name goes.
enum class Placed {
    now,            // it has its final name now
    already,        // a file of the same bytes had the name already
    name_is_taken,  // another file has the name: the pending file is kept
};
// `after_link` runs once the final name is given, before the flush.
Placed put_in_place(const std::filesystem::path &folder, const std::string &pending,
                    const std::string &final_name, const std::function<void()> &after_link = {});

// What became of a pending file.
struct Resolution {
    enum Outcome {
        placed,   // committed: it has its final name
        removed,  // not committed: removed, its payments stay unsettled
        waiting,  // its transaction is still in progress: left
        left,     // can't be resolved: left, and `message` is an error
    };
    std::string pending;
    Outcome outcome = left;
    std::string message;
    // The records of a file that is left: their payments wait for it and are
    // not settled again while it stands.
    std::vector<std::string> records;
};

// Resolves one pending file by its transaction's state (txid_status) and
// the state of its payments. A transaction id whose transaction was never
// made durable can be handed out again after a crash of the server, so the
// server's answer alone is not taken: the file is put in place only when
// its transaction committed and its payments are settled; it is removed
// when its transaction is not committed (or the id belongs to another) and
// none of its payments is settled; everything else is left with an error.
Resolution resolve_pending(pqxx::connection_base &connection, const std::filesystem::path &folder,
                           const std::string &pending);

// The complete record lines of the pending file `name` (none when it is gone).
std::vector<std::string> records_of_pending(const std::filesystem::path &folder,
                                            const std::string &name);

// Every pending file of the folder, in name order.
std::vector<Resolution> resolve_all_pending(pqxx::connection_base &connection,
                                            const std::filesystem::path &folder);

// Whether a server of this version (server_version_num) can tell what became
// of a transaction (txid_status, PostgreSQL 10 and newer).
inline bool can_resolve_pending(int server_version) {
    return server_version >= 100000;
}

}  // namespace gatetally
