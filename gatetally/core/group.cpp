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

#include <algorithm>
#include <exception>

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

std::optional<std::string> final_name_taken(const platform::Folder &folder,
                                            const std::string &FileName) {
    const std::string shown_path = printable((folder.path() / FileName).string());
    switch (platform::entry_at(folder, FileName)) {
        case platform::Entry::none:
            return std::nullopt;
        case platform::Entry::other:
            return shown_path +
                   " is taken by something that is not a report file (a folder, a link, a FIFO "
                   "or a device); move it away and run again";
        case platform::Entry::regular_file:
            break;
    }
    // A claim just made has no file yet: whatever stands there, even with
    // this group's very bytes (its records settled once more in the same
    // minute), is another claim's file, and never this group's.
    return shown_path +
           " already exists, the report file of another claim named in the same minute; a file "
           "is never replaced nor taken for another group's, so this group waits: run again in "
           "another minute";
}

std::string unusable_day_reason(const std::string &day_text) {
    return "its exit times fall on the day \"" + printable(day_text) +
           "\", which the run can't settle (only days of the years 1 to 9999 can be settled)";
}

namespace {

// A record that is not empty but has no bank code (rep_bank NULL) is taken
// neither by the group statement nor by the detail selection, whose
// rep_bank <> '9' is not true for it: it never goes into a file. It is not
// of bank '9' either, the one code whose records are settled without a
// line. Settling it would leave its payment marked in no file, and writing
// it would send the bank a record that nothing says is one to send; so its
// group waits, nothing of it marked, until its bank code is set.
std::string without_bank_reason(const std::string &record) {
    return quoted_record(record) +
           " has no bank code (rep_bank is NULL): it can't go into a report file, and its "
           "payment is not settled without it; set its rep_bank and run again";
}

// The check after each claim: the payments the database now holds as marked
// by the claim's (sub)transaction in the group's window against what the
// report file carries (its records, and the empty and bank '9' records,
// which are marked without a line). A trigger or rule that marks, unmarks or
// changes rows as they are marked makes them differ; the group is then
// rolled back before its commit. Empty when they agree.
std::string marked_unlike_file(pqxx::transaction_base &work, const GroupJob &job,
                               const std::string &claimed_by, const MarkedGroup &group) {
    const pqxx::result rows = work.exec_prepared("marked check", job.pos, iso_text(job.day),
                                                 iso_text(next_day(job.day)), claimed_by);
    std::vector<std::string> held, filed = group.StrConten;
    std::size_t without_record = 0, without_bank = 0;
    for (const auto &row : rows)
        if (row["rep_content"].is_null())
            ++without_record;
        else if (row["carried"].is_null())
            ++without_bank;
        else if (row["carried"].as<bool>())
            held.emplace_back(row["rep_content"].c_str());
    std::sort(held.begin(), held.end());
    std::sort(filed.begin(), filed.end());
    if (rows.size() == group.payments && without_record + without_bank == 0 && held == filed)
        return {};
    auto and_count = [](std::size_t count, const char *what) {
        return count == 0 ? std::string() : " and " + std::to_string(count) + " " + what;
    };
    return "what its claim marked is not what its report file would carry: the claim marked " +
           std::to_string(group.payments) + " payments with " + std::to_string(filed.size()) +
           " records for the file, but the database holds " + std::to_string(rows.size()) +
           " payments marked by it with " + std::to_string(held.size()) +
           (held == filed ? " records for the file" : " other records for the file") +
           and_count(without_record, "without a record") +
           and_count(without_bank, "without a bank code") +
           " (a trigger or rule on transaksi_parkir changed the rows as they were marked)";
}

}  // namespace

void prepare_run_statements(pqxx::connection_base &connection) {
    // Planned on the server once a run instead of once a group; prepared
    // anew each run, so that they take their parameter types from the
    // columns as they are now.
    connection.unprepare("marking");
    connection.prepare("marking", kMarkingStatement);
    connection.unprepare("marked check");
    connection.prepare("marked check", kMarkedCheckStatement);
}

