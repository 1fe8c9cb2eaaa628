#include "pending.h"

#include <set>

#include "platform.h"
#include "printable.h"

namespace gatetally {

namespace fs = std::filesystem;

namespace {

// No report file comes near this; a pending file larger is not compared.
constexpr std::size_t kLargestReportFile = std::size_t{1} << 30;

}  // namespace

std::string pending_name(const std::string &final_name, const std::string &transaction) {
    return "." + final_name + "." + transaction + std::string(kPendingSuffix);
}

std::optional<PendingParts> parse_pending_name(std::string_view name) {
    if (name.size() <= 1 + kPendingSuffix.size() || name.front() != '.' ||
        name.substr(name.size() - kPendingSuffix.size()) != kPendingSuffix)
        return std::nullopt;
    name = name.substr(1, name.size() - 1 - kPendingSuffix.size());
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return std::nullopt;
    PendingParts parts{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
    for (char c : parts.transaction)
        if (c < '0' || c > '9')
            return std::nullopt;
    if (parts.final_name.find_first_of("/\\") != std::string::npos ||
        parts.final_name.front() == '.')
        return std::nullopt;
    return parts;
}

Placed put_in_place(const fs::path &folder, const std::string &pending,
                    const std::string &final_name, const std::function<void()> &after_link) {
    Placed placed = Placed::now;
    if (!platform::link_without_replacing(folder, pending, final_name)) {
        const auto ours = platform::read_whole_file(folder, pending, kLargestReportFile);
        const auto theirs = platform::read_whole_file(folder, final_name, kLargestReportFile);
        if (!ours || ours != theirs)
            return Placed::name_is_taken;
        placed = Placed::already;
    }
    if (after_link)
        after_link();
    platform::flush_folder(folder);
    platform::remove_file(folder, pending);
    return placed;
}

namespace {

// The complete record lines of a report file (a pending file cut short by a
// crash may end in part of a line).
std::vector<std::string> record_lines(const std::string &content) {
    std::vector<std::string> lines;
    std::size_t at = content.find("\r\n");
    if (at == std::string::npos)
        return lines;
    at += 2;
    for (auto end = content.find("\r\n", at); end != std::string::npos;
         at = end + 2, end = content.find("\r\n", at))
        lines.push_back(content.substr(at, end - at));
    return lines;
}

std::string array_text(const std::vector<std::string> &elements) {
    std::string array = "{";
    for (const auto &element : elements) {
        if (array.size() > 1)
            array.push_back(',');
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

enum class Payments { none_settled, all_settled, some_settled };

Payments payments_of(pqxx::connection_base &connection, const std::vector<std::string> &records) {
    if (records.empty())
        return Payments::none_settled;
    pqxx::work work(connection);
    const pqxx::row row = work.exec_params1(
        "SELECT count(DISTINCT rep_content) FROM transaksi_parkir WHERE rep_content = "
        "ANY($1::text[]) AND rep_has_settle = 1",
        array_text(records));
    work.commit();
    const std::set<std::string> distinct(records.begin(), records.end());
    const auto settled = row[0].as<std::size_t>();
    if (settled == 0)
        return Payments::none_settled;
    return settled >= distinct.size() ? Payments::all_settled : Payments::some_settled;
}

}  // namespace

Resolution resolve_pending(pqxx::connection_base &connection, const fs::path &folder,
                           const std::string &pending) {
    Resolution r;
    r.pending = pending;
    const std::string shown = printable(pending);
    const auto parts = parse_pending_name(pending);
    if (!parts) {
        r.message = "the file " + shown + " in the report folder is left: it is not named as " +
                    "the tool names its pending report files";
        return r;
    }
    const auto content = platform::read_whole_file(folder, pending, kLargestReportFile);
    if (!content) {
        r.outcome = Resolution::removed;
        r.message = "pending report file " + shown + ": gone meanwhile";
        return r;
    }
    r.records = record_lines(*content);
    const std::string of = "pending report file " + shown + ", transaction " + parts->transaction;

    // What the server knows of the transaction: committed, aborted, in
    // progress, NULL (too old to know), or an id it has not handed out
    // (since a crash took the transaction with it).
    std::optional<std::string> state;
    try {
        pqxx::work work(connection);
        const pqxx::row row =
            work.exec_params1("SELECT txid_status($1::bigint)", parts->transaction);
        if (!row[0].is_null())
            state = row[0].c_str();
        work.commit();
    } catch (const pqxx::broken_connection &) {
        throw;
    } catch (const pqxx::sql_error &e) {
        if (e.sqlstate() != "22023") {
            r.message = "the " + of + " is left: the server can't tell what became of that " +
                        "transaction (" + one_line(printable(e.what())) + ")";
            return r;
        }
        state = "never";
    }
    if (state == "in progress") {
        r.outcome = Resolution::waiting;
        r.message = of + ": still in progress, the file is left and its group waits";
        return r;
    }
    if (!state) {
        r.message = "the " + of + " is left: the server no longer knows whether that " +
                    "transaction was committed; check whether the file's payments are settled, " +
                    "then give it its final name " + printable(parts->final_name) + " or remove it";
        return r;
    }
    const Payments payments = payments_of(connection, r.records);
    const bool committed = state == "committed";
    if (committed && (payments == Payments::all_settled || r.records.empty())) {
        switch (put_in_place(folder, pending, parts->final_name)) {
            case Placed::now:
                r.outcome = Resolution::placed;
                r.message = of + ": committed, put in place as " + printable(parts->final_name);
                break;
            case Placed::already:
                r.outcome = Resolution::placed;
                r.message =
                    of + ": committed, " + printable(parts->final_name) + " was in place already";
                break;
            case Placed::name_is_taken:
                r.message = "the " + of + " is left: its payments are settled, but " +
                            printable(parts->final_name) +
                            " already exists with other content; move " +
                            "that file away and run again";
                break;
        }
        if (r.outcome == Resolution::placed)
            r.records.clear();
        return r;
    }
    if (payments == Payments::none_settled) {
        platform::remove_file(folder, pending);
        r.outcome = Resolution::removed;
        r.records.clear();
        r.message = of +
                    (committed || state == "never"
                         ? ": never committed (the server lost it in a crash), removed"
                         : ": not committed, removed") +
                    " (its payments stay unsettled)";
        return r;
    }
    r.message = "the " + of + " is left: " +
                (payments == Payments::some_settled
                     ? std::string("some of its payments are settled and some are not")
                     : "its payments are settled, but not by that transaction") +
                "; check which of its records the bank has, then give it its final name " +
                printable(parts->final_name) + " or remove it";
    return r;
}

std::vector<std::string> records_of_pending(const fs::path &folder, const std::string &name) {
    const auto content = platform::read_whole_file(folder, name, kLargestReportFile);
    return content ? record_lines(*content) : std::vector<std::string>{};
}

std::vector<Resolution> resolve_all_pending(pqxx::connection_base &connection,
                                            const fs::path &folder) {
    std::vector<Resolution> all;
    for (const auto &name : platform::names_ending_with(folder, kPendingSuffix))
        all.push_back(resolve_pending(connection, folder, name));
    return all;
}

}  // namespace gatetally
