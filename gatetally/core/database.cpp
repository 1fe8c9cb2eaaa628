// The connection to the parking database: from the server file or a
// connection string, with the network's limits (keepalives, the user
// timeout, a service's own keywords left to it), and the message of a
// connection that can't be made.
#include "database.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>

#include "conninfo.h"
#include "database_internal.h"
#include "platform.h"
#include "printable.h"
#include "run_types.h"

namespace gatetally {

namespace database_internal {

bool environment_set(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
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

}  // namespace database_internal

using namespace database_internal;

namespace {

// What the environment names where an empty connection string leaves
// everything to it.
ConninfoParts from_environment() {
    auto variable = [](const char *name) {
        return environment_set(name) ? std::string(std::getenv(name)) : std::string();
    };
    return {variable("PGUSER"), variable("PGSERVICE"), variable("PGDATABASE"),
            variable("PGHOST"), variable("PGPORT"),    variable("PGPASSWORD")};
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

ConnectionSettings connection_settings(const RunPaths &paths, RunObserver &observer) {
    ConnectionSettings settings{{}, paths.conninfo, paths.user};
    if (!paths.conninfo) {
        settings.server = read_server_file(paths.server_file, paths.server_file_name);
        if (auto warning =
                server_file_warning(paths.server_file, settings.server, paths.server_file_name))
            observer.warning(*warning);
    }
    return settings;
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
