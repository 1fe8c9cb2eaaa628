// The audit of one database's settlements against its report folder, and
// the look-up of the file that holds a payment. Both only read: one read-only
// transaction of one snapshot, under the run lock taken shared, so that no
// run is half-way while they look (a run's commit and its final names would
// otherwise fall between the snapshot and the listing of the folder), and a
// run that starts meanwhile finds the lock taken and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run_types.h"

namespace gatetally {

// What a report folder is audited with.
struct AuditSettings {
    RunPaths paths;
    // Connection strings of the other databases that settle into the same
    // report folder: their claims tell their final files apart from files
    // that no claim made.
    std::vector<std::string> other_databases;
};

// One place of a record: a report file and its line (the header is line 1).
struct FilePlace {
    std::string file;
    std::size_t line = 0;
};

// A payment as the audit names it (the parking table has no key of its own
// that the tool may rely on).
struct PaymentRef {
    std::string pos;
    std::string exit_time;  // as the database shows it
    std::string plate;      // empty for NULL
    std::string record;
    bool has_record = false;  // false for a NULL record
};

// One difference between the claims, the files and the payments.
struct AuditFinding {
    enum class Kind {
        missing_file,           // a claim's final file is not in the folder
        changed_file,           // it is there with other bytes, count or total
        unclaimed_file,         // a report file that no claim of these databases made
        pending_file,           // a pending file of this database, left by a stopped run
        settled_in_no_file,     // a settled payment of a claimed group that no file holds
        in_two_files,           // a record in two files for fewer payments
        reopened,               // a payment whose record is in a file, unsettled again
        line_without_payment,   // a line of a claimed file that no payment of its group has
        settled_without_claim,  // settled card payments of a (day, POS) that no claim made
    };
    Kind kind = Kind::missing_file;
    std::string file;  // the file concerned (missing, changed, unclaimed, pending)
    // The claim (missing, changed file).
    std::string token, claimed_at, pos, day;
    std::int64_t claim_records = 0, claim_total = 0;
    std::string claim_sha256;
    // The file as it is (changed file).
    std::string file_sha256;
    std::string file_header;  // its first line
    std::int64_t file_records = 0, file_total = 0;
    bool file_readable = true;
    std::string unreadable;            // why it can't be read, escaped
    PaymentRef payment;                // settled in no file, reopened
    std::string record;                // in two files, line without payment
    std::vector<FilePlace> places;     // where the record stands
    std::size_t payments = 0;          // settled payments (in two files; settled without claim)
    std::size_t unfiled_payments = 0;  // missing file: its group's payments in no other file
};

// What an audit found.
struct AuditReport {
    std::string database;  // its name
    std::string folder;
    std::size_t claims = 0;
    std::size_t files_read = 0;
    std::size_t payments_checked = 0;       // settled payments of claimed groups
    std::size_t other_databases_files = 0;  // final and pending files of other databases
    std::size_t other_files = 0;            // regular files that are no report file
    std::vector<AuditFinding> findings;
    bool agrees() const { return findings.empty(); }
};

// Audits the database and its report folder. Throws RunError when it can't
// (the connection, no table of claims, a run in progress, no folder).
AuditReport audit(const AuditSettings &settings, RunObserver &observer);

// How a payment is looked for.
struct PaymentKey {
    enum class By { record, pos_and_exit_time, plate_and_day };
    By by = By::record;
    std::string first;   // the record, the POS or the plate
    std::string second;  // the exit time or the day
};

// One payment found, with where its record stands.
struct FoundPayment {
    PaymentRef payment;
    bool settled = false;
    struct Place {
        std::string file;
        std::size_t line = 0;
        std::string token, claimed_at;
        bool file_missing = false;  // the claim's file is not in the folder
    };
    // The lines of its group's claimed files that hold its record.
    std::vector<Place> places;
};

struct FindReport {
    std::string key_text;  // how it was looked for, as the report names it
    std::vector<FoundPayment> payments;
    // Every payment found has its record in a file.
    bool all_filed() const;
};

// The payments with that key and the files that hold them. Throws RunError
// as audit() does.
FindReport find_payment(const RunPaths &paths, const PaymentKey &key, RunObserver &observer);

// The readable reports, one line an element, and the machine-readable one
// (JSON, one object, ending in a line break).
std::vector<std::string> audit_text(const AuditReport &report);
std::string audit_json(const AuditReport &report);
std::vector<std::string> find_text(const FindReport &report);
std::string find_json(const FindReport &report);

}  // namespace gatetally
