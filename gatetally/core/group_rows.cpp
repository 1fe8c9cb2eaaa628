// Reading the group statement's rows, and the log lines of each group.
#include "group_rows.h"

#include "printable.h"

namespace gatetally {

// Rows keep the statement's order, and every row becomes a group, even one without a day, so
// indexes and progress cover the skipped groups too.
GroupRows read_group_rows(const pqxx::result &rows) {
    GroupRows read;
    read.groups.reserve(rows.size());
    for (const auto &row : rows) {
        GroupRow &group = read.groups.emplace_back();
        // The row is already appended here, so the size is its index from 1: the first row gets 1,
        // the third 3.
        group.IndexNya = static_cast<int>(read.groups.size());
        group.PosNya = row["bank_reader_tid"].c_str();
        group.nom = row["nom"].c_str();
        group.jml = row["jml"].c_str();
        group.has_day = !row["tgl"].is_null();
        if (group.has_day) {
            group.tgl = row["tgl"].c_str();
            group.day = parse_iso_day(group.tgl);
            // A day that can't be parsed has no ISO key, so its group is missing from the per-day
            // counts though it stays in the list.
            if (group.day)
                ++read.groups_of_day[iso_text(*group.day)];
        }
    }
    return read;
}

std::string day_shown(const GroupRow &group) {
    return group.day ? iso_text(*group.day) : printable(group.tgl);
}

void log_start(RunObserver &observer, const GroupRow &group) {
    if (!group.has_day) {
        observer.log_line("POS " + printable(group.PosNya) + ": " + printable(group.jml) +
                          " pembayaran tanpa waktu keluar, dilewati");
        return;
    }
    observer.log_line("POS " + printable(group.PosNya));
    observer.log_line("tanggal " +
                      (group.day ? short_date_text(*group.day) : printable(group.tgl)));
}

// Works on three cases: settled, skipped with a reason, and no result at all. The last still moves
// the progress bar but logs nothing here, because log_start has already written its single line.
void log_end(RunObserver &observer, const GroupRow &group, const Outcome &outcome, int &position,
             std::vector<std::string> &skipped) {
    const auto &result = outcome.result;
    if (result && !result->settled) {
        const std::string what = "POS " + printable(group.PosNya) + ", day " + day_shown(group);
        observer.log_line("skipped, nothing of it marked: " + result->reason);
        skipped.push_back(what + " was skipped: " + result->reason);
    }
    // Incremented before the call, so the observer sees 1 after the first group.
    observer.progress_position(++position);
    if (result && result->settled) {
        observer.log_line("total " + printable(group.nom));
        observer.log_line("jumlah " + printable(group.jml));
    }
    if (result) {
        observer.log_line("=========================");
        observer.log_line("");
    }
}

}  // namespace gatetally
