// The tool's own record of its claims, the table gatetally_claims: one row
// per settled group, written by the group's own transaction, so that a row is
// there exactly when that group's payments were marked settled. A pending
// report file is put in place only when the row of its claim's token is
// there, naming the same file with the same bytes; transaction ids, which a
// server hands out again after a crash, and record texts, which two payments
// may share, prove nothing. The rows also tell an operator which file holds
// which group's payments.
//
// A row that is not there proves nothing either (an operator may have
// deleted it): a pending file is removed only when the database shows that
// its claim never committed (claim_without_row).
#pragma once

#include <pqxx/pqxx>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "day.h"
#include "platform.h"

namespace gatetally {

// The table's columns, as `gatetally --setup` creates it (the run never
// creates it: the role it runs as needs no right to create tables). The one
// definition of the table: the set-up, its --print, the tests' databases and
// the messages all take it from here.
inline constexpr const char *kClaimsTableColumns =
    "token text PRIMARY KEY, claimed_in bigint NOT NULL DEFAULT txid_current(), claimed_at "
    "timestamptz NOT NULL DEFAULT now(), pos text NOT NULL, day date NOT NULL, file_name text NOT "
    "NULL, records integer NOT NULL, total bigint NOT NULL, content_sha256 text NOT NULL, folder "
    "text, placed_at timestamptz, placed_from text, record_digests text[]";

// The statement that creates the table as `table` ("gatetally_claims", or
// with its schema, "public.gatetally_claims").
inline std::string claims_table_statement(const std::string &table) {
    return "CREATE TABLE " + table + " (" + kClaimsTableColumns + ")";
}

// The columns that tables created by earlier versions lack, each with what
// brings such a table up to date (ALTER TABLE <table> ADD COLUMN ...): the
// report folder a claim's file was written in (folder_identity, a blank,
// the folder's path for messages; NULL in rows of earlier versions), and
// the moment its file was being given its final name (NULL until then), and
// the pending file's identity at that moment (platform::file_identity), and
// the SHA-256 of each record of its file, computed by the server
// (kRecordDigestOfContent; NULL in rows of earlier versions, which give no
// evidence of the records a file holds: reopened.h).
struct ClaimsColumn {
    const char *name;
    const char *addition;
};
inline constexpr ClaimsColumn kClaimsTableUpgrades[] = {
    {"folder", "ADD COLUMN folder text"},
    {"placed_at", "ADD COLUMN placed_at timestamptz"},
    {"placed_from", "ADD COLUMN placed_from text"},
    {"record_digests", "ADD COLUMN record_digests text[]"},
};

// The SQL expression of a record's digest, the same wherever a record is
// compared with a claim's: the SHA-256, as hexadecimal digits, of the
// record's bytes in the database's encoding (whatever the client's), of the
// column rep_content (the marking statement's, and the records a claim is
// recorded with, unnested under that name).
inline constexpr const char *kRecordDigestOfContent =
    "encode(sha256(convert_to(rep_content, getdatabaseencoding())), 'hex')";

// What the role a run connects as needs of it.
inline constexpr const char *kClaimsTableRights = "SELECT, INSERT, UPDATE (placed_at, placed_from)";

// The table as every statement of a run names it: with the schema of the
// parking tables (that of transaksi_parkir), found once at the start of the
// run, so that no table of the same name earlier on a search_path takes the
// claims. Quoted for SQL, "public.gatetally_claims".
using ClaimsTable = std::string;

// The table of claims as a run names it (beside transaksi_parkir, which the
// session's search_path finds), whether it is there or not; nullopt when
// there is no transaksi_parkir.
std::optional<ClaimsTable> claims_table_name(pqxx::transaction_base &work);

// Finds the table of claims beside transaksi_parkir and checks it before
// anything is marked or removed. Throws RunError when it is missing, the
// session may not read and add to it, or it could hide or change the rows a
// run writes: row-level security, rules, triggers of its own, another owner
// than the parking tables', or not a plain table; the message says what to
// change (`gatetally --setup`, which creates it or brings it up to date, the
// grant, the statements that take away what is in the way).
ClaimsTable check_claims_table(pqxx::connection_base &connection);

// The text of an array of texts, each element quoted, as the statements'
// array parameters take it.
std::string text_array(const std::vector<std::string> &elements);

// Records the claims of a batch of groups (in turn, a batch of one) inside
// the batch's transaction, as arrays with one element a group (text_array):
//   $1 tokens, $2 POS, $3 days, $4 file names, $5 records, $6 totals,
//   $7 digests; $8 the folder of them all (folder_record); $9 the records
//   of all their files and $10 for each record its group's place in the
//   arrays, from 1, whose digests the server records.
std::string record_claims_statement(const ClaimsTable &table);

// A claim as its group's transaction recorded it.
struct RecordedClaim {
    std::string token, pos, day, file_name;  // day as YYYY-MM-DD
    std::int64_t records = 0, total = 0;
    std::string content_sha256;
    std::string folder;  // folder_record
};

// The folder column's value for the report folder `folder`: its identity,
// a blank, its path.
std::string folder_record(const platform::Folder &folder);
// The identity part of a folder column's value.
std::string folder_of_record(const std::string &record);
// The path part, for messages.
std::string path_of_record(const std::string &record);

// Records that the files of the committed claims `tokens` are being given
// their final names, each with its pending file's identity `from` (the same
// order), in one statement of a transaction of its own, committed durably
// whatever the session's synchronous_commit, before the first of them is
// renamed: a claim so recorded is placed again only from that very pending
// file, unchanged since (a rename changes its identity; a copy has another).
// Throws RunError when not every token's row is there without a placing.
void record_placed(pqxx::connection_base &connection, const ClaimsTable &table,
                   const std::vector<std::string> &tokens, const std::vector<std::string> &from);

// The transaction that records claims: its id (txid_current) and its start
// (now(), the claims' claimed_at), in microseconds since 1970. A pending
// name carries both as "XID-STARTED": a server that lost the transaction in
// a crash may hand its id out again, never with the same start.
struct ClaimTransaction {
    std::string xid, started;
    std::string piece() const { return xid + "-" + started; }
};

// Reads the claims just recorded back in `work`, the transaction that
// recorded them, before it commits: each must be there with the values it was
// given, the transaction's own id and start. Returns the transaction, or, in
// `problem`, why a claim does not read back (the first that does not, at
// `failed` in `claims`): a run then rolls back rather than commit a claim
// whose row a later run might not find.
ClaimTransaction read_back_claims(pqxx::transaction_base &work, const ClaimsTable &table,
                                  const std::vector<RecordedClaim> &claims, std::string &problem,
                                  std::size_t &failed);

// What a committed claim recorded.
struct ClaimRow {
    std::string file_name;
    std::string content_sha256;
    std::optional<std::string> folder;       // folder_record; none in rows of earlier versions
    std::optional<std::string> placed_at;    // when its file was being given its final name
    std::optional<std::string> placed_from;  // the pending file's identity then
};
// The committed claim of `token`; nullopt when no row records it.
std::optional<ClaimRow> committed_claim(pqxx::connection_base &connection, const ClaimsTable &table,
                                        const std::string &token);

// What the database shows of a claim whose row is not there. Positive
// evidence alone proves that it never committed: its transaction is known to
// the server as rolled back, or as never begun (a committed transaction's id
// is on the server's disk, so the server never hands it out again), or as
// another's: committed, with claims rows of its own that all carry another
// start (the id handed out again after a crash; every row a transaction
// records carries its start, so one row of its own would be left); or every
// record of its file is carried by payments of its day, none of which is
// settled (a commit would have settled them, and nothing of the tool sets a
// payment back). Without either, a row that is not there may have been
// deleted after the commit.
struct ClaimWithoutRow {
    // The transaction's outcome as the server knows it: "rolled back",
    // "never begun", "another's", "committed", "in progress", "no longer
    // known"; empty when the pending name carries no transaction id.
    std::string transaction;
    bool rolled_back = false;  // "rolled back", "never begun" or "another's"
    std::int64_t settled = 0;  // payments of its day carrying its records that are settled
    bool all_found = false;    // every record is carried by a payment of its day
    bool never_committed() const { return rolled_back || (all_found && settled == 0); }
};
// `xid` and `started` from the pending name, `day` from its final name,
// `records` the record lines of its file.
ClaimWithoutRow claim_without_row(pqxx::connection_base &connection, const ClaimsTable &table,
                                  const std::optional<std::string> &xid,
                                  const std::optional<std::string> &started,
                                  const std::optional<Day> &day,
                                  const std::vector<std::string> &records);

// The identity of the database the connection is on: the server's system
// identifier and the database's name, as 16 hexadecimal digits. Pending
// report files carry it, so that a run resolves only its own database's.
std::string database_identity(pqxx::connection_base &connection);

}  // namespace gatetally
