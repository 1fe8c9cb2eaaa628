// One (day, POS) group of a run and the checks of its claim: what it is,
// the marking statement that claims its payments inside a transaction, and
// why a group can't go into a report file (its records, its POS, its day, its
// final name taken). The settlement protocol around the claim, which writes,
// commits and names the files, is batch.h's.
#pragma once

#include <pqxx/pqxx>

#include <map>
#include <optional>
#include <string>
#include <vector>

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
    // Records whose payments the claim leaves out, set back to unsettled after
    // they went into a file (reopened.h: left_out), and why; "{}" for none.
    std::string left_out = "{}";
    std::string left_reason;
};

struct GroupResult {
    bool settled = false;      // false: skipped for its own data, nothing marked or written
    std::string reason;        // why it was skipped
    std::string file_name;     // the report file's final name
    std::size_t payments = 0;  // the payments it marked settled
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

// Prepares the statements that mark_group runs (the claim, in a run and in
// the dry run).
void prepare_run_statements(pqxx::connection_base &connection);

}  // namespace gatetally
