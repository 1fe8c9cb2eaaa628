// A connection string read as libpq reads it, and why one can't be read,
// told without any of its text.
#include "conninfo.h"

#include <libpq-fe.h>

#include <string_view>

#include "run_types.h"

namespace gatetally {

namespace {

// libpq's reasons for a string it can't read quote the string's pieces (a
// password's among them): each is told by the words it begins with, in the
// tool's own words.
struct Reason {
    // Compared with the start of the library's message only, so the pieces of the string quoted
    // after it never matter. An entry whose text begins another entry's text must stand after it,
    // because the first match wins.
    std::string_view begins;
    const char *told;
};
constexpr Reason kReasons[] = {
    {"missing \"=\" after",
     "a word is not followed by \"=\" (settings are key=value pairs; a value with blanks goes "
     "in single quotes)"},
    {"invalid connection option", "it names a setting that the client library does not know"},
    {"unterminated quoted string", "a value in single quotes has no closing quote"},
    {"invalid percent-encoded token",
     "a % in the URI is not followed by two hexadecimal digits (a % of a password is written "
     "%25)"},
    {"forbidden value %00", "the URI holds %00"},
    {"end of string reached when looking for matching \"]\"",
     "an IPv6 address in the URI has no closing \"]\""},
    {"IPv6 host address may not be empty", "an IPv6 address in the URI is empty"},
    {"unexpected character", "the URI holds a character that can't follow its host or port"},
    {"extra key/value separator", "a parameter after \"?\" in the URI holds a second \"=\""},
    {"missing key/value separator", "a parameter after \"?\" in the URI has no \"=\""},
    {"invalid URI query parameter",
     "a parameter after \"?\" in the URI names a setting that the client library does not know"},
    {"connection info string size exceeds", "it is longer than the client library takes"},
    {"out of memory", "the client library ran out of memory"},
};

// Walks the table and returns the first entry that fits. A message that fits none, such as a
// translated one, gets the general sentence, so the library's own text never gets through.
std::string told_reason(std::string_view libpq) {
    for (const Reason &reason : kReasons)
        if (libpq.substr(0, reason.begins.size()) == reason.begins)
            return reason.told;
    return "its syntax is not that of key=value pairs, a postgresql:// URI or service=NAME";
}

std::string problem_message(const char *libpq) {
    // libpq leaves the error null when it had no memory for one. The null is replaced by text that
    // matches the table's last entry, since a string_view must not be built from a null pointer.
    return "the connection string of --conninfo can't be read (it is not shown, as it may hold "
           "a password): " +
           told_reason(libpq != nullptr ? libpq : "out of memory");
}

}  // namespace

std::optional<std::string> conninfo_problem(const std::string &conninfo) {
    char *error = nullptr;
    // This only parses: no connection is opened, and success is told by a non-null array, which
    // must be freed here too.
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &error);
    if (options != nullptr) {
        PQconninfoFree(options);
        return std::nullopt;
    }
    // The message is built before the error text it reads is freed.
    std::string message = problem_message(error);
    PQfreemem(error);
    return message;
}

ConninfoParts parse_conninfo(const std::string &conninfo) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        std::string message = problem_message(error);
        // Freed before the throw, which would otherwise leak it.
        PQfreemem(error);
        throw RunError(message);
    }
    ConninfoParts parts;
    for (PQconninfoOption *option = options; option->keyword != nullptr; ++option) {
        // PQconninfoParse fills in no defaults, so a null value means that the string doesn't name
        // the setting. The part stays empty, and ParameterPolicy relies on that to decide whether
        // "postgres" is needed as the user.
        if (option->val == nullptr)
            continue;
        const std::string key = option->keyword;
        // The array comes in the library's order of settings, not the string's. Of host and
        // hostaddr the first value that isn't empty is kept, so a string with both shows its host
        // name.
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
    // The parts hold copies of the values, so the array can go.
    PQconninfoFree(options);
    return parts;
}

}  // namespace gatetally