MarkedGroup mark_group(pqxx::transaction_base &work, const GroupJob &job) {
    const ServerWait wait(work.conn(),
                          "the claim of POS " + printable(job.pos) + ", day " + iso_text(job.day));
    pqxx::result marked;
    try {
        marked = work.exec_prepared("marking", job.pos, iso_text(job.day),
                                    iso_text(next_day(job.day)), trimmed(job.pos), job.candidates);
    } catch (const pqxx::sql_error &e) {
        if (e.sqlstate() == "55P03")
            throw RunError("POS " + printable(job.pos) + ", day " + iso_text(job.day) +
                           ": its payments are locked by another session, which did " +
                           "not release them within the lock timeout; nothing of this group is " +
                           "marked (" + readable_message(e.what()) + ")");
        throw;
    } catch (const pqxx::transaction_rollback &e) {
        // A deadlock with another session over its payments: the server
        // rolled the claim back.
        if (const auto rollback = server_rollback(e))
            throw RunError("POS " + printable(job.pos) + ", day " + iso_text(job.day) +
                           ": the database server rolled back the claim of its payments with " +
                           *rollback + "; nothing of this group is marked. Run again (" +
                           readable_message(e.what()) + ")");
        throw;
    }
    MarkedGroup group;
    group.payments = marked.size();
    std::optional<std::string> without_bank;
    for (const auto &row : marked)
        if (row["carried"].is_null())
            without_bank = without_bank.value_or(row["rep_content"].c_str());
        else if (row["carried"].as<bool>())
            group.StrConten.push_back(row["rep_content"].c_str());
    // A group that marks nothing would get an empty report file in every
    // run, its payments never settled.
    if (marked.empty())
        group.unfit = nothing_marked_reason(work, job.pos, job.day);
    else if (without_bank)
        group.unfit = without_bank_reason(*without_bank);
    else
        group.unfit = unfit_records(group.StrConten);
    // Alone, the marking wrote nothing but the rows it returned, as they
    // stand: the check would read back the same.
    if (group.unfit.empty() && !marked[0]["alone"].as<bool>())
        group.unfit = marked_unlike_file(work, job, marked[0]["claimed_by"].c_str(), group);
    return group;
}

namespace {

// Why a marked group is rolled back: one of its payments waits for a pending
// file that is left, or its records can't go into a file. Empty: it goes on.
std::string skip_reason(MarkedGroup &marked, const WaitingRecords &waiting) {
    if (marked.payments > 0)
        for (const auto &record : marked.StrConten)
            if (auto found = waiting.find(record); found != waiting.end())
                return "its payments wait for the pending report file " + printable(found->second) +
                       " of an earlier run";
    return std::move(marked.unfit);
}

std::string where_of(const GroupJob &job) {
    return "POS " + printable(job.pos) + ", day " + iso_text(job.day);
}

}  // namespace

ClaimedGroup claim_group(pqxx::connection_base &connection, const GroupJob &job,
                         const WaitingRecords &waiting) {
    ClaimedGroup group;
    group.job = job;
    const ServerWait wait(connection, "the claim of " + where_of(job));
    group.work = std::make_unique<pqxx::work>(connection);

    // The claim: the group's payments marked, their records returned.
    MarkedGroup marked = mark_group(*group.work, job);
    std::string reason = skip_reason(marked, waiting);
    group.records = std::move(marked.StrConten);
    group.payments = marked.payments;
    if (!reason.empty()) {
        group.work->abort();
        group.work.reset();
        group.skipped = GroupResult{false, std::move(reason), {}, 0};
    }
    return group;
}

