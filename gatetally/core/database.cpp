// The connection to the parking database (from the server file or a
// connection string, with the network's limits), the session every
// connection of a run sets up, the run and claims locks, and the database's
// words put into the tool's.
#include "database.h"

#include <libpq-events.h>
#include <libpq-fe.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "conninfo.h"
#include "environment.h"
#include "platform.h"
#include "printable.h"
#include "run_types.h"

namespace gatetally {

namespace {

bool environment_set(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// What the environment names where an empty connection string leaves
// everything to it.
ConninfoParts from_environment() {
    auto variable = [](const char *name) {
        return environment_set(name) ? std::string(std::getenv(name)) : std::string();
    };
    return {variable("PGUSER"), variable("PGSERVICE"), variable("PGDATABASE"),
            variable("PGHOST"), variable("PGPORT"),    variable("PGPASSWORD")};
}

// The seconds of GATETALLY_NETWORK_TIMEOUT, else kNetworkTimeoutSeconds.
int network_timeout_seconds() {
    if (!environment_set("GATETALLY_NETWORK_TIMEOUT"))
        return kNetworkTimeoutSeconds;
    const std::string text = std::getenv("GATETALLY_NETWORK_TIMEOUT");
    const bool digits =
        text.size() <= 4 &&
        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if (!digits || std::stoi(text) > kLongestNetworkTimeout)
        throw RunError(
            "GATETALLY_NETWORK_TIMEOUT must be a number of seconds from 0 (the "
            "operating system's defaults) to " +
            std::to_string(kLongestNetworkTimeout));
    return std::stoi(text);
}

// Where the service `service` is looked for: the user's file, then the
// system's, as libpq looks.
std::vector<std::string> service_files() {
    std::vector<std::string> files;
    if (environment_set("PGSERVICEFILE"))
        files.emplace_back(std::getenv("PGSERVICEFILE"));
    else if (std::string file = platform::user_service_file(); !file.empty())
        files.push_back(std::move(file));
    const std::string system = environment_set("PGSYSCONFDIR") ? std::getenv("PGSYSCONFDIR")
                                                               : platform::system_service_folder();
    if (!system.empty())
        files.push_back(system + "/pg_service.conf");
    return files;
}

}  // namespace

std::vector<std::string> service_keywords(const std::string &service) {
    for (const std::string &file : service_files()) {
        std::ifstream in(file);
        if (!in)
            continue;
        // libpq's reading: blanks around a line dropped, '#' comments, the
        // first [service] section up to the next section, key=value lines.
        bool found = false;
        std::vector<std::string> keys;
        for (std::string line; std::getline(in, line);) {
            const auto first = line.find_first_not_of(" \t\r\n\f\v");
            if (first == std::string::npos || line[first] == '#')
                continue;
            line = line.substr(first);
            if (line.front() == '[') {
                if (found)
                    break;
                const auto close = line.find(']');
                found = close != std::string::npos && line.substr(1, close - 1) == service;
                continue;
            }
            if (found)
                if (const auto equals = line.find('='); equals != std::string::npos)
                    keys.push_back(line.substr(0, equals));
        }
        if (found)
            return keys;
    }
    return {};
}

Keywords network_keywords(const ConnectionSettings &settings) {
    const int seconds = network_timeout_seconds();
    if (seconds == 0)
        return {};
    std::string service;
    if (settings.conninfo)
        service = parse_conninfo(*settings.conninfo).service;
    if (service.empty() && environment_set("PGSERVICE"))
        service = std::getenv("PGSERVICE");
    std::set<std::string> given;
    if (!service.empty())
        for (const auto &key : service_keywords(service))
            given.insert(key);
    Keywords keywords;
    auto add = [&](const char *key, int value) {
        if (!given.count(key))
            keywords.emplace_back(key, std::to_string(value));
    };
    add("keepalives_idle", std::max(1, seconds / 3));
    add("keepalives_interval", std::max(1, seconds / 6));
    add("keepalives_count", 4);
    add("tcp_user_timeout", seconds * 1000);
    return keywords;
}

std::string connection_user(const std::optional<std::string> &user) {
    if (user)
        return *user;
    if (environment_set("PGUSER"))
        return std::getenv("PGUSER");
    return "postgres";
}

ParameterPolicy::ParameterPolicy(const ConnectionSettings &settings, Keywords network)
    : pqxx::connectionpolicy(std::string{}), settings_(settings), network_(std::move(network)) {}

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
    int expand_dbname = 0;
    // A server that takes the connection but never answers ends the attempt
    // after 10 seconds, unless PGCONNECT_TIMEOUT (or the connection string)
    // asks for another limit.
    const char *timeout = std::getenv("PGCONNECT_TIMEOUT");
    if (timeout == nullptr || *timeout == '\0') {
        keys.push_back("connect_timeout");
        values.push_back(kConnectTimeoutSeconds);
    }
    // A network that falls silent ends the connection within the network
    // timeout; before a connection string, whose own keywords win.
    for (const auto &[key, value] : network_) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    if (!settings_.conninfo) {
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
        // An empty string leaves everything to the environment, as in
        // libpq's own programs.
        const ConninfoParts parts = parse_conninfo(*settings_.conninfo);
        if (!settings_.user && parts.user.empty() && parts.service.empty() &&
            !environment_set("PGSERVICE") && !environment_set("PGUSER"))
            add("user", "postgres");
        add("dbname", *settings_.conninfo);
        if (settings_.user)
            add("user", *settings_.user);
        expand_dbname = 1;
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn *conn = PQconnectdbParams(keys.data(), values.data(), expand_dbname);
    opened_handle_ = nullptr;
    if (conn == nullptr)
        throw pqxx::broken_connection{"out of memory"};
    if (PQstatus(conn) != CONNECTION_OK) {
        // The client library's words: they quote the host, the port, the
        // database, the user and file names, never the password.
        const std::string reason = PQerrorMessage(conn);
        PQfinish(conn);
        throw pqxx::broken_connection{reason};
    }
    opened_ = true;
    opened_handle_ = conn;
    return conn;
}

int statement_timeout_seconds() {
    return number_from_environment("GATETALLY_STATEMENT_TIMEOUT");
}

std::chrono::seconds answer_limit() {
    const int network = network_timeout_seconds();
    return std::chrono::seconds(statement_timeout_seconds() +
                                (network > 0 ? network : kNetworkTimeoutSeconds));
}

namespace {

std::mutex expired_mutex;
std::optional<std::string> expired_wait;

}  // namespace

std::optional<std::string> take_expired_wait() {
    std::lock_guard lock(expired_mutex);
    std::optional<std::string> taken = std::move(expired_wait);
    expired_wait.reset();
    return taken;
}

class Watchdog {
  public:
    Watchdog(PGconn *conn, std::chrono::seconds limit)
        : conn_(conn), cancel_(PQgetCancel(conn)), limit_(limit) {
        PQregisterEventProc(conn, &Watchdog::event, "gatetally deadline", this);
        thread_ = std::thread([this] { watch(); });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            changed_.notify_all();
        }
        thread_.join();
        if (cancel_ != nullptr)
            PQfreeCancel(cancel_);
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // A wait begins now, also one within another: the work the client did
    // since the last answer (a report file written and flushed) is not the
    // server's.
    void begin(std::string what) {
        std::lock_guard lock(mutex_);
        since_ = std::chrono::steady_clock::now();
        waits_.push_back(std::move(what));
        changed_.notify_all();
    }
    void end() {
        std::lock_guard lock(mutex_);
        waits_.pop_back();
        changed_.notify_all();
    }

