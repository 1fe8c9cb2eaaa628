// The command line of gatetally: its options and settings file, the headless
// run and dry run with their log, log file and progress bar, and the exit
// statuses.
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>

#include "audit.h"
#include "conninfo.h"
#include "environment.h"
#include "log_file.h"
#include "platform.h"
#include "printable.h"
#include "run_log.h"
#include "run_types.h"
#include "settings_file.h"
#include "setup.h"

#ifndef GATETALLY_VERSION
// Stands in when the build defines no version. A build that defines it must give a quoted string,
// because the version flag and the log file's start line join it to other strings.
#define GATETALLY_VERSION "unknown"
#endif

namespace gatetally::cli {

namespace {

// Adjacent literals join into one string, so each output line needs its own \n. The ranges and
// defaults named here are plain text: a change to one in the code that reads it must be repeated
// here by hand.
constexpr const char *kDescription =
    "gatetally settles the car park's card payments.\n"
    "\n"
    "With --run it reads the server file (host, -, password, database name, port:\n"
    "five lines), connects to the parking database, writes one terminal settlement\n"
    "report file per (day, exit terminal) group of unsettled card payments into the\n"
    "report folder (which must exist), and marks the payments of each group settled\n"
    "together with its file. The log lines, a summary line (report files written,\n"
    "groups and payments settled, groups left) and then the closing message go to\n"
    "standard output. On a failure the message goes to standard error after\n"
    "\"gatetally: \"; the groups settled before it stay settled. While standard\n"
    "error is a terminal a progress bar is shown there. An empty password line\n"
    "leaves the password to PGPASSWORD or the password file. A server file that\n"
    "holds a password and that its group or others can read gives a warning.\n"
    "Before anything is marked the run checks every right it uses (SELECT on the\n"
    "parking tables' columns it reads, UPDATE of rep_has_settle, SELECT and INSERT\n"
    "on gatetally_claims) and names each missing one with its GRANT statement.\n"
    "Payments it leaves (a skipped group, payments without an exit time) are each\n"
    "named with the reason, and the run exits 1.\n"
    "\n"
    "--log-file PATH also gets a line where the run starts (version, database,\n"
    "report folder), the report files written and a line where it ends (the\n"
    "totals and the exit status). --server-file-name NAME is the name messages\n"
    "give the server file, as the nightly service names /etc/gatetally/server.ex\n"
    "of which it reads a copy.\n"
    "\n"
    "--dry-run lists every group a run would settle now (day, POS, records, total,\n"
    "payments, the report file name it would get, with this minute as its time\n"
    "piece) and the totals, and marks and writes nothing.\n"
    "\n"
    "A payment set back to unsettled after its record went into a report file of\n"
    "its POS and day (as each claim recorded it) is left unsettled, named with that\n"
    "file in a warning and as skipped (exit 1): the bank would get it twice.\n"
    "--resend-reopened (with --run or --dry-run) settles such payments again into\n"
    "a new file, each group's warning saying so.\n"
    "\n"
    "The user name: --user wins; without it PGUSER; without that \"postgres\". With\n"
    "--conninfo (key=value pairs, a postgresql:// URI or service=NAME, read by the\n"
    "client library with PGSERVICEFILE and the password file as usual) the server\n"
    "file is not read; its user is --user, else the one the string or its service\n"
    "names, else PGUSER, else \"postgres\". --conninfo \"\" takes everything from the\n"
    "environment (PGHOST, PGPORT, PGDATABASE, PGUSER, PGPASSWORD, PGSERVICE) and the\n"
    "client library's files. A connection string is never shown, not even when its\n"
    "syntax is wrong, and no message shows a password.\n"
    "\n"
    "--audit checks, reading only, every claim of gatetally_claims against its\n"
    "report file in the report folder (there, with the claimed SHA-256, count and\n"
    "total) and against the payments (each settled payment of a claimed day and\n"
    "POS in one file, none unsettled again), lists report files that no claim made\n"
    "(--other-database STRING, repeatable, names another database settling into\n"
    "the same folder, whose files are then left out) and counts settled card\n"
    "payments of days without a claim. It exits 0 when everything agrees, 1 when it\n"
    "found a difference. --find RECORD, --find-pos POS --exit-time TIME or\n"
    "--find-plate PLATE --day YYYY-MM-DD names the file and line holding a payment\n"
    "(exit 1 when a payment found is in no file, or none has the key). --format\n"
    "json prints either report as one JSON object. Both take the run lock shared:\n"
    "while a run goes on they wait for nothing and stop (exit 1).\n"
    "\n"
    "--setup, connected as the owner of transaksi_parkir (or a superuser), creates\n"
    "the tool's table gatetally_claims beside transaksi_parkir, or brings one of an\n"
    "earlier version up to date, in one transaction; --grant ROLE also gives the\n"
    "role that runs settlements each right a run uses that it lacks (the role\n"
    "itself is made by a superuser or a role with CREATEROLE: CREATE ROLE\n"
    "settlement LOGIN PASSWORD '...'). It says whether transaksi_parkir has an index\n"
    "that leads with waktu_keluar; --create-index creates one after the\n"
    "transaction with CREATE INDEX CONCURRENTLY, so the gates go on writing, within\n"
    "GATETALLY_STATEMENT_TIMEOUT. Run again it changes nothing and says so.\n"
    "--print writes the SQL it would run to standard output and changes nothing.\n"
    "\n"
    "Without --run or --dry-run gatetally opens its window, which runs with the\n"
    "same --server-file, --report-dir, --conninfo and --user; it needs a display.\n"
    "The log-file and quiet of a settings file are for --run and --dry-run: the\n"
    "window passes them by with one note.\n"
    "\n"
    "--config PATH reads options from a settings file, one a line, named as on the\n"
    "command line without the dashes: server-file = \"/etc/gatetally/server.ex\",\n"
    "report-dir = \"/srv/bank_report\", conninfo = \"service=parkir\", user = \"settlement\",\n"
    "log-file = \"/var/log/gatetally/settlement.log\", quiet = true (also run, dry-run).\n"
    "Values stand alone or in quotes, taken as they are; lines that are blank or begin\n"
    "with # or ; are skipped. Any other line (a misspelt name, a line without \"=\", a\n"
    "[section], a setting given twice) is refused (exit 64), naming the file and\n"
    "the line. Options on the command line win over the file's. A path given empty\n"
    "is refused (exit 64).\n"
    "\n"
    "Environment: GATETALLY_CONNECTIONS (1 to 16, default 4) connections that claim\n"
    "groups side by side; GATETALLY_BATCH_GROUPS (1 to 32, default 32) groups claimed\n"
    "in one transaction; GATETALLY_NETWORK_TIMEOUT (0 to 3600 seconds, default 30)\n"
    "how long a silent network may hold a connection, 0 leaving it to the operating\n"
    "system; GATETALLY_STATEMENT_TIMEOUT (1 to 86400 seconds, default 300) the\n"
    "longest a statement or a commit may take; PGCONNECT_TIMEOUT replaces the 10\n"
    "seconds a connection may take to open. A value out of its range, or anything but digits, is "
    "refused (exit 64)\n"
    "before anything is read. PGUSER, PGPASSWORD, PGPASSFILE, PGHOST, PGPORT,\n"
    "PGDATABASE, PGSERVICE, PGSERVICEFILE, PGSYSCONFDIR and PGOPTIONS are read as\n"
    "the client library reads them.";

// Printed below the options as the footer of the help. 64 and 66 are the EX_USAGE and EX_NOINPUT
// of sysexits.h, so a calling script can tell a wrong call from a failed settlement.
constexpr const char *kExitStatus =
    "Exit status:\n"
    "  0   done (the run, the dry run, the set-up, the help or the version);\n"
    "      the audit found everything in agreement; each payment found is in a file\n"
    "  1   the run failed or left payments unsettled, or the log file could not\n"
    "      be written, or no display was found for the window; the set-up was\n"
    "      refused or failed (nothing of its transaction changed); the audit found\n"
    "      a difference or could not run; a payment looked for is in no file, or\n"
    "      none has the key\n"
    "  64  bad options or arguments, a --conninfo string that can't be read, a\n"
    "      settings file line that is no setting, or a setting or environment\n"
    "      variable out of its range\n"
    "  66  the server file can't be read or lacks a line";

// describe() binds these fields to the options by reference and the parser writes into them, so
// the object has to stay in place while the CLI::App is in use. Settings from a file are laid over
// the same fields later. After that the fields no longer tell where a value came from;
// GivenSettings does.
struct CommandLine {
    bool run = false;
    bool dry_run = false;
    bool quiet = false;
    bool resend_reopened = false;
    std::string log_file;
    // Kept apart from paths.user, which run_command_line() fills only when a user was given. That
    // keeps "no user given" distinct from a name.
    std::string user;
    // Empty is a meaningful value here, so whether it was given is asked of GivenSettings and
    // never of empty().
    std::string conninfo;
    std::string config;
    // The server file, its shown name and the report folder are bound straight into this, so their
    // defaults are those RunPaths starts with.
    RunPaths paths;
    bool audit = false;
    // Since the default is already "text", a misplaced --format can't be seen from the value; the
    // checks ask app.count("--format") instead.
    std::string format = "text";
    std::vector<std::string> other_databases;
    std::string find_record, find_pos, exit_time, find_plate, day;
    bool setup = false, create_index = false, print = false;
    std::string grant;
};

// The settings a settings file may hold: the options that take a value, and
// the flags (true or false).
const std::vector<std::string> kSettingNames = {
    "server-file", "server-file-name", "report-dir", "conninfo", "user", "log-file", "quiet",
    "run",         "dry-run"};

// Shared by help_text() and run_command_line(), so the help shown elsewhere can't differ from the
// options parsed. The exclusions and needs set here hold for the command line alone: values from a
// settings file arrive after parsing and are checked again in run_command_line().
void describe(CLI::App &app, CommandLine &line) {
    app.description(kDescription);
    app.footer(kExitStatus);
    app.set_version_flag("-V,--version", std::string("gatetally ") + GATETALLY_VERSION);
    auto *run = app.add_flag("--run", line.run, "Run one settlement without the window");
    auto *dry = app.add_flag("--dry-run", line.dry_run,
                             "List what a run would settle; mark and write nothing");
    // CLI11 records an exclusion on both options, so one call covers either order of the two.
    run->excludes(dry);
    auto *audit = app.add_flag("--audit", line.audit,
                               "Check the claims against the report files and the payments; "
                               "read only");
    audit->excludes(run)->excludes(dry);
    auto *find = app.add_option("--find", line.find_record,
                                "Name the file and line that hold the payment of this record")
                     ->type_name("RECORD");
    auto *find_pos = app.add_option("--find-pos", line.find_pos,
                                    "The same for the payment of this POS (with --exit-time)")
                         ->type_name("POS");
    auto *exit_time = app.add_option("--exit-time", line.exit_time,
                                     "Exit time of --find-pos, YYYY-MM-DD hh:mm:ss")
                          ->type_name("TIME");
    auto *find_plate = app.add_option("--find-plate", line.find_plate,
                                      "The same for the payments of this plate (with --day)")
                           ->type_name("PLATE");
    auto *day =
        app.add_option("--day", line.day, "Day of --find-plate, YYYY-MM-DD")->type_name("DAY");
    // Unlike excludes(), needs() works in one direction, so each pair is tied twice. Without the
    // second call a lone --exit-time would be accepted and then ignored.
    find_pos->needs(exit_time);
    exit_time->needs(find_pos);
    find_plate->needs(day);
    day->needs(find_plate);
    // At most one look-up key gets through the parser, and none beside a run, a dry run or an
    // audit. find_command() relies on this when it picks the key by which field is filled.
    for (auto *option : {find, find_pos, find_plate}) {
        option->excludes(run)->excludes(dry)->excludes(audit);
        // The option itself is skipped because CLI11 throws when an option is told to exclude
        // itself.
        for (auto *other : {find, find_pos, find_plate})
            if (other != option)
                option->excludes(other);
    }
    auto *setup = app.add_flag("--setup", line.setup,
                               "Create or bring up to date the table gatetally_claims, as the "
                               "owner of the parking tables");
    setup->excludes(run)
        ->excludes(dry)
        ->excludes(audit)
        ->excludes(find)
        ->excludes(find_pos)
        ->excludes(find_plate);
    // --grant, --create-index and --print are not tied to --setup here; run_command_line() checks
    // the three together and answers with one message.
    app.add_option("--grant", line.grant, "With --setup: give ROLE the rights a run uses")
        ->type_name("ROLE");
    app.add_flag("--create-index", line.create_index,
                 "With --setup: create an index on transaksi_parkir (waktu_keluar) if none");
    app.add_flag("--print", line.print, "With --setup: write its SQL; change nothing");
    // Any other word fails in the parser and ends as a usage error, so the commands need to
    // compare with "json" alone and may take the rest as text.
    app.add_option("--format", line.format, "Report of --audit or --find: text or json")
        ->check(CLI::IsMember({"text", "json"}));
    // An option bound to a vector would also swallow the words that follow its value. With extra
    // arguments off each use takes one string, and TakeAll gathers them: --other-database A
    // --other-database B gives two entries.
    app.add_option("--other-database", line.other_databases,
                   "Connection string of another database settling into the same report "
                   "folder (--audit; repeatable)")
        ->type_name("STRING")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    // Bound without a default text; the defaults named in these help strings are words to be kept
    // in step with RunPaths.
    app.add_option("--server-file", line.paths.server_file,
                   "Server file to read (default ./server.ex)");
    app.add_option("--server-file-name", line.paths.server_file_name,
                   "Name messages give the server file (default: its path), as for a copy of it")
        ->type_name("NAME");
    app.add_option("--report-dir", line.paths.report_dir,
                   "Folder for the report files (default ./bank_report)");
    app.add_option("--conninfo", line.conninfo,
                   "Connection string, URI or service=NAME (\"\": from the environment); "
                   "replaces the server file")
        ->type_name("STRING");
    app.add_option("--user", line.user, "User name to connect as (default: PGUSER, else postgres)")
        ->type_name("NAME");
    app.add_option("--log-file", line.log_file,
                   "Append the log, each line with its time, to PATH (--run, --dry-run)")
        ->type_name("PATH");
    app.add_flag("-q,--quiet", line.quiet, "No log on standard output (--run, --dry-run)");
    app.add_flag("--resend-reopened", line.resend_reopened,
                 "Settle again payments set back to unsettled after their records went into a "
                 "report file (--run, --dry-run)");
    // Lines such as server-file = "/etc/gatetally/server.ex" or
    // conninfo = "service=parkir"; the command line's own options win.
    app.add_option("--config", line.config,
                   "Read these options from a settings file (name = value lines)")
        ->type_name("PATH")
        ->check(CLI::ExistingFile);
}

// A flag's value in the settings file.
std::optional<bool> flag_value(const std::string &value) {
    // The comparison is exact, so "True" or "YES" is not taken as a flag value.
    for (const char *yes : {"true", "yes", "on", "1"})
        if (value == yes)
            return true;
    for (const char *no : {"false", "no", "off", "0"})
        if (value == no)
            return false;
    // No value is distinct from false: the caller turns it into a refusal, so a misspelt "ture" or
    // an empty value doesn't quietly switch a flag off.
    return std::nullopt;
}

// Where each setting given was given, as a message names it: "--name" on
// the command line, "FILE, line N: name" in the settings file.
using GivenSettings = std::map<std::string, std::string>;

// The settings of the file that the command line does not give; `given`
// gains their names and places. Empty, else why the file is refused.
std::string apply_settings_file(const CLI::App &app, CommandLine &line, GivenSettings &given) {
    // Must run after app.parse(), because app.count() below decides which settings the command
    // line already gave. kSettingNames is handed over as the list of names to accept.
    const SettingsFile file = read_settings_file(line.config, kSettingNames);
    // Returns before any setting is applied, so a file that can't be read as settings leaves
    // `line` and `given` as they were.
    if (!file.problem.empty())
        return file.problem;
    for (const Setting &setting : file.settings) {
        // The command line wins by skipping the file's setting altogether: its value is not looked
        // at and its place not recorded. -q counts as --quiet, since both names belong to one
        // option.
        if (app.count("--" + setting.name) > 0)
            continue;
        given[setting.name] =
            printable(line.config) + ", line " + std::to_string(setting.line) + ": " + setting.name;
        const std::string &value = setting.value;
        if (setting.name == "server-file")
            line.paths.server_file = value;
        else if (setting.name == "server-file-name")
            line.paths.server_file_name = value;
        else if (setting.name == "report-dir")
            line.paths.report_dir = value;
        else if (setting.name == "conninfo")
            line.conninfo = value;
        else if (setting.name == "user")
            line.user = value;
        else if (setting.name == "log-file")
            line.log_file = value;
        else {
            // What reaches this branch is quiet, run or dry-run, the names of kSettingNames not
            // handled above. A new setting that takes a value needs its own branch before this
            // one, or it would be read as a flag and stored in dry_run. "quiet = off" writes false
            // and still counts as given.
            const std::optional<bool> on = flag_value(value);
            if (!on)
                return printable(line.config) + ", line " + std::to_string(setting.line) + ": " +
                       setting.name + " takes true or false";
            (setting.name == "quiet" ? line.quiet
             : setting.name == "run" ? line.run
                                     : line.dry_run) = *on;
        }
    }
    return {};
}

// Log lines on standard output (unless quiet) and into the log file;
// warnings on standard error; a progress bar on standard error while it is a
// terminal.
class ConsoleObserver : public RunObserver {
  public:
    // Whether a bar is shown is settled once, here: --quiet or a redirected standard error turns
    // it off for good. The log is held by reference and has to outlive the observer.
    ConsoleObserver(bool quiet, LogFile &log)
        : quiet_(quiet), bar_(!quiet && platform::standard_error_is_terminal()), log_(log) {}

