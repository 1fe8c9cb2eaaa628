// The session every connection of a run sets up (its settings and
// timeouts, commits on the server's disk), the client library's notices
// kept quiet, and the run and claims locks.
#include "database.h"

#include <string>

#include "run_types.h"

namespace gatetally {

bool QuietNotices::operator()(const char[]) noexcept {
    return false;
}

SessionFacts setup_session(pqxx::connection_base &connection) {
    const ServerWait wait(connection, "the set-up of its session");
    pqxx::nontransaction session(connection);
    session.exec(kSessionSetup);
    // A commit the server confirms is on its disk, whatever the server, the
    // database, the role or PGOPTIONS set: with synchronous_commit off a
    // crash of the server can lose a group's commit after its report file
    // took its final name, and the next run would settle its payments again.
    // The other values all wait for the local flush, and are kept.
    const pqxx::row facts = session.exec1(
        "SELECT current_setting('fsync') = 'off', CASE WHEN "
        "current_setting('synchronous_commit') = 'off' THEN "
        "set_config('synchronous_commit', 'on', false) END");
    // Guards of this session: a run that meets rows locked by another
    // session stops instead of waiting (unless the server, the database,
    // the role or PGOPTIONS set a lock timeout already), and a claim whose
    // client died is released. A batch claimed ahead waits idle in its
    // transaction until the batches before it are committed, so an idle
    // timeout shorter than the tool's (or none) becomes the tool's: a
    // shorter one would end the claiming sessions of a run that goes on.
    session.exec(
        "SELECT set_config('lock_timeout', '30s', false) WHERE "
        "current_setting('lock_timeout') = '0'");
    if (connection.server_version() >= 90600)
        session.exec(std::string("SELECT set_config('idle_in_transaction_session_timeout', '") +
                     kIdleInTransactionTimeout +
                     "', false) FROM pg_settings WHERE name = "
                     "'idle_in_transaction_session_timeout' AND setting::bigint < "
                     "extract(epoch FROM interval '" +
                     kIdleInTransactionTimeout + "') * 1000");
    // A client computer that lost its power or its network is noticed by the
    // server within about two minutes, also between two groups, so that its
    // run lock does not stay held for hours.
    session.exec(
        "SELECT set_config('tcp_keepalives_idle', '60', false), "
        "set_config('tcp_keepalives_interval', '10', false), "
        "set_config('tcp_keepalives_count', '6', false) WHERE "
        "current_setting('tcp_keepalives_idle') = '0'");
    // A server that is slow (stuck on its disk, a statement that takes
    // for ever) cancels the statement itself within the statement limit
    // and says so; a shorter limit of the site's is kept.
    const std::string limit = std::to_string(statement_timeout_seconds());
    session.exec("SELECT set_config('statement_timeout', '" + limit +
                 "s', false) FROM pg_settings WHERE name = 'statement_timeout' AND "
                 "(setting::bigint = 0 OR setting::bigint > " +
                 limit + " * 1000)");
    return SessionFacts{facts[0].as<bool>()};
}

bool take_run_lock(pqxx::connection_base &connection) {
    const ServerWait wait(connection, "the run lock");
    pqxx::nontransaction session(connection);
    return session.exec_params1("SELECT pg_try_advisory_lock($1::bigint)", kRunLockKey)[0]
        .as<bool>();
}

void release_run_lock(pqxx::connection_base &connection) noexcept {
    try {
        if (connection.is_open()) {
            const ServerWait wait(connection, "the release of the run lock");
            pqxx::nontransaction session(connection);
            session.exec_params("SELECT pg_advisory_unlock($1::bigint)", kRunLockKey);
        }
    } catch (...) {
    }
}

void hold_claims_lock(pqxx::connection_base &connection) {
    const ServerWait wait(connection, "the claims lock");
    pqxx::nontransaction session(connection);
    session.exec_params("SELECT pg_advisory_lock_shared($1::bigint)", kClaimsLockKey);
}

void wait_for_earlier_claims(pqxx::connection_base &connection) {
    const ServerWait wait(connection, "the end of an earlier run's claims");
    pqxx::nontransaction session(connection);
    try {
        session.exec_params("SELECT pg_advisory_lock($1::bigint)", kClaimsLockKey);
    } catch (const pqxx::sql_error &e) {
        if (e.sqlstate() == "55P03")
            throw RunError(kRunInProgress);
        throw;
    }
    session.exec_params("SELECT pg_advisory_unlock($1::bigint)", kClaimsLockKey);
}

}  // namespace gatetally
