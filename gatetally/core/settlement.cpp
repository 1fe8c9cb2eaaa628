#include "settlement.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include "crash_points.h"
#include "database.h"
#include "day.h"
#include "group.h"
#include "pending.h"
#include "platform.h"
#include "printable.h"
#include "report_file.h"
#include "server_file.h"

namespace gatetally {

HourMinute local_hour_minute() {
    return platform::local_hour_minute();
}

namespace {

// The POS identifier as the detail and marking statements compare it.
std::string trimmed(const std::string &text) {
    const char *blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The text of an array of exit times, each element quoted.
void append_array_element(std::string &array, const char *element) {
    array.push_back(array.empty() ? '{' : ',');
    array.push_back('"');
    for (const char *c = element; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\')
            array.push_back('\\');
        array.push_back(*c);
    }
    array.push_back('"');
}

}  // namespace

struct Settlement::Impl {
    explicit Impl(Clock c) : clock(std::move(c)) {}

    Clock clock;
    std::unique_ptr<Connection> connection;
    bool locked = false;
    int IndexNya = 1;
    std::string PosNya;
    // The day whose candidates are read, and its exit times as array texts
    // by POS; a POS's entry is taken by its group.
    std::optional<Day> candidates_day;
    std::unordered_map<std::string, std::string> candidates;

    void run(const RunPaths &paths, RunObserver &observer);
    std::vector<PlannedGroup> dry_run(const RunPaths &paths, RunObserver &observer);

