// The audit of a database's claims against its report folder and its
// payments: each claimed file against its claim, the folder's other files,
// and each payment of a claimed (POS, day) against the lines of its files.
// Nothing here writes: every statement runs in one read-only transaction of
// one snapshot, taken while the run lock is held shared.
#include "audit.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "audit_internal.h"
#include "digest.h"
#include "pending.h"
#include "platform.h"
#include "report_file.h"

namespace gatetally {

using namespace audit_internal;

namespace {

// Rows of payments fetched at a time.
constexpr int kPaymentsBatch = 10000;

// The name of a report file as runs name them: day and time (12 digits), a
// group index, merchant and terminal, "01001.txt".
bool is_report_name(std::string_view name) {
    constexpr std::string_view kEnd = "01001.txt";
    if (name.size() < 47 || name.substr(name.size() - kEnd.size()) != kEnd)
        return false;
    return std::all_of(name.begin(), name.begin() + 12,
                       [](char c) { return c >= '0' && c <= '9'; });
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

std::vector<FilePlace> places_of(const std::vector<Line> &lines,
                                 const std::vector<std::string> &names) {
    std::vector<FilePlace> places;
    for (const Line &line : lines)
        places.push_back(FilePlace{names[line.file], line.line});
    return places;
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

}  // namespace gatetally
