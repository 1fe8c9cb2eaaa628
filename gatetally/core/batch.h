// The settlement of (day, POS) groups exactly once, as a batch of
// consecutive groups in one transaction: each group claimed (group.h), the
// claims recorded with their tokens, the report files written under pending
// names and flushed, the folder checked, one commit, the placing recorded,
// the final names. A run in turn settles each group as a batch of one on its
// own connection; on several connections the workers claim and write the
// batches ahead and the run's thread commits and names them in group order
// (claim_ahead.h). Nothing here logs or counts: the run keeps the order of
// log lines and progress.
#pragma once

#include <pqxx/pqxx>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash_points.h"
#include "group.h"
#include "platform.h"
#include "run_types.h"

namespace gatetally {

// What a group whose commit is in doubt says after its POS and day.
inline constexpr const char *kLostWhileCommitting =
    ": the database connection was lost while the group was being committed";

// The connection was lost while the transaction of a group (or of a batch of
// groups) was committing: the server alone knows whether it was. Their
// pending files are kept.
class CommitInDoubt : public RunError {
  public:
    CommitInDoubt(const std::string &message, std::vector<std::string> pending)
        : RunError(message), pending_(std::move(pending)) {}
    const std::vector<std::string> &pending() const { return pending_; }

  private:
    std::vector<std::string> pending_;
};

// A batch's files did not fit in the report folder's file system (full, or
// the quota used up): nothing of the batch is marked or kept, and fewer
// files at a time may still fit.
class BatchOutOfRoom : public RunError {
  public:
    using RunError::RunError;
};

// A group claimed as one of a batch: the batch's groups share one
// transaction, each claimed within a savepoint of its own, so that a group
// whose own data keeps it out of a file is rolled back alone.
struct BatchMember {
    GroupJob job;
    std::optional<GroupResult> skipped;  // rolled back to its savepoint
    std::string file_name;               // its report file's final name
    std::size_t payments = 0;            // the payments it marked
    std::string content;                 // the file's bytes, until they are written
    std::string token;                   // its claim's token
    std::size_t records = 0;             // the file's records
    std::int64_t total = 0;              // their total
    std::string pending;                 // its pending name
    bool written = false;                // its pending file is on disk
};

// Consecutive groups of a run claimed in one transaction, their files
// written under pending names before the one commit of them all.
struct ClaimedBatch {
    std::unique_ptr<pqxx::work> work;  // the batch's transaction
    std::vector<BatchMember> members;  // in group order
    bool savepoint = false;            // a group's savepoint stands in `work`
    // One group settled in turn on the run's own connection (settle_in_turn):
    // it needs no savepoint (skipped, its transaction is rolled back), passes
    // no claimed-ahead step, and its failures speak of that group alone.
    bool in_turn = false;
};

// Claims the group `job` (its file named at `named_at`) into `batch` on
// `connection` (which has the run's statements prepared, see
// prepare_run_statements): its payments marked within a savepoint, or the
// group skipped, rolled back to the savepoint, when its own data, one of its
// records that waits for a pending file that is left, or its final name
// (final_name_taken) keeps it out of a file. Nothing is written, nor seen by
// others before commit_and_name_batch. Throws RunError when its payments are
// locked, and the database's errors.
void claim_into_batch(ClaimedBatch &batch, pqxx::connection_base &connection, const GroupJob &job,
                      HourMinute named_at, const WaitingRecords &waiting,
                      const platform::Folder &folder, const CrashPoints &crash);

// The batch's claims recorded with their tokens, then its files under their
// pending names, each flushed, then the folder flushed once. A failure
// removes what was written and throws RunError (BatchOutOfRoom when a file
// found no room): nothing of the batch is marked.
void write_batch(ClaimedBatch &batch, const platform::Folder &folder, const CrashPoints &crash);

// Rolls the batch back and removes its pending files: its turn never came.
void drop_batch(ClaimedBatch &batch, const platform::Folder &folder) noexcept;

// The batch's one commit, once its connection is still open (claimed
// ahead, its claims waited for their turn, and the server may have ended the
// session meanwhile: then nothing of it is marked and its files are removed)
// and the folder's path still leads to `folder` (else the same), then its
// placing recorded durably, the final names in group order and one folder
// flush. Throws CommitInDoubt (its pending files kept), RunError when the
// server refused the commit (its files removed), and RunError naming the
// groups whose files stay pending when a name can't be given after the
// commit.
void commit_and_name_batch(ClaimedBatch &batch, const platform::Folder &folder,
                           const CrashPoints &crash);

// The run in turn: the group `job` settled alone on the run's own
// `connection`, as a batch of one (its file named at job.named_at), in a
// transaction of its own. Returns settled, or skipped with the reason; throws
// as the steps above do.
GroupResult settle_in_turn(pqxx::connection_base &connection, const GroupJob &job,
                           const WaitingRecords &waiting, const platform::Folder &folder,
                           const CrashPoints &crash);

// Throws broken_connection when the server has closed `connection` (it
// stopped, or ended the session), without a round trip to the server.
void expect_still_open(pqxx::connection_base &connection);

}  // namespace gatetally
