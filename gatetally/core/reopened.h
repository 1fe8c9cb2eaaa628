// Payments set back to unsettled after their records went into a report
// file: by hand, or with a table restored from a backup. Settled again, the
// bank would get them twice. Each claim records the SHA-256 of every record
// of its file (record_digests in gatetally_claims, computed by the server),
// so the evidence outlives the file itself, which operators move out of the
// report folder once it is sent.
//
// A payment counts as set back when its record stands in the claimed files
// of its POS and day more often than settled payments of that POS and day
// carry it (a gate that stored a record twice has two payments for two
// lines). Every unsettled payment carrying such a record is left out of its
// group's claim, named with the earlier file, unless the operator asks for
// them to be sent again. Claims
// of versions before record_digests recorded none, and give no evidence.
#pragma once

#include <pqxx/pqxx>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "claims.h"
#include "day.h"
#include "group.h"

namespace gatetally {

// An earlier claim's report file that holds records of payments now
// unsettled.
struct EarlierFile {
    std::string file_name;
    std::string claimed_at;  // YYYY-MM-DD hh:mm:ss and the offset, in the session's time zone
};

// What the earlier claims of a group's POS and day say of its unsettled
// payments.
struct Reopened {
    std::size_t payments = 0;          // unsettled payments whose records were sent already
    std::vector<std::string> digests;  // their records' digests
    std::vector<EarlierFile> files;    // the earlier files holding them, oldest claim first
    bool resend = false;               // the operator asked for them to be sent again
};

// (POS as the group statement gives it, day as YYYY-MM-DD).
using ReopenedGroups = std::map<std::pair<std::string, std::string>, Reopened>;

// Looks the claims of `days` up in `work` (one statement for the days that
// have claims with digests, then one for their payments, only when there
// are such days) and returns each (POS, day) that has payments set back.
ReopenedGroups find_reopened(pqxx::transaction_base &work, const ClaimsTable &table,
                             const std::vector<Day> &days, bool resend);

// The digests the group's claim leaves out (array text): none ("{}") when
// nothing was set back or the operator asked for them to be sent again.
std::string left_out(const Reopened &reopened);

// Gives the group's claim the records it leaves out and why (the reason
// of a group that marks nothing else).
void leave_out(GroupJob &job, const Reopened &reopened);

// Why the payments set back are left, in the words of a skipped group's
// reason ("1 payment set back to unsettled has its record in the report
// file NAME (claimed ...) already: it is left unsettled, ...").
std::string reopened_reason(const Reopened &reopened);

// The warning that names the earlier files of a group's payments set back:
// left unsettled, or sent again in `file_name` when the operator asked for
// it (`would`: in the dry run's words).
std::string reopened_warning(const std::string &where, const Reopened &reopened,
                             const std::string &file_name, bool would);

}  // namespace gatetally