    // The log file gets the line before quiet is looked at, so --quiet silences the screen and not
    // the file.
    void log_line(const std::string &line) override {
        log_.line(line);
        if (quiet_)
            return;
        // The bar stands on an unfinished terminal line that standard output may share. It is
        // wiped first, the text is flushed, and then the bar is drawn again below it; without the
        // flush the bar could appear before the line.
        clear_bar();
        std::cout << line << '\n' << std::flush;
        draw_bar();
    }
    // Warnings appear even with --quiet. The "gatetally: " in front is for the screen; the log
    // file gets the bare text.
    void warning(const std::string &line) override {
        log_.line(line);
        clear_bar();
        std::cerr << "gatetally: " << line << '\n' << std::flush;
        draw_bar();
    }
    // Also stores the number of groups in the totals, which the failure path of run_command_line()
    // tests before it writes a summary. A run that fails before this call therefore ends without
    // one.
    void progress_maximum(int maximum) override {
        maximum_ = maximum;
        totals_.groups = maximum;
        draw_bar();
    }
    // Gathers what the summary and the log file's list of report files need, in the order of the
    // calls. The bar is not touched here; progress_position() moves it.
    void settled(const std::string &file_name, std::size_t payments) override {
        totals_.files.push_back(file_name);
        totals_.payments += payments;
    }
    const RunTotals &totals() const { return totals_; }
    void progress_position(int position) override {
        position_ = position;
        draw_bar();
    }
    // May be called again and again: once the bar is gone clear_bar() writes nothing.
    void finish() { clear_bar(); }

