// A batch up to its commit: each group claimed (within a savepoint in a
// batch of several), the claims recorded with their tokens in one statement
// and read back, the pending files written and flushed, one folder flush; and
// a batch dropped, its files removed. The run in turn is a batch of one.
#include "batch.h"

#include <exception>

#include "batch_words.h"
#include "claims.h"
#include "database.h"
#include "digest.h"
#include "pending.h"
#include "printable.h"
#include "report_file.h"

namespace gatetally {

std::string where_of(const GroupJob &job) {
    return "POS " + printable(job.pos) + ", day " + iso_text(job.day);
}

std::string batch_span(const ClaimedBatch &batch) {
    const int first = batch.members.front().job.index, last = batch.members.back().job.index;
    return first == last ? "group " + std::to_string(first)
                         : "groups " + std::to_string(first) + " to " + std::to_string(last);
}

std::string nothing_marked(const ClaimedBatch &batch) {
    return batch.in_turn ? "; nothing of this group is marked"
                         : "; nothing of its batch (" + batch_span(batch) + ") is marked";
}

std::string lost_before_commit(const ClaimedBatch &batch, const GroupJob &job) {
    return where_of(job) +
           ": the database connection was lost before the group was committed; nothing of it is "
           "marked" +
           (batch.in_turn ? std::string()
                          : ", nor of the rest of its batch (" + batch_span(batch) + ")");
}

void remove_pending(const platform::Folder &folder, const std::string &name) noexcept {
    try {
        platform::remove_file(folder, name);
    } catch (...) {
    }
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

// Claims the group into the batch's transaction: marked, checked, its file
// planned, or skipped with nothing of it left in the transaction.
void claim_member(ClaimedBatch &batch, BatchMember &member, const GroupJob &job,
                  HourMinute named_at, const WaitingRecords &waiting,
                  const platform::Folder &folder, const CrashPoints &crash) {
    pqxx::work &work = *batch.work;
    // In a batch of several each group within a savepoint of its own
    // (released once the next is claimed, in the same round trip), so that
    // one skipped for its own data is rolled back alone.
    if (!batch.in_turn) {
        work.exec0(batch.savepoint ? "RELEASE SAVEPOINT group_claim; SAVEPOINT group_claim"
                                   : "SAVEPOINT group_claim");
        batch.savepoint = true;
    }
    MarkedGroup marked = mark_group(work, job);
    if (!batch.in_turn)
        crash.reach(CrashStep::claimed_ahead, job.index);
    std::string reason = skip_reason(marked, waiting);
    std::optional<ReportPlan> plan;
    if (reason.empty()) {
        plan = plan_report(job.day, named_at, job.index, marked.StrConten);
        if (auto taken = final_name_taken(folder, plan->FileName))
            reason = std::move(*taken);
    }
    if (!reason.empty()) {
        if (batch.in_turn) {
            batch.work->abort();
            batch.work.reset();
        } else {
            work.exec0("ROLLBACK TO SAVEPOINT group_claim");
        }
        member.skipped = GroupResult{false, std::move(reason), {}, 0};
    } else {
        // The token is the claim's: its row, written by the same transaction,
        // is what later proves the file committed.
        member.token = platform::random_hex(kTokenDigits / 2);
        member.records = plan->records;
        member.total = plan->TotAmt;
        member.file_name = plan->FileName;
        member.payments = marked.payments;
        member.content = std::move(plan->content);
    }
    crash.reach(CrashStep::claimed, job.index);
}

}  // namespace

void claim_into_batch(ClaimedBatch &batch, pqxx::connection_base &connection, const GroupJob &job,
                      HourMinute named_at, const WaitingRecords &waiting,
                      const platform::Folder &folder, const CrashPoints &crash) {
    const ServerWait wait(connection, "the claim of " + where_of(job));
    if (!batch.work)
        batch.work = std::make_unique<pqxx::work>(connection);
    BatchMember &member = batch.members.emplace_back();
    member.job = job;
    try {
        claim_member(batch, member, job, named_at, waiting, folder, crash);
    } catch (const pqxx::broken_connection &) {
        // In turn the connection's own words: nothing but this group was
        // open on it.
        if (batch.in_turn)
            throw;
        throw RunError(lost_before_commit(batch, job));
    }
}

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
            remove_pending(folder, member.pending);
            member.written = false;
        }
}

