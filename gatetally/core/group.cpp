// One group settled exactly once: its claim (the marking statement and the
// checks of its records) and its finish (the claim recorded, the pending
// file, the commit, the final name).
#include "group.h"

#include "claims.h"
#include "database.h"
#include "digest.h"
#include "pending.h"
#include "platform.h"
#include "printable.h"
#include "report_file.h"

namespace gatetally {

namespace fs = std::filesystem;

namespace {

// The header's total has ten digits.
constexpr std::int64_t kLargestTotal = 9'999'999'999;

// The amount digits of a record, characters 57 to 64.
constexpr std::size_t kAmountFirst = 57, kAmountLast = 64;

std::string quoted_record(const std::string &record) {
    return "the report record \"" + printable(record) + "\"";
}

// Removes a pending file on the way out of a failure; a failure of its own
// is left to the next run's resolution.
void drop(const platform::Folder &folder, const std::string &name) noexcept {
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
        // A record that ends among its amount digits would be read as the
        // few digits that are there.
        if (record.size() >= kAmountFirst && record.size() < kAmountLast)
            return "the amount digits (characters 57 to 64) of " + quoted_record(record) +
                   " are cut short: the record ends after character " +
                   std::to_string(record.size());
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

std::string nothing_marked_reason(pqxx::transaction_base &work, const std::string &pos,
                                  const Day &day) {
    const pqxx::row row = work.exec_params1(kNothingMarkedStatement, pos, iso_text(day),
                                            iso_text(next_day(day)), trimmed(pos));
    const auto payments = row["payments"].as<long long>();
    const auto with_record = row["with_record"].as<long long>();
    const std::string shown = "\"" + printable(trimmed(pos)) + "\"";
    if (payments > 0 && with_record == 0)
        return "none of its payments has a report record (rep_content is NULL), so none of them "
               "can be marked or go into a report file";
    if (trimmed(pos) != pos)
        return "its POS identifier \"" + printable(pos) +
               "\" has blanks around it, and its payments are looked up by the POS without "
               "them (" +
               shown + "), which finds none of them";
    if (!row["named"].as<bool>())
        return "its POS " + shown +
               " stands in config_pos_hardware but not in nama_pos, and only payments of a POS "
               "in both are marked";
    return "none of its payments could be marked (they changed while the run read them)";
}

std::string unusable_day_reason(const std::string &day_text) {
    return "its exit times fall on the day \"" + printable(day_text) +
           "\", which the run can't settle (only days of the years 1 to 9999 can be settled)";
}

void prepare_run_statements(pqxx::connection_base &connection) {
    // Planned on the server once a run instead of once a group; prepared
    // anew each run, so that they take their parameter types from the
    // columns as they are now.
    connection.unprepare("marking");
    connection.prepare("marking", kMarkingStatement);
    connection.unprepare("day candidates");
    connection.prepare("day candidates", kDayCandidatesStatement);
    connection.unprepare("record claim");
    connection.prepare("record claim", kRecordClaimStatement);
}

MarkedGroup mark_group(pqxx::transaction_base &work, const GroupJob &job) {
    pqxx::result marked;
    try {
        marked = work.exec_prepared("marking", job.pos, iso_text(job.day),
                                    iso_text(next_day(job.day)), trimmed(job.pos), job.exit_times);
    } catch (const pqxx::sql_error &e) {
        if (e.sqlstate() == "55P03")
            throw RunError("POS " + printable(job.pos) + ", day " + iso_text(job.day) +
                           ": its payments are locked by another session, which did " +
                           "not release them within the lock timeout; nothing of this group is " +
                           "marked (" + readable_message(e.what()) + ")");
        throw;
    }
    MarkedGroup group;
    group.payments = marked.size();
    for (const auto &row : marked)
        if (row["carried"].as<bool>())
            group.StrConten.push_back(row["rep_content"].c_str());
    // A group that marks nothing would get an empty report file in every
    // run, its payments never settled.
    if (marked.empty())
        group.unfit = nothing_marked_reason(work, job.pos, job.day);
    else
        group.unfit = unfit_records(group.StrConten);
    return group;
}

ClaimedGroup claim_group(pqxx::connection_base &connection, const GroupJob &job,
                         const WaitingRecords &waiting) {
    ClaimedGroup group;
    group.job = job;
    group.work = std::make_unique<pqxx::work>(connection);

    // The claim: the group's payments marked, their records returned.
    MarkedGroup marked = mark_group(*group.work, job);
    group.records = std::move(marked.StrConten);
    auto skip = [&](std::string reason) {
        group.work->abort();
        group.work.reset();
        group.skipped = GroupResult{false, std::move(reason), {}};
    };
    if (marked.payments > 0)
        for (const auto &record : group.records) {
            if (auto found = waiting.find(record); found != waiting.end()) {
                skip("its payments wait for the pending report file " + printable(found->second) +
                     " of an earlier run");
                return group;
            }
        }
    if (!marked.unfit.empty())
        skip(std::move(marked.unfit));
    return group;
}

namespace {

// Why the report file can't take its final name, when something that is not
// a report file stands there; looked at without being opened, so a FIFO, a
// device or a folder under the name is never waited on. A file of that name
// is never replaced; one of the very same bytes (a group that found nothing,
// once more in the same minute) loses nothing; another ends the run.
std::optional<std::string> final_name_taken(const platform::Folder &folder, const ReportPlan &plan,
                                            const std::string &where) {
    const std::string shown_path = printable((folder.path() / plan.FileName).string());
    switch (platform::entry_at(folder, plan.FileName)) {
        case platform::Entry::none:
            return std::nullopt;
        case platform::Entry::other:
            return shown_path +
                   " is taken by something that is not a report file (a folder, a link, a FIFO "
                   "or a device); move it away and run again";
        case platform::Entry::regular_file:
            break;
    }
    std::optional<std::string> there;
    try {
        there = platform::read_whole_file(folder, plan.FileName, plan.content.size());
    } catch (const std::exception &) {
        there = std::string();  // larger, or not readable: not the same
    }
    if (there && *there != plan.content)
        throw RunError(where + ": " + shown_path +
                       " already exists (written by an earlier run in the same minute); it is "
                       "kept, run again in the next minute");
    return std::nullopt;
}

// The claim recorded under its token, and the file on disk under its pending
// name with its folder entry, before the commit.
void record_and_write(pqxx::work &work, const GroupJob &job, const ReportPlan &plan,
                      const std::string &token, const std::string &pending,
                      const platform::Folder &folder, const CrashPoints &crash,
                      const std::string &where) {
    try {
        work.exec_prepared("record claim", token, job.pos, iso_text(job.day), plan.FileName,
                           static_cast<long long>(plan.records),
                           static_cast<long long>(plan.TotAmt), sha256_hex(plan.content));
    } catch (const pqxx::broken_connection &) {
        throw RunError(where + ": the database connection was lost before the group was " +
                       "committed; nothing of it is marked");
    }
    try {
        platform::write_new_durable(folder, pending, plan.content);
        crash.reach(CrashStep::pending_written, job.index);
        platform::flush_folder(folder);
    } catch (const std::exception &e) {
        drop(folder, pending);
        throw RunError(where + ": the report file was not saved: " + printable(e.what()));
    }
    crash.reach(CrashStep::pending_flushed, job.index);
}

// The commit, once the folder's path still leads to the folder the file was
// written in (one moved away or replaced meanwhile would hold a file that no
// one looks for). A failure that may have come after the commit reached the
// server is a commit in doubt; any other leaves nothing.
void commit_claim(pqxx::work &work, const platform::Folder &folder, const std::string &pending,
                  const std::string &where) {
    if (!folder.still_at_path()) {
        drop(folder, pending);
        throw RunError(where + ": the report folder " + printable(folder.path().string()) +
                       " was moved or replaced during the run; nothing of this group is marked, "
                       "and its file was not kept. Run again");
    }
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
}

// Settled: the file takes its final name, never replacing one.
void give_final_name(const platform::Folder &folder, const std::string &pending,
                     const GroupJob &job, const std::string &FileName, const CrashPoints &crash,
                     const std::string &where) {
    Placed placed;
    try {
        placed = put_in_place(folder, pending, FileName,
                              [&] { crash.reach(CrashStep::final_named, job.index); });
    } catch (const std::exception &e) {
        throw RunError(where + ": the payments are settled, but the report file could not be " +
                       "put in place (" + printable(e.what()) +
                       "); the next run finishes it from " + printable(pending));
    }
    if (placed == Placed::name_is_taken)
        throw RunError(where + ": the payments are settled, but " + printable(FileName) +
                       " already exists with other content; the report file is kept as " +
                       printable(pending) + " until that file is moved away");
}

}  // namespace

GroupResult finish_group(ClaimedGroup &group, HourMinute named_at, const platform::Folder &folder,
                         const CrashPoints &crash) {
    const GroupJob &job = group.job;
    const std::string where = "POS " + printable(job.pos) + ", day " + iso_text(job.day);
    crash.reach(CrashStep::claimed, job.index);
    if (group.skipped)
        return *group.skipped;
    const ReportPlan plan = plan_report(job.day, named_at, job.index, group.records);
    if (auto taken = final_name_taken(folder, plan, where)) {
        group.work->abort();
        group.work.reset();
        return {false, std::move(*taken), {}};
    }
    // The token is the claim's: its row, written by the same transaction, is
    // what later proves the file committed.
    const std::string token = platform::random_hex(kTokenDigits / 2);
    const std::string pending = pending_name(plan.FileName, job.database, token);
    record_and_write(*group.work, job, plan, token, pending, folder, crash, where);
    commit_claim(*group.work, folder, pending, where);
    crash.reach(CrashStep::committed, job.index);
    give_final_name(folder, pending, job, plan.FileName, crash, where);
    return {true, {}, plan.FileName};
}

}  // namespace gatetally
