// The table of claims: its check at the start of a run, its rows read back
// before a commit and after a crash, and the database's identity that
// pending report files carry.
#include "claims.h"

#include <map>
#include <set>

#include "digest.h"
#include "printable.h"
#include "run_types.h"

namespace gatetally {

namespace {

// A moment of SQL as microseconds since 1970 (the extract is exact from
// version 14 on, and within a microsecond before, which the rounding takes
// back).
std::string microseconds(const std::string &moment) {
    // Whole microseconds make two moments comparable as plain text: 1.5 seconds after the epoch
    // becomes 1500000. read_back_claims hands this form out, and claim_without_row compares a
    // stored one with claimed_at.
    return "round(extract(epoch from " + moment + ") * 1000000)::bigint";
}

// The names (quoted for SQL) that `query` lists for the table `oid`.
std::vector<std::string> names_of(pqxx::transaction_base &work, const char *query,
                                  const std::string &oid) {
    // `query` takes the oid as its $1 and gives the name in its first column; an empty list means
    // that nothing of the kind hangs on the table.
    std::vector<std::string> names;
    for (const auto &row : work.exec_params(query, oid))
        names.emplace_back(row[0].c_str());
    return names;
}

// A role's name as one word of a command line: as it is when it holds only
// letters, digits and "_.-", else in single quotes.
std::string shell_word(const std::string &name) {
    // An empty name is not plain, so it comes out as '' and still stands as a word of its own.
    bool plain = !name.empty();
    for (char c : name)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-');
    if (plain)
        return name;
    std::string word = "'";
    // Nothing can be escaped inside single quotes, so a quote in the name closes them, adds an
    // escaped quote and opens them again: o'neil becomes 'o'\''neil'.
    for (char c : name)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

// Builds the text form of a PostgreSQL array, so that a whole list travels as one parameter that
// the statement casts with ::text[]. The elements a and b give {"a","b"}; no elements give {},
// which matches no row.
std::string text_array(const std::vector<std::string> &elements) {
    std::string array = "{";
    for (const auto &element : elements) {
        // Only the opening brace is there before the first element. Every element adds at least
        // its two quotes, so an empty one is followed by a comma too.
        if (array.size() > 1)
            array.push_back(',');
        // Each element is quoted, needed or not: bare, a comma or brace would split it, an empty
        // text would be malformed and the word NULL would turn into a null.
        array.push_back('"');
        for (char c : element) {
            if (c == '"' || c == '\\')
                array.push_back('\\');
            array.push_back(c);
        }
        array.push_back('"');
    }
    return array + "}";
}

// Gives the name the table of claims has beside the parking table, without looking whether it
// exists. to_regclass yields null for an unknown table, so the query then finds no row and the
// result is empty.
std::optional<ClaimsTable> claims_table_name(pqxx::transaction_base &work) {
    const pqxx::result found = work.exec(
        "SELECT quote_ident(n.nspname) || '.gatetally_claims' FROM pg_class p JOIN pg_namespace n "
        "ON n.oid = p.relnamespace WHERE p.oid = to_regclass('transaksi_parkir')");
    if (found.empty())
        return std::nullopt;
    return ClaimsTable(found[0][0].c_str());
}

// Only reads the catalog. What makes a run impossible throws at once, in an order where each check
// relies on the one before: the table is there, is a plain one, has its columns, grants the
// rights. What may merely interfere with its rows is collected and reported together at the end.
ClaimsTable check_claims_table(pqxx::connection_base &connection) {
    pqxx::work work(connection);
    // The parking table as the run's statements find it, and the table of
    // claims in its schema, whatever the session's search_path says.
    const pqxx::result found = work.exec(
        "SELECT quote_ident(n.nspname) || '.gatetally_claims', n.nspname, c.oid::text, "
        "c.relkind::text, c.relrowsecurity, pg_get_userbyid(c.relowner), "
        "pg_get_userbyid(p.relowner), quote_ident(pg_get_userbyid(p.relowner)), "
        "current_user::text, quote_ident(current_user) FROM pg_class p "
        "JOIN pg_namespace n ON n.oid = p.relnamespace LEFT JOIN pg_class c ON c.relnamespace = "
        "p.relnamespace AND c.relname = 'gatetally_claims' WHERE p.oid = "
        "to_regclass('transaksi_parkir')");
    if (found.empty())
        throw RunError(
            "the database has no table transaksi_parkir (along the session's search_path), "
            "beside which the table gatetally_claims is looked for; nothing was marked or "
            "written");
    const pqxx::row row = found[0];
    // The schema part comes quoted from quote_ident, because the name is later pasted into
    // statements as SQL text, where a parameter can't stand for a table.
    const ClaimsTable table = row[0].c_str();
    const std::string shown = printable(table);
    const std::string schema = printable(row[1].c_str());
    // The LEFT JOIN keeps the parking table's row when there is no table of claims, with all of
    // c's columns null. This has to be tested before the oid, the kind, the row security and the
    // owner are read from the row.
    if (row[2].is_null())
        throw RunError(
            "the database has no table gatetally_claims in the schema " + schema +
            " of transaksi_parkir, in which each settled group's claim is recorded; nothing was "
            "marked or written. Create it once there, connected as the owner of the parking "
            "tables, with:\ngatetally --setup --grant " +
            printable(shell_word(row[8].c_str())) +
            "\n(which also gives this role the rights a run uses; gatetally --setup --print "
            "shows the SQL)");
    // The later checks go by this oid, so they look at the very table found here and not at
    // whatever a name would resolve to.
    const std::string oid = row[2].c_str();
    if (std::string(row[3].c_str()) != "r")
        throw RunError("the table of claims " + shown +
                       " is not a plain table (a view, or a partitioned, foreign or "
                       "materialized table), which may not keep the rows a run writes to it; "
                       "nothing was marked or written. Drop it and create it once, connected as "
                       "the owner of the parking tables, with:\ngatetally --setup");
    // A table of an earlier version: brought up to date by its owner.
    std::vector<std::string> names;
    for (const auto &column : kClaimsTableUpgrades)
        names.emplace_back(column.name);
    std::set<std::string> missing;
    // Turned round on purpose: the query lists the wanted names that have no live column, so an
    // empty answer means the table is up to date.
    for (const auto &column : work.exec_params(
             "SELECT a FROM unnest($1::text[]) a WHERE NOT EXISTS (SELECT FROM pg_attribute WHERE "
             "attrelid = $2::oid AND attname = a AND NOT attisdropped)",
             text_array(names), oid))
        missing.insert(column[0].c_str());
    if (!missing.empty()) {
        // Joined in the order of kClaimsTableUpgrades, with a comma before all but the first, so
        // that one ALTER TABLE adds everything that is missing.
        std::string additions;
        for (const auto &column : kClaimsTableUpgrades)
            if (missing.count(column.name))
                additions += std::string(additions.empty() ? "" : ", ") + column.addition;
        throw RunError("the table of claims " + shown +
                       " has the form of an earlier version, without the column(s) that record "
                       "each claim's report folder, its placing and the digests of its records; "
                       "nothing was marked or written. Bring it up to date once, connected as "
                       "the owner of the parking tables, with:\ngatetally --setup --grant " +
                       printable(shell_word(row[8].c_str())) + "\n(which runs ALTER TABLE " +
                       shown + " " + additions + "; and gives this role the rights a run uses)");
    }
    // Asked after the missing columns, since has_column_privilege raises an error for a column
    // that does not exist. UPDATE is needed on the two placing columns alone, the ones
    // record_placed sets.
    const bool allowed = work.exec_params1(
                                 "SELECT has_table_privilege($1::oid, 'SELECT') AND "
                                 "has_table_privilege($1::oid, 'INSERT') AND "
                                 "has_column_privilege($1::oid, 'placed_at', 'UPDATE') AND "
                                 "has_column_privilege($1::oid, 'placed_from', 'UPDATE')",
                                 oid)[0]
                             .as<bool>();
    if (!allowed)
        throw RunError(
            "the role " + printable(row[9].c_str()) +
            " may not read, add to and record placings (placed_at, placed_from) in the " +
            "table " + shown + "; nothing was marked or written. Give it the rights " +
            "with:\nGRANT " + kClaimsTableRights + " ON " + shown + " TO " +
            printable(row[9].c_str()) + ";");
    // What could hide or change the rows a run writes, each with the
    // statement that takes it away.
    std::vector<std::string> in_the_way;
    // From here on nothing throws until all obstacles are known, so that the owner can clear them
    // in one go.
    if (row[4].as<bool>())
        in_the_way.push_back(
            "row-level security is enabled on it (pg_class.relrowsecurity), "
            "which may hide its rows from the role that runs settlements: "
            "ALTER TABLE " +
            shown + " DISABLE ROW LEVEL SECURITY;");
    for (const auto &rule : names_of(work,
                                     "SELECT quote_ident(rulename) FROM pg_rewrite WHERE ev_class "
                                     "= $1::oid AND rulename <> '_RETURN' ORDER BY rulename",
                                     oid))
        in_the_way.push_back("it has the rule " + printable(rule) +
                             " (pg_rules), which may turn away or redirect the rows written to "
                             "it: DROP RULE " +
                             printable(rule) + " ON " + shown + ";");
    // Internal triggers are left out: the server makes them itself for constraints such as foreign
    // keys.
    for (const auto &trigger : names_of(work,
                                        "SELECT quote_ident(tgname) FROM pg_trigger WHERE tgrelid "
                                        "= $1::oid AND NOT tgisinternal ORDER BY tgname",
                                        oid))
        in_the_way.push_back("it has the trigger " + printable(trigger) +
                             " (pg_trigger, NOT tgisinternal), which may drop or change the rows "
                             "written to it: DROP TRIGGER " +
                             printable(trigger) + " ON " + shown + ";");
    // One side is made a std::string so that the texts are compared; two c_str() results would
    // compare as addresses.
    if (std::string(row[5].c_str()) != row[6].c_str())
        in_the_way.push_back("it is owned by " + printable(row[5].c_str()) + ", not by " +
                             printable(row[6].c_str()) +
                             ", the owner of transaksi_parkir, so that others than the owner of "
                             "the parking data may change what becomes of its rows: ALTER TABLE " +
                             shown + " OWNER TO " + printable(row[7].c_str()) + ";");
    // Ends the transaction before either way out, which leaves the connection free for the next
    // one.
    work.commit();
    if (in_the_way.empty())
        return table;
    std::string message = "the table of claims " + shown +
                          " may hide or change the rows a run writes to it, and a run tells a "
                          "committed report file from one never committed by its claim's row; "
                          "nothing was marked or written. As the owner of the parking tables, "
                          "take away what is in the way:";
    for (const auto &line : in_the_way)
        message += "\n" + line;
    throw RunError(message);
}

// One statement inserts the rows of all claims of a transaction. $1 to $7 are parallel arrays with
// one element per claim, $8 is the folder they share, and $9 and $10 hold each record's content
// and its claim's place, counted from 1. With $10 = {1,1,2} the first claim gets two digests and
// the second one. A claim without records gets an empty array, not null. claimed_in and claimed_at
// are not set here, so the table's defaults fill them.
std::string record_claims_statement(const ClaimsTable &table) {
    return "INSERT INTO " + table +
           " (token, pos, day, file_name, records, total, content_sha256, folder, "
           "record_digests) SELECT c.token, c.pos, c.day, c.file_name, c.records, c.total, "
           "c.content_sha256, $8::text, coalesce(g.digests, '{}') FROM unnest($1::text[], "
           "$2::text[], $3::date[], $4::text[], $5::integer[], $6::bigint[], $7::text[]) WITH "
           "ORDINALITY AS c (token, pos, day, file_name, records, total, content_sha256, n) "
           "LEFT JOIN (SELECT claim, array_agg(" +
           kRecordDigestOfContent +
           " ORDER BY n) AS digests FROM unnest($9::text[], $10::integer[]) WITH ORDINALITY AS "
           "r (rep_content, claim, n) GROUP BY claim) g ON g.claim = c.n";
}

// Has to run in the transaction that inserted the rows, before its commit. On success it returns
// that transaction's id and start, and `failed` equals claims.size(). Otherwise `problem` says
// what is wrong, `failed` is the index of the first claim concerned and the result is empty.
// `problem` must come in empty, as its being empty is what counts as success.
ClaimTransaction read_back_claims(pqxx::transaction_base &work, const ClaimsTable &table,
                                  const std::vector<RecordedClaim> &claims, std::string &problem,
                                  std::size_t &failed) {
    std::vector<std::string> tokens;
    for (const auto &claim : claims)
        tokens.push_back(claim.token);
    // The columns are read by position below, so their order matters. A null record_digests
    // becomes -1, which no number of records equals, while an empty array gives 0 and suits a
    // claim of no records.
    const pqxx::result rows = work.exec_params(
        "SELECT token, pos, day::text, file_name, records::text, total::text, content_sha256, "
        "claimed_in::text, txid_current()::text, " +
            microseconds("claimed_at") + "::text, " + microseconds("now()") +
            "::text, folder, placed_at IS NULL AND placed_from IS NULL, "
            "coalesce(cardinality(record_digests), -1)::text FROM " +
            table + " WHERE token = ANY($1::text[])",
        text_array(tokens));
    std::map<std::string, pqxx::row> by_token;
    ClaimTransaction transaction;
    for (const auto &row : rows) {
        by_token.emplace(row[0].c_str(), row);
        // txid_current() and now() stay the same throughout a transaction, so each row brings the
        // same pair and it does not matter which one is kept last.
        transaction = {row[8].c_str(), row[10].c_str()};
    }
    const std::string of = "the row that records its claim in " + printable(table);
    // The caller's `failed` is itself the loop counter: a break leaves it at the claim that did
    // not read back.
    for (failed = 0; failed < claims.size(); ++failed) {
        const RecordedClaim &claim = claims[failed];
        const auto found = by_token.find(claim.token);
        if (found == by_token.end()) {
            problem = of + " is not there when read back in the same transaction";
            break;
        }
        const pqxx::row &row = found->second;
        std::vector<std::string> differ;
        auto compare = [&](int column, const std::string &value, const char *name) {
            // A null counts as different even where the expected text is empty, which c_str()
            // alone would not tell apart.
            if (row[column].is_null() || row[column].c_str() != value)
                differ.emplace_back(name);
        };
        compare(1, claim.pos, "pos");
        compare(2, claim.day, "day");
        compare(3, claim.file_name, "file_name");
        compare(4, std::to_string(claim.records), "records");
        compare(5, std::to_string(claim.total), "total");
        compare(6, claim.content_sha256, "content_sha256");
        // The row must carry the id of the transaction that is reading it, and below its start:
        // claim_without_row later judges a lost claim by this same pair.
        compare(7, transaction.xid, "claimed_in");
        compare(9, transaction.started, "claimed_at");
        compare(11, claim.folder, "folder");
        // Column 12 is true while neither placing column is set. A fresh claim must be unplaced,
        // because record_placed marks only rows whose placed_at is null.
        if (!row[12].as<bool>())
            differ.emplace_back("placed_at");
        // Compares how many digests were stored with the number of records, not the digests
        // themselves.
        compare(13, std::to_string(claim.records), "record_digests");
        if (!differ.empty()) {
            std::string columns;
            for (const auto &name : differ)
                columns += (columns.empty() ? "" : ", ") + name;
            problem = of + " reads back other values (" + columns + ") in the same transaction";
            break;
        }
    }
    if (problem.empty())
        return transaction;
    problem +=
        ": something hides, drops or changes the rows written to that table (row-level "
        "security, a rule, a trigger), and a later run could not tell that its report "
        "file was committed";
    return {};
}

// Looks a claim up in a transaction of its own, so it sees what is committed. No row gives an
// empty result, which is when claim_without_row has evidence to offer.
std::optional<ClaimRow> committed_claim(pqxx::connection_base &connection, const ClaimsTable &table,
                                        const std::string &token) {
    pqxx::work work(connection);
    const pqxx::result rows = work.exec_params(
        "SELECT file_name, content_sha256, folder, placed_at::text, placed_from FROM " + table +
            " WHERE token = $1",
        token);
    work.commit();
    if (rows.empty())
        return std::nullopt;
    // The three optional fields start empty and are filled only from values that are not null, so
    // "never recorded" stays distinct from an empty text.
    ClaimRow claim{rows[0][0].c_str(), rows[0][1].c_str(), std::nullopt, std::nullopt,
                   std::nullopt};
    // May be present and yet empty: name_batch records an empty text for a file whose identity
    // could not be read.
    if (!rows[0][4].is_null())
        claim.placed_from = rows[0][4].c_str();
    if (!rows[0][2].is_null())
        claim.folder = rows[0][2].c_str();
    if (!rows[0][3].is_null())
        claim.placed_at = rows[0][3].c_str();
    return claim;
}

// Joins the folder's identity and its absolute path with one blank. If the path can't be made
// absolute, it is kept as given instead of throwing. The two functions below split at the first
// blank, so the identity must not hold one, while the path may.
std::string folder_record(const platform::Folder &folder) {
    std::error_code error;
    const auto path = std::filesystem::absolute(folder.path(), error);
    return platform::folder_identity(folder) + " " + (error ? folder.path() : path).string();
}

// Without a blank, find gives npos and the whole record is taken as the identity.
std::string folder_of_record(const std::string &record) {
    return record.substr(0, record.find(' '));
}

// For "ID /srv/day reports" this gives "/srv/day reports", since only the first blank divides; a
// record without one has no path.
std::string path_of_record(const std::string &record) {
    const auto blank = record.find(' ');
    return blank == std::string::npos ? std::string() : record.substr(blank + 1);
}

// `tokens` and `from` run in parallel, one pair per file. Called after the claims' commit and
// before the renames, in a transaction of its own, so no other may be open on the connection. It
// marks all the claims or none.
void record_placed(pqxx::connection_base &connection, const ClaimsTable &table,
                   const std::vector<std::string> &tokens, const std::vector<std::string> &from) {
    pqxx::work work(connection);
    // Durable before any file is renamed, whatever the database sets.
    work.exec0("SET LOCAL synchronous_commit = on");
    // The condition on placed_at keeps a first placing from being overwritten; a claim already
    // placed is simply not counted, which the check below then notices.
    const pqxx::result marked =
        work.exec_params("UPDATE " + table +
                             " c SET placed_at = now(), placed_from = p.from_file FROM "
                             "unnest($1::text[], $2::text[]) p (token, from_file) WHERE c.token = "
                             "p.token AND c.placed_at IS NULL",
                         text_array(tokens), text_array(from));
    // With three tokens and two rows found, the two are rolled back as well, and the caller
    // renames nothing.
    if (marked.affected_rows() != tokens.size()) {
        work.abort();
        throw RunError("the rows of " + printable(table) + " that record " +
                       std::to_string(tokens.size()) + " committed claim(s) are not all there " +
                       "unplaced (" + std::to_string(marked.affected_rows()) +
                       " found): something deleted or changed them after their commit");
    }
    // Only an outcome that can't be known is reworded here; other failures pass on as they are,
    // and name_batch wraps them all in its own message.
    try {
        work.commit();
    } catch (const pqxx::in_doubt_error &) {
        // Kept or not, the next run tells from the pending files
        // themselves (still the very files recorded).
        throw RunError("the database connection was lost while their placing was being recorded");
    }
}

// Gathers two independent kinds of evidence: what became of the transaction, and whether the
// records stand settled in the parking table. Each is skipped when its input is absent, and an SQL
// error in one leaves the other untouched. Failures that are not SQL errors, such as a broken
// connection, go on to the caller.
ClaimWithoutRow claim_without_row(pqxx::connection_base &connection, const ClaimsTable &table,
                                  const std::optional<std::string> &xid,
                                  const std::optional<std::string> &started,
                                  const std::optional<Day> &day,
                                  const std::vector<std::string> &records) {
    ClaimWithoutRow evidence;
    if (xid) {
        // An id the server has not handed out yet is one it never began (or
        // forgot in a crash, which a committed one never is); txid_status
        // is asked only below it, where it has an answer.
        evidence.transaction = "no longer known";
        try {
            pqxx::work work(connection);
            // With a snapshot xmax of 900, id 950 was never begun, while 870 is put to
            // txid_status. That gives null for a transaction too old to be remembered, hence the
            // coalesce.
            const pqxx::row row = work.exec_params1(
                "SELECT CASE WHEN $1::bigint >= txid_snapshot_xmax(txid_current_snapshot()) THEN "
                "'never begun' ELSE coalesce(txid_status($1::bigint), 'no longer known') END",
                *xid);
            // Has to end here, because `rows` below opens another transaction on the same
            // connection.
            work.commit();
            const std::string status = row[0].c_str();
            // Set before the second query, so that an error there leaves the status already
            // learned in place.
            evidence.transaction = status == "aborted" ? "rolled back" : status;
            if (status == "committed" && started) {
                // Committed: the claim's own, unless its claims rows all
                // started at another moment.
                pqxx::work rows(connection);
                // True only when rows with this id exist and none has the claim's start. Three
                // rows that all started at another moment make the id another's; one match among
                // them, or no rows at all, leaves it "committed".
                const pqxx::row own = rows.exec_params1(
                    "SELECT count(*) > 0 AND count(*) FILTER (WHERE " + microseconds("claimed_at") +
                        " = $2::bigint) = 0 FROM " + table + " WHERE claimed_in = $1::bigint",
                    *xid, *started);
                rows.commit();
                if (own[0].as<bool>())
                    evidence.transaction = "another's";
            }
        } catch (const pqxx::sql_error &) {
            // An id the server can't tell about: no evidence.
        }
        // Only these three prove that the claim was not committed. "in progress", "committed" and
        // "no longer known" leave it false.
        evidence.rolled_back = evidence.transaction == "rolled back" ||
                               evidence.transaction == "never begun" ||
                               evidence.transaction == "another's";
    }
    // The same content may occur more than once, and the query counts distinct contents: A, A, B
    // must be compared as 2, not 3.
    const std::set<std::string> distinct(records.begin(), records.end());
    if (day && !distinct.empty()) {
        try {
            pqxx::work work(connection);
            // The day is a half-open range: for 2018-10-30, from that date up to but not including
            // 2018-10-31, so an exit at midnight belongs to one day only.
            const pqxx::row row = work.exec_params1(
                "SELECT count(*) FILTER (WHERE rep_has_settle = 1), count(DISTINCT rep_content) "
                "FROM transaksi_parkir WHERE rep_content = ANY($1::text[]) AND waktu_keluar >= $2 "
                "AND waktu_keluar < $3",
                text_array(std::vector<std::string>(distinct.begin(), distinct.end())),
                iso_text(*day), iso_text(next_day(*day)));
            work.commit();
            // Counts settled rows, not contents: two settled rows with the same content give 2.
            // `all_found` goes by distinct contents, settled or not.
            evidence.settled = row[0].as<std::int64_t>();
            evidence.all_found = row[1].as<std::size_t>() == distinct.size();
        } catch (const pqxx::sql_error &) {
            // Records the database can't take (not its encoding): no evidence.
        }
    }
    return evidence;
}

// Made of the server cluster's identifier and the database's name, so two databases of one cluster
// differ, and a renamed database gets a new identity.
std::string database_identity(pqxx::connection_base &connection) {
    pqxx::work work(connection);
    const pqxx::row row =
        work.exec1("SELECT system_identifier::text, current_database() FROM pg_control_system()");
    work.commit();
    // The identifier is all digits, so the slash keeps it apart from the name without ambiguity.
    // The first 16 hex digits of the digest, 64 bits, are kept.
    return sha256_hex(std::string(row[0].c_str()) + "/" + row[1].c_str()).substr(0, 16);
}

}  // namespace gatetally