    // The server file (read anew each run, with its warning) or the
    // connection string, then the connection; returns the settings used.
    ConnectionSettings connect(const RunPaths &paths, RunObserver &observer);
    void connect(const ConnectionSettings &settings);
    void lock_run();
    void unlock_run() noexcept;
    // Reads the candidates of a day, unless they are the ones at hand.
    void read_candidates(const Day &TglNya);
    // The group's exit times among the day's candidates ("{}" when it has
    // none: nothing of it is marked then).
    std::string take_candidates(const std::string &PosID);
    // After a commit in doubt: once the connection is back, what became of
    // the group's pending file.
    std::string resolve_in_doubt(const ConnectionSettings &settings, const RunPaths &paths,
                                 const std::string &pending);
};

ConnectionSettings Settlement::Impl::connect(const RunPaths &paths, RunObserver &observer) {
    ConnectionSettings settings{{}, paths.conninfo, paths.user};
    if (paths.conninfo.empty()) {
        settings.server = read_server_file(paths.server_file);
        if (auto warning = server_file_warning(paths.server_file, settings.server))
            observer.warning(*warning);
    }
    connect(settings);
    return settings;
}

void Settlement::Impl::connect(const ConnectionSettings &settings) {
    bool kept = false;
    if (connection) {
        // An open connection is kept; one that broke is opened anew.
        try {
            setup_session(*connection);
            kept = true;
        } catch (const pqxx::broken_connection &) {
            connection.reset();
        }
    }
    if (!kept) {
        connection = open_connection(settings);
        setup_session(*connection);
    }
}

void Settlement::Impl::lock_run() {
    if (!take_run_lock(*connection))
        throw RunError(kRunInProgress);
    locked = true;
}

void Settlement::Impl::unlock_run() noexcept {
    if (locked && connection)
        release_run_lock(*connection);
    locked = false;
}

void Settlement::Impl::read_candidates(const Day &TglNya) {
    if (candidates_day == TglNya)
        return;
    candidates.clear();
    candidates_day.reset();
    pqxx::work work(*connection);
    const pqxx::result rows =
        work.exec_prepared("day candidates", iso_text(TglNya), iso_text(next_day(TglNya)));
    work.commit();
    for (const auto &row : rows)
        append_array_element(candidates[row[0].c_str()], row[1].c_str());
    for (auto &entry : candidates)
        entry.second.push_back('}');
    candidates_day = TglNya;
}

std::string Settlement::Impl::take_candidates(const std::string &PosID) {
    std::string times = "{}";
    if (auto found = candidates.find(PosID); found != candidates.end()) {
        times = std::move(found->second);
        candidates.erase(found);
    }
    return times;
}

std::string Settlement::Impl::resolve_in_doubt(const ConnectionSettings &settings,
                                               const RunPaths &paths, const std::string &pending) {
    const std::string left =
        "its report file is kept as " + pending + " and the next run settles the question";
    try {
        locked = false;  // the lock went with the broken session
        connection.reset();
        connection = open_connection(settings);
        setup_session(*connection);
        if (!can_resolve_pending(connection->server_version()))
            return "this server can't tell whether the commit was done; " + left;
        if (!take_run_lock(*connection))
            return "the run lock is still held (by the lost session, until the server notices "
                   "it is gone, or by another run); " +
                   left;
        locked = true;
        const Resolution resolution = resolve_pending(*connection, paths.report_dir, pending);
        return resolution.message;
    } catch (const std::exception &e) {
        return "the connection could not be opened again (" + one_line(e.what()) + "); " + left;
    }
}

void Settlement::Impl::run(const RunPaths &paths, RunObserver &observer) {
    IndexNya = 1;
    candidates_day.reset();
    candidates.clear();
    observer.progress_position(0);
    const CrashPoints crash = CrashPoints::from_environment();

    const ConnectionSettings settings = connect(paths, observer);
    lock_run();

    // Problems that let the run go on but make it fail at its end.
    std::vector<std::string> problems;
    WaitingRecords waiting;
    std::error_code ec;
    const bool folder_there = std::filesystem::is_directory(paths.report_dir, ec);
    const bool resolvable = can_resolve_pending(connection->server_version());
    if (!resolvable)
        observer.log_line(
            "this database server (before version 10) can't tell what became of a transaction: "
            "a crash between a report file and its commit can't be recovered here");
    if (folder_there) {
        // What earlier runs left pending is settled first.
        if (resolvable) {
            for (const auto &resolution : resolve_all_pending(*connection, paths.report_dir)) {
                observer.log_line(resolution.message);
                if (resolution.outcome == Resolution::left)
                    problems.push_back(resolution.message);
                for (const auto &record : resolution.records)
                    waiting.emplace(record, resolution.pending);
            }
        } else {
            for (const auto &name : platform::names_ending_with(paths.report_dir, kPendingSuffix)) {
                problems.push_back("the pending report file " + printable(name) +
                                   " is left: this server can't tell whether its transaction "
                                   "was committed");
                for (const auto &record : records_of_pending(paths.report_dir, name))
                    waiting.emplace(record, name);
            }
        }
    }

    {
        pqxx::work work(*connection);
        work.exec(kNormalisingStatement);
        work.commit();
    }

    pqxx::result groups;
    {
        pqxx::work work(*connection);
        groups = work.exec(kGroupStatement);
        work.commit();
    }
    observer.progress_maximum(static_cast<int>(groups.size()));
    prepare_run_statements(*connection);

    std::vector<std::string> skipped;
    int position = 0;
    for (const auto &group : groups) {
        PosNya = group["bank_reader_tid"].c_str();
        const std::string nom = group["nom"].c_str();
        const std::string jml = group["jml"].c_str();
        std::optional<GroupResult> result;
        if (group["tgl"].is_null()) {
            observer.log_line("POS " + PosNya + ": " + jml +
                              " pembayaran tanpa waktu keluar, dilewati");
        } else {
            const std::string tgl = group["tgl"].c_str();
            const auto day = parse_iso_day(tgl);
            if (!day)
                throw RunError("POS " + PosNya + ": unexpected day \"" + tgl +
                               "\" from the database");
            observer.log_line("POS " + PosNya);
            observer.log_line("tanggal " + short_date_text(*day));
            if (!std::filesystem::is_directory(paths.report_dir, ec))
                throw RunError("the report folder " + paths.report_dir.string() +
                               " does not exist (it is not created by the tool)");
            read_candidates(*day);
            const GroupJob job{IndexNya, *day, PosNya, clock(), take_candidates(PosNya)};
            try {
                result = settle_group(*connection, job, paths.report_dir, waiting, crash);
            } catch (const CommitInDoubt &doubt) {
                throw RunError(std::string(doubt.what()) + "; " +
                               resolve_in_doubt(settings, paths, doubt.pending()));
            }
            if (!result->settled) {
                const std::string what = "POS " + printable(PosNya) + ", day " + iso_text(*day);
                observer.log_line("skipped, nothing of it marked: " + result->reason);
                skipped.push_back(what + " was skipped: " + result->reason);
            }
        }
        ++IndexNya;
        observer.progress_position(++position);
        if (result && result->settled) {
            observer.log_line("total " + nom);
            observer.log_line("jumlah " + jml);
        }
        if (result) {
            observer.log_line("=========================");
            observer.log_line("");
        }
    }
    candidates.clear();
    candidates_day.reset();

    for (const auto &line : skipped)
        problems.push_back(line);
    if (!problems.empty()) {
        std::string message = "the run ended, but not everything is settled:";
        for (const auto &line : problems)
            message += "\n" + line;
        throw RunError(message);
    }
}

std::vector<PlannedGroup> Settlement::Impl::dry_run(const RunPaths &paths, RunObserver &observer) {
    connect(paths, observer);
    // The run lock, as a run takes it: no run changes the rows meanwhile.
    lock_run();
    // Everything in one transaction that is never committed: the rows are
    // as they were when it ends, whatever happens in between.
    pqxx::work work(*connection);
    work.exec(kNormalisingStatement);
    const pqxx::result groups = work.exec(kGroupStatement);
    std::vector<PlannedGroup> planned;
    int index = 1;
    for (const auto &group : groups) {
        PlannedGroup plan;
        plan.pos = group["bank_reader_tid"].c_str();
        const int this_index = index++;
        if (group["tgl"].is_null()) {
            plan.problem = std::string(group["jml"].c_str()) +
                           " payments without an exit time: skipped, as by a run";
            planned.push_back(std::move(plan));
            continue;
        }
        plan.day = group["tgl"].c_str();
        const auto day = parse_iso_day(plan.day);
        if (!day) {
            plan.problem = "unexpected day from the database: a run stops here";
            planned.push_back(std::move(plan));
            continue;
        }
        const pqxx::result rows = work.exec_params(kDryRunDetailStatement, plan.pos, iso_text(*day),
                                                   iso_text(next_day(*day)), trimmed(plan.pos));
        plan.payments = rows.size();
        std::vector<std::string> carried;
        for (const auto &row : rows)
            if (row["carried"].as<bool>())
                carried.push_back(row["rep_content"].c_str());
        plan.records = carried.size();
        // A group that a run skips for its own records: nothing of it is
        // marked or written.
        plan.problem = unfit_records(carried);
        if (!plan.problem.empty())
            plan.problem += ": a run skips this group";
        for (const auto &record : carried)
            if (auto amount = ExtractAmount(record); amount && plan.problem.empty())
                plan.total += *amount;
        std::string LastMID, LastTID;
        ExtMidTidFromReport(carried.empty() ? std::string{} : carried.front(), LastMID, LastTID);
        if (plan.problem.empty())
            plan.file_name = report_file_name(*day, clock(), this_index, LastMID, LastTID);
        planned.push_back(std::move(plan));
    }
    work.abort();
    std::error_code ec;
    if (!planned.empty() && !std::filesystem::is_directory(paths.report_dir, ec))
        observer.warning("warning: the report folder " + paths.report_dir.string() +
                         " does not exist: a run would stop at its first group");
    return planned;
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
    } catch (const RunError &) {
        throw;
    } catch (const pqxx::broken_connection &e) {
        throw RunError("the database connection broke: " + one_line(e.what()));
    } catch (const pqxx::failure &e) {
        throw RunError("database error: " + one_line(e.what()));
    } catch (const std::exception &e) {
        throw RunError(one_line(e.what()));
    }
}

}  // namespace

std::vector<PlannedGroup> Settlement::dry_run(const RunPaths &paths, RunObserver &observer) {
    struct Unlock {
        Impl &impl;
        ~Unlock() { impl.unlock_run(); }
    } unlock{*impl_};
    return as_run_error([&] { return impl_->dry_run(paths, observer); });
}

void Settlement::run(const RunPaths &paths, RunObserver &observer) {
    struct Unlock {
        Impl &impl;
        ~Unlock() { impl.unlock_run(); }
    } unlock{*impl_};
    try {
        impl_->run(paths, observer);
    } catch (const RunError &) {
        throw;
    } catch (const pqxx::broken_connection &e) {
        throw RunError("the database connection broke: " + one_line(e.what()));
    } catch (const pqxx::failure &e) {
        throw RunError("database error: " + one_line(e.what()));
    } catch (const std::exception &e) {
        throw RunError(one_line(e.what()));
    }
}

}  // namespace gatetally
