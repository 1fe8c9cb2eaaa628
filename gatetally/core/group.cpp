#include "group.h"

#include "database.h"
#include "pending.h"
#include "platform.h"
#include "printable.h"
#include "report_file.h"

namespace gatetally {

namespace fs = std::filesystem;

namespace {

// The header's total has ten digits.
constexpr std::int64_t kLargestTotal = 9'999'999'999;

std::string quoted_record(const std::string &record) {
    return "the report record \"" + printable(record) + "\"";
}

// Removes a pending file on the way out of a failure; a failure of its own
// is left to the next run's resolution.
void drop(const fs::path &folder, const std::string &name) noexcept {
    try {
        platform::remove_file(folder, name);
    } catch (...) {
    }
}

}  // namespace

std::string trimmed(const std::string &text) {
    const char *blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string unfit_records(const std::vector<std::string> &carried) {
    for (const auto &record : carried)
        for (unsigned char c : record)
            if (c < 0x20 || c == 0x7F)
                return quoted_record(record) +
                       " holds a control character (CR, LF or another), which would break the "
                       "report file's lines";
    std::int64_t total = 0;
    for (const auto &record : carried) {
        const auto amount = ExtractAmount(record);
        if (!amount)
            return "the amount digits (characters 57 to 64) of " + quoted_record(record) +
                   " are not hexadecimal";
        if (*amount < 0)
            return "the amount digits (characters 57 to 64) of " + quoted_record(record) +
                   " read as a negative amount";
        total += *amount;
        if (total > kLargestTotal)
            return "the group's total exceeds " + std::to_string(kLargestTotal) +
                   ", which does not fit the report file's header";
    }
    std::string MID, TID;
    ExtMidTidFromReport(carried.empty() ? std::string{} : carried.front(), MID, TID);
    if (!is_safe_name_piece(MID) || !is_safe_name_piece(TID))
        return "the merchant or terminal identifier of " + quoted_record(carried.front()) +
               " can't be part of a file name";
    return {};
}

void prepare_run_statements(pqxx::connection_base &connection) {
    // Planned on the server once a run instead of once a group; prepared
    // anew each run, so that they take their parameter types from the
    // columns as they are now.
    connection.unprepare("marking");
    connection.prepare("marking", kMarkingStatement);
    connection.unprepare("day candidates");
    connection.prepare("day candidates", kDayCandidatesStatement);
}

ClaimedGroup claim_group(pqxx::connection_base &connection, const GroupJob &job,
                         const WaitingRecords &waiting) {
    ClaimedGroup group;
    group.job = job;
    group.work = std::make_unique<pqxx::work>(connection);
    pqxx::work &work = *group.work;
    group.transaction = work.exec("SELECT txid_current()")[0][0].c_str();

    // The claim: the group's payments marked, their records returned.
    pqxx::result marked;
    try {
        marked = work.exec_prepared("marking", job.pos, iso_text(job.day),
                                    iso_text(next_day(job.day)), trimmed(job.pos), job.exit_times);
    } catch (const pqxx::sql_error &e) {
        if (e.sqlstate() == "55P03")
            throw RunError("POS " + printable(job.pos) + ", day " + iso_text(job.day) +
                           ": its payments are locked by another session, which did " +
                           "not release them within the lock timeout; nothing of this group is " +
                           "marked (" + one_line(e.what()) + ")");
        throw;
    }
    std::vector<std::string> &StrConten = group.records;
    for (const auto &row : marked)
        if (row["carried"].as<bool>())
            StrConten.push_back(row["rep_content"].c_str());

    auto skip = [&](std::string reason) {
        group.work->abort();
        group.work.reset();
        group.skipped = GroupResult{false, std::move(reason), {}};
    };
    for (const auto &record : StrConten) {
        if (auto found = waiting.find(record); found != waiting.end()) {
            skip("its payments wait for the pending report file " + printable(found->second) +
                 " of an earlier run");
            return group;
        }
    }
    if (std::string reason = unfit_records(StrConten); !reason.empty())
        skip(std::move(reason));
    return group;
}

GroupResult finish_group(ClaimedGroup &group, HourMinute named_at, const fs::path &folder,
                         const CrashPoints &crash) {
    const GroupJob &job = group.job;
    const std::string where = "POS " + printable(job.pos) + ", day " + iso_text(job.day);
    crash.reach("claimed", job.index);
    if (group.skipped)
        return *group.skipped;
    pqxx::work &work = *group.work;
    const std::vector<std::string> &StrConten = group.records;

    std::string LastMID, LastTID;
    ExtMidTidFromReport(StrConten.empty() ? std::string{} : StrConten.front(), LastMID, LastTID);
    std::int64_t TotAmt = 0;
    for (const auto &record : StrConten)
        TotAmt += *ExtractAmount(record);
    const std::string FileName = report_file_name(job.day, named_at, job.index, LastMID, LastTID);
    const std::string content =
        report_file_content(report_header(StrConten.size(), TotAmt), StrConten);
    // A file of that name is never replaced; one of the very same bytes (a
    // group that found nothing, once more in the same minute) loses nothing.
    std::optional<std::string> there;
    try {
        there = platform::read_whole_file(folder, FileName, content.size());
    } catch (const std::exception &) {
        there = std::string();  // larger: not the same
    }
    if (there && *there != content)
        throw RunError(where + ": " + (folder / FileName).string() +
                       " already exists (written by an earlier run in the same minute); it is " +
                       "kept, run again in the next minute");

    // The file under its pending name, on disk with its folder entry, before
    // the commit.
    const std::string pending = pending_name(FileName, group.transaction);
    try {
        platform::write_new_durable(folder, pending, content);
        crash.reach("pending-written", job.index);
        platform::flush_folder(folder);
    } catch (const std::exception &e) {
        drop(folder, pending);
        throw RunError(where + ": the report file was not saved: " + e.what());
    }
    crash.reach("pending-flushed", job.index);

    try {
        work.commit();
    } catch (const pqxx::sql_error &e) {
        // Refused by the server, which answered: rolled back. An error of
        // the client library's own (no SQLSTATE) or a connection that broke
        // with it may have come after the commit reached the server.
        if (e.sqlstate().empty() || !work.conn().is_open())
            throw CommitInDoubt(where + kLostWhileCommitting, pending);
        drop(folder, pending);
        throw;
    } catch (const pqxx::usage_error &) {
        drop(folder, pending);  // never sent
        throw;
    } catch (...) {
        // The connection was lost on the way (whether or not the client
        // library calls it in doubt): only the server knows.
        throw CommitInDoubt(where + kLostWhileCommitting, pending);
    }
    crash.reach("committed", job.index);

    // Settled: the file takes its final name, never replacing one.
    Placed placed;
    try {
        placed =
            put_in_place(folder, pending, FileName, [&] { crash.reach("final-named", job.index); });
    } catch (const std::exception &e) {
        throw RunError(where + ": the payments are settled, but the report file could not be " +
                       "put in place (" + e.what() + "); the next run finishes it from " + pending);
    }
    if (placed == Placed::name_is_taken)
        throw RunError(where + ": the payments are settled, but " + FileName +
                       " already exists with other content; the report file is kept as " + pending +
                       " until that file is moved away");
    return {true, {}, FileName};
}

GroupResult settle_group(pqxx::connection_base &connection, const GroupJob &job,
                         const fs::path &folder, const WaitingRecords &waiting,
                         const CrashPoints &crash) {
    ClaimedGroup group = claim_group(connection, job, waiting);
    return finish_group(group, job.named_at, folder, crash);
}

}  // namespace gatetally
