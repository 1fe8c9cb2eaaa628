// The audit of a database's claims against its report folder and its
// payments, and the look-up of a payment's file. Nothing here writes: every
// statement runs in one read-only transaction of one snapshot, taken while
// the run lock is held shared.
#include "audit.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "claims.h"
#include "database.h"
#include "digest.h"
#include "pending.h"
#include "platform.h"
#include "printable.h"
#include "report_file.h"
#include "server_file.h"

namespace gatetally {

namespace {

// Rows of payments fetched at a time.
constexpr int kPaymentsBatch = 10000;

// The largest report file read: far beyond any group's.
constexpr std::size_t kLargestReportFile = std::size_t{1} << 30;

// What an audit that finds a run going on says.
constexpr const char *kAuditRunInProgress =
    "a settlement run is in progress on this database (from this or another computer); an "
    "audit now would see it half-way, so nothing was looked at. Audit again once it has ended";

using ReadOnly = pqxx::transaction<pqxx::isolation_level::repeatable_read, pqxx::read_only>;

// The connection of an audit or a look-up: the run's settings, the run lock
// taken shared (a run holds it alone, so neither waits for the other), and
// no claiming session of a stopped run left that could still commit.
std::unique_ptr<Connection> open_for_reading(const RunPaths &paths, RunObserver &observer) {
    ConnectionSettings settings{{}, paths.conninfo, paths.user};
    if (!paths.conninfo) {
        settings.server = read_server_file(paths.server_file);
        if (auto warning = server_file_warning(paths.server_file, settings.server))
            observer.warning(*warning);
    }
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

std::string text_of(const pqxx::field &field) {
    return field.is_null() ? std::string() : std::string(field.c_str(), field.size());
}

struct Claim {
    std::string token, claimed_at, pos, day, file_name, sha256;
    std::int64_t records = 0, total = 0;
};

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

// The name of a report file as runs name them: day and time (12 digits), a
// group index, merchant and terminal, "01001.txt".
bool is_report_name(std::string_view name) {
    constexpr std::string_view kEnd = "01001.txt";
    if (name.size() < 47 || name.substr(name.size() - kEnd.size()) != kEnd)
        return false;
    return std::all_of(name.begin(), name.begin() + 12,
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::string group_key(const std::string &pos, const std::string &day) {
    return pos + '\x1f' + day;
}

// One (POS, day) that claims were made for: the lines of its files and its
// payments, by record.
// Only what a difference needs is kept of a payment: a settled one takes a
// line of its record (nothing kept), only those beyond the lines are kept, and
// unsettled ones only where their record has lines.
struct Line {
    std::uint32_t file = 0;  // in the names of the files read
    std::uint32_t line = 0;
};
struct RecordLines {
    std::vector<Line> places;
    std::size_t settled = 0;  // settled payments that took one of them
    std::vector<PaymentRef> unsettled;
};
struct ClaimedGroup {
    std::string pos, day;
    // Keyed by views into the bytes of the files read, which stay held.
    std::map<std::string_view, RecordLines> lines;
    std::map<std::string, std::vector<PaymentRef>> beyond_lines;  // settled, in no file
    std::vector<PaymentRef> settled_without_record;
    std::optional<std::size_t> missing;  // the finding of a file of it that is missing
};

// Every payment the audit looks at: settled ones, and those with a record.
constexpr const char *kPaymentsQuery =
    "SELECT id_pintu_keluar::text, date(waktu_keluar)::text, waktu_keluar::text, no_pol, "
    "rep_content, coalesce(rep_has_settle, 0) = 1, coalesce(rep_content <> '' and rep_bank <> "
    "'9', false), coalesce(cara_bayar = 3, false) FROM transaksi_parkir WHERE waktu_keluar IS NOT "
    "NULL AND (rep_has_settle = 1 OR rep_content <> '') ORDER BY waktu_keluar, 1, no_pol, "
    "rep_content";

PaymentRef payment_of(const pqxx::row &row) {
    PaymentRef payment;
    payment.pos = text_of(row[0]);
    payment.exit_time = text_of(row[2]);
    payment.plate = text_of(row[3]);
    payment.has_record = !row[4].is_null();
    payment.record = text_of(row[4]);
    return payment;
}

std::vector<FilePlace> places_of(const std::vector<Line> &lines,
                                 const std::vector<std::string> &names) {
    std::vector<FilePlace> places;
    for (const Line &line : lines)
        places.push_back(FilePlace{names[line.file], line.line});
    return places;
}

std::size_t distinct_files(const std::vector<FilePlace> &places) {
    std::set<std::string> files;
    for (const auto &place : places)
        files.insert(place.file);
    return files.size();
}

// A claim's file against the claim: its bytes, header, count and total.
std::optional<AuditFinding> check_file(const Claim &claim, const std::string &bytes,
                                       const std::vector<std::string_view> &lines) {
    AuditFinding found;
    found.kind = AuditFinding::Kind::changed_file;
    found.file = claim.file_name;
    found.token = claim.token;
    found.claimed_at = claim.claimed_at;
    found.pos = claim.pos;
    found.day = claim.day;
    found.claim_records = claim.records;
    found.claim_total = claim.total;
    found.claim_sha256 = claim.sha256;
    found.file_sha256 = sha256_hex(bytes);
    found.file_header = lines.empty() ? std::string() : std::string(lines.front());
    found.file_records = lines.empty() ? 0 : static_cast<std::int64_t>(lines.size() - 1);
    for (std::size_t i = 1; i < lines.size(); ++i)
        found.file_total += ExtractAmount(lines[i]).value_or(0);
    const std::string header = report_header(
        static_cast<std::size_t>(std::max<std::int64_t>(claim.records, 0)), claim.total);
    const bool ends_well = bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0;
    if (found.file_sha256 == claim.sha256 && found.file_header == header &&
        found.file_records == claim.records && found.file_total == claim.total && ends_well)
        return std::nullopt;
    return found;
}

}  // namespace

AuditReport audit(const AuditSettings &settings, RunObserver &observer) {
    return as_run_error([&] {
        AuditReport report;
        report.folder = settings.paths.report_dir.string();
        auto connection = open_for_reading(settings.paths, observer);
        if (!std::filesystem::is_directory(settings.paths.report_dir))
            throw RunError("the report folder " + printable(report.folder) + " does not exist");
        const platform::Folder folder(settings.paths.report_dir);
        const std::string identity = database_identity(*connection);

        ReadOnly work(*connection, "audit");
        const ClaimsTable table = check_claims_readable(work);
        report.database = text_of(work.exec1("SELECT current_database()")[0]);
        std::vector<Claim> claims;
        for (const auto &row :
             work.exec(claims_query(table) + " ORDER BY day, pos, claimed_at, token"))
            claims.push_back(claim_of(row));
        report.claims = claims.size();

        std::map<std::string, ClaimedGroup> groups;
        std::map<std::string, std::vector<std::size_t>> claims_of_file;
        for (std::size_t i = 0; i < claims.size(); ++i) {
            ClaimedGroup &group = groups[group_key(claims[i].pos, claims[i].day)];
            group.pos = claims[i].pos;
            group.day = claims[i].day;
            claims_of_file[claims[i].file_name].push_back(i);
        }

        // The folder, listed once; each claimed file read once.
        std::vector<AuditFinding> file_findings(claims.size());
        std::vector<bool> has_finding(claims.size(), false), present(claims.size(), false);
        std::vector<AuditFinding> folder_findings;
        std::vector<std::string> not_ours;
        std::deque<std::string> held_bytes;  // of the files read, for the records' views
        std::vector<std::string> read_names;
        for (const std::string &name : platform::names_ending_with(folder, "")) {
            const auto claimed = claims_of_file.find(name);
            if (claimed != claims_of_file.end()) {
                std::optional<std::string> bytes;
                try {
                    bytes = platform::read_whole_file(folder, name, kLargestReportFile);
                } catch (const std::exception &e) {
                    // There, but not to be read: named with the reason.
                    for (const std::size_t i : claimed->second) {
                        present[i] = true;
                        has_finding[i] = true;
                        AuditFinding &found = file_findings[i];
                        found = AuditFinding{};
                        found.kind = AuditFinding::Kind::changed_file;
                        found.file = name;
                        found.token = claims[i].token;
                        found.claimed_at = claims[i].claimed_at;
                        found.pos = claims[i].pos;
                        found.day = claims[i].day;
                        found.claim_records = claims[i].records;
                        found.claim_total = claims[i].total;
                        found.claim_sha256 = claims[i].sha256;
                        found.file_readable = false;
                        found.unreadable = readable_message(e.what());
                    }
                    continue;
                }
                if (!bytes)
                    continue;  // gone since the listing: missing
                ++report.files_read;
                const std::string &held = held_bytes.emplace_back(std::move(*bytes));
                const auto file_index = static_cast<std::uint32_t>(read_names.size());
                read_names.push_back(name);
                const std::vector<std::string_view> lines = lines_of(held);
                bool lines_taken = false;
                for (const std::size_t i : claimed->second) {
                    present[i] = true;
                    if (auto found = check_file(claims[i], held, lines)) {
                        file_findings[i] = std::move(*found);
                        has_finding[i] = true;
                    }
                    if (lines_taken)
                        continue;
                    // The file's records as they stand, for the payments of
                    // its group.
                    lines_taken = true;
                    ClaimedGroup &group = groups[group_key(claims[i].pos, claims[i].day)];
                    for (std::size_t n = 1; n < lines.size(); ++n)
                        group.lines[lines[n]].places.push_back(
                            Line{file_index, static_cast<std::uint32_t>(n + 1)});
                }
                continue;
            }
            if (const auto pending = parse_pending_name(name)) {
                if (pending->database == identity) {
                    AuditFinding found;
                    found.kind = AuditFinding::Kind::pending_file;
                    found.file = name;
                    folder_findings.push_back(std::move(found));
                } else {
                    ++report.other_databases_files;
                }
                continue;
            }
            if (is_report_name(name))
                not_ours.push_back(name);
            else
                ++report.other_files;
        }
        // Files that no claim of this database made: another database's
        // when one of its claims names it (its claims read after the
        // listing, so that a file it named before then has its commit seen).
        std::set<std::string> others_files;
        if (!not_ours.empty())
            for (std::size_t k = 0; k < settings.other_databases.size(); ++k)
                try {
                    const std::string &other = settings.other_databases[k];
                    auto other_connection = open_connection(ConnectionSettings{{}, other, {}});
                    setup_session(*other_connection);
                    ReadOnly other_work(*other_connection, "audit");
                    const ClaimsTable other_table = check_claims_readable(other_work);
                    for (const auto &row : other_work.exec("SELECT file_name FROM " + other_table))
                        others_files.insert(text_of(row[0]));
                    other_work.commit();
                } catch (const RunError &e) {
                    throw RunError("the other database " + std::to_string(k + 1) +
                                   " (--other-database): " + e.what());
                }
        for (const std::string &name : not_ours) {
            if (others_files.count(name) > 0) {
                ++report.other_databases_files;
                continue;
            }
            AuditFinding found;
            found.kind = AuditFinding::Kind::unclaimed_file;
            found.file = name;
            folder_findings.push_back(std::move(found));
        }

        for (std::size_t i = 0; i < claims.size(); ++i) {
            if (present[i])
                continue;
            AuditFinding &found = file_findings[i];
            found.kind = AuditFinding::Kind::missing_file;
            found.file = claims[i].file_name;
            found.token = claims[i].token;
            found.claimed_at = claims[i].claimed_at;
            found.pos = claims[i].pos;
            found.day = claims[i].day;
            found.claim_records = claims[i].records;
            found.claim_total = claims[i].total;
            found.claim_sha256 = claims[i].sha256;
            has_finding[i] = true;
        }
        for (std::size_t i = 0; i < claims.size(); ++i)
            if (has_finding[i]) {
                ClaimedGroup &group = groups[group_key(claims[i].pos, claims[i].day)];
                if ((file_findings[i].kind == AuditFinding::Kind::missing_file ||
                     !file_findings[i].file_readable) &&
                    !group.missing)
                    group.missing = report.findings.size();
                report.findings.push_back(std::move(file_findings[i]));
            }
        for (auto &found : folder_findings)
            report.findings.push_back(std::move(found));

        // The payments, each in its group, a batch of rows at a time, in
        // the snapshot of the claims.
        std::map<std::pair<std::string, std::string>, std::size_t> unclaimed;  // (day, POS)
        pqxx::icursorstream stream(work, kPaymentsQuery, "audit_payments", kPaymentsBatch);
        for (pqxx::result batch; stream >> batch;)
            for (const auto &row : batch) {
                const std::string pos = text_of(row[0]), day = text_of(row[1]);
                const bool settled = row[5].as<bool>(), carried = row[6].as<bool>(),
                           card = row[7].as<bool>();
                const auto group = groups.find(group_key(pos, day));
                if (group == groups.end()) {
                    if (settled && card)
                        ++unclaimed[{day, pos}];
                    continue;
                }
                if (settled)
                    ++report.payments_checked;
                if (settled && row[4].is_null()) {
                    group->second.settled_without_record.push_back(payment_of(row));
                    continue;
                }
                if (!carried)
                    continue;
                const std::string_view record(row[4].c_str(), row[4].size());
                const auto lines = group->second.lines.find(record);
                if (settled) {
                    if (lines != group->second.lines.end() &&
                        lines->second.settled < lines->second.places.size())
                        ++lines->second.settled;
                    else
                        group->second.beyond_lines[std::string(record)].push_back(payment_of(row));
                } else if (lines != group->second.lines.end()) {
                    lines->second.unsettled.push_back(payment_of(row));
                }
            }
        work.commit();

        // Groups in the order of their day, then POS, as the claims are.
        std::vector<ClaimedGroup *> ordered;
        for (auto &[key, group] : groups)
            ordered.push_back(&group);
        std::sort(ordered.begin(), ordered.end(), [](const ClaimedGroup *a, const ClaimedGroup *b) {
            return std::tie(a->day, a->pos) < std::tie(b->day, b->pos);
        });
        for (ClaimedGroup *group : ordered) {
            std::set<std::string_view> records;
            for (const auto &[record, lines] : group->lines)
                records.insert(record);
            for (const auto &[record, list] : group->beyond_lines)
                records.insert(record);
            const RecordLines no_lines;
            for (const std::string_view record : records) {
                const auto lines_at = group->lines.find(record);
                const RecordLines &lines =
                    lines_at == group->lines.end() ? no_lines : lines_at->second;
                // More settled payments than lines: the rest are in no file.
                if (const auto beyond = group->beyond_lines.find(std::string(record));
                    beyond != group->beyond_lines.end())
                    for (const PaymentRef &payment : beyond->second) {
                        if (group->missing) {
                            ++report.findings[*group->missing].unfiled_payments;
                            continue;
                        }
                        AuditFinding found;
                        found.kind = AuditFinding::Kind::settled_in_no_file;
                        found.payment = payment;
                        report.findings.push_back(std::move(found));
                    }
                if (lines.places.size() <= lines.settled)
                    continue;
                const std::vector<FilePlace> places = places_of(lines.places, read_names);
                const auto &unsettled = lines.unsettled;
                std::size_t extra = lines.places.size() - lines.settled;
                const std::size_t reopened = std::min(extra, unsettled.size());
                for (std::size_t k = 0; k < reopened; ++k) {
                    AuditFinding found;
                    found.kind = AuditFinding::Kind::reopened;
                    found.payment = unsettled[k];
                    found.places = places;
                    report.findings.push_back(std::move(found));
                }
                extra -= reopened;
                if (extra == 0)
                    continue;
                AuditFinding found;
                found.kind = distinct_files(places) > 1 ? AuditFinding::Kind::in_two_files
                                                        : AuditFinding::Kind::line_without_payment;
                found.record = std::string(record);
                found.places = places;
                found.payments = lines.settled;
                report.findings.push_back(std::move(found));
            }
            for (const auto &payment : group->settled_without_record) {
                AuditFinding found;
                found.kind = AuditFinding::Kind::settled_in_no_file;
                found.payment = payment;
                report.findings.push_back(std::move(found));
            }
        }
        for (const auto &[day_pos, count] : unclaimed) {
            AuditFinding found;
            found.kind = AuditFinding::Kind::settled_without_claim;
            found.day = day_pos.first;
            found.pos = day_pos.second;
            found.payments = count;
            report.findings.push_back(std::move(found));
        }
        return report;
    });
}

bool FindReport::all_filed() const {
    if (payments.empty())
        return false;
    return std::all_of(payments.begin(), payments.end(), [](const FoundPayment &found) {
        return std::any_of(found.places.begin(), found.places.end(),
                           [](const FoundPayment::Place &place) { return !place.file_missing; });
    });
}

FindReport find_payment(const RunPaths &paths, const PaymentKey &key, RunObserver &observer) {
    return as_run_error([&] {
        FindReport report;
        auto connection = open_for_reading(paths, observer);
        if (!std::filesystem::is_directory(paths.report_dir))
            throw RunError("the report folder " + printable(paths.report_dir.string()) +
                           " does not exist");
        const platform::Folder folder(paths.report_dir);
        ReadOnly work(*connection, "find");
        const ClaimsTable table = check_claims_readable(work);
        const std::string columns =
            "SELECT id_pintu_keluar::text, date(waktu_keluar)::text, waktu_keluar::text, no_pol, "
            "rep_content, coalesce(rep_has_settle, 0) = 1 FROM transaksi_parkir WHERE ";
        const std::string order = " ORDER BY waktu_keluar, 1, no_pol, rep_content";
        pqxx::result rows;
        switch (key.by) {
            case PaymentKey::By::record:
                report.key_text = "record \"" + printable(key.first) + "\"";
                rows = work.exec_params(columns + "rep_content = $1" + order, key.first);
                break;
            case PaymentKey::By::pos_and_exit_time:
                report.key_text =
                    "POS " + printable(key.first) + ", exit time " + printable(key.second);
                rows = work.exec_params(
                    columns + "id_pintu_keluar::text = $1 AND waktu_keluar = $2" + order, key.first,
                    key.second);
                break;
            case PaymentKey::By::plate_and_day:
                report.key_text =
                    "plate " + printable(key.first) + ", day " + printable(key.second);
                rows = work.exec_params(columns +
                                            "no_pol = $1 AND waktu_keluar >= $2::date AND "
                                            "waktu_keluar < $2::date + 1" +
                                            order,
                                        key.first, key.second);
                break;
        }
        // The claims of each payment's group, and each of their files read
        // once.
        std::map<std::string, std::vector<Claim>> claims_of_group;
        std::map<std::string, std::optional<std::vector<std::string>>> files;
        for (const auto &row : rows) {
            FoundPayment found;
            found.payment = payment_of(row);
            found.settled = row[5].as<bool>();
            const std::string day = text_of(row[1]);
            const std::string group = group_key(found.payment.pos, day);
            auto claims = claims_of_group.find(group);
            if (claims == claims_of_group.end()) {
                std::vector<Claim> list;
                for (const auto &claim_row : work.exec_params(
                         claims_query(table) + " WHERE pos = $1 AND day = $2::date ORDER BY "
                                               "claimed_at, token",
                         found.payment.pos, day))
                    list.push_back(claim_of(claim_row));
                claims = claims_of_group.emplace(group, std::move(list)).first;
            }
            if (found.payment.has_record && !found.payment.record.empty())
                for (const Claim &claim : claims->second) {
                    auto file = files.find(claim.file_name);
                    if (file == files.end()) {
                        std::optional<std::vector<std::string>> lines;
                        if (platform::entry_at(folder, claim.file_name) ==
                            platform::Entry::regular_file)
                            if (auto bytes = platform::read_whole_file(folder, claim.file_name,
                                                                       kLargestReportFile)) {
                                lines.emplace();
                                for (const std::string_view line : lines_of(*bytes))
                                    lines->emplace_back(line);
                            }
                        file = files.emplace(claim.file_name, std::move(lines)).first;
                    }
                    if (!file->second) {
                        found.places.push_back(
                            {claim.file_name, 0, claim.token, claim.claimed_at, true});
                        continue;
                    }
                    for (std::size_t n = 1; n < file->second->size(); ++n)
                        if ((*file->second)[n] == found.payment.record)
                            found.places.push_back(
                                {claim.file_name, n + 1, claim.token, claim.claimed_at, false});
                }
            report.payments.push_back(std::move(found));
        }
        work.commit();
        return report;
    });
}

namespace {

// `item` added to a list of items joined by `separator`.
void add_item(std::string &list, const char *separator, const std::string &item) {
    if (!list.empty())
        list += separator;
    list += item;
}

std::string quoted_record(const std::string &record) {
    return "\"" + printable(record) + "\"";
}

std::string places_text(const std::vector<FilePlace> &places) {
    std::string text;
    for (const auto &place : places)
        add_item(text, ", ", printable(place.file) + " line " + std::to_string(place.line));
    return text;
}

std::string payment_text(const PaymentRef &payment) {
    return "POS " + printable(payment.pos) + ", exit " + printable(payment.exit_time) + ", plate " +
           (payment.plate.empty() ? std::string("-") : printable(payment.plate)) + ", record " +
           (payment.has_record ? quoted_record(payment.record) : "NULL");
}

std::string claim_text(const AuditFinding &found) {
    return "claim " + printable(found.token) + " of " + printable(found.claimed_at) + ", POS " +
           printable(found.pos) + ", day " + printable(found.day) + ", " +
           std::to_string(found.claim_records) + " records, total " +
           std::to_string(found.claim_total);
}

std::string finding_text(const AuditFinding &found) {
    using Kind = AuditFinding::Kind;
    switch (found.kind) {
        case Kind::missing_file: {
            std::string text =
                "missing file: " + printable(found.file) + " (" + claim_text(found) + ")";
            if (found.unfiled_payments > 0)
                text += "; " + std::to_string(found.unfiled_payments) +
                        " settled payment(s) of its POS and day are in no other file";
            return text;
        }
        case Kind::changed_file: {
            if (!found.file_readable)
                return "changed file: " + printable(found.file) + " (" + claim_text(found) +
                       "): it can't be read: " + found.unreadable +
                       (found.unfiled_payments > 0
                            ? "; " + std::to_string(found.unfiled_payments) +
                                  " settled payment(s) of its POS and day are in no other file"
                            : std::string());
            std::string text = "changed file: " + printable(found.file) + " (" + claim_text(found) +
                               "): SHA-256 " + found.file_sha256;
            if (found.file_sha256 != found.claim_sha256)
                text += ", the claim's " + printable(found.claim_sha256);
            else
                text += " as claimed";
            text += "; header " + quoted_record(found.file_header) + ", " +
                    std::to_string(found.file_records) + " records, total " +
                    std::to_string(found.file_total);
            return text;
        }
        case Kind::unclaimed_file:
            return "file no claim made: " + printable(found.file);
        case Kind::pending_file:
            return "pending file: " + printable(found.file) +
                   " (left by a run that stopped; the next run resolves it)";
        case Kind::settled_in_no_file:
            return "settled, in no file: " + payment_text(found.payment);
        case Kind::in_two_files:
            return "record in " + std::to_string(distinct_files(found.places)) + " files for " +
                   std::to_string(found.payments) +
                   " settled payment(s): " + quoted_record(found.record) + " at " +
                   places_text(found.places);
        case Kind::reopened:
            return "unsettled again: " + payment_text(found.payment) + " at " +
                   places_text(found.places);
        case Kind::line_without_payment:
            return "no payment of its POS and day: " + quoted_record(found.record) + " at " +
                   places_text(found.places);
        case Kind::settled_without_claim:
            return "settled without a claim: day " + printable(found.day) + ", POS " +
                   printable(found.pos) + ": " + std::to_string(found.payments) +
                   " card payment(s)";
    }
    return {};
}

const char *kind_name(AuditFinding::Kind kind) {
    using Kind = AuditFinding::Kind;
    switch (kind) {
        case Kind::missing_file:
            return "missing_file";
        case Kind::changed_file:
            return "changed_file";
        case Kind::unclaimed_file:
            return "unclaimed_file";
        case Kind::pending_file:
            return "pending_file";
        case Kind::settled_in_no_file:
            return "settled_in_no_file";
        case Kind::in_two_files:
            return "in_two_files";
        case Kind::reopened:
            return "reopened";
        case Kind::line_without_payment:
            return "line_without_payment";
        case Kind::settled_without_claim:
            return "settled_without_claim";
    }
    return "";
}

// A JSON string of an outside text, escaped with printable() first: the
// same characters as in the readable report.
std::string json(const std::string &text) {
    std::string out = "\"";
    for (const char c : printable(text)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

class JsonObject {
  public:
    JsonObject &text(const char *name, const std::string &value) { return raw(name, json(value)); }
    JsonObject &number(const char *name, std::int64_t value) {
        return raw(name, std::to_string(value));
    }
    JsonObject &raw(const char *name, const std::string &value) {
        body_ += (body_.empty() ? "" : ",") + std::string("\"") + name + "\":" + value;
        return *this;
    }
    std::string str() const { return "{" + body_ + "}"; }

  private:
    std::string body_;
};

std::string json_places(const std::vector<FilePlace> &places) {
    std::string out;
    for (const auto &place : places)
        add_item(out, ",",
                 JsonObject()
                     .text("file", place.file)
                     .number("line", static_cast<std::int64_t>(place.line))
                     .str());
    return "[" + out + "]";
}

std::string json_payment(const PaymentRef &payment) {
    JsonObject object;
    object.text("pos", payment.pos).text("exit_time", payment.exit_time);
    object.raw("plate", payment.plate.empty() ? "null" : json(payment.plate));
    object.raw("record", payment.has_record ? json(payment.record) : "null");
    return object.str();
}

std::string finding_json(const AuditFinding &found) {
    using Kind = AuditFinding::Kind;
    JsonObject object;
    object.raw("kind", std::string("\"") + kind_name(found.kind) + "\"");
    switch (found.kind) {
        case Kind::missing_file:
        case Kind::changed_file:
            object.text("file", found.file)
                .text("token", found.token)
                .text("claimed_at", found.claimed_at)
                .text("pos", found.pos)
                .text("day", found.day)
                .number("claim_records", found.claim_records)
                .number("claim_total", found.claim_total)
                .text("claim_sha256", found.claim_sha256);
            if (found.kind == Kind::missing_file) {
                object.number("unfiled_payments",
                              static_cast<std::int64_t>(found.unfiled_payments));
                break;
            }
            object.text("file_sha256", found.file_sha256)
                .text("file_header", found.file_header)
                .number("file_records", found.file_records)
                .number("file_total", found.file_total);
            break;
        case Kind::unclaimed_file:
        case Kind::pending_file:
            object.text("file", found.file);
            break;
        case Kind::settled_in_no_file:
            object.raw("payment", json_payment(found.payment));
            break;
        case Kind::reopened:
            object.raw("payment", json_payment(found.payment))
                .raw("places", json_places(found.places));
            break;
        case Kind::in_two_files:
        case Kind::line_without_payment:
            object.text("record", found.record)
                .number("settled_payments", static_cast<std::int64_t>(found.payments))
                .raw("places", json_places(found.places));
            break;
        case Kind::settled_without_claim:
            object.text("day", found.day)
                .text("pos", found.pos)
                .number("payments", static_cast<std::int64_t>(found.payments));
            break;
    }
    return object.str();
}

}  // namespace

std::vector<std::string> audit_text(const AuditReport &report) {
    std::vector<std::string> lines;
    lines.push_back("audit of the database " + printable(report.database) +
                    " and the report folder " + printable(report.folder));
    lines.push_back(std::to_string(report.claims) + " claims, " +
                    std::to_string(report.files_read) + " report files read, " +
                    std::to_string(report.payments_checked) +
                    " settled payments of claimed days and POS");
    for (const auto &found : report.findings)
        lines.push_back(finding_text(found));
    if (report.other_databases_files > 0)
        lines.push_back(std::to_string(report.other_databases_files) +
                        " file(s) of other databases left to their audits");
    if (report.other_files > 0)
        lines.push_back(std::to_string(report.other_files) +
                        " other file(s), no report files by their names, not looked at");
    lines.push_back(report.agrees() ? std::string("everything agrees")
                                    : std::to_string(report.findings.size()) + " difference(s)");
    return lines;
}

std::string audit_json(const AuditReport &report) {
    std::string findings;
    for (const auto &found : report.findings)
        add_item(findings, ",", finding_json(found));
    return JsonObject()
               .text("database", report.database)
               .text("folder", report.folder)
               .number("claims", static_cast<std::int64_t>(report.claims))
               .number("files_read", static_cast<std::int64_t>(report.files_read))
               .number("payments_checked", static_cast<std::int64_t>(report.payments_checked))
               .number("other_databases_files",
                       static_cast<std::int64_t>(report.other_databases_files))
               .number("other_files", static_cast<std::int64_t>(report.other_files))
               .raw("agrees", report.agrees() ? "true" : "false")
               .raw("findings", "[" + findings + "]")
               .str() +
           "\n";
}

std::vector<std::string> find_text(const FindReport &report) {
    std::vector<std::string> lines;
    if (report.payments.empty()) {
        lines.push_back("no payment has the " + report.key_text);
        return lines;
    }
    for (const auto &found : report.payments) {
        lines.push_back("payment: " + payment_text(found.payment) + ", " +
                        (found.settled ? "settled" : "unsettled"));
        if (found.places.empty())
            lines.push_back("  in no file");
        for (const auto &place : found.places)
            lines.push_back(place.file_missing ? "  claimed into " + printable(place.file) +
                                                     " (claim " + printable(place.token) + " of " +
                                                     printable(place.claimed_at) +
                                                     "), which is not in the report folder"
                                               : "  in " + printable(place.file) + " line " +
                                                     std::to_string(place.line) + " (claim " +
                                                     printable(place.token) + " of " +
                                                     printable(place.claimed_at) + ")");
    }
    return lines;
}

std::string find_json(const FindReport &report) {
    std::string payments;
    for (const auto &found : report.payments) {
        std::string places;
        for (const auto &place : found.places)
            add_item(places, ",",
                     JsonObject()
                         .text("file", place.file)
                         .raw("line", place.file_missing ? "null" : std::to_string(place.line))
                         .text("token", place.token)
                         .text("claimed_at", place.claimed_at)
                         .raw("file_missing", place.file_missing ? "true" : "false")
                         .str());
        add_item(payments, ",",
                 JsonObject()
                     .raw("payment", json_payment(found.payment))
                     .raw("settled", found.settled ? "true" : "false")
                     .raw("places", "[" + places + "]")
                     .str());
    }
    return JsonObject().text("key", report.key_text).raw("payments", "[" + payments + "]").str() +
           "\n";
}

}  // namespace gatetally
