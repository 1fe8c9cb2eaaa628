#include "pending.h"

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
        r.message = "the pending report file " + shown + " is left: the server can't tell " +
                    "what became of its transaction " + parts->transaction + " (" +
                    one_line(printable(e.what())) + ")";
        return r;
    }
    const std::string of = "pending report file " + shown + ", transaction " + parts->transaction;
    if (state == "committed") {
        switch (put_in_place(folder, pending, parts->final_name)) {
            case Placed::now:
                r.outcome = Resolution::placed;
                r.message = of + ": committed, put in place as " + parts->final_name;
                break;
            case Placed::already:
                r.outcome = Resolution::placed;
                r.message = of + ": committed, " + parts->final_name + " was in place already";
                break;
            case Placed::name_is_taken:
                r.message = "the " + of + " is left: its payments are settled, but " +
                            parts->final_name + " already exists with other content; move " +
                            "that file away and run again";
                break;
        }
    } else if (state == "aborted") {
        platform::remove_file(folder, pending);
        r.outcome = Resolution::removed;
        r.message = of + ": not committed, removed (its payments stay unsettled)";
    } else if (state == "in progress") {
        r.outcome = Resolution::waiting;
        r.message = of + ": still in progress, the file is left and its group waits";
    } else {
        r.message = "the " + of + " is left: the server no longer knows whether that " +
                    "transaction was committed; check whether the file's payments are settled, " +
                    "then give it its final name " + parts->final_name + " or remove it";
    }
    return r;
}

std::vector<Resolution> resolve_all_pending(pqxx::connection_base &connection,
                                            const fs::path &folder) {
    std::vector<Resolution> all;
    for (const auto &name : platform::names_ending_with(folder, kPendingSuffix))
        all.push_back(resolve_pending(connection, folder, name));
    return all;
}

}  // namespace gatetally
