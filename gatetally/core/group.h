// The settlement of one (day, POS) group on a given connection, exactly
// once: claim its payments in a transaction of its own, write its report file
// under a pending name, commit, then give the file its final name. Nothing
// here logs or counts: the run keeps the order of log lines and progress.
#pragma once

#include <pqxx/pqxx>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash_points.h"
#include "day.h"
#include "platform.h"
#include "run_types.h"

namespace gatetally {

struct GroupJob {
    int index = 1;           // IndexNya: the group's place in the run, from 1
    Day day;                 // TglNya
    std::string pos;         // the POS identifier as the group row gave it
    HourMinute named_at;     // the time piece of the report file's name
    std::string candidates;  // the group's candidate rows (ctids, array text)
    std::string database;    // the database's identity (database_identity)
    std::string claims;      // the table of claims, with its schema (check_claims_table)
};

struct GroupResult {
    bool settled = false;      // false: skipped for its own data, nothing marked or written
    std::string reason;        // why it was skipped
    std::string file_name;     // the report file's final name
    std::size_t payments = 0;  // the payments it marked settled
};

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

// Records that stand in a pending report file which is left unresolved, with
// that file's name: their payments are not settled again while it stands.
using WaitingRecords = std::map<std::string, std::string>;

// The POS identifier as the detail and marking statements compare it:
// without the blanks around it.
std::string trimmed(const std::string &text);

// Why a group's records can't go into a report file, or empty when they can.
// `carried` are the records in row order.
std::string unfit_records(const std::vector<std::string> &carried);

// Why a group whose marking statement marked none of its payments is
// skipped (read in `work`, which may be the claim's own transaction): its
// payments have no report record, its POS holds blanks that the detail
// selection drops, or it does not stand in nama_pos.
std::string nothing_marked_reason(pqxx::transaction_base &work, const std::string &pos,
                                  const Day &day);

// Why the report file `FileName` can't take its final name in `folder`:
// something that is not a report file stands there, or a file, which can
// only be another claim's (a name is never replaced, nor a file there taken
// for this claim's, whatever its bytes). Looked at without being opened.
// nullopt while the name is free.
std::optional<std::string> final_name_taken(const platform::Folder &folder,
                                            const std::string &FileName);

// Why a group whose day the database gave as `day_text` ("infinity", a day
// before the common era, a year beyond 9999) is skipped: the run settles
// calendar days of years 1 to 9999 only.
std::string unusable_day_reason(const std::string &day_text);

// What the marking statement did to a group inside a transaction: how many
// payments it marked, their records for the file in the order it returned
// them, and why they can't go into a file (empty when they can): one has no
// bank code, or what the database holds as marked by the claim is not what
// the file carries.
struct MarkedGroup {
    std::size_t payments = 0;
    std::vector<std::string> StrConten;
    std::string unfit;
};
// Marks the group's payments in `work` (which it leaves open) and checks
// them: the claim's step, and the dry run's in its transaction that is never
// committed. Throws RunError when its payments are locked.
MarkedGroup mark_group(pqxx::transaction_base &work, const GroupJob &job);

// A group whose payments are claimed in its own transaction, still open, and
// whose records are checked: what claim_group found, for finish_group.
struct ClaimedGroup {
    GroupJob job;
    std::unique_ptr<pqxx::work> work;    // the claim; none once skipped
    std::vector<std::string> records;    // StrConten: the records for the file, in row order
    std::size_t payments = 0;            // the payments it marked
    std::optional<GroupResult> skipped;  // its own data keeps it out of a file: rolled back
};

// The first part of settling the group `job` on `connection` (which has the
// run's statements prepared, see prepare_run_statements): its payments are
// claimed in a transaction of its own and its records checked. Nothing of it
// is seen by others before finish_group commits it; dropping the result rolls
// the claim back. Throws RunError when its payments are locked, and the
// database's errors.
ClaimedGroup claim_group(pqxx::connection_base &connection, const GroupJob &job,
                         const WaitingRecords &waiting);

// The rest: the report file, named at `named_at`, written under its pending
// name into `folder`, the claim recorded with its token, the commit, the
// final name. Returns settled, or skipped with the reason when its own data
// can't go into a file, one of its payments waits for a pending file that is
// left, or its file's name is taken (final_name_taken). Throws
// RunError when the report folder fails or its path no longer leads to
// `folder` (rolled back, nothing left, unless the commit was done: then its
// pending file stays for the next run), CommitInDoubt, and the database's
// errors.
GroupResult finish_group(ClaimedGroup &group, HourMinute named_at, const platform::Folder &folder,
                         const CrashPoints &crash);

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
};

// Claims the group `job` (its file named at `named_at`) into `batch` on
// `connection`: its payments marked within a savepoint, or the group
// skipped, rolled back to the savepoint, when its own data or its final name
// keeps it out of a file. Nothing is written. Throws as claim_group.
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

// The batch's one commit, once its connection is still open (its claims
// waited for their turn, and the server may have ended the session
// meanwhile: then nothing of it is marked and its files are removed) and the
// folder's path still leads to `folder`,
// then the final names in group order and one folder flush before the
// pending names go. Throws as finish_group does for one group, for the
// batch as a whole; a name that can't be given after the commit throws
// RunError naming the groups whose files stay pending.
void commit_and_name_batch(ClaimedBatch &batch, const platform::Folder &folder,
                           const CrashPoints &crash);

// Throws broken_connection when the server has closed `connection` (it
// stopped, or ended the session), without a round trip to the server.
void expect_still_open(pqxx::connection_base &connection);

// Prepares the statements that claim_group and finish_group run.
void prepare_run_statements(pqxx::connection_base &connection);

}  // namespace gatetally