namespace {

// Adds the records of a report file, its lines after the header (each ends
// in CR LF, and none holds one: unfit_records), to the array texts of the
// claims' records and of their claims' places (`claim`, from 1), as
// record_claims_statement takes them: straight from the file's bytes, so that
// a batch holds no second copy of its records.
void add_records(const std::string &content, std::size_t claim, std::string &records,
                 std::string &places) {
    const std::string place = std::to_string(claim);
    std::size_t at = content.find("\r\n");
    while (at != std::string::npos && at + 2 < content.size()) {
        const std::size_t from = at + 2;
        at = content.find("\r\n", from);
        const std::size_t to = at == std::string::npos ? content.size() : at;
        records += records.size() > 1 ? ",\"" : "\"";
        for (std::size_t i = from; i < to; ++i) {
            if (content[i] == '"' || content[i] == '\\')
                records.push_back('\\');
            records.push_back(content[i]);
        }
        records.push_back('"');
        places += (places.size() > 1 ? "," : "") + place;
    }
}

// Every claim of the batch recorded under its token, in one statement, and
// read back in the same transaction; each group's pending name carries the
// batch's transaction.
void record_claims(ClaimedBatch &batch, const std::vector<BatchMember *> &filed,
                   const platform::Folder &folder) {
    const std::string in_folder = folder_record(folder);
    std::vector<std::string> token, pos, day, name, records, total, digest;
    std::string lines = "{", line_of = "{";
    std::size_t bytes = 0;
    for (const BatchMember *member : filed)
        bytes += member->content.size() + 3 * member->records;
    lines.reserve(bytes + 2);
    std::vector<RecordedClaim> claims;
    for (const BatchMember *member : filed) {
        claims.push_back({member->token, member->job.pos, iso_text(member->job.day),
                          member->file_name, static_cast<std::int64_t>(member->records),
                          member->total, sha256_hex(member->content), in_folder});
        token.push_back(member->token);
        pos.push_back(member->job.pos);
        day.push_back(iso_text(member->job.day));
        name.push_back(member->file_name);
        records.push_back(std::to_string(member->records));
        total.push_back(std::to_string(member->total));
        digest.push_back(claims.back().content_sha256);
        add_records(member->content, claims.size(), lines, line_of);
    }
    lines += "}";
    line_of += "}";
    const std::string &table = filed.front()->job.claims;
    ClaimTransaction transaction;
    std::string problem;
    std::size_t failed = 0;
    try {
        batch.work->exec_params(record_claims_statement(table), text_array(token), text_array(pos),
                                text_array(day), text_array(name), text_array(records),
                                text_array(total), text_array(digest), in_folder, lines, line_of);
        transaction = read_back_claims(*batch.work, table, claims, problem, failed);
    } catch (const pqxx::broken_connection &) {
        throw RunError(lost_before_commit(batch, filed.front()->job));
    }
    if (!problem.empty())
        throw RunError(where_of(filed[failed]->job) + ": " + problem + nothing_marked(batch));
    for (BatchMember *member : filed)
        member->pending = pending_name(member->file_name, member->job.database, member->token,
                                       transaction.piece());
}

// A file of the batch not saved: what was written is removed and the
// transaction rolled back; in turn the group's words, in a batch the batch's.
[[noreturn]] void not_saved(ClaimedBatch &batch, const BatchMember &member,
                            const platform::Folder &folder, const std::exception &e) {
    drop_batch(batch, folder);
    const std::string message = where_of(member.job) +
                                ": the report file was not saved: " + printable(e.what()) +
                                (batch.in_turn ? std::string() : nothing_marked(batch));
    if (dynamic_cast<const platform::NoRoom *>(&e) != nullptr)
        throw BatchOutOfRoom(message);
    throw RunError(message);
}

}  // namespace

void write_batch(ClaimedBatch &batch, const platform::Folder &folder, const CrashPoints &crash) {
    std::vector<BatchMember *> filed;
    for (auto &member : batch.members)
        if (!member.skipped)
            filed.push_back(&member);
    if (filed.empty())
        return;  // every group skipped
    record_claims(batch, filed, folder);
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
        not_saved(batch, *filed[at], folder, e);
    }
    for (auto *member : filed)
        member->written = true;
    for (const BatchMember *member : filed)
        crash.reach(CrashStep::pending_written, member->job.index);
    // The pending names themselves durable before the commit.
    try {
        platform::flush_folder(folder);
    } catch (const std::exception &e) {
        not_saved(batch, *filed.front(), folder, e);
    }
    for (const BatchMember *member : filed)
        crash.reach(CrashStep::pending_flushed, member->job.index);
}

GroupResult settle_in_turn(pqxx::connection_base &connection, const GroupJob &job,
                           const WaitingRecords &waiting, const platform::Folder &folder,
                           const CrashPoints &crash) {
    ClaimedBatch batch;
    batch.in_turn = true;
    claim_into_batch(batch, connection, job, job.named_at, waiting, folder, crash);
    write_batch(batch, folder, crash);
    commit_and_name_batch(batch, folder, crash);
    const BatchMember &member = batch.members.front();
    if (member.skipped)
        return *member.skipped;
    return {true, {}, member.file_name, member.payments};
}

}  // namespace gatetally
