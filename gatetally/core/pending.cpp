// Pending names, the final step of a group and the resolution of the
// pending files that earlier runs left.
#include "pending.h"

#include <algorithm>

#include "claims.h"
#include "day.h"
#include "digest.h"
#include "printable.h"

namespace gatetally {

namespace {

// No report file comes near this; a pending file larger is not compared.
constexpr std::size_t kLargestReportFile = std::size_t{1} << 30;

// Lower case only, and true for empty text; parse_pending_name checks the length as well, so an
// empty piece doesn't pass there.
bool all_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Empty text is refused, so a name from which last_piece could split nothing is not taken for the
// earlier form.
bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return !text.empty();
}

// Splits the last dot-separated piece off `name`.
std::string_view last_piece(std::string_view &name) {
    // Shortens the caller's view as well as returning the piece: "a.txt.7" gives "7" and leaves
    // "a.txt". Without a dot the result is empty and the name stays whole.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string_view piece = name.substr(dot + 1);
    name = name.substr(0, dot);
    return piece;
}

// The name between the leading dot and the suffix, when `name` has both.
std::optional<std::string_view> inner(std::string_view name) {
    // The length is tested first, so the substr below it can't start before the beginning. With a
    // suffix of 8 characters, a name needs at least 10: the dot, one character between, and the
    // suffix.
    if (name.size() <= 1 + kPendingSuffix.size() || name.front() != '.' ||
        name.substr(name.size() - kPendingSuffix.size()) != kPendingSuffix)
        return std::nullopt;
    return name.substr(1, name.size() - 1 - kPendingSuffix.size());
}

// The final name is cut out of a file name found in the folder, so a path separator or a leading
// dot rules it out before it is used as a name of its own.
bool usable_final_name(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find_first_of("/\\") == name.npos;
}

// ".NAME.XID.pending", as earlier versions of the tool named pending files
// after their transaction id.
std::optional<std::string> earlier_form(std::string_view name) {
    auto rest = inner(name);
    if (!rest)
        return std::nullopt;
    const std::string_view xid = last_piece(*rest);
    if (!all_digits(xid) || !usable_final_name(*rest))
        return std::nullopt;
    return std::string(*rest);
}

// The complete record lines of a report file (a pending file cut short by a
// crash may end in part of a line).
std::vector<std::string> record_lines(const std::string &content) {
    // The first line is skipped as not being a record, and text after the last line break is
    // dropped: "H\r\nA\r\nB" yields only "A".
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

}  // namespace

std::string pending_name(const std::string &final_name, const std::string &database,
                         const std::string &token, const std::string &transaction) {
    return "." + final_name + "." + database + "." + token + "." + transaction +
           std::string(kPendingSuffix);
}

std::optional<PendingParts> parse_pending_name(std::string_view name) {
    auto rest = inner(name);
    if (!rest)
        return std::nullopt;
    // The transaction's piece holds a '-', the token none: a name without
    // the piece (as earlier versions wrote) ends in the token.
    std::optional<std::string> xid, started;
    std::string_view token = last_piece(*rest);
    if (const auto dash = token.find('-'); dash != std::string_view::npos) {
        const std::string_view id = token.substr(0, dash), start = token.substr(dash + 1);
        if (!all_digits(id) || !all_digits(start) || id.size() > kXidDigits ||
            start.size() > kXidDigits)
            return std::nullopt;
        xid = std::string(id);
        started = std::string(start);
        token = last_piece(*rest);
    }
    const std::string_view database = last_piece(*rest);
    if (token.size() != kTokenDigits || !all_hex(token) || database.size() != kDatabaseDigits ||
        !all_hex(database) || !usable_final_name(*rest))
        return std::nullopt;
    return PendingParts{std::string(*rest), std::string(database), std::string(token),
                        std::move(xid), std::move(started)};
}

namespace {

// The final name given in place of the pending name, never replacing a
// file. A file under it counts as done only when it is this very file, a
// second name that this claim gave it before the run stopped (where a rename
// can't refuse a name, or by an earlier version): its pending name goes.
// Equal bytes prove nothing, since two claims of the same records in the
// same minute write the same bytes under the same name, and taking the
// other's file for this one would leave this claim's payments settled in no
// file.
Placed rename_in_place(const platform::Folder &folder, const std::string &pending,
                       const std::string &final_name) {
    if (platform::rename_without_replacing(folder, pending, final_name))
        return Placed::now;
    if (platform::same_file(folder, pending, final_name)) {
        platform::remove_file(folder, pending);
        return Placed::already;
    }
    return Placed::name_is_taken;
}

}  // namespace

Placed put_in_place(const platform::Folder &folder, const std::string &pending,
                    const std::string &final_name, const std::function<void()> &after_link) {
    const Placed placed = rename_in_place(folder, pending, final_name);
    if (placed == Placed::name_is_taken)
        return placed;
    if (after_link)
        after_link();
    try {
        platform::flush_folder(folder);
    } catch (const std::exception &e) {
        throw FolderNotFlushed(e.what());
    }
    return placed;
}

std::vector<Placed> put_all_in_place(const platform::Folder &folder,
                                     const std::vector<ToPlace> &files,
                                     const std::function<void(std::size_t)> &after_link) {
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        placed.push_back(rename_in_place(folder, files[i].pending, files[i].final_name));
        if (placed.back() != Placed::name_is_taken && after_link)
            after_link(i);
    }
    // Nothing changed in the folder when no file took its name.
    if (std::all_of(placed.begin(), placed.end(),
                    [](Placed one) { return one == Placed::name_is_taken; }))
        return placed;
    // The final names durable together, the batch's last step.
    try {
        platform::flush_folder(folder);
    } catch (const std::exception &e) {
        throw FolderNotFlushed(e.what());
    }
    return placed;
}