  private:
    void draw_bar() {
        // Until progress_maximum() has given a number above zero there is nothing to draw, which
        // also keeps the division below from dividing by zero.
        if (!bar_ || maximum_ <= 0)
            return;
        constexpr int kWidth = 30;
        // Multiplying before dividing keeps the integer result useful: position 7 of 20 gives 7 *
        // 30 / 20 = 10 marks and 20 dashes, where 7 / 20 would be 0. A position at or past the
        // maximum is held at 30, so the count of dashes can't fall below zero.
        int filled = position_ >= maximum_ ? kWidth : position_ * kWidth / maximum_;
        // The carriage return puts the new bar over the old one. No newline follows, which is why
        // other output has to go through clear_bar() first.
        std::cerr << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '-') << "] "
                  << position_ << '/' << maximum_ << std::flush;
        drawn_ = true;
    }
    void clear_bar() {
        // Returns to the start of the line and erases to its end with a terminal control sequence.
        // It is sent only while a bar is on the screen, so a redirected standard error never
        // receives it.
        if (drawn_)
            std::cerr << "\r\033[K" << std::flush;
        drawn_ = false;
    }

    bool quiet_;
    bool bar_;
    LogFile &log_;
    // True while a bar stands on the current terminal line.
    bool drawn_ = false;
    int maximum_ = 0;
    int position_ = 0;
    // Filled by progress_maximum() and settled() as the work reports them, so after a failure it
    // still holds what was done up to then.
    RunTotals totals_;
};

// Pads with blanks to the width, in front when `right` is set: fixed("42", 7, true) gives five
// blanks and 42. The width counts bytes.
std::string fixed(const std::string &text, int width, bool right) {
    // Longer text is returned whole and pushes the rest of its row along, as a cut amount or POS
    // would mislead. The early return also keeps the unsigned subtraction below from wrapping
    // round.
    if (static_cast<int>(text.size()) >= width)
        return text;
    const std::string pad(width - text.size(), ' ');
    return right ? pad + text : text + pad;
}

// The dry run's listing, one line a group, then the totals.
void list_plan(const std::vector<PlannedGroup> &plan, RunObserver &out) {
    // The listing goes through the observer and not straight to standard output, so it reaches the
    // log file too and obeys --quiet.
    out.log_line("dry run: nothing is marked or written; file names carry this minute");
    out.log_line(fixed("day", 10, false) + "  " + fixed("POS", 8, false) + "  " +
                 fixed("records", 7, true) + "  " + fixed("total", 12, true) + "  " +
                 fixed("payments", 8, true) + "  report file");
    std::size_t records = 0, payments = 0, settled = 0;
    std::int64_t total = 0;
    // A group with a problem shows "- (reason)" in place of a file name. A group with just `left`
    // set keeps its file name, with the remark after it, and still counts as one that would be
    // settled.
    for (const auto &group : plan) {
        // The problem is escaped where it is formed.
        const std::string what =
            group.problem.empty()
                ? printable(group.file_name) + (group.left.empty() ? "" : " (" + group.left + ")")
                : "- (" + group.problem + ")";
        out.log_line(fixed(group.day.empty() ? "-" : printable(group.day), 10, false) + "  " +
                     fixed(printable(group.pos), 8, false) + "  " +
                     fixed(std::to_string(group.records), 7, true) + "  " +
                     fixed(std::to_string(group.total), 12, true) + "  " +
                     fixed(std::to_string(group.payments), 8, true) + "  " + what);
        // The row is already listed at this point; the skip keeps its records, payments and amount
        // out of the totals, which speak of what a run would settle.
        if (!group.problem.empty())
            continue;
        ++settled;
        records += group.records;
        payments += group.payments;
        total += group.total;
    }
    // With three groups, one of them with a problem, this begins "totals: 2 report files" and ends
    // "; 1 group(s) a run would not settle". An empty plan gives zeros and no such ending, as 0
    // equals plan.size().
    out.log_line("totals: " + std::to_string(settled) + " report file" + (settled == 1 ? "" : "s") +
                 ", " + std::to_string(records) + " records, total " + std::to_string(total) +
                 ", " + std::to_string(payments) + " payments to mark" +
                 (settled == plan.size() ? std::string()
                                         : "; " + std::to_string(plan.size() - settled) +
                                               " group(s) a run would not settle"));
}

// Hands back the exit status so that a check can end with "return usage_error(...)". The message
// is written as it comes; text taken from the user has to go through printable() beforehand.
int usage_error(const std::string &message) {
    std::cerr << "gatetally: " << message << "\n(gatetally --help explains the options)\n";
    return kExitUsage;
}

// What the command line says of words it did not expect: the name of an
// option it does not know, but no other word, which may be a piece of a
// connection string that was not quoted (password=...).
std::string unexpected_words(const std::vector<std::string> &words) {
    std::string options;
    std::size_t others = 0;
    for (const std::string &word : words) {
        // The name is cut at the first "=", since what follows may be a secret: "--pasword=abc" is
        // shown as "--pasword". A lone "-" is no option name and is counted with the other words.
        if (word.size() > 1 && word.front() == '-')
            options += (options.empty() ? "" : ", ") + printable(word.substr(0, word.find('=')));
        else
            ++others;
    }
    // Both parts may apply and are then joined by "; ". For "--foo bar" the text names --foo and
    // says that a word was not taken, without showing "bar".
    std::string text;
    if (!options.empty())
        text = "no option of gatetally is named " + options;
    if (others > 0)
        text += (text.empty() ? "" : "; ") +
                (others == 1 ? std::string("a word") : std::to_string(others) + " words") +
                " of the command line that no option takes (not shown, as one may hold a "
                "password: a value with blanks goes in quotes)";
    return text;
}

// Why a setting given is out of its range, else empty: a path or a user
// name given empty (an empty --conninfo has its meaning).
std::string setting_problem(const CommandLine &line, const GivenSettings &given) {
    // One row for each setting that may not be empty, with the words that say what it needs.
    // conninfo is left out on purpose, and the row order decides which problem is named first when
    // there are several.
    const struct {
        const char *name;
        bool empty;
        const char *needs;
    } values[] = {
        {"server-file", line.paths.server_file.empty(), "a path"},
        {"server-file-name", line.paths.server_file_name.empty(), "a name"},
        {"report-dir", line.paths.report_dir.empty(), "a path"},
        {"log-file", line.log_file.empty(), "a path"},
        {"user", line.user.empty(), "a user name"},
    };
    // Emptiness alone is no problem, since log_file and user start out empty; the setting must
    // also have been given. --user "" gives "--user needs a user name", and the same from a
    // settings file begins with the file and line.
    for (const auto &value : values)
        if (const auto at = given.find(value.name); at != given.end() && value.empty)
            return at->second + " needs " + value.needs;
    return {};
}

// Warnings on standard error; the audit and the look-up print no log.
class WarningsObserver : public RunObserver {
  public:
    // Standard output is left to the report, so the JSON form can be piped into another program.
    // SetupObserver overrides this, as its lines are themselves the output.
    void log_line(const std::string &line) override { std::cerr << line << '\n'; }
    void warning(const std::string &line) override {
        std::cerr << "gatetally: " << line << '\n' << std::flush;
    }
    void progress_maximum(int) override {}
    void progress_position(int) override {}
};

// Runs the work and turns an exception into a message and an exit status, so the commands can
// throw from any depth. Shared by the set-up, the audit and the look-up; the headless run has its
// own handler because it must also finish its log file.
template <typename Work>
int reporting_failure(Work &&work) {
    try {
        return work();
    } catch (const std::exception &e) {
        std::cerr << "gatetally: " << e.what() << '\n';
        // An InputError gets kExitNoInput, other standard exceptions kExitFailure. Catching by
        // reference keeps the thrown type, which this cast depends on.
        return dynamic_cast<const InputError *>(&e) != nullptr ? kExitNoInput : kExitFailure;
    }
}

// Takes the app as well as the values, because only app.count() tells --grant "" from no --grant.
// The first is refused, as it would otherwise pass for a set-up without a role.
int setup_command(const CommandLine &line, const CLI::App &app) {
    if (app.count("--grant") > 0 && line.grant.empty())
        return usage_error("--grant needs a role's name");
    // Its lines on standard output as they come, warnings on standard error.
    class SetupObserver : public WarningsObserver {
      public:
        void log_line(const std::string &text) override { std::cout << text << '\n' << std::flush; }
    };
    return reporting_failure([&] {
        SetupObserver observer;
        // The role starts as nullopt, meaning no grant was asked for, and is filled below just
        // when the option was given.
        SetupSettings settings{line.paths, std::nullopt, line.create_index, line.print};
        if (app.count("--grant") > 0)
            settings.grant = line.grant;
        // Nothing is read back from this call, so a failed set-up has to arrive as an exception; a
        // plain return ends in kExitDone.
        set_up(settings, observer);
        return kExitDone;
    });
}

int audit_command(const CommandLine &line) {
    return reporting_failure([&] {
        WarningsObserver observer;
        const AuditReport report = audit({line.paths, line.other_databases}, observer);
        // The JSON text is written as it comes, with no newline added here, while the text form is
        // a list of lines that each get one.
        if (line.format == "json")
            std::cout << audit_json(report);
        else
            for (const auto &text : audit_text(report))
                std::cout << text << '\n';
        std::cout << std::flush;
        // A difference found is not an exception but still gives kExitFailure, so a script sees it
        // without reading the report.
        return report.agrees() ? kExitDone : kExitFailure;
    });
}

bool all_digits(std::string_view text) {
    // True for empty text, so callers have to settle the length themselves. Comparing with '0' and
    // '9' avoids the locale and the trouble isdigit has with negative char values.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// YYYY-MM-DD, and with a time hh:mm:ss after a blank (a fraction of a
// second after it allowed).
bool is_day_text(std::string_view text) {
    // The length is tested first, which keeps the indexes and substr() calls after it within the
    // text. This looks at the form alone and not at the calendar.
    return text.size() == 10 && text[4] == '-' && text[7] == '-' && all_digits(text.substr(0, 4)) &&
           all_digits(text.substr(5, 2)) && all_digits(text.substr(8, 2));
}
bool is_time_text(std::string_view text) {
    // Nineteen characters are the least a day, a blank and hh:mm:ss can take. Testing that first
    // makes the positions 10, 13 and 16 valid to read.
    if (text.size() < 19 || !is_day_text(text.substr(0, 10)) || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':' || !all_digits(text.substr(11, 2)) ||
        !all_digits(text.substr(14, 2)) || !all_digits(text.substr(17, 2)))
        return false;
    // After the seconds nothing may follow but a point and at least one digit. "12:30:00.5"
    // passes; "12:30:00." is refused by size() > 20, because all_digits() would accept the empty
    // rest.
    return text.size() == 19 ||
           (text[19] == '.' && text.size() > 20 && all_digits(text.substr(20)));
}

// The parser lets one key through at most, and run_command_line() has refused an empty POS or
// plate. Both being empty therefore means that --find was given.
int find_command(const CommandLine &line) {
    PaymentKey key;
    if (line.find_pos.empty() && line.find_plate.empty()) {
        key = {PaymentKey::By::record, line.find_record, {}};
    } else if (!line.find_pos.empty()) {
        // Wrong forms are turned away as usage errors before the look-up begins, outside
        // reporting_failure(), so they don't count as a failed search.
        if (!is_time_text(line.exit_time))
            return usage_error("--exit-time takes YYYY-MM-DD hh:mm:ss");
        key = {PaymentKey::By::pos_and_exit_time, line.find_pos, line.exit_time};
    } else {
        if (!is_day_text(line.day))
            return usage_error("--day takes YYYY-MM-DD");
        key = {PaymentKey::By::plate_and_day, line.find_plate, line.day};
    }
    return reporting_failure([&] {
        WarningsObserver observer;
        const FindReport report = find_payment(line.paths, key, observer);
        if (line.format == "json")
            std::cout << find_json(report);
        else
            for (const auto &text : find_text(report))
                std::cout << text << '\n';
        std::cout << std::flush;
        // One payment that is in no file is enough for kExitFailure, even when others were found
        // in theirs.
        return report.all_filed() ? kExitDone : kExitFailure;
    });
}

}  // namespace

std::string help_text() {
    // A throwaway target for the options: nothing is parsed, but describe() needs fields to bind
    // to. It is declared before the app and so outlives it.
    CommandLine line;
    CLI::App app{"", "gatetally"};
    describe(app, line);
    return app.help();
}

// Parses, lays the settings file under the command line, checks the merged result and the
// environment, and then takes one way: set-up, audit or look-up, window, or headless run. The
// checks of the shared settings come first, so no way starts with a bad one. The result is the
// process's exit status.
int run_command_line(int argc, char **argv, const WindowStarter &open_window) {
    CommandLine line;
    CLI::App app{"", "gatetally"};
    describe(app, line);
    // Help, version and unexpected words arrive as exceptions derived from ParseError, so their
    // handlers must stand before the general one; behind it, --help would end as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return kExitDone;
    } catch (const CLI::CallForVersion &e) {
        std::cout << e.what() << '\n';
        return kExitDone;
    } catch (const CLI::ExtrasError &) {
        // The exception's own text would quote the words, which may hold part of a password, so it
        // is dropped for the guarded wording.
        return usage_error(unexpected_words(app.remaining()));
    } catch (const CLI::ParseError &e) {
        // The message may repeat text from the command line, so it is escaped before it reaches
        // the terminal.
        return usage_error(printable(e.what()));
    }
    GivenSettings given;
    // The command line's settings are entered first, with a leading "--" that later checks use to
    // tell them from the file's. apply_settings_file() skips these names and so never replaces an
    // entry.
    for (const auto &name : kSettingNames)
        if (app.count("--" + name) > 0)
            given[name] = "--" + name;
    if (!line.config.empty())
        if (const std::string why = apply_settings_file(app, line, given); !why.empty())
            return usage_error(why);
    // The parser saw just the command line. --run together with "dry-run = true" in the settings
    // file gets past it and is caught here.
    if (line.run && line.dry_run)
        return usage_error("--run excludes --dry-run");
    // Comes after the merge, so that an empty path is refused wherever it was given.
    if (const std::string why = setting_problem(line, given); !why.empty())
        return usage_error(why);
    // The environment's settings, before anything is read or opened.
    if (const auto problem = environment_problem())
        return usage_error(*problem);
    // Left untouched when no user was given, so that PGUSER, a service or the default can still
    // supply the name.
    if (given.count("user") > 0)
        line.paths.user = line.user;
    // Compares the merged settings, so a --conninfo on the command line is refused as well when
    // the settings file names a server file. Neither overrides the other.
    if (given.count("conninfo") > 0 && given.count("server-file") > 0)
        return usage_error("--conninfo replaces the server file: give one of them");
    // An empty string leaves everything to the environment, as in libpq's
    // own programs; one that libpq can't read is refused, never shown.
    if (given.count("conninfo") > 0) {
        // Checked before it is copied into the paths, so the ways below get either no string or
        // one that passed.
        if (const auto problem = conninfo_problem(line.conninfo))
            return usage_error(*problem);
        line.paths.conninfo = line.conninfo;
    }
    // Added up so that any one of the three without --setup gives the same answer. --grant ""
    // counts too, as it is the presence and not the value that matters.
    if (!line.setup &&
        app.count("--grant") + app.count("--create-index") + app.count("--print") > 0)
        return usage_error("--grant, --create-index and --print go with --setup");
    if (line.setup) {
        // A settings file shared with the runs (the nightly service's) may
        // hold their settings: passed by, with one note.
        std::string unused;
        // The same setting is an error on the command line and a remark in the file. --run and
        // --dry-run beside --setup were already refused by the parser, so for those two it is the
        // file's entries that turn up here.
        for (const char *name : {"run", "dry-run", "log-file", "quiet"}) {
            const auto at = given.find(name);
            if (at == given.end())
                continue;
            // A search limited to position 0 is a test for the prefix "--", which marks a setting
            // of the command line.
            if (at->second.rfind("--", 0) == 0)
                return usage_error("--setup excludes --run, --dry-run, --log-file and -q");
            unused += (unused.empty() ? "" : "; ") + at->second;
        }
        if (app.count("--format") > 0 || !line.other_databases.empty())
            return usage_error("--format and --other-database go with --audit or --find");
        if (line.resend_reopened)
            return usage_error("--resend-reopened goes with --run or --dry-run");
        // Written to standard error, so that the SQL of --print on standard output stays free of
        // it.
        if (!unused.empty())
            std::cerr << "gatetally: note: " << unused
                      << ": for --run and --dry-run only; the set-up does not use it\n"
                      << std::flush;
        return setup_command(line, app);
    }
    // Asks for presence and not for content, so that --find-pos "" is recognised as a look-up and
    // gets its own refusal below.
    const bool finding =
        app.count("--find") + app.count("--find-pos") + app.count("--find-plate") > 0;
    if (line.audit || finding) {
        // These checks read the merged values. A run, dry-run, log-file or quiet switched on in
        // the settings file is therefore refused here, while "quiet = false" passes.
        if (line.run || line.dry_run)
            return usage_error(std::string(line.audit ? "--audit" : "--find") +
                               " excludes --run and --dry-run");
        if (!line.log_file.empty() || line.quiet)
            return usage_error("--log-file and -q go with --run or --dry-run");
        if (line.resend_reopened)
            return usage_error("--resend-reopened goes with --run or --dry-run");
        // find_command() tells its keys apart by which field is filled. An empty POS or plate
        // would there be taken for a --find with an empty record.
        if ((app.count("--find-pos") > 0 && line.find_pos.empty()) ||
            (app.count("--find-plate") > 0 && line.find_plate.empty()))
            return usage_error("--find-pos needs a POS, --find-plate a plate");
        return line.audit ? audit_command(line) : find_command(line);
    }
    // The audit and the look-up have returned by now, so either option is out of place for the
    // window and for a run.
    if (app.count("--format") > 0 || !line.other_databases.empty())
        return usage_error("--format goes with --audit or --find, --other-database with --audit");
    if (!line.run && !line.dry_run && line.resend_reopened)
        return usage_error("--resend-reopened goes with --run or --dry-run");
    if (!line.run && !line.dry_run) {
        // On the command line they are misplaced; in a settings file that a
        // headless run shares with the window (the nightly service's, say)
        // they belong to that run, and the window passes them by.
        std::string unused;
        // run and dry-run are not in this list: had either been true, this branch would not be
        // reached, and a "run = false" in the file needs no remark.
        for (const char *name : {"log-file", "quiet"}) {
            const auto at = given.find(name);
            if (at == given.end())
                continue;
            if (at->second.rfind("--", 0) == 0)
                return usage_error("--log-file and -q go with --run or --dry-run");
            unused += (unused.empty() ? "" : "; ") + at->second;
        }
        std::string note;
        if (!unused.empty())
            note = "gatetally: note: " + unused +
                   ": for --run and --dry-run only; the window does not use it\n";
        // The note is handed on and not printed here, so the starter decides when to show it. Its
        // result becomes the exit status.
        return open_window(line.paths, note);
    }

