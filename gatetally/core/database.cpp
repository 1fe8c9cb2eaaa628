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

// What a connection string names, as libpq reads it.
struct ConninfoParts {
    std::string user, service, database, host, port, password;
};

ConninfoParts parse_conninfo(const std::string &conninfo) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        std::string reason = error != nullptr ? error : "out of memory";
        PQfreemem(error);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
            reason.pop_back();
        throw RunError("the connection string of --conninfo can't be read: " + reason);
    }
    ConninfoParts parts;
    for (PQconninfoOption *option = options; option->keyword != nullptr; ++option) {
        if (option->val == nullptr)
            continue;
        const std::string key = option->keyword;
        if (key == "user")
            parts.user = option->val;
        else if (key == "service")
            parts.service = option->val;
        else if (key == "dbname")
            parts.database = option->val;
        else if (key == "host" || key == "hostaddr")
            parts.host = parts.host.empty() ? option->val : parts.host;
        else if (key == "port")
            parts.port = option->val;
        else if (key == "password")
            parts.password = option->val;
    }
    PQconninfoFree(options);
    return parts;
}

bool environment_set(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

std::string connection_user(const std::optional<std::string> &user) {
    if (user)
        return *user;
    if (environment_set("PGUSER"))
        return std::getenv("PGUSER");
    return "postgres";
}

ParameterPolicy::ParameterPolicy(const ConnectionSettings &settings)
    : pqxx::connectionpolicy(std::string{}), settings_(settings) {}

ParameterPolicy::handle ParameterPolicy::do_startconnect(handle orig) {
    if (orig != nullptr)
        return orig;
    if (opened_)
        throw pqxx::broken_connection{"the database connection was lost"};
    std::vector<const char *> keys;
    std::vector<const char *> values;
    auto add = [&](const char *key, const std::string &value) {
        if (!value.empty()) {
            keys.push_back(key);
            values.push_back(value.c_str());
        }
    };
    const ServerSettings &server = settings_.server;
    const std::string user = connection_user(settings_.user);
    std::string secret = server.password;
    int expand_dbname = 0;
    // A server that takes the connection but never answers ends the attempt
    // after 10 seconds, unless PGCONNECT_TIMEOUT (or the connection string)
    // asks for another limit.
    const char *timeout = std::getenv("PGCONNECT_TIMEOUT");
    if (timeout == nullptr || *timeout == '\0') {
        keys.push_back("connect_timeout");
        values.push_back(kConnectTimeoutSeconds);
    }
    if (settings_.conninfo.empty()) {
        // expand_dbname 0: the database name is only a name, never read as
        // connection settings.
        keys.insert(keys.end(), {"user", "dbname"});
        values.insert(values.end(), {user.c_str(), server.database.c_str()});
        add("host", server.host);
        add("port", server.port);
        add("password", server.password);
    } else {
        // The string's settings override those before it, and a service's
        // fill only those still unset: "postgres" goes first only when
        // neither the string, a service nor PGUSER names the user, and a
        // given user goes last.
        const ConninfoParts parts = parse_conninfo(settings_.conninfo);
        secret = parts.password;
        if (!settings_.user && parts.user.empty() && parts.service.empty() &&
            !environment_set("PGSERVICE") && !environment_set("PGUSER"))
            add("user", "postgres");
        add("dbname", settings_.conninfo);
        if (settings_.user)
            add("user", *settings_.user);
        expand_dbname = 1;
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn *conn = PQconnectdbParams(keys.data(), values.data(), expand_dbname);
    if (conn == nullptr)
        throw pqxx::broken_connection{"out of memory"};
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string reason = PQerrorMessage(conn);
        PQfinish(conn);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
            reason.pop_back();
        throw pqxx::broken_connection{without_secret(reason, secret)};
    }
    opened_ = true;
    return conn;
}

bool QuietNotices::operator()(const char[]) noexcept {
    return false;
}

Connection::Connection(const ConnectionSettings &settings)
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

void hold_claims_lock(pqxx::connection_base &connection) {
    pqxx::nontransaction session(connection);
    session.exec_params("SELECT pg_advisory_lock_shared($1::bigint)", kClaimsLockKey);
}

void wait_for_earlier_claims(pqxx::connection_base &connection) {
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

std::unique_ptr<Connection> open_connection(const ConnectionSettings &settings) {
    // The connection string is never shown whole: it may hold a password.
    ConninfoParts shown;
    if (settings.conninfo.empty())
        shown = {connection_user(settings.user), "",
                 settings.server.database,       settings.server.host,
                 settings.server.port,           settings.server.password};
    else
        shown = parse_conninfo(settings.conninfo);
    try {
        return std::make_unique<Connection>(settings);
    } catch (const std::exception &e) {
        std::string where;
        if (!shown.service.empty())
            where = "of the service " + shown.service;
        if (!shown.database.empty())
            where += (where.empty() ? "" : ", ") + shown.database;
        if (!shown.host.empty())
            where += " on " + shown.host + (shown.port.empty() ? "" : ":" + shown.port);
        if (!settings.conninfo.empty())
            where += where.empty() ? "of the --conninfo settings" : " (--conninfo)";
        throw RunError(printable("cannot connect to the database " + where + ": " +
                                 without_secret(e.what(), shown.password)));
    }
}

std::unique_ptr<Connection> open_connection(const ServerSettings &settings) {
    return open_connection(ConnectionSettings{settings, {}, {}});
}

}  // namespace gatetally
