// One group's claim and its checks: the marking statement, the records it
// returned against what a report file can carry and against what the
// database holds as marked, and the final name looked at.
#include "group.h"

#include "database.h"
#include "platform.h"
#include "printable.h"
#include "report_file.h"

#include <algorithm>

namespace gatetally {

namespace fs = std::filesystem;

namespace {

// The header's total has ten digits.
constexpr std::int64_t kLargestTotal = 9'999'999'999;

// The amount digits of a record, characters 57 to 64.
constexpr std::size_t kAmountFirst = 57, kAmountLast = 64;

std::string quoted_record(const std::string &record) {
    return "the report record \"" + printable(record) + "\"";
}

}  // namespace

std::string trimmed(const std::string &text) {
    const char *blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string unfit_records(const std::vector<std::string> &carried) {
    for (const auto &record : carried)
        for (unsigned char c : record)
            if (c < 0x20 || c == 0x7F)
                return quoted_record(record) +
                       " holds a control character (CR, LF or another), which would break the "
                       "report file's lines";
    std::int64_t total = 0;
    for (const auto &record : carried) {
        // A record that ends among its amount digits would be read as the
        // few digits that are there.
        if (record.size() >= kAmountFirst && record.size() < kAmountLast)
            return "the amount digits (characters 57 to 64) of " + quoted_record(record) +
                   " are cut short: the record ends after character " +
                   std::to_string(record.size());
        const auto amount = ExtractAmount(record);
        if (!amount)
            return "the amount digits (characters 57 to 64) of " + quoted_record(record) +
                   " are not hexadecimal";
        if (*amount < 0)
            return "the amount digits (characters 57 to 64) of " + quoted_record(record) +
                   " read as a negative amount";
        total += *amount;
        if (total > kLargestTotal)
            return "the group's total exceeds " + std::to_string(kLargestTotal) +
                   ", which does not fit the report file's header";
    }
    std::string MID, TID;
    ExtMidTidFromReport(carried.empty() ? std::string{} : carried.front(), MID, TID);
    if (!is_safe_name_piece(MID) || !is_safe_name_piece(TID))
        return "the merchant or terminal identifier of " + quoted_record(carried.front()) +
               " can't be part of a file name";
    return {};
}

std::string nothing_marked_reason(pqxx::transaction_base &work, const std::string &pos,
                                  const Day &day) {
    const pqxx::row row = work.exec_params1(kNothingMarkedStatement, pos, iso_text(day),
                                            iso_text(next_day(day)), trimmed(pos));
    const auto payments = row["payments"].as<long long>();
    const auto with_record = row["with_record"].as<long long>();
    const std::string shown = "\"" + printable(trimmed(pos)) + "\"";
    if (payments > 0 && with_record == 0)
        return "none of its payments has a report record (rep_content is NULL), so none of them "
               "can be marked or go into a report file";
    if (trimmed(pos) != pos)
        return "its POS identifier \"" + printable(pos) +
               "\" has blanks around it, and its payments are looked up by the POS without "
               "them (" +
               shown + "), which finds none of them";
    if (!row["named"].as<bool>())
        return "its POS " + shown +
               " stands in config_pos_hardware but not in nama_pos, and only payments of a POS "
               "in both are marked";
    return "none of its payments could be marked (they changed while the run read them)";
}

std::optional<std::string> final_name_taken(const platform::Folder &folder,
                                            const std::string &FileName) {
    const std::string shown_path = printable((folder.path() / FileName).string());
    switch (platform::entry_at(folder, FileName)) {
        case platform::Entry::none:
            return std::nullopt;
        case platform::Entry::other:
            return shown_path +
                   " is taken by something that is not a report file (a folder, a link, a FIFO "
                   "or a device); move it away and run again";
        case platform::Entry::regular_file:
            break;
    }
    // A claim just made has no file yet: whatever stands there, even with
    // this group's very bytes (its records settled once more in the same
    // minute), is another claim's file, and never this group's.
    return shown_path +
           " already exists, the report file of another claim named in the same minute; a file "
           "is never replaced nor taken for another group's, so this group waits: run again in "
           "another minute";
}

std::string unusable_day_reason(const std::string &day_text) {
    return "its exit times fall on the day \"" + printable(day_text) +
           "\", which the run can't settle (only days of the years 1 to 9999 can be settled)";
}

namespace {

// A record that is not empty but has no bank code (rep_bank NULL) is taken
// neither by the group statement nor by the detail selection, whose
// rep_bank <> '9' is not true for it: it never goes into a file. It is not
// of bank '9' either, the one code whose records are settled without a
// line. Settling it would leave its payment marked in no file, and writing
// it would send the bank a record that nothing says is one to send; so its
// group waits, nothing of it marked, until its bank code is set.
std::string without_bank_reason(const std::string &record) {
    return quoted_record(record) +
           " has no bank code (rep_bank is NULL): it can't go into a report file, and its "
           "payment is not settled without it; set its rep_bank and run again";
}

// The check after each claim: the payments the database now holds as marked
// by the claim's (sub)transaction in the group's window against what the
// report file carries (its records, and the empty and bank '9' records,
// which are marked without a line). A trigger or rule that marks, unmarks or
// changes rows as they are marked makes them differ; the group is then
// rolled back before its commit. Empty when they agree.
std::string marked_unlike_file(pqxx::transaction_base &work, const GroupJob &job,
                               const std::string &claimed_by, const MarkedGroup &group) {
    const pqxx::result rows = work.exec_prepared("marked check", job.pos, iso_text(job.day),
                                                 iso_text(next_day(job.day)), claimed_by);
    // Views of the records, in `rows` and the group: a large group's records
    // are not copied twice more for the comparison.
    std::vector<std::string_view> held, filed(group.StrConten.begin(), group.StrConten.end());
    std::size_t without_record = 0, without_bank = 0;
    for (const auto &row : rows)
        if (row["rep_content"].is_null())
            ++without_record;
        else if (row["carried"].is_null())
            ++without_bank;
        else if (row["carried"].as<bool>())
            held.emplace_back(row["rep_content"].c_str(), row["rep_content"].size());
    std::sort(held.begin(), held.end());
    std::sort(filed.begin(), filed.end());
    if (rows.size() == group.payments && without_record + without_bank == 0 && held == filed)
        return {};
    auto and_count = [](std::size_t count, const char *what) {
        return count == 0 ? std::string() : " and " + std::to_string(count) + " " + what;
    };
    return "what its claim marked is not what its report file would carry: the claim marked " +
           std::to_string(group.payments) + " payments with " + std::to_string(filed.size()) +
           " records for the file, but the database holds " + std::to_string(rows.size()) +
           " payments marked by it with " + std::to_string(held.size()) +
           (held == filed ? " records for the file" : " other records for the file") +
           and_count(without_record, "without a record") +
           and_count(without_bank, "without a bank code") +
           " (a trigger or rule on transaksi_parkir changed the rows as they were marked)";
}

}  // namespace

void prepare_run_statements(pqxx::connection_base &connection) {
    // Planned on the server once a run instead of once a group; prepared
    // anew each run, so that they take their parameter types from the
    // columns as they are now.
    connection.unprepare("marking");
    connection.prepare("marking", kMarkingStatement);
    connection.unprepare("marked check");
    connection.prepare("marked check", kMarkedCheckStatement);
}

MarkedGroup mark_group(pqxx::transaction_base &work, const GroupJob &job) {
    const ServerWait wait(work.conn(),
                          "the claim of POS " + printable(job.pos) + ", day " + iso_text(job.day));
    pqxx::result marked;
    try {
        marked =
            work.exec_prepared("marking", job.pos, iso_text(job.day), iso_text(next_day(job.day)),
                               trimmed(job.pos), job.candidates, job.left_out);
    } catch (const pqxx::sql_error &e) {
        if (e.sqlstate() == "55P03")
            throw RunError("POS " + printable(job.pos) + ", day " + iso_text(job.day) +
                           ": its payments are locked by another session, which did " +
                           "not release them within the lock timeout; nothing of this group is " +
                           "marked (" + readable_message(e.what()) + ")");
        throw;
    } catch (const pqxx::transaction_rollback &e) {
        // A deadlock with another session over its payments: the server
        // rolled the claim back.
        if (const auto rollback = server_rollback(e))
            throw RunError("POS " + printable(job.pos) + ", day " + iso_text(job.day) +
                           ": the database server rolled back the claim of its payments with " +
                           *rollback + "; nothing of this group is marked. Run again (" +
                           readable_message(e.what()) + ")");
        throw;
    }
    MarkedGroup group;
    group.payments = marked.size();
    std::optional<std::string> without_bank;
    for (const auto &row : marked)
        if (row["carried"].is_null())
            without_bank = without_bank.value_or(row["rep_content"].c_str());
        else if (row["carried"].as<bool>())
            group.StrConten.push_back(row["rep_content"].c_str());
    // A group that marks nothing would get an empty report file in every
    // run, its payments never settled.
    if (marked.empty())
        group.unfit = job.left_reason.empty() ? nothing_marked_reason(work, job.pos, job.day)
                                              : job.left_reason;
    else if (without_bank)
        group.unfit = without_bank_reason(*without_bank);
    else
        group.unfit = unfit_records(group.StrConten);
    // Alone, the marking wrote nothing but the rows it returned, as they
    // stand: the check would read back the same.
    if (group.unfit.empty() && !marked[0]["alone"].as<bool>()) {
        // The records are the group's own now: the marking's result is let go
        // before the check reads as many rows again.
        const std::string claimed_by = marked[0]["claimed_by"].c_str();
        marked.clear();
        group.unfit = marked_unlike_file(work, job, claimed_by, group);
    }
    return group;
}

}  // namespace gatetally