    // Declared before the observer, which keeps a reference to it. Without --log-file it is never
    // opened, yet the observer and the handler below still call line() and close() is still
    // called, so LogFile has to accept both while not open.
    LogFile log;
    if (!line.log_file.empty()) {
        // A log file that was asked for and can't be opened ends the program before a payment is
        // touched, so no settlement goes unrecorded.
        if (const std::string why = log.open(line.log_file); !why.empty()) {
            std::cerr << "gatetally: " << why << '\n';
            return kExitFailure;
        }
    }
    ConsoleObserver observer(line.quiet, log);
    const std::string kind = line.dry_run ? "dry run" : "run";
    // Where a run starts and ends in the log file, the report files it wrote
    // listed before its end.
    if (log.is_open())
        log.line(kind + " started: gatetally " + GATETALLY_VERSION + ", " +
                 database_named(line.paths) + ", report folder " +
                 printable(line.paths.report_dir.string()));
    // Names the report files in the log file alone and returns the summary for the caller to
    // write. As an argument of log_line() it runs first, which puts the files above the summary in
    // the log.
    auto summary = [&] {
        for (const std::string &name : observer.totals().files)
            log.line("report file written: " + printable((line.paths.report_dir / name).string()));
        return summary_line(observer.totals());
    };
    int status = kExitDone;
    try {
        Settlement settlement;
        // Has to be set before either call below, as it decides what both do with payments set
        // back to unsettled.
        settlement.set_resend_reopened(line.resend_reopened);
        if (line.dry_run) {
            // The listing is written after the whole plan is known. A plain return leaves the
            // status at kExitDone, even when the list holds groups a run would not settle.
            const auto plan = settlement.dry_run(line.paths, observer);
            list_plan(plan, observer);
        } else {
            // A run that leaves payments unsettled has to report that by throwing, since a plain
            // return leads to the closing message and kExitDone.
            settlement.run(line.paths, observer);
            observer.finish();
            observer.log_line(summary());
            observer.log_line(kClosingMessage);
        }
    } catch (const std::exception &e) {
        observer.finish();
        // A run that read its groups says what it came to before why it ended.
        if (!line.dry_run && observer.totals().groups)
            observer.log_line(summary());
        // The log file gets the reason with the same prefix as the screen, which sets it apart
        // from the ordinary lines.
        log.line(std::string("gatetally: ") + e.what());
        std::cerr << "gatetally: " << e.what() << '\n';
        // The same choice as in reporting_failure(), but kept in a variable: the log file still
        // needs its end line and its close.
        status = dynamic_cast<const InputError *>(&e) != nullptr ? kExitNoInput : kExitFailure;
    }
    // log_line() draws the bar again after its text, so this takes away the one left behind by the
    // last lines.
    observer.finish();
    // Written after a failure as well, so a log with a start and no end points to a process that
    // was cut off.
    if (log.is_open())
        log.line(kind + " ended, exit status " + std::to_string(status) +
                 (line.dry_run ? std::string() : ": " + summary_line(observer.totals())));
    // Closing comes last because buffered output may fail as late as this. The result covers the
    // end line too.
    if (!log.close()) {
        std::cerr << "gatetally: the log file " << printable(log.path())
                  << " could not be written\n";
        // An earlier failure keeps its own status: a run that ended with kExitNoInput still says
        // so even if the log file failed as well.
        if (status == kExitDone)
            status = kExitFailure;
    }
    return status;
}

}  // namespace gatetally::cli
