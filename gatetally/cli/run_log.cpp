// The summary line of a run and the database its log's first line names.
#include "run_log.h"

#include <cstdlib>

#include "conninfo.h"
#include "printable.h"
#include "server_file.h"

namespace gatetally::cli {

namespace {

// Only exactly 1 takes the singular, so a count of zero reads "0 payments".
std::string counted(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Unset and set-but-empty both come back as an empty string; the null check is needed because a
// std::string can't be built from a null pointer.
std::string variable(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

// The number of files stands for the number of settled groups too, one file a group. With 3 files
// and 5 groups found, the line says 3 groups settled and 2 left unsettled.
std::string summary_line(const RunTotals &totals) {
    const std::size_t settled = totals.files.size();
    std::string line;
    // An unset count means the run ended before it read the groups, which is not the same as
    // finding none, so it falls through to the lines below.
    if (totals.groups && *totals.groups == 0)
        return "nothing to settle: no group of unsettled card payments, no report file written";
    if (settled == 0)
        line = "nothing was settled: no report file written, no payment marked";
    else
        line = "settled: " + counted(settled, "report file", "report files") + " written, " +
               counted(settled, "group", "groups") + " with " +
               counted(totals.payments, "payment", "payments") + " settled";
    if (totals.groups) {
        const std::size_t found = static_cast<std::size_t>(*totals.groups);
        // Both counts are unsigned: without the comparison, fewer found than settled would wrap
        // round to a huge number.
        const std::size_t left = found > settled ? found - settled : 0;
        line += left == 0 ? std::string(", no group left unsettled")
                          : ", " + counted(left, "group", "groups") + " left unsettled";
    }
    return line;
}

std::string database_named(const RunPaths &paths) {
    ConninfoParts parts;
    if (!paths.conninfo) {
        const std::string file =
            paths.server_file_name.empty() ? paths.server_file.string() : paths.server_file_name;
        try {
            const ServerSettings server = read_server_file(paths.server_file, file);
            parts.database = server.database;
            parts.host = server.host;
            parts.port = server.port;
        } catch (const std::exception &) {
            return "the database of the server file " + printable(file);
        }
    } else if (paths.conninfo->empty()) {
        // An empty connection string leaves the choice to libpq's environment variables. The
        // values go in by position, so their order must match the members of ConninfoParts.
        parts = {{},
                 variable("PGSERVICE"),
                 variable("PGDATABASE"),
                 variable("PGHOST"),
                 variable("PGPORT"),
                 {}};
    } else {
        try {
            parts = parse_conninfo(*paths.conninfo);
        } catch (const std::exception &) {
            // The exception's text is dropped, so nothing of the connection string gets into the
            // log.
            return "the database of --conninfo";
        }
    }
    std::string where = "the database " + (parts.database.empty() ? "-" : parts.database);
    // A port without a host still shows, with a dash for the host: port 5433 alone gives " on
    // -:5433".
    if (!parts.host.empty() || !parts.port.empty())
        where += " on " + (parts.host.empty() ? "-" : parts.host) +
                 (parts.port.empty() ? "" : ":" + parts.port);
    if (!parts.service.empty())
        where += " (service " + parts.service + ")";
    return printable(where);
}

}  // namespace gatetally::cli
