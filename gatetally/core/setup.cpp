// The set-up: what the database has of the tool's table, the role's rights
// and the index on the exit time, read first; then the statements that it
// lacks, run (or printed) in one transaction.
#include "setup.h"

#include <pqxx/pqxx>

#include <set>

#include "claims.h"
#include "database.h"
#include "printable.h"
#include "rights.h"
#include "server_file.h"

namespace gatetally {

namespace {

// What the database has, read before anything is changed.
struct Found {
    std::string database;     // quoted as an identifier
    std::string schema;       // of transaksi_parkir, quoted
    std::string payments;     // transaksi_parkir with its schema, quoted
    // Compared unquoted with user to decide whether the session is the owner. The quoted
    // owner_ident is the form that goes into SQL and messages.
    std::string owner;        // of transaksi_parkir, as its name is
    std::string owner_ident;  // the same quoted
    std::string user;         // the session's role, as its name is
    bool superuser = false;
    // Built from the schema of transaksi_parkir, so it holds the full quoted name even when the
    // table is not there yet. The CREATE TABLE statement relies on that.
    ClaimsTable claims;
    std::optional<std::string> claims_kind;  // pg_class.relkind; none: not there
    // Stays empty when there is no table of claims at all. An empty list therefore means "up to
    // date" only together with a claims_kind.
    std::vector<std::string> additions;      // of kClaimsTableUpgrades, that it lacks
    std::optional<std::string> index;        // a valid btree index leading with waktu_keluar
    // Three states: no value when nothing bears the name, false for an index left invalid by an
    // unfinished build, true otherwise. Only false leads to a DROP before the build.
    std::optional<bool> named_index_valid;   // kExitTimeIndexName is there: whether valid
};

// Reads everything through the caller's transaction and changes nothing. The decisions in
// set_up_as_told, the printed SQL and the index step all work from this one result.
Found read_found(pqxx::transaction_base &work) {
    // to_regclass gives null for a table that is not on the search_path, so no row comes back and
    // the check below stops the set-up. The LEFT JOIN keeps the row when gatetally_claims is
    // missing; columns 8 and 9 (its kind and oid) are then null, while column 7 still has the name
    // it would get.
    const pqxx::result rows = work.exec(
        "SELECT quote_ident(current_database()), quote_ident(n.nspname), quote_ident(n.nspname) "
        "|| '.' || quote_ident(p.relname), pg_get_userbyid(p.relowner), "
        "quote_ident(pg_get_userbyid(p.relowner)), current_user::text, (SELECT rolsuper FROM "
        "pg_roles WHERE rolname = current_user), quote_ident(n.nspname) || '.gatetally_claims', "
        "c.relkind::text, c.oid::text, p.oid::text FROM pg_class p JOIN pg_namespace n ON n.oid "
        "= p.relnamespace LEFT JOIN pg_class c ON c.relnamespace = p.relnamespace AND c.relname "
        "= 'gatetally_claims' WHERE p.oid = to_regclass('transaksi_parkir')");
    if (rows.empty())
        throw RunError(
            "the database has no table transaksi_parkir (along the session's search_path), "
            "beside which the table gatetally_claims is made; nothing was changed");
    const pqxx::row row = rows[0];
    Found found;
    found.database = row[0].c_str();
    found.schema = row[1].c_str();
    found.payments = row[2].c_str();
    found.owner = row[3].c_str();
    found.owner_ident = row[4].c_str();
    found.user = row[5].c_str();
    found.superuser = !row[6].is_null() && row[6].as<bool>();
    found.claims = row[7].c_str();
    if (!row[8].is_null()) {
        found.claims_kind = row[8].c_str();
        // PostgreSQL keeps dropped columns in pg_attribute, hence the attisdropped test: a column
        // that was dropped has to count as missing. The additions come out in the order of
        // kClaimsTableUpgrades.
        std::set<std::string> present;
        for (const auto &column : work.exec_params(
                 "SELECT attname::text FROM pg_attribute WHERE attrelid = $1::oid AND NOT "
                 "attisdropped",
                 row[9].c_str()))
            present.insert(column[0].c_str());
        for (const auto &column : kClaimsTableUpgrades)
            if (present.count(column.name) == 0)
                found.additions.emplace_back(column.addition);
    }
    // Only the first key column counts: an index on (waktu_keluar, x) is found, one on (x,
    // waktu_keluar) is not. Partial indexes are passed over because they cover only some of the
    // rows, and invalid ones because queries do not use them. With several matches the first by
    // name is taken, so the answer is the same each time.
    const pqxx::result index = work.exec_params(
        "SELECT quote_ident(i.relname) FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
        "JOIN pg_am am ON am.oid = i.relam JOIN pg_attribute a ON a.attrelid = x.indrelid AND "
        "a.attnum = x.indkey[0] WHERE x.indrelid = $1::oid AND a.attname = 'waktu_keluar' AND "
        "x.indisvalid AND x.indpred IS NULL AND am.amname = 'btree' ORDER BY i.relname LIMIT 1",
        row[10].c_str());
    if (!index.empty())
        found.index = index[0][0].c_str();
    // Looks in the schema of transaksi_parkir, where CREATE INDEX would put the new index. A
    // relation of that name that is not an index has no pg_index row, and coalesce then gives
    // true, so it is never taken for an unfinished build and dropped.
    const pqxx::result named = work.exec_params(
        "SELECT coalesce(x.indisvalid, true) FROM pg_class i LEFT JOIN pg_index x ON "
        "x.indexrelid = i.oid WHERE i.relnamespace = (SELECT relnamespace FROM pg_class WHERE "
        "oid = $1::oid) AND i.relname = $2",
        row[10].c_str(), kExitTimeIndexName);
    if (!named.empty())
        found.named_index_valid = named[0][0].as<bool>();
    return found;
}

// The statements that make a role and let it connect, which need a superuser
// or a role with CREATEROLE: advice, never run.
std::string role_advice(const std::string &ident, const std::string &database) {
    return "CREATE ROLE " + printable(ident) + " LOGIN PASSWORD 'choose one'; GRANT CONNECT ON " +
           "DATABASE " + printable(database) + " TO " + printable(ident) + ";";
}

// The index name carries no schema, since CREATE INDEX does not accept one there: an index goes
// into the schema of its table. There is no semicolon; the places that print the statement add it.
std::string index_statement(const Found &found) {
    return std::string("CREATE INDEX CONCURRENTLY ") + kExitTimeIndexName + " ON " +
           found.payments + " (waktu_keluar)";
}

// DROP INDEX and to_regclass would otherwise search the search_path, so here the name carries its
// schema.
std::string named_index(const Found &found) {
    return found.schema + "." + kExitTimeIndexName;
}

// The set-up's lines: each said as it comes (the observer's log_line), so
// that what was done is told also when a later step fails, and kept.
class Said {
  public:
    Said(RunObserver &observer, std::vector<std::string> &lines)
        : observer_(observer), lines_(lines) {}
    // Kept first and then passed on, so the report and the observer get the same lines in the same
    // order.
    void push_back(const std::string &line) {
        lines_.push_back(line);
        observer_.log_line(line);
    }
    bool empty() const { return lines_.empty(); }