namespace {

// The claim recorded under its token and read back in the same
// transaction; returns the transaction, which its pending name carries.
ClaimTransaction record_claim(pqxx::transaction_base &work, const GroupJob &job,
                              const ReportPlan &plan, const std::string &token,
                              const platform::Folder &folder, const std::string &where) {
    const RecordedClaim claim{token,
                              job.pos,
                              iso_text(job.day),
                              plan.FileName,
                              static_cast<std::int64_t>(plan.records),
                              plan.TotAmt,
                              sha256_hex(plan.content),
                              folder_record(folder)};
    ClaimTransaction transaction;
    std::string problem;
    std::size_t failed = 0;
    try {
        work.exec_params(record_claim_statement(job.claims), claim.token, claim.pos, claim.day,
                         claim.file_name, static_cast<long long>(claim.records),
                         static_cast<long long>(claim.total), claim.content_sha256, claim.folder);
        transaction = read_back_claims(work, job.claims, {claim}, problem, failed);
    } catch (const pqxx::broken_connection &) {
        throw RunError(where + ": the database connection was lost before the group was " +
                       "committed; nothing of it is marked");
    }
    if (!problem.empty())
        throw RunError(where + ": " + problem + "; nothing of this group is marked");
    return transaction;
}

// The claim recorded, and the file on disk under its pending name (which
// carries the claim's transaction) with its folder entry, before the commit.
void record_and_write(pqxx::work &work, const GroupJob &job, const ReportPlan &plan,
                      const std::string &token, std::string &pending,
                      const platform::Folder &folder, const CrashPoints &crash,
                      const std::string &where) {
    pending = pending_name(plan.FileName, job.database, token,
                           record_claim(work, job, plan, token, folder, where).piece());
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
// server is a commit in doubt; any other leaves nothing (a rollback by the
// server is said as such).
void commit_claim(pqxx::work &work, const platform::Folder &folder,
                  const std::vector<std::string> &pending, const std::string &where,
                  const std::string &batch = {}) {
    auto drop_all = [&] {
        for (const auto &name : pending)
            drop(folder, name);
    };
    if (!folder.still_at_path()) {
        drop_all();
        throw RunError(where + ": the report folder " + printable(folder.path().string()) +
                       " was moved or replaced during the run; nothing of this group is marked" +
                       (batch.empty() ? ", and its file was not kept"
                                      : ", nor of the rest of its batch (" + batch +
                                            "), and their files were not kept") +
                       ". Run again");
    }
    try {
        const ServerWait wait(work.conn(), "the commit of " + where);
        work.commit();
    } catch (const pqxx::sql_error &e) {
        // Refused by the server, which answered: rolled back. An error of
        // the client library's own (no SQLSTATE) or a connection that broke
        // with it may have come after the commit reached the server.
        if (e.sqlstate().empty() || !work.conn().is_open())
            throw CommitInDoubt(where + kLostWhileCommitting, pending);
        drop_all();
        throw;
    } catch (const pqxx::usage_error &) {
        drop_all();  // never sent
        throw;
    } catch (const pqxx::transaction_rollback &e) {
        // Refused by the server, which answered on a connection still open
        // that it rolled the transaction back (a serialization failure, a
        // deadlock, met by a check of the commit itself): nothing of it is
        // marked, and it is no commit in doubt. A statement whose completion
        // the server could not tell (40003) is.
        const auto rollback = server_rollback(e);
        if (!rollback || !work.conn().is_open())
            throw CommitInDoubt(where + kLostWhileCommitting, pending);
        drop_all();
        throw RunError(where + ": the database server refused the commit with " + *rollback +
                       " and rolled it back; nothing of this group is marked" +
                       (batch.empty() ? " and its report file was not kept"
                                      : ", nor of the rest of its batch (" + batch +
                                            "), and their report files were not kept") +
                       ". Run again (" + readable_message(e.what()) + ")");
    } catch (...) {
        // The connection was lost on the way (whether or not the client
        // library calls it in doubt): only the server knows.
        throw CommitInDoubt(where + kLostWhileCommitting, pending);
    }
}

// Settled: its placing recorded, the file takes its final name, never
// replacing one.
void give_final_name(pqxx::connection_base &connection, const platform::Folder &folder,
                     const std::string &pending, const std::string &token, const GroupJob &job,
                     const std::string &FileName, const CrashPoints &crash,
                     const std::string &where) {
    if (platform::entry_at(folder, FileName) != platform::Entry::none)
        throw RunError(where + ": the payments are settled, but " + printable(FileName) +
                       " already exists as another file, not this claim's; the report file is " +
                       "kept as " + printable(pending) + " until that file is moved away");
    try {
        record_placed(connection, job.claims, {token},
                      {platform::file_identity(folder, pending).value_or(std::string())});
    } catch (const std::exception &e) {
        throw RunError(where + ": the payments are settled, but the placing of the report file " +
                       "could not be recorded (" + printable(database_failure(e)) +
                       "); the next run finishes it from " + printable(pending));
    }
    Placed placed;
    try {
        placed = put_in_place(folder, pending, FileName,
                              [&] { crash.reach(CrashStep::final_named, job.index); });
    } catch (const FolderNotFlushed &e) {
        throw RunError(where + ": the payments are settled and the report file has its final " +
                       "name " + printable(FileName) + ", but the folder could not be flushed (" +
                       printable(e.what()) + "); after a power loss the next run finishes it " +
                       "from " + printable(pending));
    } catch (const std::exception &e) {
        throw RunError(where + ": the payments are settled, but the report file could not be " +
                       "put in place (" + printable(e.what()) +
                       "); the next run finishes it from " + printable(pending));
    }
    if (placed == Placed::name_is_taken)
        throw RunError(where + ": the payments are settled, but " + printable(FileName) +
                       " already exists as another file, not this claim's; the report file is " +
                       "kept as " + printable(pending) + " until that file is moved away");
}

}  // namespace

GroupResult finish_group(ClaimedGroup &group, HourMinute named_at, const platform::Folder &folder,
                         const CrashPoints &crash) {
    const GroupJob &job = group.job;
    const std::string where = where_of(job);
    crash.reach(CrashStep::claimed, job.index);
    if (group.skipped)
        return *group.skipped;
    const ReportPlan plan = plan_report(job.day, named_at, job.index, group.records);
    if (auto taken = final_name_taken(folder, plan.FileName)) {
        group.work->abort();
        group.work.reset();
        return {false, std::move(*taken), {}, 0};
    }
    // The token is the claim's: its row, written by the same transaction, is
    // what later proves the file committed.
    const std::string token = platform::random_hex(kTokenDigits / 2);
    std::string pending;
    record_and_write(*group.work, job, plan, token, pending, folder, crash, where);
    pqxx::connection_base &connection = group.work->conn();
    commit_claim(*group.work, folder, {pending}, where);
    crash.reach(CrashStep::committed, job.index);
    give_final_name(connection, folder, pending, token, job, plan.FileName, crash, where);
    return {true, {}, plan.FileName, group.payments};
}

namespace {

// "groups 9 to 16", the batch's first and last group.
std::string batch_span(const ClaimedBatch &batch) {
    const int first = batch.members.front().job.index, last = batch.members.back().job.index;
    return first == last ? "group " + std::to_string(first)
                         : "groups " + std::to_string(first) + " to " + std::to_string(last);
}

std::string nothing_of_batch(const ClaimedBatch &batch) {
    return "; nothing of its batch (" + batch_span(batch) + ") is marked";
}

// The first group of the batch that goes into a file.
const BatchMember &first_filed(const ClaimedBatch &batch) {
    for (const auto &member : batch.members)
        if (!member.skipped)
            return member;
    return batch.members.front();
}

std::vector<std::string> pending_of(const ClaimedBatch &batch) {
    std::vector<std::string> names;
    for (const auto &member : batch.members)
        if (!member.skipped && !member.pending.empty())
            names.push_back(member.pending);
    return names;
}

}  // namespace

namespace {
void claim_member(ClaimedBatch &batch, BatchMember &member, const GroupJob &job,
                  HourMinute named_at, const WaitingRecords &waiting,
                  const platform::Folder &folder, const CrashPoints &crash);
}  // namespace

void claim_into_batch(ClaimedBatch &batch, pqxx::connection_base &connection, const GroupJob &job,
                      HourMinute named_at, const WaitingRecords &waiting,
                      const platform::Folder &folder, const CrashPoints &crash) {
    if (!batch.work)
        batch.work = std::make_unique<pqxx::work>(connection);
    BatchMember &member = batch.members.emplace_back();
    member.job = job;
    try {
        claim_member(batch, member, job, named_at, waiting, folder, crash);
    } catch (const pqxx::broken_connection &) {
        throw RunError(where_of(job) + ": the database connection was lost before the group was " +
                       "committed; nothing of it is marked, nor of the rest of its batch (" +
                       batch_span(batch) + ")");
    }
}

namespace {

void claim_member(ClaimedBatch &batch, BatchMember &member, const GroupJob &job,
                  HourMinute named_at, const WaitingRecords &waiting,
                  const platform::Folder &folder, const CrashPoints &crash) {
    // Each group within a savepoint of its own (released once it is
    // claimed), so that one skipped for its own data is rolled back alone.
    pqxx::work &work = *batch.work;
    // The savepoint of the group before, if any, released in the same round
    // trip.
    work.exec0(batch.savepoint ? "RELEASE SAVEPOINT group_claim; SAVEPOINT group_claim"
                               : "SAVEPOINT group_claim");
    batch.savepoint = true;
    MarkedGroup marked = mark_group(work, job);
    crash.reach(CrashStep::claimed_ahead, job.index);
    std::string reason = skip_reason(marked, waiting);
    std::optional<ReportPlan> plan;
    if (reason.empty()) {
        plan = plan_report(job.day, named_at, job.index, marked.StrConten);
        if (auto taken = final_name_taken(folder, plan->FileName))
            reason = std::move(*taken);
    }
    if (!reason.empty()) {
        work.exec0("ROLLBACK TO SAVEPOINT group_claim");
        member.skipped = GroupResult{false, std::move(reason), {}, 0};
        crash.reach(CrashStep::claimed, job.index);
        return;
    }
    member.token = platform::random_hex(kTokenDigits / 2);
    member.records = plan->records;
    member.total = plan->TotAmt;
    member.file_name = plan->FileName;
    member.payments = marked.payments;
    member.content = std::move(plan->content);
    crash.reach(CrashStep::claimed, job.index);
}

}  // namespace

void drop_batch(ClaimedBatch &batch, const platform::Folder &folder) noexcept {
    try {
        if (batch.work) {
            const ServerWait wait(batch.work->conn(), "the rollback of a batch");
            batch.work->abort();
        }
    } catch (...) {
    }
    batch.work.reset();
    for (auto &member : batch.members)
        if (member.written) {
            drop(folder, member.pending);
            member.written = false;
        }
}

namespace {

// Every claim of the batch recorded under its token, in one statement, and
// read back in the same transaction; each group's pending name carries the
// batch's transaction.
void record_batch_claims(ClaimedBatch &batch, const platform::Folder &folder) {
    const std::string in_folder = folder_record(folder);
    std::vector<std::string> token, pos, day, name, records, total, digest;
    std::vector<RecordedClaim> claims;
    std::vector<BatchMember *> filed;
    for (auto &member : batch.members) {
        if (member.skipped)
            continue;
        filed.push_back(&member);
        claims.push_back({member.token, member.job.pos, iso_text(member.job.day), member.file_name,
                          static_cast<std::int64_t>(member.records), member.total,
                          sha256_hex(member.content), in_folder});
        token.push_back(member.token);
        pos.push_back(member.job.pos);
        day.push_back(iso_text(member.job.day));
        name.push_back(member.file_name);
        records.push_back(std::to_string(member.records));
        total.push_back(std::to_string(member.total));
        digest.push_back(claims.back().content_sha256);
    }
    const std::string &table = filed.front()->job.claims;
    ClaimTransaction transaction;
    std::string problem;
    std::size_t failed = 0;
    try {
        batch.work->exec_params(record_claims_statement(table), text_array(token), text_array(pos),
                                text_array(day), text_array(name), text_array(records),
                                text_array(total), text_array(digest), in_folder);
        transaction = read_back_claims(*batch.work, table, claims, problem, failed);
    } catch (const pqxx::broken_connection &) {
        throw RunError(where_of(first_filed(batch).job) + ": the database connection was lost " +
                       "before the group was committed; nothing of it is marked, nor of the " +
                       "rest of its batch (" + batch_span(batch) + ")");
    }
    if (!problem.empty())
        throw RunError(where_of(filed[failed]->job) + ": " + problem + nothing_of_batch(batch));
    for (BatchMember *member : filed)
        member->pending = pending_name(member->file_name, member->job.database, member->token,
                                       transaction.piece());
}

}  // namespace

void write_batch(ClaimedBatch &batch, const platform::Folder &folder, const CrashPoints &crash) {
    if (std::all_of(batch.members.begin(), batch.members.end(),
                    [](const BatchMember &member) { return member.skipped.has_value(); }))
        return;  // every group skipped
    record_batch_claims(batch, folder);
    std::vector<BatchMember *> filed;
    for (auto &member : batch.members)
        if (!member.skipped)
            filed.push_back(&member);
    // Every file written first and then all of them flushed: the system
    // takes the flushes of the whole batch together. A set that fails
    // removes the files it made, so only the transaction is left to drop.
    std::size_t at = 0;
    try {
        platform::NewFiles files(folder);
        for (; at < filed.size(); ++at) {
            files.add(filed[at]->pending, filed[at]->content);
            // Its bytes are the system's now: a batch holds no more than it must.
            std::string().swap(filed[at]->content);
        }
        try {
            files.flush();
        } catch (...) {
            at = files.failed();
            throw;
        }
    } catch (const std::exception &e) {
        const std::string where = where_of(filed[at]->job);
        drop_batch(batch, folder);
        const std::string message = where +
                                    ": the report file was not saved: " + printable(e.what()) +
                                    nothing_of_batch(batch);
        if (dynamic_cast<const platform::NoRoom *>(&e) != nullptr)
            throw BatchOutOfRoom(message);
        throw RunError(message);
    }
    for (auto *member : filed)
        member->written = true;
    for (const BatchMember *member : filed)
        crash.reach(CrashStep::pending_written, member->job.index);
    try {
        platform::flush_folder(folder);
    } catch (const std::exception &e) {
        drop_batch(batch, folder);
        throw RunError(where_of(first_filed(batch).job) + ": the report file was not saved: " +
                       printable(e.what()) + nothing_of_batch(batch));
    }
    for (const BatchMember *member : filed)
        crash.reach(CrashStep::pending_flushed, member->job.index);
}

namespace {

// The final names of a committed batch, once their placing is recorded in
// one statement; what can't be given ends the run, its pending file kept for
// the next run.
void name_batch(ClaimedBatch &batch, pqxx::connection_base &connection,
                const platform::Folder &folder, const CrashPoints &crash) {
    std::vector<ToPlace> files;
    std::vector<const BatchMember *> filed;
    std::vector<std::string> tokens, from;
    const BatchMember *taken = nullptr;
    for (const auto &member : batch.members)
        if (!member.skipped) {
            // A name that came meanwhile: that file stays pending, unplaced.
            if (platform::entry_at(folder, member.file_name) != platform::Entry::none) {
                if (!taken)
                    taken = &member;
                continue;
            }
            files.push_back({member.pending, member.file_name});
            filed.push_back(&member);
            tokens.push_back(member.token);
        }
    std::vector<Placed> placed;
    try {
        for (const auto &file : files)
            from.push_back(platform::file_identity(folder, file.pending).value_or(std::string()));
        if (!tokens.empty())
            record_placed(connection, filed.front()->job.claims, tokens, from);
    } catch (const std::exception &e) {
        throw RunError(where_of(first_filed(batch).job) + ": the payments of " + batch_span(batch) +
                       " are settled, but the placing of their report " +
                       "files could not be recorded (" + printable(database_failure(e)) +
                       "); the next run finishes them from their pending files");
    }
    try {
        placed = put_all_in_place(folder, files, [&](std::size_t i) {
            crash.reach(CrashStep::final_named, filed[i]->job.index);
        });
    } catch (const FolderNotFlushed &e) {
        throw RunError(where_of(first_filed(batch).job) + ": the payments of " + batch_span(batch) +
                       " are settled and their report files have their final names, but the " +
                       "folder could not be flushed (" + printable(e.what()) +
                       "); after a power loss the next run finishes them from their pending " +
                       "files");
    } catch (const std::exception &e) {
        throw RunError(where_of(first_filed(batch).job) + ": the payments of " + batch_span(batch) +
                       " are settled, but their report files could not all be put in place (" +
                       printable(e.what()) + "); the next run finishes them from their pending " +
                       "files");
    }
    if (taken)
        throw RunError(where_of(taken->job) + ": the payments are settled, but " +
                       printable(taken->file_name) +
                       " already exists as another file, not this claim's; the report file " +
                       "is kept as " + printable(taken->pending) +
                       " until that file is moved away");
    for (std::size_t i = 0; i < placed.size(); ++i)
        if (placed[i] == Placed::name_is_taken)
            throw RunError(where_of(filed[i]->job) + ": the payments are settled, but " +
                           printable(files[i].final_name) +
                           " already exists as another file, not this claim's; the report file " +
                           "is kept as " + printable(files[i].pending) +
                           " until that file is moved away");
}

}  // namespace

void expect_still_open(pqxx::connection_base &connection) {
    // What has arrived is read twice, as a closing server sends its last
    // message and then the connection's end.
    for (int read = 0; read < 2 && connection.is_open(); ++read)
        connection.get_notifs();
    if (!connection.is_open())
        throw pqxx::broken_connection("the database server closed the connection");
}

void commit_and_name_batch(ClaimedBatch &batch, const platform::Folder &folder,
                           const CrashPoints &crash) {
    const std::vector<std::string> pending = pending_of(batch);
    if (pending.empty()) {
        drop_batch(batch, folder);  // every group skipped: nothing to commit
        return;
    }
    const std::string where = where_of(first_filed(batch).job);
    try {
        expect_still_open(batch.work->conn());
    } catch (const pqxx::broken_connection &) {
        drop_batch(batch, folder);
        throw RunError(where + ": the database connection was lost before the group was " +
                       "committed; nothing of it is marked, nor of the rest of its batch (" +
                       batch_span(batch) + "), and their files were not kept");
    }
    pqxx::connection_base &connection = batch.work->conn();
    commit_claim(*batch.work, folder, pending, where, batch_span(batch));
    batch.work.reset();
    for (auto &member : batch.members)
        if (!member.skipped) {
            member.written = false;  // committed: kept whatever comes
            crash.reach(CrashStep::committed, member.job.index);
        }
    name_batch(batch, connection, folder, crash);
}

}  // namespace gatetally