namespace {

// The day of a report file, the first eight characters of its final name.
std::optional<Day> day_of(const std::string &final_name) {
    if (final_name.size() < 8 || !all_digits(std::string_view(final_name).substr(0, 8)))
        return std::nullopt;
    return parse_iso_day(final_name.substr(0, 4) + "-" + final_name.substr(4, 2) + "-" +
                         final_name.substr(6, 2));
}

// What became of a claim's transaction, as a message tells it.
std::string transaction_text(const ClaimWithoutRow &evidence, const PendingParts &parts) {
    if (!parts.xid)
        return "its name carries no transaction id (an earlier version of the tool wrote it)";
    const std::string xid = "its transaction " + *parts.xid;
    if (evidence.transaction == "rolled back")
        return xid + " was rolled back";
    if (evidence.transaction == "never begun")
        return xid + " is unknown to the server (lost in a crash before any commit)";
    if (evidence.transaction == "another's")
        return xid + " is another claim's (the server handed the id out again after a crash)";
    if (evidence.transaction == "committed")
        return xid + " was committed";
    if (evidence.transaction == "in progress")
        return xid + " is in progress in another session";
    return "the server no longer knows how " + xid + " ended";
}

// A pending file without its claim's row: removed when its claim provably
// never committed, else left with its payments as they are.
void resolve_without_row(Resolution &r, pqxx::connection_base &connection,
                         const platform::Folder &folder, const std::string &claims,
                         const PendingParts &parts, const std::string &content) {
    const std::string of = "pending report file " + printable(r.pending);
    std::vector<std::string> records = record_lines(content);
    const ClaimWithoutRow evidence = claim_without_row(connection, claims, parts.xid, parts.started,
                                                       day_of(parts.final_name), records);
    if (evidence.never_committed()) {
        platform::remove_file(folder, r.pending);
        r.outcome = Resolution::removed;
        r.message = evidence.settled == 0
                        ? of + ": its claim was never committed, removed (its payments stay "
                               "unsettled)"
                        : of + ": its claim was never committed (" +
                              transaction_text(evidence, parts) + "), removed (" +
                              std::to_string(evidence.settled) +
                              " payment(s) that carry its records are settled by another claim)";
        return;
    }
    std::string payments;
    if (evidence.settled > 0)
        payments = std::to_string(evidence.settled) +
                   " payment(s) of its day that carry its records are settled";
    else if (records.empty())
        payments = "it holds no record to look its payments up by";
    else
        payments = "not all of its records are found among the payments of its day";
    r.records = std::move(records);
    r.message = "the " + of + " is left: no row of " + printable(claims) +
                " records its claim, which proves nothing (a row may have been deleted after the " +
                "commit): " + payments + ", and " + transaction_text(evidence, parts) +
                "; its payments are left as they are. Check whether they stand in another " +
                "report file; if not, give it its final name " + printable(parts.final_name);
}

}  // namespace

