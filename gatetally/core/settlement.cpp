// A settlement run's connection and run lock, and the settlement as its
// callers see it: a run or a dry run (settlement_run.cpp,
// settlement_dry_run.cpp) with the database's failures put into RunError
// and the run lock released at its end, however it ends.
#include "settlement.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "database.h"
#include "day.h"
#include "environment.h"
#include "platform.h"
#include "printable.h"
#include "recovery.h"
#include "reopened.h"
#include "server_file.h"
#include "settlement_internal.h"

namespace gatetally {

HourMinute local_hour_minute() {
    return platform::local_hour_minute();
}

bool report_folder_exists(const std::filesystem::path &path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::string missing_report_folder(const std::filesystem::path &path) {
    return "the report folder " + printable(path.string()) +
           " does not exist (it is not created by the tool)";
}

// The payments of each group set back to unsettled after their records went
// into a file, looked up once for all the days of the run.
void look_up_reopened(pqxx::transaction_base &work, const ClaimsTable &claims, GroupRows &rows,
                      bool resend) {
    std::vector<Day> days;
    for (const auto &[day, groups] : rows.groups_of_day)
        if (auto parsed = parse_iso_day(day))
            days.push_back(*parsed);
    const ReopenedGroups found = find_reopened(work, claims, days, resend);
    for (GroupRow &group : rows.groups)
        if (group.day)
            if (auto at = found.find({group.PosNya, iso_text(*group.day)}); at != found.end())
                group.reopened = at->second;
}

ConnectionSettings Settlement::Impl::connect(const RunPaths &paths, RunObserver &observer) {
    ConnectionSettings settings = connection_settings(paths, observer);
    // Once a run: the commits it relies on may not reach the server's disk.
    if (connect(settings).fsync_off)
        observer.warning(kFsyncOffWarning);
    return settings;
}

SessionFacts Settlement::Impl::connect(const ConnectionSettings &settings) {
    if (connection) {
        // An open connection is kept; one that broke is opened anew.
        try {
            return setup_session(*connection);
        } catch (const pqxx::broken_connection &) {
            connection.reset();
        }
    }
    connection = open_connection(settings);
    // Through a pooler that shares server sessions the run stops here,
    // before its session is set up or locked.
    refuse_shared_sessions(*connection, settings);
    return setup_session(*connection);
}

void Settlement::Impl::lock_run() {
    if (!lock_run_and_wait(*connection, locked))
        throw RunError(kRunInProgress);
}

void Settlement::Impl::unlock_run() noexcept {
    if (locked && connection)
        release_run_lock(*connection);
    locked = false;
}

CandidateStream::Exec Settlement::Impl::own_connection() {
    return [this](const std::string &sql) {
        if (!connection)
            throw RunError("the database connection was lost");
        const ServerWait wait(*connection, "the candidate payments of the run");
        pqxx::nontransaction statement(*connection);
        return statement.exec(sql);
    };
}

HourMinute Settlement::Impl::now() {
    std::lock_guard lock(clock_mutex);
    return clock();
}

Settlement::Settlement() : Settlement(Clock{local_hour_minute}) {}
Settlement::Settlement(Clock clock) : impl_(std::make_unique<Impl>(std::move(clock))) {}
Settlement::~Settlement() = default;

namespace {

// The tool's own errors pass; the database's and the rest become RunError.
template <typename Work>
auto as_run_error(Work &&work) -> decltype(work()) {
    try {
        return work();
    } catch (const RunError &e) {
        // A failure that came of a deadline says what was waited for.
        if (auto expired = take_expired_wait())
            throw RunError(std::string(e.what()) + " (" + *expired + ")");
        throw;
    } catch (const pqxx::in_doubt_error &e) {
        // Group commits say so themselves (CommitInDoubt): this is another.
        throw RunError(database_failure(e));
    } catch (const pqxx::broken_connection &e) {
        throw RunError("the database connection broke: " + database_failure(e));
    } catch (const pqxx::failure &e) {
        if (server_rollback(e))
            throw RunError(database_failure(e));
        throw RunError("database error: " + readable_message(e.what()));
    } catch (const std::exception &e) {
        throw RunError(readable_message(e.what()));
    }
}

// `work` as_run_error, the run lock released at its end however it ends.
template <typename Impl, typename Work>
auto unlocking(Impl &impl, Work &&work) -> decltype(work()) {
    struct Unlock {
        Impl &impl;
        ~Unlock() { impl.unlock_run(); }
    } unlock{impl};
    return as_run_error(work);
}

}  // namespace

std::vector<PlannedGroup> Settlement::dry_run(const RunPaths &paths, RunObserver &observer) {
    return unlocking(*impl_, [&] { return impl_->dry_run(paths, observer); });
}

void Settlement::set_connections(int connections) {
    impl_->connections = std::clamp(connections, 1, kMostConnections);
    impl_->connections_from_caller = true;
}

void Settlement::set_resend_reopened(bool resend) {
    impl_->resend_reopened = resend;
}

void Settlement::run(const RunPaths &paths, RunObserver &observer) {
    unlocking(*impl_, [&] { impl_->run(paths, observer); });
}

}  // namespace gatetally
