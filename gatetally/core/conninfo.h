// A connection string (key=value pairs, a postgresql:// URI or service=NAME)
// as the client library reads it, and what is wrong with one that it can't
// read, in words that never quote the string: it may hold a password.
#pragma once

#include <optional>
#include <string>

namespace gatetally {

// What a connection string names, as libpq reads it; empty where it names
// nothing.
struct ConninfoParts {
    std::string user, service, database, host, port, password;
};

// Why libpq can't read `conninfo`, as a whole message ("the connection
// string of --conninfo can't be read: ..."), naming no part of it; nullopt
// when it can. The empty string can be read: it leaves everything to the
// environment (PGHOST, PGPORT, PGDATABASE, PGUSER, PGPASSWORD, PGSERVICE)
// and the files libpq reads.
std::optional<std::string> conninfo_problem(const std::string &conninfo);

// The parts of `conninfo`; throws RunError with conninfo_problem()'s
// message when libpq can't read it.
ConninfoParts parse_conninfo(const std::string &conninfo);

}  // namespace gatetally