Resolution resolve_pending(pqxx::connection_base &connection, const platform::Folder &folder,
                           const std::string &database, const std::string &claims,
                           const std::string &pending) {
    Resolution r;
    r.pending = pending;
    const std::string shown = printable(pending);
    const auto parts = parse_pending_name(pending);
    std::optional<std::string> content;
    try {
        content = platform::read_whole_file(folder, pending, kLargestReportFile);
    } catch (const std::exception &e) {
        r.message = "the file " + shown + " in the report folder is left: it can't be read (" +
                    printable(e.what()) + ")";
        return r;
    }
    if (!content) {
        r.outcome = Resolution::removed;
        r.message = "pending report file " + shown + ": gone meanwhile";
        return r;
    }
    if (!parts) {
        r.records = record_lines(*content);
        if (auto final_name = earlier_form(pending))
            r.message = "the pending report file " + shown + " is left: an earlier version of " +
                        "the tool wrote it, and whether its group was committed can't be told " +
                        "from it; check whether its payments are settled, then give it its " +
                        "final name " + printable(*final_name) + " or remove it";
        else
            r.message = "the file " + shown + " in the report folder is left: it is not named " +
                        "as the tool names its pending report files";
        return r;
    }
    const std::string of = "pending report file " + shown;
    // This database's claim, whatever database the name carries (a
    // database renamed or restored under another name or server).
    const std::optional<ClaimRow> claim = committed_claim(connection, claims, parts->token);
    if (!claim) {
        if (parts->database != database) {
            r.outcome = Resolution::foreign;
            return r;
        }
        resolve_without_row(r, connection, folder, claims, *parts, *content);
        return r;
    }
    if (claim->file_name != parts->final_name || claim->content_sha256 != sha256_hex(*content)) {
        r.records = record_lines(*content);
        r.message = "the " + of + " is left: its claim was committed, but for " +
                    (claim->file_name != parts->final_name
                         ? "the report file " + printable(claim->file_name)
                         : std::string("other content")) +
                    "; the file is not the one its group wrote. Check it, then remove it";
        return r;
    }
    const std::string here = folder_record(folder);
    if (claim->folder && folder_of_record(*claim->folder) != folder_of_record(here)) {
        r.records = record_lines(*content);
        r.message = "the " + of + " is left: its claim was committed in the report folder " +
                    printable(path_of_record(*claim->folder)) + " (" +
                    printable(folder_of_record(*claim->folder)) + "), not in this one, " +
                    printable(path_of_record(here)) + " (" + printable(folder_of_record(here)) +
                    "): it is a copy, and its file is placed only in its own folder. Check " +
                    "that folder for " + printable(parts->final_name) + " or its pending file, " +
                    "then remove this copy";
        return r;
    }
    const std::string name = printable(parts->final_name);
    // A second name stands beside it: it was given its final name (by a
    // link and a removal that stopped between them, or by an earlier
    // version, whose claims record no folder), wherever that name is now.
    if ((claim->placed_at || !claim->folder) && platform::link_count(folder, pending) > 1) {
        const bool in_place = platform::same_file(folder, pending, parts->final_name);
        platform::remove_file(folder, pending);
        platform::flush_folder(folder);
        r.outcome = Resolution::placed;
        r.message = in_place ? of + ": committed, " + name + " was in place already"
                             : of + ": committed, it had been given its final name " + name +
                                   " already; its pending name is removed";
        return r;
    }
    // Its placing recorded, and still the very pending file it was then,
    // unchanged since (a rename or a link sets its change time anew, a copy
    // is another file): the run stopped before its rename.
    const std::optional<std::string> identity = platform::file_identity(folder, pending);
    const bool unrenamed = claim->placed_at && claim->placed_from && identity == claim->placed_from;
    if (claim->placed_at && !unrenamed) {
        r.records = record_lines(*content);
        r.message = "the " + of + " is left: its claim was placed as " + name + " at " +
                    printable(*claim->placed_at) + ", and a file is placed only once. Was " + name +
                    " sent to the bank? If it was, remove " + shown + "; if not, rename " + shown +
                    " to " + name;
        return r;
    }
    if (platform::entry_at(folder, parts->final_name) != platform::Entry::none &&
        !platform::same_file(folder, pending, parts->final_name)) {
        r.records = record_lines(*content);
        r.message = "the " + of + " is left: its payments are settled, but " + name +
                    " already exists as another file, not this claim's; move that file away " +
                    "and run again";
        return r;
    }
    if (!unrenamed)
        record_placed(connection, claims, {parts->token}, {identity.value_or(std::string())});
    switch (put_in_place(folder, pending, parts->final_name)) {
        case Placed::now:
            r.outcome = Resolution::placed;
            r.message = of + ": committed, put in place as " + name +
                        (unrenamed ? " (its placing was recorded before the run stopped)" : "");
            break;
        case Placed::already:
            r.outcome = Resolution::placed;
            r.message = of + ": committed, " + name + " was in place already";
            break;
        case Placed::name_is_taken:
            r.records = record_lines(*content);
            r.message = "the " + of + " is left: its payments are settled, but " + name +
                        " appeared meanwhile as another file, not this claim's. Check that " +
                        "file; if it is not " + name + " as sent, move it away and rename " +
                        shown + " to " + name;
            break;
    }
    return r;
}

std::vector<Resolution> resolve_all_pending(pqxx::connection_base &connection,
                                            const platform::Folder &folder,
                                            const std::string &database,
                                            const std::string &claims) {
    std::vector<Resolution> all;
    for (const auto &name : platform::names_ending_with(folder, kPendingSuffix))
        all.push_back(resolve_pending(connection, folder, database, claims, name));
    return all;
}

}  // namespace gatetally
