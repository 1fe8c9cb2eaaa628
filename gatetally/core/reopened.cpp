// Payments set back to unsettled, found by the digests of the records that
// earlier claims of their POS and day recorded.
#include "reopened.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>

#include "database.h"
#include "printable.h"

namespace gatetally {

// The marking statement leaves records out by the very digest that the
// claims record.
static_assert(std::string_view(kMarkingStatement).find(kRecordDigestOfContent) !=
              std::string_view::npos);

namespace {

// The days among $1 whose claims recorded digests.
std::string days_with_digests(const ClaimsTable &table) {
    return "SELECT DISTINCT day::text FROM " + table +
           " WHERE day = ANY($1::date[]) AND cardinality(record_digests) > 0";
}

// For the days $1 (within $2 to $3, so that an index on the exit time
// serves): each record of the claims of a POS and day that stands in their
// files more often than settled payments of that POS and day carry it,
// while unsettled ones carry it, with how many do, once for each file that
// holds it, the oldest claim first. One pass over the payments of those
// days, whatever the number of groups.
std::string reopened_records(const ClaimsTable &table) {
    return "WITH filed AS MATERIALIZED (SELECT c.pos, c.day, d.digest, c.file_name, c.claimed_at "
           "FROM " +
           table +
           " c CROSS JOIN LATERAL unnest(c.record_digests) AS d(digest) WHERE c.day = "
           "ANY($1::date[]) AND c.record_digests IS NOT NULL), lines AS (SELECT pos, day, digest, "
           "count(*) AS lines FROM filed GROUP BY pos, day, digest), held AS MATERIALIZED "
           "(SELECT t.id_pintu_keluar::text AS pos, date(t.waktu_keluar) AS day, " +
           kRecordDigestOfContent +
           " AS digest, count(*) FILTER (WHERE t.rep_has_settle = 1) AS settled, count(*) "
           "FILTER (WHERE t.rep_has_settle = 0) AS unsettled FROM transaksi_parkir t WHERE "
           "t.rep_content IS NOT NULL AND t.waktu_keluar >= $2 AND t.waktu_keluar < $3 AND "
           "date(t.waktu_keluar) = ANY($1::date[]) GROUP BY 1, 2, 3), reopened AS (SELECT "
           "l.pos, l.day, l.digest, h.unsettled FROM lines l JOIN held h USING (pos, day, "
           "digest) WHERE h.unsettled > 0 AND l.lines > h.settled) SELECT r.pos, r.day::text, "
           "r.digest, r.unsettled, f.file_name, to_char(f.claimed_at, 'YYYY-MM-DD "
           "HH24:MI:SSOF') FROM reopened r JOIN filed f USING (pos, day, digest) ORDER BY "
           "r.pos, r.day, f.claimed_at, f.file_name";
}

bool earlier(const Day &a, const Day &b) {
    return std::tie(a.year, a.month, a.day) < std::tie(b.year, b.month, b.day);
}

std::string files_text(const Reopened &reopened) {
    std::string text = reopened.files.size() == 1 ? "the report file " : "the report files ";
    for (std::size_t i = 0; i < reopened.files.size(); ++i) {
        if (i > 0)
            text += i + 1 == reopened.files.size() ? " and " : ", ";
        text += printable(reopened.files[i].file_name) + " (claimed " +
                printable(reopened.files[i].claimed_at) + ")";
    }
    return text;
}

}  // namespace

ReopenedGroups find_reopened(pqxx::transaction_base &work, const ClaimsTable &table,
                             const std::vector<Day> &days, bool resend) {
    ReopenedGroups found;
    if (days.empty())
        return found;
    std::vector<std::string> all;
    for (const Day &day : days)
        all.push_back(iso_text(day));
    std::vector<std::string> claimed;
    std::vector<Day> bounds;
    for (const auto &row : work.exec_params(days_with_digests(table), text_array(all))) {
        claimed.emplace_back(row[0].c_str());
        if (auto day = parse_iso_day(claimed.back()))
            bounds.push_back(*day);
    }
    if (bounds.empty())
        return found;
    const Day first = *std::min_element(bounds.begin(), bounds.end(), earlier);
    const Day last = *std::max_element(bounds.begin(), bounds.end(), earlier);
    std::map<std::pair<std::string, std::string>, std::set<std::string>> digests, files;
    for (const auto &row : work.exec_params(reopened_records(table), text_array(claimed),
                                            iso_text(first), iso_text(next_day(last)))) {
        const std::pair<std::string, std::string> key{row[0].c_str(), row[1].c_str()};
        Reopened &group = found[key];
        group.resend = resend;
        // A row for each file holding the record: its payments once.
        if (digests[key].insert(row[2].c_str()).second) {
            group.digests.emplace_back(row[2].c_str());
            group.payments += row[3].as<std::size_t>();
        }
        if (files[key].insert(row[4].c_str()).second)
            group.files.push_back({row[4].c_str(), row[5].c_str()});
    }
    return found;
}

std::string left_out(const Reopened &reopened) {
    return reopened.resend ? "{}" : text_array(reopened.digests);
}

void leave_out(GroupJob &job, const Reopened &reopened) {
    job.left_out = left_out(reopened);
    job.left_reason =
        reopened.payments == 0 || reopened.resend ? std::string() : reopened_reason(reopened);
}

std::string reopened_reason(const Reopened &reopened) {
    const bool one = reopened.payments == 1, one_file = reopened.files.size() == 1;
    return std::to_string(reopened.payments) +
           (one ? " payment set back to unsettled has its record in "
                : " payments set back to unsettled have their records in ") +
           files_text(reopened) + " already: " + (one ? "it is" : "they are") +
           " left unsettled, so that the bank does not get " + (one ? "it" : "them") +
           " twice; if " + (one_file ? "that file" : "those files") +
           " never reached the bank, gatetally --run --resend-reopened sends " +
           (one ? "it" : "them") + " again";
}

std::string reopened_warning(const std::string &where, const Reopened &reopened,
                             const std::string &file_name, bool would) {
    if (!reopened.resend)
        return "warning: " + where + ": " + reopened_reason(reopened);
    const bool one = reopened.payments == 1;
    return "warning: " + where + ": " + std::to_string(reopened.payments) +
           (one ? " payment set back to unsettled, whose record stands in "
                : " payments set back to unsettled, whose records stand in ") +
           files_text(reopened) + " already, " + (would ? "would be" : (one ? "is" : "are")) +
           " sent again in " + printable(file_name) + " (--resend-reopened)";
}

}  // namespace gatetally