  private:
    // Both are references to objects of the caller, which have to outlive this one. In
    // set_up_as_told, lines_ is the vector of the report that is returned.
    RunObserver &observer_;
    std::vector<std::string> &lines_;
};

// The session is set up before the connection is handed over, so every later statement runs under
// those settings. The caller owns the connection.
std::unique_ptr<Connection> open_for_setup(const RunPaths &paths, RunObserver &observer) {
    const ConnectionSettings settings = connection_settings(paths, observer);
    auto connection = open_connection(settings);
    setup_session(*connection);
    return connection;
}

// The index on the exit time, after the transaction: built without holding
// off the gates' inserts, within the session's statement_timeout. One that
// did not finish stays behind invalid, and is dropped again.
void create_index(pqxx::connection_base &connection, const Found &found, Said &lines) {
    // PostgreSQL refuses CREATE and DROP INDEX CONCURRENTLY inside a transaction block, so each
    // statement here goes on its own and nothing is rolled back by a later failure.
    pqxx::nontransaction session(connection);
    try {
        // An invalid index still occupies its name, and CREATE INDEX would fail on it. It has to
        // go first.
        if (found.named_index_valid && !*found.named_index_valid) {
            session.exec("DROP INDEX CONCURRENTLY " + named_index(found));
            lines.push_back("dropped the index " + printable(named_index(found)) +
                            ", left invalid by a build that did not finish");
        }
        session.exec(index_statement(found));
    } catch (const pqxx::broken_connection &) {
        // Without a connection the clean-up below cannot run; set_up words this error. The clause
        // stands before the one for pqxx::failure, which is its base class and would catch it too.
        throw;
    } catch (const pqxx::failure &e) {
        const std::string why = readable_message(e.what());
        std::string left;
        try {
            // The SELECT has no columns: only whether a row comes back matters. Asking for an
            // invalid index keeps a valid index of that name from being dropped when the build
            // failed for another reason, such as the name being taken.
            const pqxx::result invalid = session.exec_params(
                "SELECT FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid WHERE i.oid = "
                "to_regclass($1) AND NOT x.indisvalid",
                named_index(found));
            if (!invalid.empty())
                session.exec("DROP INDEX CONCURRENTLY " + named_index(found));
        } catch (const pqxx::failure &) {
            // The clean-up failed as well. The first error stays the one reported, and this adds
            // what the operator may have to do by hand.
            left = " (the unfinished index " + printable(named_index(found)) +
                   " may be left invalid: drop it with DROP INDEX CONCURRENTLY " +
                   printable(named_index(found)) + ")";
        }
        throw RunError("the index on transaksi_parkir (waktu_keluar) could not be created: " + why +
                       left + "; " + (lines.empty() ? "" : "what is said above stays; ") +
                       "GATETALLY_STATEMENT_TIMEOUT (seconds) bounds how long it may take");
    }
    lines.push_back("created the index " + printable(named_index(found)) + " on " +
                    printable(found.payments) +
                    " (waktu_keluar), with CREATE INDEX CONCURRENTLY: the gates went on "
                    "writing while it was built");
}

// Reads the state, collects the statements it calls for, then either prints them or runs them in
// one transaction. After the commit it checks the result as a run would see it, and last comes the
// index, which needs to be outside a transaction. Errors thrown after the commit say that the
// set-up is done, because the commit stands.
SetupReport set_up_as_told(const SetupSettings &settings, RunObserver &observer) {
    auto connection = open_for_setup(settings.paths, observer);
    SetupReport report;
    Said lines(observer, report.lines);
    // Carries what was read out of the block below. The block has to end before the later steps,
    // since a connection takes one pqxx transaction at a time.
    std::optional<Found> kept;
    {
        const ServerWait wait(*connection, "the set-up of the table of claims");
        // A throw before the commit destroys this object and so rolls everything back, which is
        // what lets the messages below say that nothing was changed.
        pqxx::work work(*connection, "setup");
        const Found found = read_found(work);
        const std::string claims = printable(found.claims);
        const bool owner = found.user == found.owner;
        // With print any role may go on, because nothing is executed.
        if (!owner && !found.superuser && !settings.print)
            throw RunError(
                "the role " + printable(work.exec1("SELECT quote_ident(current_user)")[0].c_str()) +
                " is not the owner of the parking tables: transaksi_parkir (" +
                printable(found.payments) + ") is owned by " + printable(found.owner_ident) +
                "; connect as that role (--user, or the connection string's user), "
                "or as a superuser, to set up; nothing was changed");
        // Kind "r" is an ordinary table; a view ("v") or a partitioned table ("p") stops here, for
        // printing too. No kind means no table, which is created below.
        if (found.claims_kind && *found.claims_kind != "r")
            throw RunError("the table of claims " + claims +
                           " is not a plain table (a view, or a partitioned, foreign or "
                           "materialized table), which may not keep the rows a run writes to it; "
                           "nothing was changed. Drop it (its rows are kept nowhere else) and run "
                           "gatetally --setup again");

        // In the transaction, as the owner of the parking tables, so that the
        // owner owns what is made; USAGE on the schema before, as the
        // session's own role (a superuser may give it, the owner of the
        // tables may not own the schema).
        std::vector<std::string> statements;
        // Held back until the commit: if a statement fails, no line claims work that was rolled
        // back.
        std::vector<std::string> said;
        std::optional<std::string> usage;
        // LOCAL ends the role with the transaction, so the checks and the index build afterwards
        // run as the session's own role.
        if (!owner)
            statements.push_back("SET LOCAL ROLE " + found.owner_ident);
        if (!found.claims_kind) {
            statements.push_back(claims_table_statement(found.claims));
            said.push_back("created the table " + claims);
        } else if (!found.additions.empty()) {
            std::string additions;
            for (const auto &addition : found.additions)
                additions += (additions.empty() ? "" : ", ") + addition;
            // All missing columns go into one ALTER TABLE, the additions joined by commas.
            statements.push_back("ALTER TABLE " + found.claims + " " + additions);
            said.push_back("brought the table " + claims + " up to date: " + additions);
        } else {
            said.push_back("the table " + claims + " is there, up to date");
        }
        if (settings.grant) {
            const std::string &role = *settings.grant;
            // As the statements name it, and as messages show it.
            const std::string quoted = work.exec_params1("SELECT quote_ident($1)", role)[0].c_str();
            const std::string ident = printable(quoted);
            // One query answers two questions: no row means that the role does not exist, and the
            // value of a row says whether it already has USAGE on the schema.
            const pqxx::result known = work.exec_params(
                "SELECT has_schema_privilege(rolname, $2::regnamespace, 'USAGE') FROM pg_roles "
                "WHERE rolname = $1",
                role, found.schema);
            if (known.empty())
                throw RunError("there is no role " + ident +
                               " to grant to; nothing was changed. A superuser or a role with "
                               "CREATEROLE makes it, for example with:\n" +
                               role_advice(ident, found.database));
            std::vector<std::string> grants;
            if (!known[0][0].as<bool>()) {
                usage = "GRANT USAGE ON SCHEMA " + found.schema + " TO " + quoted;
                said.push_back("granted: " + printable(*usage) + ";");
            }
            for (std::string line : grants_lacking(work, role, found.claims)) {
                // The semicolon is taken off because the printed script and the said lines each
                // add their own.
                line.pop_back();  // its ";"
                grants.push_back(line);
            }
            // Placed after the CREATE or ALTER, so that a table made in this transaction exists
            // when rights on it are granted.
            for (const auto &grant : grants) {
                statements.push_back(grant);
                said.push_back("granted: " + printable(grant) + ";");
            }
            if (grants.empty() && !usage)
                said.push_back("the role " + ident + " has every right a run uses");
        }
        // For a superuser on a new database the order becomes GRANT USAGE, SET LOCAL ROLE, CREATE
        // TABLE, then the other grants.
        if (usage)
            statements.insert(statements.begin(), *usage);
        // SET LOCAL ROLE alone is no change. For a superuser with everything in place the list has
        // one statement, and 1 > 1 is false; for the owner it is empty, and 0 > 0 is false.
        const bool changes = statements.size() > (owner ? 0u : 1u);
        const bool index_needed = !found.index && settings.create_index;

        if (settings.print) {
            // Lines that are not meant to be run begin with "--", the comment mark of SQL, so they
            // can stand among the statements.
            lines.push_back("-- gatetally --setup of the database " + printable(found.database) +
                            ", as " + printable(found.owner_ident) +
                            ", the owner of transaksi_parkir");
            if (changes) {
                lines.push_back("BEGIN;");
                for (const auto &statement : statements)
                    lines.push_back(printable(statement) + ";");
                lines.push_back("COMMIT;");
            } else {
                lines.push_back("-- the table " + claims + " is up to date" +
                                (settings.grant ? ", the role has every right a run uses" : ""));
            }
            if (index_needed) {
                lines.push_back("-- outside a transaction, letting the gates go on writing:");
                // The same order as in create_index: an invalid index gives up its name before the
                // new build.
                if (found.named_index_valid && !*found.named_index_valid)
                    lines.push_back("DROP INDEX CONCURRENTLY " + printable(named_index(found)) +
                                    ";");
                lines.push_back(printable(index_statement(found)) + ";");
            } else if (found.index) {
                lines.push_back("-- transaksi_parkir has the index " + printable(*found.index) +
                                ", whose leading column is waktu_keluar");
            } else {
                lines.push_back(
                    "-- transaksi_parkir has no index whose leading column is waktu_keluar; "
                    "--create-index adds: " +
                    printable(index_statement(found)) + ";");
            }
            if (settings.grant)
                lines.push_back(
                    "-- the role itself is made by a superuser or a role with CREATEROLE: " +
                    role_advice(
                        printable(work.exec_params1("SELECT quote_ident($1)", *settings.grant)[0]
                                      .c_str()),
                        found.database));
            work.abort();
            return report;
        }

        for (const auto &statement : statements)
            work.exec(statement);
        work.commit();
        report.changed = changes;
        for (const auto &line : said)
            lines.push_back(line);
        // This is the state from before the statements ran. Of it, the steps below use the names
        // and the index findings, which the transaction does not alter.
        kept = found;
    }
    // What a run would still refuse in the table (row-level security, rules,
    // triggers, another owner), which the set-up does not take away.
    try {
        // Only whether it throws matters here; the returned value is not needed.
        check_claims_table(*connection);
    } catch (const RunError &e) {
        throw RunError(std::string("the set-up is done (") +
                       (report.changed ? "committed" : "it changed nothing") +
                       "), but a run would still refuse the table: " + e.what());
    }
    const Found &found = *kept;
    // A GRANT that its grantor may not give only warns, and gives nothing:
    // what the role still lacks is asked again.
    if (settings.grant) {
        pqxx::work work(*connection, "setup check");
        std::vector<std::string> still = grants_lacking(work, *settings.grant, found.claims);
        // USAGE is asked for separately and put first, as in the transaction above. Its line ends
        // in a semicolon to match those from grants_lacking.
        if (!work.exec_params1("SELECT has_schema_privilege($1, $2::regnamespace, 'USAGE')",
                               *settings.grant, found.schema)[0]
                 .as<bool>())
            still.insert(
                still.begin(),
                "GRANT USAGE ON SCHEMA " + found.schema + " TO " +
                    work.exec_params1("SELECT quote_ident($1)", *settings.grant)[0].c_str() + ";");
        work.commit();
        if (!still.empty()) {
            std::string message = std::string("the set-up is done (") +
                                  (report.changed ? "committed" : "it changed nothing") +
                                  "), but the role still lacks rights that a run uses, which "
                                  "the owner of transaksi_parkir could not give:";
            for (const auto &line : still)
                message += "\n" + printable(line);
            throw RunError(message);
        }
    }
    // An index that already serves wins over create_index: nothing is built, and changed stays as
    // the transaction left it.
    if (found.index) {
        lines.push_back("transaksi_parkir has the index " + printable(*found.index) +
                        ", whose leading column is waktu_keluar, which the run's day windows use");
    } else if (settings.create_index) {
        const ServerWait wait(*connection, "the creation of the index on waktu_keluar");
        create_index(*connection, found, lines);
        // Set even when the table and the grants needed nothing, so that the closing line does not
        // say that nothing changed.
        report.changed = true;
    } else {
        lines.push_back(
            "advice: transaksi_parkir has no index whose leading column is waktu_keluar, which "
            "the run's day windows use (without it every run reads the whole table); gatetally "
            "--setup --create-index creates one: " +
            printable(index_statement(found)));
    }
    lines.push_back(report.changed ? "set-up done" : "nothing changed: the set-up was done before");
    return report;
}

}  // namespace

// Turns database errors into RunError, so that callers get one kind of error with a readable
// message.
SetupReport set_up(const SetupSettings &settings, RunObserver &observer) {
    try {
        return set_up_as_told(settings, observer);
    } catch (const RunError &) {
        // Already worded for the operator, so it passes unchanged.
        throw;
    } catch (const pqxx::broken_connection &e) {
        throw RunError("the database connection broke: " + database_failure(e));
    } catch (const pqxx::failure &e) {
        throw RunError("database error: " + readable_message(e.what()) +
                       "; the set-up's transaction was rolled back");
    }
}

}  // namespace gatetally
