// The check that a run's connection keeps one server session: a connection
// pooler in transaction or statement mode would share it, and the run lock
// and the session's settings would not hold.
#include "database.h"

#include <memory>
#include <string>

#include "run_types.h"

namespace gatetally {

std::string shared_sessions_refusal(const std::string &mode, const std::string &seen) {
    return "the database connection goes through a connection pooler in " + mode + " (" + seen +
           "): consecutive transactions of one connection may run on different server "
           "sessions, so the run lock and the session's settings would not hold, and a lock "
           "left in a pooled session would refuse every later run; nothing was marked or "
           "written. Connect to the database server directly, or give this database a pool "
           "that keeps one server session per client (pgbouncer: pool_mode = session)";
}

void refuse_shared_sessions(pqxx::connection_base &connection, const ConnectionSettings &settings) {
    const ServerWait wait(connection, "the server process of its session");
    auto server_process = [](pqxx::connection_base &on) {
        // In a transaction block of its own: a pooler in statement mode
        // refuses it.
        try {
            pqxx::work work(on);
            const int pid = work.exec1("SELECT pg_backend_pid()")[0].as<int>();
            work.commit();
            return pid;
        } catch (const pqxx::sql_error &e) {
            if (std::string(e.what()).find("statement pooling") != std::string::npos)
                throw RunError(shared_sessions_refusal(
                    "statement mode", "it refuses transactions of several statements"));
            throw;
        }
    };
    const int first = server_process(connection);
    // The backend key of a direct connection is its server process's.
    if (connection.backendpid() == first)
        return;
    std::unique_ptr<Connection> other = open_connection(settings);
    const int others = server_process(*other);
    const int second = server_process(connection);
    other.reset();
    if (others == first)
        throw RunError(
            shared_sessions_refusal("transaction mode",
                                    "another connection's transaction ran in this connection's "
                                    "server session, process " +
                                        std::to_string(first)));
    if (second != first)
        throw RunError(shared_sessions_refusal(
            "transaction mode", "two transactions of this connection ran in server processes " +
                                    std::to_string(first) + " and " + std::to_string(second)));
}

}  // namespace gatetally
