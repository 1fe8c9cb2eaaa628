// A batch from its commit on: the folder's path checked, the one commit (a
// commit in doubt keeps the pending files), the placing of its claims
// recorded durably, the final names by renames that refuse a name, one
// folder flush. The run in turn is a batch of one.
#include "batch.h"

#include "batch_words.h"
#include "claims.h"
#include "database.h"
#include "pending.h"
#include "printable.h"

namespace gatetally {

namespace {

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

// The commit, once the folder's path still leads to the folder the files
// were written in (one moved away or replaced meanwhile would hold files that
// no one looks for). A failure that may have come after the commit reached
// the server is a commit in doubt; any other leaves nothing (a rollback by
// the server is said as such). `batch` is the span of a batch of several,
// empty in turn.
void commit_claim(pqxx::work &work, const platform::Folder &folder,
                  const std::vector<std::string> &pending, const std::string &where,
                  const std::string &batch) {
    auto drop_all = [&] {
        for (const auto &name : pending)
            remove_pending(folder, name);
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

// What a failure after the commit says: the payments are settled, and how
// the next run finishes the files. In turn of the group's one file, in a
// batch of all its files.
struct SettledWords {
    SettledWords(const ClaimedBatch &batch, const std::string &pending)
        : alone(batch.in_turn),
          settled(alone ? "the payments are settled"
                        : "the payments of " + batch_span(batch) + " are settled"),
          finishes(alone ? "the next run finishes it from " + printable(pending)
                         : "the next run finishes them from their pending files") {}
    bool alone;
    std::string settled, finishes;
};

std::string name_is_taken(const BatchMember &member) {
    return where_of(member.job) + ": the payments are settled, but " + printable(member.file_name) +
           " already exists as another file, not this claim's; the report file is kept as " +
           printable(member.pending) + " until that file is moved away";
}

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
    const std::string where = where_of(first_filed(batch).job);
    const SettledWords words(batch, first_filed(batch).pending);
    std::vector<Placed> placed;
    try {
        for (const auto &file : files)
            from.push_back(platform::file_identity(folder, file.pending).value_or(std::string()));
        if (!tokens.empty())
            record_placed(connection, filed.front()->job.claims, tokens, from);
    } catch (const std::exception &e) {
        throw RunError(where + ": " + words.settled + ", but the placing of " +
                       (words.alone ? "the report file" : "their report files") +
                       " could not be recorded (" + printable(database_failure(e)) + "); " +
                       words.finishes);
    }
    try {
        placed = put_all_in_place(folder, files, [&](std::size_t i) {
            crash.reach(CrashStep::final_named, filed[i]->job.index);
        });
    } catch (const FolderNotFlushed &e) {
        throw RunError(where + ": " + words.settled +
                       (words.alone ? " and the report file has its final name " +
                                          printable(first_filed(batch).file_name)
                                    : " and their report files have their final names") +
                       ", but the folder could not be flushed (" + printable(e.what()) +
                       "); after a power loss " + words.finishes);
    } catch (const std::exception &e) {
        throw RunError(
            where + ": " + words.settled + ", but " +
            (words.alone ? "the report file could not be" : "their report files could not all be") +
            " put in place (" + printable(e.what()) + "); " + words.finishes);
    }
    if (taken)
        throw RunError(name_is_taken(*taken));
    for (std::size_t i = 0; i < placed.size(); ++i)
        if (placed[i] == Placed::name_is_taken)
            throw RunError(name_is_taken(*filed[i]));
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
    // A batch claimed ahead waited for its turn, and the server may have
    // ended its session meanwhile; a group in turn goes straight on to its
    // commit, whose failure says what became of it.
    if (!batch.in_turn)
        try {
            expect_still_open(batch.work->conn());
        } catch (const pqxx::broken_connection &) {
            drop_batch(batch, folder);
            throw RunError(where + ": the database connection was lost before the group was " +
                           "committed; nothing of it is marked, nor of the rest of its batch (" +
                           batch_span(batch) + "), and their files were not kept");
        }
    pqxx::connection_base &connection = batch.work->conn();
    commit_claim(*batch.work, folder, pending, where, batch.in_turn ? "" : batch_span(batch));
    batch.work.reset();
    for (auto &member : batch.members)
        if (!member.skipped) {
            member.written = false;  // committed: kept whatever comes
            crash.reach(CrashStep::committed, member.job.index);
        }
    name_batch(batch, connection, folder, crash);
}

}  // namespace gatetally
