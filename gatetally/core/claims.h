// The tool's own record of its claims, the table gatetally_claims: one row
// per settled group, written by the group's own transaction, so that a row is
// there exactly when that group's payments were marked settled. A pending
// report file is put in place only when the row of its claim's token is
// there, naming the same file with the same bytes; transaction ids, which a
// server hands out again after a crash, and record texts, which two payments
// may share, prove nothing. The rows also tell an operator which file holds
// which group's payments.
#pragma once

#include <pqxx/pqxx>

#include <optional>
#include <string>

namespace gatetally {

// The one statement that creates the table (the run never creates it: the
// role it runs as needs no right to create tables).
inline constexpr const char *kClaimsTableStatement =
    "CREATE TABLE gatetally_claims (token text PRIMARY KEY, claimed_in bigint NOT NULL DEFAULT "
    "txid_current(), claimed_at timestamptz NOT NULL DEFAULT now(), pos text NOT NULL, day date "
    "NOT NULL, file_name text NOT NULL, records integer NOT NULL, total bigint NOT NULL, "
    "content_sha256 text NOT NULL)";

// What the role a run connects as needs of it.
inline constexpr const char *kClaimsTableRights = "SELECT, INSERT";

// Records a claim inside its group's transaction:
//   $1 token, $2 POS, $3 day, $4 file name, $5 records, $6 total, $7 digest.
inline constexpr const char *kRecordClaimStatement =
    "INSERT INTO gatetally_claims (token, pos, day, file_name, records, total, content_sha256) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";

// Records the claims of a batch of groups inside the batch's transaction,
// the same columns as arrays with one element a group.
inline constexpr const char *kRecordClaimsStatement =
    "INSERT INTO gatetally_claims (token, pos, day, file_name, records, total, content_sha256) "
    "SELECT * FROM unnest($1::text[], $2::text[], $3::date[], $4::text[], $5::integer[], "
    "$6::bigint[], $7::text[])";

// Throws RunError, before anything is marked, when the table is missing or
// the session may not read and add to it; the message holds the statement
// that creates it, or the grant.
void check_claims_table(pqxx::connection_base &connection);

// What a committed claim recorded.
struct ClaimRow {
    std::string file_name;
    std::string content_sha256;
};
// The committed claim of `token`; nullopt when no commit recorded it.
std::optional<ClaimRow> committed_claim(pqxx::connection_base &connection,
                                        const std::string &token);

// The identity of the database the connection is on: the server's system
// identifier and the database's name, as 16 hexadecimal digits. Pending
// report files carry it, so that a run resolves only its own database's.
std::string database_identity(pqxx::connection_base &connection);

}  // namespace gatetally
