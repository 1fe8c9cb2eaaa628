// The run's rights, asked of the server with has_column_privilege for each
// column a statement reads or changes: a right given on the whole table
// counts, as does one given on the columns alone.
#include "rights.h"

#include <algorithm>

#include "claims.h"
#include "printable.h"
#include "run_types.h"

namespace gatetally {

namespace {

constexpr const char *kSelectPayments = "GRANT SELECT ON transaksi_parkir TO ";
constexpr const char *kSelectTerminals = "GRANT SELECT ON config_pos_hardware TO ";
constexpr const char *kSelectNames = "GRANT SELECT ON nama_pos TO ";
constexpr const char *kUpdateSettled = "GRANT UPDATE (rep_has_settle) ON transaksi_parkir TO ";
constexpr const char *kSelectClaims = "GRANT SELECT ON gatetally_claims TO ";
constexpr const char *kInsertClaims = "GRANT INSERT ON gatetally_claims TO ";
constexpr const char *kPlaceClaims =
    "GRANT UPDATE (placed_at, placed_from) ON gatetally_claims TO ";

}  // namespace

const std::vector<NeededRight> &needed_rights() {
    // The columns of the normalising, group, candidate, marking and
    // check statements; the claims' columns that a claim writes, and all of
    // them for reading back the rows of a claim and of a pending file.
    static const std::vector<NeededRight> rights = [] {
        std::vector<NeededRight> all;
        for (const char *column :
             {"waktu_keluar", "bayar_keluar", "no_pol", "cara_bayar", "rep_bank", "rep_has_settle",
              "rep_content", "id_pintu_keluar", "xmin", "ctid"})
            all.push_back({"transaksi_parkir", column, "SELECT", kSelectPayments});
        all.push_back({"config_pos_hardware", "id_pos", "SELECT", kSelectTerminals});
        all.push_back({"nama_pos", "id", "SELECT", kSelectNames});
        all.push_back({"transaksi_parkir", "rep_has_settle", "UPDATE", kUpdateSettled});
        for (const char *column :
             {"token", "claimed_in", "claimed_at", "pos", "day", "file_name", "records", "total",
              "content_sha256", "folder", "placed_at", "placed_from", "record_digests"})
            all.push_back({"gatetally_claims", column, "SELECT", kSelectClaims});
        for (const char *column : {"token", "pos", "day", "file_name", "records", "total",
                                   "content_sha256", "folder", "record_digests"})
            all.push_back({"gatetally_claims", column, "INSERT", kInsertClaims});
        for (const char *column : {"placed_at", "placed_from"})
            all.push_back({"gatetally_claims", column, "UPDATE", kPlaceClaims});
        return all;
    }();
    return rights;
}

namespace {

// The rights of needed_rights() that `role` (an SQL expression of a role's
// name) lacks, as missing_rights says; with `absent_lacking`, a right on the
// table of claims or a column of it that is not there yet counts as lacking
// unless the role holds it on the whole table, and the lines name the role
// as quote_ident gives it, for running (the set-up's, which creates them).
MissingRights lacking_rights(pqxx::transaction_base &work, const std::string &role,
                             bool absent_lacking) {
    // One row per right: whether the table is there for the session (a
    // parking table found by the search path, as the statements find it;
    // the table of claims beside transaksi_parkir, in its schema, as the run
    // names it), whether the column is, and whether the role holds the
    // right on it. A column the table lacks is left to the statement that
    // names it.
    std::string values;
    const auto &rights = needed_rights();
    for (std::size_t i = 0; i < rights.size(); ++i)
        values += std::string(i == 0 ? "" : ", ") + "(" + std::to_string(i) + ", " +
                  work.quote(rights[i].table) + ", " + work.quote(rights[i].column) + ", " +
                  work.quote(rights[i].privilege) + ")";
    const pqxx::result rows = work.exec(
        "SELECT n.i, c.oid IS NOT NULL, a.attnum IS NOT NULL, coalesce(has_column_privilege(" +
        role + ", c.oid, a.attnum, n.p), true), quote_ident(" + role +
        "), c.oid IS NOT NULL AND has_table_privilege(" + role + ", c.oid, n.p) FROM (VALUES " +
        values +
        ") n(i, t, col, p) LEFT JOIN pg_class c ON c.oid = to_regclass(CASE WHEN n.t = "
        "'gatetally_claims' THEN (SELECT quote_ident(ns.nspname) || '.gatetally_claims' FROM "
        "pg_class pc JOIN pg_namespace ns ON ns.oid = pc.relnamespace WHERE pc.oid = "
        "to_regclass('transaksi_parkir')) ELSE n.t END) LEFT JOIN pg_attribute "
        "a ON a.attrelid = c.oid AND a.attname = n.col AND NOT a.attisdropped "
        "ORDER BY n.i");
    MissingRights missing;
    auto add = [&](const std::string &line) {
        for (const auto &known : missing.lines)
            if (known == line)
                return;
        missing.lines.push_back(line);
    };
    for (const auto &row : rows) {
        const NeededRight &right = rights[row[0].as<std::size_t>()];
        // The lines of the set-up are run: the role's name as it is.
        const std::string name =
            absent_lacking ? std::string(row[4].c_str()) : printable(row[4].c_str());
        missing.role = name;
        const std::string table = right.table;
        const bool claims = table == "gatetally_claims";
        // A column added later is covered by a right on the whole table.
        if (claims && absent_lacking && !(row[1].as<bool>() && row[2].as<bool>())) {
            if (!row[5].as<bool>())
                add(std::string(right.grant) + name + ";");
            continue;
        }
        if (!row[1].as<bool>()) {
            auto &tables = missing.tables;
            if (!claims && std::find(tables.begin(), tables.end(), table) == tables.end())
                tables.push_back(table);
            continue;
        }
        if (!row[3].as<bool>())
            add(std::string(right.grant) + name + ";");
    }
    // The rights on the claims table that are missing together, as the
    // set-up gives them: one GRANT.
    const std::string select = kSelectClaims + missing.role + ";";
    const std::string insert = kInsertClaims + missing.role + ";";
    const std::string place = kPlaceClaims + missing.role + ";";
    auto &lines = missing.lines;
    auto has = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    auto merge = [&](const std::vector<std::string> &parts, const std::string &merged) {
        const auto at = std::find(lines.begin(), lines.end(), parts.front());
        *at = merged;
        for (std::size_t i = 1; i < parts.size(); ++i)
            lines.erase(std::find(lines.begin(), lines.end(), parts[i]));
    };
    if (has(select) && has(insert) && has(place))
        merge({select, insert, place}, std::string("GRANT ") + kClaimsTableRights +
                                           " ON gatetally_claims TO " + missing.role + ";");
    else if (has(select) && has(insert))
        merge({select, insert},
              "GRANT SELECT, INSERT ON gatetally_claims TO " + missing.role + ";");
    return missing;
}

}  // namespace

MissingRights missing_rights(pqxx::connection_base &connection) {
    pqxx::work work(connection);
    MissingRights missing = lacking_rights(work, "current_user", false);
    work.commit();
    return missing;
}

std::vector<std::string> grants_lacking(pqxx::transaction_base &work, const std::string &role,
                                        const std::string &claims_table) {
    std::vector<std::string> lines = lacking_rights(work, work.quote(role), true).lines;
    const std::string unqualified = " ON gatetally_claims TO ";
    for (auto &line : lines)
        if (const auto at = line.find(unqualified); at != std::string::npos)
            line.replace(at, unqualified.size(), " ON " + claims_table + " TO ");
    return lines;
}

void check_rights(pqxx::connection_base &connection) {
    const MissingRights missing = missing_rights(connection);
    if (!missing.tables.empty()) {
        std::string tables;
        for (const auto &table : missing.tables)
            tables += (tables.empty() ? "" : ", ") + table;
        throw RunError("the role " + missing.role + " finds no table " + tables +
                       " in the database (it has none of that name, or the table's schema does "
                       "not grant the role USAGE); nothing was marked or written");
    }
    if (missing.lines.empty())
        return;
    std::string message = "the role " + missing.role +
                          " lacks rights that the run uses; nothing was marked or written. "
                          "Give them, as the owner of the tables, with:";
    for (const auto &line : missing.lines)
        message += "\n" + line;
    throw RunError(message);
}

}  // namespace gatetally
