// The look-up of a payment's file (gatetally --find): the payments a key
// names, the claims of their (POS, day) and the lines of the claimed files
// that carry their records. Like the audit it only reads, in one read-only
// transaction, while the run lock is held shared.
#include "audit.h"

#include <algorithm>
#include <map>
#include <optional>

#include "audit_internal.h"
#include "platform.h"

namespace gatetally {

using namespace audit_internal;

// True only when at least one payment was found and each has a place whose file is there. The
// empty case is tested first because all_of over no payments would be true. One present file is
// enough: a payment with a missing claimed file and a line in another still counts as filed, while
// one with no places does not.
bool FindReport::all_filed() const {
    if (payments.empty())
        return false;
    return std::all_of(payments.begin(), payments.end(), [](const FoundPayment &found) {
        return std::any_of(found.places.begin(), found.places.end(),
                           [](const FoundPayment::Place &place) { return !place.file_missing; });
    });
}

// Everything runs inside as_run_error, so a key the server can't parse, such as a malformed day,
// reaches the caller as a RunError too.
FindReport find_payment(const RunPaths &paths, const PaymentKey &key, RunObserver &observer) {
    return as_run_error([&] {
        FindReport report;
        // The shared lock belongs to this connection's session, so the connection has to outlive
        // both the queries and the reading of the files.
        auto connection = open_for_reading(paths, observer);
        if (!std::filesystem::is_directory(paths.report_dir))
            throw RunError("the report folder " + printable(paths.report_dir.string()) +
                           " does not exist");
        const platform::Folder folder(paths.report_dir);
        ReadOnly work(*connection, "find");
        const ClaimsTable table = check_claims_readable(work);
        // The order of the columns matters: payment_of reads 0, 2, 3 and 4, and the loop below
        // takes the day from 1 and the settled flag from 5. The coalesce makes a NULL flag count
        // as unsettled.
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
                // The POS is compared as text, the exit time for exact equality: a stored fraction
                // of a second must be in the key too.
                rows = work.exec_params(
                    columns + "id_pintu_keluar::text = $1 AND waktu_keluar = $2" + order, key.first,
                    key.second);
                break;
            case PaymentKey::By::plate_and_day:
                report.key_text =
                    "plate " + printable(key.first) + ", day " + printable(key.second);
                // A half-open range: day 2024-05-03 takes exits from its midnight up to, but not
                // including, midnight of 2024-05-04.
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
        // An empty optional stands for a file that was not there as a regular file or gave no
        // bytes; an empty file that was read holds a list without lines.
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
            // A NULL or empty record is not searched for, since an empty one would match any blank
            // line; such a payment is reported without places.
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
                                // The lines are copied because the views point into bytes, which
                                // ends with this block.
                                for (const std::string_view line : lines_of(*bytes))
                                    lines->emplace_back(line);
                            }
                        // Failures are kept as well, so a missing file is not tried again for the
                        // next payment.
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

}  // namespace gatetally
