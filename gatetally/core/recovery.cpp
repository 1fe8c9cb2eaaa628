// The run lock and the resolution of pending report files, at the start of a
// run and after a commit in doubt.
#include "recovery.h"

#include "pending.h"
#include "printable.h"

namespace gatetally {

bool lock_run_and_wait(pqxx::connection_base &connection, bool &locked) {
    if (!take_run_lock(connection))
        return false;
    // Set before the wait, so that if the wait throws, the caller still sees that this session
    // holds the lock.
    locked = true;
    // A claiming session of a run that ended may still be committing.
    wait_for_earlier_claims(connection);
    return true;
}

Recovered recover_pending(pqxx::connection_base &connection, const platform::Folder &folder,
                          const std::string &database, const std::string &claims,
                          RunObserver &observer) {
    Recovered recovered;
    int foreign = 0;
    // Files of another database are counted and passed over before anything is logged, so two of
    // them give one warning with the count 2 and add neither problems nor waiting records.
    for (const auto &resolution : resolve_all_pending(connection, folder, database, claims)) {
        if (resolution.outcome == Resolution::foreign) {
            ++foreign;
            continue;
        }
        observer.log_line(resolution.message);
        if (resolution.outcome == Resolution::left)
            recovered.problems.push_back(resolution.message);
        // This runs for every outcome but foreign: the resolution's own list decides which records
        // wait, each tied to its pending file, and an empty list adds nothing.
        for (const auto &record : resolution.records)
            recovered.waiting.emplace(record, resolution.pending);
    }
    if (foreign > 0)
        observer.warning("warning: " + std::to_string(foreign) +
                         " pending report file(s) of another database in the report folder " +
                         printable(folder.path().string()) + " are left to its runs");
    return recovered;
}

// Failures derived from std::exception come back as text, not as a throw, so the caller can put
// the result into its closing error either way.
std::string resolve_in_doubt(std::unique_ptr<Connection> &connection, bool &locked,
                             const ConnectionSettings &settings, const platform::Folder &folder,
                             const std::string &database, const std::string &claims,
                             const std::vector<std::string> &pending) {
    std::string kept;
    for (const auto &name : pending)
        kept += (kept.empty() ? "" : ", ") + printable(name);
    // Built ahead of the try block because both early returns end with it. For files a and b it
    // reads "their report files are kept as a, b and the next run settles the question".
    const std::string left = std::string(pending.size() == 1 ? "its report file is"
                                                             : "their "
                                                               "report files are") +
                             " kept as " + kept + " and the next run settles the question";
    try {
        locked = false;  // the lock went with the broken session
        // The old connection is destroyed before a new one is asked for. If opening then throws,
        // `connection` stays null and `locked` false, so the caller must test the pointer before
        // using it.
        connection.reset();
        connection = open_connection(settings);
        refuse_shared_sessions(*connection, settings);
        setup_session(*connection);
        if (!lock_run_and_wait(*connection, locked))
            return "the run lock is still held (by the lost session, until the server notices "
                   "it is gone, or by another run); " +
                   left;
        const ServerWait wait(*connection, "the outcome of the commit in doubt");
        std::string resolved;
        // Reached only with the run lock held; the messages keep the order of `pending`.
        for (const auto &name : pending)
            resolved += (resolved.empty() ? "" : "; ") +
                        resolve_pending(*connection, folder, database, claims, name).message;
        return resolved;
    } catch (const std::exception &e) {
        return "the connection could not be opened again (" + database_failure(e) + "); " + left;
    }
}

}  // namespace gatetally
