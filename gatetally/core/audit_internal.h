// The pieces of the audit and of the look-up of a payment's file that their
// files share: the read-only connection, the table of claims, the rows of
// claims and payments as the audit keeps them, and the lines of a report
// file. Only the audit's own sources include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit.h"
#include "claims.h"
#include "database.h"
#include "printable.h"

namespace gatetally::audit_internal {

// The largest report file read: far beyond any group's.
inline constexpr std::size_t kLargestReportFile = std::size_t{1} << 30;

using ReadOnly = pqxx::transaction<pqxx::isolation_level::repeatable_read, pqxx::read_only>;

// The connection of an audit or a look-up: the run's settings, the run lock
// taken shared (a run holds it alone, so neither waits for the other), and
// no claiming session of a stopped run left that could still commit.
std::unique_ptr<Connection> open_for_reading(const RunPaths &paths, RunObserver &observer);

// The table of claims as the run names it, beside transaksi_parkir, whatever
// the session's search_path finds first; throws when it is not there or the
// role may not read it.
ClaimsTable check_claims_readable(pqxx::transaction_base &work);

// The database's failures in the tool's words; its own errors pass.
template <typename Work>
auto as_run_error(Work &&work) -> decltype(work()) {
    try {
        return work();
    } catch (const RunError &) {
        throw;
    } catch (const pqxx::broken_connection &e) {
        throw RunError("the database connection broke: " + database_failure(e));
    } catch (const pqxx::failure &e) {
        throw RunError("database error: " + readable_message(e.what()));
    } catch (const std::exception &e) {
        throw RunError(readable_message(e.what()));
    }
}

std::string text_of(const pqxx::field &field);

struct Claim {
    std::string token, claimed_at, pos, day, file_name, sha256;
    std::int64_t records = 0, total = 0;
};

// The claims of the table `table` (check_claims_readable).
std::string claims_query(const ClaimsTable &table);

Claim claim_of(const pqxx::row &row);

// A report file split at its CR LF line ends; a last line without one is a
// line too.
std::vector<std::string_view> lines_of(std::string_view bytes);

std::string group_key(const std::string &pos, const std::string &day);

PaymentRef payment_of(const pqxx::row &row);

// The report files that `places` names, each once.
std::size_t distinct_files(const std::vector<FilePlace> &places);

}  // namespace gatetally::audit_internal
