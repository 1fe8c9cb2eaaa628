// The run's rights, asked of the server with has_column_privilege for each
// column a statement reads or changes: a right given on the whole table
// counts, as does one given on the columns alone.
#include "rights.h"

#include <algorithm>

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
              "content_sha256", "folder", "placed_at", "placed_from"})
            all.push_back({"gatetally_claims", column, "SELECT", kSelectClaims});
        for (const char *column :
             {"token", "pos", "day", "file_name", "records", "total", "content_sha256", "folder"})
            all.push_back({"gatetally_claims", column, "INSERT", kInsertClaims});
        for (const char *column : {"placed_at", "placed_from"})
            all.push_back({"gatetally_claims", column, "UPDATE", kPlaceClaims});
        return all;
    }();
    return rights;
}

MissingRights missing_rights(pqxx::connection_base &connection) {
    // One row per right: whether the table is there for the role (a parking
    // table found by the search path, as the statements find it; the table
    // of claims beside transaksi_parkir, in its schema, as the run names it)
    // and whether the role holds the right on the column. A column the table
    // lacks is left to the statement that names it.
    std::string values;
    const auto &rights = needed_rights();
    pqxx::work work(connection);
    for (std::size_t i = 0; i < rights.size(); ++i)
        values += std::string(i == 0 ? "" : ", ") + "(" + std::to_string(i) + ", " +
                  work.quote(rights[i].table) + ", " + work.quote(rights[i].column) + ", " +
                  work.quote(rights[i].privilege) + ")";
    const pqxx::result rows = work.exec(
        "SELECT n.i, c.oid IS NOT NULL, coalesce(has_column_privilege(c.oid, a.attnum, n.p), "
        "true), quote_ident(current_user) FROM (VALUES " +
        values +
        ") n(i, t, col, p) LEFT JOIN pg_class c ON c.oid = to_regclass(CASE WHEN n.t = "
        "'gatetally_claims' THEN (SELECT quote_ident(ns.nspname) || '.gatetally_claims' FROM "
        "pg_class pc JOIN pg_namespace ns ON ns.oid = pc.relnamespace WHERE pc.oid = "
        "to_regclass('transaksi_parkir')) ELSE n.t END) LEFT JOIN pg_attribute "
        "a ON a.attrelid = c.oid AND a.attname = n.col AND NOT a.attisdropped "
        "ORDER BY n.i");
    work.commit();
    MissingRights missing;
    auto add = [&](const std::string &line) {
        for (const auto &known : missing.lines)
            if (known == line)
                return;
        missing.lines.push_back(line);
    };
    for (const auto &row : rows) {
        const NeededRight &right = rights[row[0].as<std::size_t>()];
        const std::string role = printable(row[3].c_str());
        missing.role = role;
        const std::string table = right.table;
        if (!row[1].as<bool>()) {
            auto &tables = missing.tables;
            if (table != "gatetally_claims" &&
                std::find(tables.begin(), tables.end(), table) == tables.end())
                tables.push_back(table);
            continue;
        }
        if (!row[2].as<bool>())
            add(std::string(right.grant) + role + ";");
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
        merge({select, insert, place},
              "GRANT SELECT, INSERT, UPDATE (placed_at, placed_from) ON "
              "gatetally_claims TO " +
                  missing.role + ";");
    else if (has(select) && has(insert))
        merge({select, insert},
              "GRANT SELECT, INSERT ON gatetally_claims TO " + missing.role + ";");
    return missing;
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