  private:
    // Runs on the thread that waits for the server: an answer arrived, or
    // the client library lets go of the connection.
    static int event(PGEventId id, void *, void *self) {
        auto *watchdog = static_cast<Watchdog *>(self);
        std::lock_guard lock(watchdog->mutex_);
        if (id == PGEVT_RESULTCREATE)
            watchdog->since_ = std::chrono::steady_clock::now();
        else if (id == PGEVT_CONNDESTROY)
            watchdog->conn_ = nullptr;
        watchdog->changed_.notify_all();
        return 1;
    }

    void watch() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (waits_.empty() || conn_ == nullptr || fired_) {
                changed_.wait(lock);
                continue;
            }
            const auto deadline = since_ + limit_;
            if (std::chrono::steady_clock::now() < deadline) {
                changed_.wait_until(lock, deadline);
                continue;
            }
            expire();
        }
    }

    // The statement cancelled as far as the peer takes a cancel request (on
    // a thread of its own: a silent peer never answers it), and the
    // connection's socket shut, which ends the wait at once.
    void expire() {
        fired_ = true;
        {
            // The first deadline since the run began is the one that
            // ended it; others expire as the run winds down.
            std::lock_guard lock(expired_mutex);
            if (!expired_wait)
                expired_wait = "no answer from the database server for " +
                               std::to_string(limit_.count()) +
                               " seconds while the run waited for " + waits_.back() +
                               "; the statement was cancelled and the connection closed (a pooler, "
                               "proxy or server that keeps the connection but does not answer)";
        }
        if (PGcancel *cancel = std::exchange(cancel_, nullptr)) {
            std::thread([cancel] {
                char reason[256];
                PQcancel(cancel, reason, sizeof reason);
                PQfreeCancel(cancel);
            }).detach();
        }
        const int socket = PQsocket(conn_);
        if (socket >= 0) {
#ifdef _WIN32
            ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
#else
            ::shutdown(socket, SHUT_RDWR);
#endif
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    PGconn *conn_;
    PGcancel *cancel_;
    const std::chrono::seconds limit_;
    std::vector<std::string> waits_;
    std::chrono::steady_clock::time_point since_;
    bool fired_ = false;
    bool stop_ = false;
    std::thread thread_;
};

namespace {

// The deadline of each open connection of open_connection's.
std::mutex watched_mutex;
std::map<const pqxx::connection_base *, std::weak_ptr<Watchdog>> watched;

}  // namespace

ServerWait::ServerWait(pqxx::connection_base &connection, std::string what) {
    {
        std::lock_guard lock(watched_mutex);
        if (const auto found = watched.find(&connection); found != watched.end())
            watchdog_ = found->second.lock();
    }
    if (watchdog_)
        watchdog_->begin(std::move(what));
}

ServerWait::~ServerWait() {
    if (watchdog_)
        watchdog_->end();
}

bool QuietNotices::operator()(const char[]) noexcept {
    return false;
}

Connection::Connection(const ConnectionSettings &settings, Keywords network)
    : PolicyHolder(settings, std::move(network)), pqxx::connection_base(policy) {
    init();
    quiet_ = std::make_unique<QuietNotices>(*this);
    if (PGconn *opened = policy.opened()) {
        watchdog_ = std::make_shared<Watchdog>(opened, answer_limit());
        std::lock_guard lock(watched_mutex);
        watched[this] = watchdog_;
    }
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

Connection::~Connection() noexcept {
    {
        std::lock_guard lock(watched_mutex);
        watched.erase(this);
    }
    close();
    watchdog_.reset();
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

std::unique_ptr<Connection> open_connection(const ConnectionSettings &settings) {
    // The connection string is never shown whole: it may hold a password.
    ConninfoParts shown;
    if (!settings.conninfo)
        shown = {connection_user(settings.user), "",
                 settings.server.database,       settings.server.host,
                 settings.server.port,           settings.server.password};
    else if (settings.conninfo->empty())
        shown = from_environment();
    else
        shown = parse_conninfo(*settings.conninfo);
    Keywords network = network_keywords(settings);
    try {
        return std::make_unique<Connection>(settings, std::move(network));
    } catch (const std::exception &e) {
        std::string where;
        if (!shown.service.empty())
            where = "of the service " + shown.service;
        if (!shown.database.empty())
            where += (where.empty() ? "" : ", ") + shown.database;
        if (!shown.host.empty())
            where += (where.empty() ? "on " : " on ") + shown.host +
                     (shown.port.empty() ? "" : ":" + shown.port);
        if (settings.conninfo && settings.conninfo->empty())
            where += where.empty() ? "that the environment names (--conninfo \"\")"
                                   : " (from the environment, --conninfo \"\")";
        else if (settings.conninfo)
            where += where.empty() ? "of the --conninfo settings" : " (--conninfo)";
        // The client library's lines as one, as they are: nothing in them
        // comes from the password, so a message is the same whatever the
        // password. Asterisks over each place where the password's text
        // happened to stand would tell its length, where it stands and that
        // it equals a word of the message.
        throw RunError("cannot connect to the database " + printable(where) + ": " +
                       readable_message(e.what()));
    }
}

std::unique_ptr<Connection> open_connection(const ServerSettings &settings) {
    return open_connection(ConnectionSettings{settings, {}, {}});
}

}  // namespace gatetally
