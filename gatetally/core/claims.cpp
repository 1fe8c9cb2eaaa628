// The table of claims: its check at the start of a run, its rows, and the
// database's identity that pending report files carry.
#include "claims.h"

#include "digest.h"
#include "printable.h"
#include "run_types.h"

namespace gatetally {

// Each function here runs one query in a short transaction of its own and commits before it judges
// the result, so the connection passed in must have no other transaction open. For a missing table
// to_regclass gives null instead of an error, so the check still gets its one row and can answer
// with its own message.
void check_claims_table(pqxx::connection_base &connection) {
    pqxx::work work(connection);
    const pqxx::row row = work.exec1(
        "SELECT t IS NOT NULL, t IS NOT NULL AND has_table_privilege(t, 'SELECT') AND "
        "has_table_privilege(t, 'INSERT'), quote_ident(current_user) FROM "
        "to_regclass('gatetally_claims') t");
    work.commit();
    if (!row[0].as<bool>())
        throw RunError(
            "the database has no table gatetally_claims, in which each settled group's claim is "
            "recorded; nothing was marked or written. Create it once, as the table's owner, "
            "with:\n" +
            std::string(kClaimsTableStatement) + ";\nand give the role that runs settlements " +
            kClaimsTableRights + " on it");
    // False when either right is missing; quote_ident has already made the role's name fit to
    // paste into the GRANT.
    if (!row[1].as<bool>())
        throw RunError("the role " + printable(row[2].c_str()) +
                       " may not read and add to the table gatetally_claims; nothing was marked "
                       "or written. Give it the rights with:\nGRANT " +
                       kClaimsTableRights + " ON gatetally_claims TO " + printable(row[2].c_str()) +
                       ";");
}

std::optional<ClaimRow> committed_claim(pqxx::connection_base &connection,
                                        const std::string &token) {
    pqxx::work work(connection);
    const pqxx::result rows = work.exec_params(
        "SELECT file_name, content_sha256 FROM gatetally_claims WHERE token = $1", token);
    work.commit();
    // A claim whose transaction is still open or was rolled back looks the same as one never made.
    // The token is the primary key, so there is one row at most.
    if (rows.empty())
        return std::nullopt;
    return ClaimRow{rows[0][0].c_str(), rows[0][1].c_str()};
}

std::string database_identity(pqxx::connection_base &connection) {
    pqxx::work work(connection);
    const pqxx::row row =
        work.exec1("SELECT system_identifier::text, current_database() FROM pg_control_system()");
    work.commit();
    // The identifier is all digits, so the slash marks where the database's name begins. Changing
    // this text or the length of 16 would stop pending files already written from matching their
    // database.
    return sha256_hex(std::string(row[0].c_str()) + "/" + row[1].c_str()).substr(0, 16);
}

}  // namespace gatetally
