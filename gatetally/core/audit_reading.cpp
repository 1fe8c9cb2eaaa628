// The reading side of the audit and of the look-up: the connection that
// reads (the run lock taken shared, no claiming session of a stopped run
// left), the table of claims found and readable, and the rows of claims and
// payments and the lines of report files as the audit keeps them.
#include <set>

#include "audit_internal.h"
#include "pending.h"
#include "server_file.h"

namespace gatetally::audit_internal {

namespace {

// What an audit that finds a run going on says.
constexpr const char *kAuditRunInProgress =
    "a settlement run is in progress on this database (from this or another computer); an "
    "audit now would see it half-way, so nothing was looked at. Audit again once it has ended";

}  // namespace

// The connection of an audit or a look-up: the run's settings, the run lock
// taken shared (a run holds it alone, so neither waits for the other), and
// no claiming session of a stopped run left that could still commit.
std::unique_ptr<Connection> open_for_reading(const RunPaths &paths, RunObserver &observer) {
    const ConnectionSettings settings = connection_settings(paths, observer);
    auto connection = open_connection(settings);
    setup_session(*connection);
    bool locked = false;
    {
        pqxx::nontransaction session(*connection);
        locked =
            session.exec_params1("SELECT pg_try_advisory_lock_shared($1::bigint)", kRunLockKey)[0]
                .as<bool>();
    }
    if (!locked)
        throw RunError(kAuditRunInProgress);
    wait_for_earlier_claims(*connection);
    return connection;
}

// The table of claims as the run names it, beside transaksi_parkir, whatever
// the session's search_path finds first; throws when it is not there or the
// role may not read it.
ClaimsTable check_claims_readable(pqxx::transaction_base &work) {
    const std::optional<ClaimsTable> table = claims_table_name(work);
    if (!table)
        throw RunError(
            "the database has no table transaksi_parkir (along the session's search_path), "
            "beside which the table gatetally_claims is looked for: there is nothing to audit "
            "against");
    const std::string shown = printable(*table);
    const pqxx::row row = work.exec_params1(
        "SELECT t IS NOT NULL, t IS NOT NULL AND has_table_privilege(t, 'SELECT'), "
        "quote_ident(current_user) FROM to_regclass($1) t",
        *table);
    if (!row[0].as<bool>())
        throw RunError("the database has no table " + shown +
                       ", in which each settled group's claim is recorded: there is nothing to "
                       "audit against");
    if (!row[1].as<bool>())
        throw RunError("the role " + printable(row[2].c_str()) + " may not read the table " +
                       shown + ": GRANT SELECT ON " + shown + " TO " + printable(row[2].c_str()) +
                       ";");
    return *table;
}

std::string text_of(const pqxx::field &field) {
    return field.is_null() ? std::string() : std::string(field.c_str(), field.size());
}

// The claims of the table `table` (check_claims_readable).
std::string claims_query(const ClaimsTable &table) {
    return "SELECT token, claimed_at::text, pos, day::text, file_name, records, total, "
           "content_sha256 FROM " +
           table;
}

Claim claim_of(const pqxx::row &row) {
    Claim claim;
    claim.token = text_of(row[0]);
    claim.claimed_at = text_of(row[1]);
    claim.pos = text_of(row[2]);
    claim.day = text_of(row[3]);
    claim.file_name = text_of(row[4]);
    claim.records = row[5].as<std::int64_t>();
    claim.total = row[6].as<std::int64_t>();
    claim.sha256 = text_of(row[7]);
    return claim;
}

// A report file split at its CR LF line ends; a last line without one is a
// line too.
std::vector<std::string_view> lines_of(std::string_view bytes) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(at));
            break;
        }
        lines.push_back(bytes.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

std::string group_key(const std::string &pos, const std::string &day) {
    return pos + '\x1f' + day;
}

PaymentRef payment_of(const pqxx::row &row) {
    PaymentRef payment;
    payment.pos = text_of(row[0]);
    payment.exit_time = text_of(row[2]);
    payment.plate = text_of(row[3]);
    payment.has_record = !row[4].is_null();
    payment.record = text_of(row[4]);
    return payment;
}

std::size_t distinct_files(const std::vector<FilePlace> &places) {
    std::set<std::string> files;
    for (const auto &place : places)
        files.insert(place.file);
    return files.size();
}

}  // namespace gatetally::audit_internal
