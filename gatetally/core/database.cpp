#include "database.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <vector>

#include "printable.h"
#include "run_types.h"

namespace gatetally {

namespace {

std::string without_secret(std::string text, const std::string &secret) {
    if (secret.empty())
        return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "********");
    return text;
}

}  // namespace

ParameterPolicy::ParameterPolicy(const ServerSettings &settings)
    : pqxx::connectionpolicy(std::string{}), settings_(settings) {}

ParameterPolicy::handle ParameterPolicy::do_startconnect(handle orig) {
    if (orig != nullptr)
        return orig;
    if (opened_)
        throw pqxx::broken_connection{"the database connection was lost"};
    std::vector<const char *> keys{"user", "dbname"};
    std::vector<const char *> values{"postgres", settings_.database.c_str()};
    auto add = [&](const char *key, const std::string &value) {
        if (!value.empty()) {
            keys.push_back(key);
            values.push_back(value.c_str());
        }
    };
    add("host", settings_.host);
    add("port", settings_.port);
    add("password", settings_.password);
    // A server that takes the connection but never answers ends the attempt
    // after 10 seconds, unless PGCONNECT_TIMEOUT asks for another limit.
    const char *timeout = std::getenv("PGCONNECT_TIMEOUT");
    if (timeout == nullptr || *timeout == '\0') {
        keys.push_back("connect_timeout");
        values.push_back(kConnectTimeoutSeconds);
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname 0: the database name is only a name, never read as
    // connection settings.
    PGconn *conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn == nullptr)
        throw pqxx::broken_connection{"out of memory"};
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string reason = PQerrorMessage(conn);
        PQfinish(conn);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
            reason.pop_back();
        throw pqxx::broken_connection{without_secret(reason, settings_.password)};
    }
    opened_ = true;
    return conn;
}

bool QuietNotices::operator()(const char[]) noexcept {
    return false;
}

Connection::Connection(const ServerSettings &settings)
    : PolicyHolder(settings), pqxx::connection_base(policy) {
    init();
    quiet_ = std::make_unique<QuietNotices>(*this);
}

void setup_session(pqxx::connection_base &connection) {
    pqxx::nontransaction session(connection);
    session.exec(kSessionSetup);
    // Guards of this session, unless the server or PGOPTIONS set them
    // already: a claim whose client died is released, and a run that meets
    // rows locked by another session stops instead of waiting.
    session.exec(
        "SELECT set_config('lock_timeout', '30s', false) WHERE "
        "current_setting('lock_timeout') = '0'");
    if (connection.server_version() >= 90600)
        session.exec(
            "SELECT set_config('idle_in_transaction_session_timeout', '5min', false) WHERE "
            "current_setting('idle_in_transaction_session_timeout') = '0'");
    // A client computer that lost its power or its network is noticed by the
    // server within about two minutes, also between two groups, so that its
    // run lock does not stay held for hours.
    session.exec(
        "SELECT set_config('tcp_keepalives_idle', '60', false), "
        "set_config('tcp_keepalives_interval', '10', false), "
        "set_config('tcp_keepalives_count', '6', false) WHERE "
        "current_setting('tcp_keepalives_idle') = '0'");
}

Connection::~Connection() noexcept {
    close();
}

bool take_run_lock(pqxx::connection_base &connection) {
    pqxx::nontransaction session(connection);
    return session.exec_params1("SELECT pg_try_advisory_lock($1::bigint)", kRunLockKey)[0]
        .as<bool>();
}

void release_run_lock(pqxx::connection_base &connection) noexcept {
    try {
        if (connection.is_open()) {
            pqxx::nontransaction session(connection);
            session.exec_params("SELECT pg_advisory_unlock($1::bigint)", kRunLockKey);
        }
    } catch (...) {
    }
}

std::unique_ptr<Connection> open_connection(const ServerSettings &settings) {
    try {
        return std::make_unique<Connection>(settings);
    } catch (const std::exception &e) {
        std::string where = settings.database;
        if (!settings.host.empty())
            where += " on " + settings.host + (settings.port.empty() ? "" : ":" + settings.port);
        throw RunError(printable("cannot connect to the database " + where + ": " +
                                 without_secret(e.what(), settings.password)));
    }
}

}  // namespace gatetally
