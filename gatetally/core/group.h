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
#include "run_types.h"

namespace gatetally {

struct GroupJob {
    int index = 1;           // IndexNya: the group's place in the run, from 1
    Day day;                 // TglNya
    std::string pos;         // the POS identifier as the group row gave it
    HourMinute named_at;     // the time piece of the report file's name
    std::string exit_times;  // the group's candidate exit times (array text)
};

struct GroupResult {
    bool settled = false;   // false: skipped for its own data, nothing marked or written
    std::string reason;     // why it was skipped
    std::string file_name;  // the report file's final name
};

// What a group whose commit is in doubt says after its POS and day.
inline constexpr const char *kLostWhileCommitting =
    ": the database connection was lost while the group was being committed";

// The connection was lost while the group's transaction was committing: the
// server alone knows whether it was. Its pending file is kept.
class CommitInDoubt : public RunError {
  public:
    CommitInDoubt(const std::string &message, std::string pending)
        : RunError(message), pending_(std::move(pending)) {}
    const std::string &pending() const { return pending_; }

  private:
    std::string pending_;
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

// A group whose payments are claimed in its own transaction, still open, and
// whose records are checked: what claim_group found, for finish_group.
struct ClaimedGroup {
    GroupJob job;
    std::unique_ptr<pqxx::work> work;    // the claim; none once skipped
    std::string transaction;             // the claim's transaction id
    std::vector<std::string> records;    // StrConten: the records for the file, in row order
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
// name into `folder`, the commit, the final name. Returns settled, or skipped
// with the reason when its own data can't go into a file or one of its
// payments waits for a pending file that is left. Throws RunError when the
// report folder fails (rolled back, nothing left, unless the commit was done:
// then its pending file stays for the next run), CommitInDoubt, and the
// database's errors.
GroupResult finish_group(ClaimedGroup &group, HourMinute named_at,
                         const std::filesystem::path &folder, const CrashPoints &crash);

// Both, one after the other, the file named at job.named_at.
GroupResult settle_group(pqxx::connection_base &connection, const GroupJob &job,
                         const std::filesystem::path &folder, const WaitingRecords &waiting,
                         const CrashPoints &crash);

// Prepares the statements settle_group runs.
void prepare_run_statements(pqxx::connection_base &connection);

}  // namespace gatetally
