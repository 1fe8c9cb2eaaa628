// Reading the group statement's rows, and the log lines of each group.
#include "group_rows.h"

#include "printable.h"

namespace gatetally {

// A row without tgl keeps has_day false and day empty, and a row whose tgl does not parse keeps
// has_day true with day empty. The functions below tell the two apart by testing has_day first.
GroupRows read_group_rows(const pqxx::result &rows) {
    GroupRows read;
    read.groups.reserve(rows.size());
    for (const auto &row : rows) {
        GroupRow &group = read.groups.emplace_back();
        // Taken after the row is appended, so the first group gets 1, not 0.
        group.IndexNya = static_cast<int>(read.groups.size());
        group.PosNya = row["bank_reader_tid"].c_str();
        group.nom = row["nom"].c_str();
        group.jml = row["jml"].c_str();
        group.has_day = !row["tgl"].is_null();
        if (group.has_day) {
            group.tgl = row["tgl"].c_str();
            group.day = parse_iso_day(group.tgl);
            // Only days that parsed are counted, under their normalized text: two POS on
            // 2024-03-05 give that key the value 2, while a day that can't be settled gets no
            // entry.
            if (group.day)
                ++read.groups_of_day[iso_text(*group.day)];
        }
    }
    return read;
}

namespace {

// The group statement's card payments of one POS ($1, untyped as in the
// marking statement) that have no exit time.
constexpr const char *kWithoutExitTimeStatement =
    "select count(*) from transaksi_parkir where cara_bayar = 3 and rep_bank <> '9' and "
    "rep_has_settle = 0 and bayar_keluar > 0 and waktu_keluar is null and id_pintu_keluar = $1";

}  // namespace

void count_without_exit_time(pqxx::transaction_base &work, GroupRows &rows) {
    // One query runs for each group without a day; the others keep their 0. A count returns
    // exactly one row even when nothing matches, which exec_params1 requires.
    for (GroupRow &group : rows.groups)
        if (!group.has_day)
            group.without_exit_time =
                work.exec_params1(kWithoutExitTimeStatement, group.PosNya)[0].as<std::size_t>();
}

std::string without_exit_time_reason(const GroupRow &group) {
    const std::size_t n = group.without_exit_time;
    return n == 1 ? std::string(
                        "1 payment has no exit time (waktu_keluar is NULL): the run can't "
                        "tell its day; give it its exit time, and the next run settles it")
                  : std::to_string(n) +
                        " payments have no exit time (waktu_keluar is NULL): the run can't tell "
                        "their day; give them their exit time, and the next run settles them";
}

std::string day_shown(const GroupRow &group) {
    if (!group.has_day)
        return "-";
    return group.day ? iso_text(*group.day) : printable(group.tgl);
}

void log_start(RunObserver &observer, const GroupRow &group) {
    observer.log_line("POS " + printable(group.PosNya));
    observer.log_line("tanggal " +
                      (group.day ? short_date_text(*group.day) : printable(group.tgl)));
}

void log_end(RunObserver &observer, const GroupRow &group, const Outcome &outcome, int &position,
             std::vector<std::string> &skipped) {
    const auto &result = outcome.result;
    const std::string what = "POS " + printable(group.PosNya) + ", day " + day_shown(group);
    const Reopened &reopened = group.reopened;
    // Payments to be sent again are warned of only once their group has settled; those left out
    // are warned of even when the whole group is skipped.
    if (result && reopened.payments > 0 && (!reopened.resend || result->settled))
        observer.warning(reopened_warning(what, reopened, result->file_name, false));
    if (result && !result->settled) {
        observer.log_line("skipped, nothing of it marked: " + result->reason);
        // A wholly skipped group adds this one entry even if it also has reopened payments,
        // because the partial case is the else branch. A group skipped in part adds its own entry
        // and is still reported as settled below.
        skipped.push_back(what + " was skipped: " + result->reason);
    } else if (result && reopened.payments > 0 && !reopened.resend) {
        observer.log_line("skipped in part, the rest settled: " + reopened_reason(reopened));
        skipped.push_back(what + " was skipped in part: " + reopened_reason(reopened));
    }
    // Advances on every call, also without a result, so the bar counts groups that had nothing to
    // settle.
    observer.progress_position(++position);
    if (result && result->settled) {
        observer.settled(result->file_name, result->payments);
        observer.log_line("total " + printable(group.nom));
        observer.log_line("jumlah " + printable(group.jml));
    }
    if (result) {
        observer.log_line("=========================");
        observer.log_line("");
    }
}

}  // namespace gatetally
