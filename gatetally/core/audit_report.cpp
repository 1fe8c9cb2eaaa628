// The audit's report and the look-up's, as the lines an operator reads and
// as JSON for a program: every outside text escaped with printable().
#include "audit.h"

#include <string>
#include <vector>

#include "audit_internal.h"
#include "printable.h"

namespace gatetally {

using namespace audit_internal;

namespace {

// `item` added to a list of items joined by `separator`.
void add_item(std::string &list, const char *separator, const std::string &item) {
    // The separator goes in only when something is already there, so the first item stands alone:
    // "" takes "a" to give "a", and that takes "b" with ", " to give "a, b". An empty list is the
    // only sign of a first item, so an item must not be empty itself, or the next would lose its
    // separator.
    if (!list.empty())
        list += separator;
    list += item;
}

// The quotes show where the record begins and ends, so blanks at either end can be seen, and an
// empty record still shows as a pair of quotes.
std::string quoted_record(const std::string &record) {
    return "\"" + printable(record) + "\"";
}

std::string places_text(const std::vector<FilePlace> &places) {
    std::string text;
    for (const auto &place : places)
        add_item(text, ", ", printable(place.file) + " line " + std::to_string(place.line));
    return text;
}

// A missing record is the bare word NULL, while a record that spells NULL comes out in quotes, so
// the two stay apart. has_record decides this, not the text: a record that is there but empty is
// shown as an empty pair of quotes. The look-up's lines use the same wording through find_text.
std::string payment_text(const PaymentRef &payment) {
    return "POS " + printable(payment.pos) + ", exit " + printable(payment.exit_time) + ", plate " +
           (payment.plate.empty() ? std::string("-") : printable(payment.plate)) + ", record " +
           (payment.has_record ? quoted_record(payment.record) : "NULL");
}

// Only the claim's side of a finding, shared by the missing and the changed file; what the file
// itself holds is added by finding_text.
std::string claim_text(const AuditFinding &found) {
    return "claim " + printable(found.token) + " of " + printable(found.claimed_at) + ", POS " +
           printable(found.pos) + ", day " + printable(found.day) + ", " +
           std::to_string(found.claim_records) + " records, total " +
           std::to_string(found.claim_total);
}

// Gives one finding as one line. Each kind reads only the fields its case names, so a new kind
// needs a case here, in kind_name and in finding_json.
std::string finding_text(const AuditFinding &found) {
    using Kind = AuditFinding::Kind;
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a kind added later.
    switch (found.kind) {
        case Kind::missing_file: {
            std::string text =
                "missing file: " + printable(found.file) + " (" + claim_text(found) + ")";
            // At zero the whole clause is left out, so its presence alone tells that payments were
            // found in no other file.
            if (found.unfiled_payments > 0)
                text += "; " + std::to_string(found.unfiled_payments) +
                        " settled payment(s) of its POS and day are in no other file";
            return text;
        }
        case Kind::changed_file: {
            // A file that can't be read has no digest, header or counts to compare, so its line
            // ends here with the reason in their place.
            if (!found.file_readable)
                return "changed file: " + printable(found.file) + " (" + claim_text(found) +
                       "): it can't be read: " + found.unreadable +
                       (found.unfiled_payments > 0
                            ? "; " + std::to_string(found.unfiled_payments) +
                                  " settled payment(s) of its POS and day are in no other file"
                            : std::string());
            std::string text = "changed file: " + printable(found.file) + " (" + claim_text(found) +
                               "): SHA-256 " + found.file_sha256;
            // A changed file can still have the claimed digest. The line then says "as claimed",
            // and the header, record count and total after it are what is left to compare.
            if (found.file_sha256 != found.claim_sha256)
                text += ", the claim's " + printable(found.claim_sha256);
            else
                text += " as claimed";
            // The file's own count and total, to be read against the claim's, which claim_text has
            // put earlier in the same line.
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
            // A place is a file and a line, so places.size() would count a file twice that holds
            // the record on two lines; the files are therefore counted apart.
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
    // Reached only with a value that is none of the enumerators; without a return here such a
    // value would run off the end of the function, which is undefined.
    return {};
}

// These names are part of the JSON output, so changing one changes what a reading program has to
// match. They are string literals, so the returned pointer stays valid.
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
        // The text a"b becomes "a\"b". A backslash that printable() wrote is doubled here, so a
        // JSON parser gives back exactly what printable() returned. JSON also forbids raw control
        // characters in a string; this loop lets them through, so that part rests on printable().
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Builds an object by appending, so members appear in the order of the calls, and each call
// returns the object for chaining. Names are neither escaped nor checked for repeats: they must be
// plain literals, each used once per object.
class JsonObject {
  public:
    JsonObject &text(const char *name, const std::string &value) { return raw(name, json(value)); }
    JsonObject &number(const char *name, std::int64_t value) {
        return raw(name, std::to_string(value));
    }
    // The value goes in as it stands, so it must already be valid JSON: a number, true, false,
    // null, an array, an object or the result of json().
    JsonObject &raw(const char *name, const std::string &value) {
        // The comma depends on the body before this member: "file" first gives "file":"a", then
        // "line" gives ,"line":3. The std::string in the middle is needed because two plain
        // literals can't be joined with +.
        body_ += (body_.empty() ? "" : ",") + std::string("\"") + name + "\":" + value;
        return *this;
    }
    // The braces are added only here and never stored, so an object without members gives {}.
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
    // No places give [], so a reader finds an array in either case.
    return "[" + out + "]";
}

std::string json_payment(const PaymentRef &payment) {
    JsonObject object;
    object.text("pos", payment.pos).text("exit_time", payment.exit_time);
    // raw() and not text(), since null must stand without quotes; text() would turn it into the
    // string "null".
    object.raw("plate", payment.plate.empty() ? "null" : json(payment.plate));
    // An empty record that exists becomes "", and only a missing one becomes null.
    object.raw("record", payment.has_record ? json(payment.record) : "null");
    return object.str();
}

// The members after "kind" differ from kind to kind, so a reading program has to look at "kind"
// first.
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
            // The claim's members above serve both kinds. For a missing file only the count is
            // left to add, and the break leaves the switch before the members that describe a
            // file's contents.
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
            // Both kinds carry settled_payments here, while finding_text gives that number only
            // for a record in two files.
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

// Two heading lines come first, then one line per finding in the report's order, the notes on
// files left alone, and the verdict last. With no findings and two other files that makes four
// lines.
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
    // These files, and the other files below, are notes and not findings: they don't add to the
    // number of differences, and at zero their line is left out.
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

// One object with a newline at its end. Unlike in audit_text, the counts of files left alone are
// written even when they are zero, so the members are the same for every report.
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

// Each payment has a line of its own, with its places indented by two blanks beneath it.
std::vector<std::string> find_text(const FindReport &report) {
    std::vector<std::string> lines;
    if (report.payments.empty()) {
        lines.push_back("no payment has the " + report.key_text);
        return lines;
    }
    for (const auto &found : report.payments) {
        lines.push_back("payment: " + payment_text(found.payment) + ", " +
                        (found.settled ? "settled" : "unsettled"));
        // With no places the loop below adds nothing, so this line keeps the payment from standing
        // without an answer.
        if (found.places.empty())
            lines.push_back("  in no file");
        // Whether the file is there decides the wording: a missing file has no line to point at,
        // so only the claim that names it is given.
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

// Nothing found is no special case here: "payments" is then [], where find_text writes a sentence.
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
