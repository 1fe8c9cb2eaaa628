// The database's failures put into the tool's words: a rollback by the
// server named, a deadline that expired, a connection that broke under a
// statement.
#include "database.h"

#include <string>

#include "printable.h"

namespace gatetally {

std::optional<std::string> server_rollback(const std::exception &e) {
    // The client library keeps no SQLSTATE for these: its type tells it.
    if (dynamic_cast<const pqxx::serialization_failure *>(&e) != nullptr)
        return "a serialization failure (SQLSTATE 40001)";
    if (dynamic_cast<const pqxx::deadlock_detected *>(&e) != nullptr)
        return "a deadlock (SQLSTATE 40P01)";
    if (dynamic_cast<const pqxx::statement_completion_unknown *>(&e) != nullptr)
        return std::nullopt;
    if (dynamic_cast<const pqxx::transaction_rollback *>(&e) != nullptr)
        return "a rollback (SQLSTATE 40000)";
    return std::nullopt;
}

std::string database_failure(const std::exception &e) {
    if (dynamic_cast<const pqxx::broken_connection *>(&e) != nullptr)
        if (auto expired = take_expired_wait())
            return *expired;
    if (dynamic_cast<const pqxx::in_doubt_error *>(&e) != nullptr)
        return "the database connection was lost while the run committed a step that settles no "
               "group (the next run starts from what the database holds)";
    const std::string what = readable_message(e.what());
    if (const auto rollback = server_rollback(e))
        return "the database server rolled back a transaction of the run with " + *rollback +
               "; nothing of it was kept. Run again (" + what + ")";
    // What the client library says of a connection that broke under a
    // statement, when the reason went with the connection.
    if (dynamic_cast<const pqxx::broken_connection *>(&e) != nullptr &&
        (what.rfind("Could not obtain client encoding", 0) == 0 ||
         what == "Connection to database failed"))
        return "the server stopped answering (it stopped, or the network to it failed or fell "
               "silent)";
    return what;
}

}  // namespace gatetally
