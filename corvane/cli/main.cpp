// corvane: the command line over the settlement library. One subcommand per
// writer writes a settlement file from report records; `verify` checks
// settlement files for their own consistency. The writers are called through
// the library's internal interface, whose result names the files written and
// why a call failed.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "printable_text.h"
#include "records.h"
#include "report_check.h"
#include "verify.h"
#include "writers.h"

namespace fs = std::filesystem;
using namespace corvane::cli;
using corvane::printable;

namespace {

// Shared footer of the writer subcommands. The numbers are plain text, not built from kExitUsage,
// kExitNoInput, kMaxRecordBytes or kMaxRecords, so a change to one of those constants needs the
// same change here and in the footer that main() sets.
const char *const kExitStatus =
    "Exit status:\n"
    "  0   the settlement file was written\n"
    "  1   the library could not write it (result 1)\n"
    "  2   single only: written, but an issuer's totals differ from its records\n"
    "  64  bad options or arguments\n"
    "  66  the records file or the -C folder can't be read or entered, the\n"
    "      records are not text, or they pass 1 GiB or 10000000 records";

// The issuers of the multi-bank file's totals: their option names, their
// names in the help, and the caller's count and amount for each.
struct Issuer {
    // Only the tail of an option name: "bri-java" becomes --total-trx-bri-java and
    // --total-amount-bri-java in add_writer().
    const char *option;
    const char *name;
    // Pointers to members, so that one loop in add_writer() can bind each issuer's two options
    // straight to the fields of a Writer's totals.
    int64_t corvane::IssuerTotals::*trx;
    int64_t corvane::IssuerTotals::*amount;
};
using T = corvane::IssuerTotals;
const Issuer kIssuers[] = {
    {"mandiri", "Mandiri", &T::TotalTrxMandiri, &T::TotalAmountMandiri},
    {"bni", "BNI", &T::TotalTrxBNI, &T::TotalAmountBNI},
    {"bri", "BRI", &T::TotalTrxBRI, &T::TotalAmountBRI},
    {"bri-java", "BRI Java", &T::TotalTrxBRIJava, &T::TotalAmountBRIJava},
    {"bca", "BCA", &T::TotalTrxBCA, &T::TotalAmountBCA},
    {"dki", "DKI", &T::TotalTrxDKI, &T::TotalAmountDKI},
    {"qdx", "QDX", &T::TotalTrxQDX, &T::TotalAmountQDX},
};

// One text argument of a layout: its option and its line in the help.
struct TextArgument {
    // The full option name with its dashes, unlike Issuer::option.
    const char *option;
    const char *help;
};

// What a writer subcommand is given: the layout's text arguments in the
// writer's order, the issuers' totals (single only), and the records.
struct Given {
    // The parser keeps references to these strings, so the vector gets its final size before the
    // first option is bound and must not grow afterwards.
    std::vector<std::string> texts;
    // Passed on by the single layout alone; the other layouts have no options that set it.
    corvane::IssuerTotals totals;
};

// One writer subcommand: its name, its help, the layout's text arguments in
// the order the writer takes them, whether it takes the issuers' totals, and
// the call of the writer.
struct Layout {
    const char *name;
    const char *description;
    const char *details;
    // The position in this list is the index into Given::texts that call uses.
    std::vector<TextArgument> texts;
    // True adds the --total-trx-* and --total-amount-* options to the subcommand.
    bool totals;
    // A plain function pointer, so the lambdas in kLayouts can't capture anything: what a writer
    // needs has to come in through given and records. message is there for the layout that
    // compares totals; the others leave it empty.
    corvane::Result (*call)(const Given &given, const corvane::Records &records,
                            std::string &message);
};

// Adding a layout takes one row here: main() makes a Writer for each row, and add_writer() and
// run_writer() work from the row alone. The rows of texts and the t[...] indexes of the same entry
// must stay in step, since the values are all strings and a swapped pair would still compile.
const Layout kLayouts[] = {
    {"bni",
     "write a BNI settlement file",
     "Writes SettlementBNI/DDMMYYYY/MERCHANTTERMINALDATETIME.txt and its .ok\n"
     "marker, and prints the path of the file written.",
     {{"--merchant-id", "merchant ID, e.g. 012345678912345"},
      {"--terminal-id", "terminal ID, e.g. 01234567"},
      {"--date-settle", "settlement date, e.g. 20171201"},
      {"--time-settle", "settlement time, e.g. 125959"}},
     false,
     [](const Given &g, const corvane::Records &r, std::string &) {
         // t[0] is --merchant-id, t[1] --terminal-id, t[2] --date-settle and t[3] --time-settle,
         // as listed just above.
         const auto &t = g.texts;
         return corvane::settle_bni({}, t[0], t[1], t[2], t[3], r);
     }},
    {"mandiri",
     "write a Mandiri settlement file",
     "Writes a settlement file and its .ok marker into SettlementMANDIRI/DDMMYYYY/,\n"
     "and prints the path of the file written.",
     {{"--inst-id", "institution ID, e.g. 0003"},
      {"--shift-id", "shift ID, e.g. 0002"},
      {"--terminal-id", "terminal ID, e.g. 01234567"},
      {"--date-time-trx", "transaction time, e.g. 221020182048"},
      {"--date-time-settle", "settlement time, e.g. 221020182048"}},
     false,
     [](const Given &g, const corvane::Records &r, std::string &) {
         const auto &t = g.texts;
         return corvane::settle_mandiri({}, t[0], t[1], t[2], t[3], t[4], r);
     }},
    {"bri",
     "write a BRI settlement file",
     "Writes SettlementBRI/DDMMYYYY/PROC_MERCHANT_DATETIME_BATCH.bri and prints\n"
     "the path of the file written.",
     {{"--proc-code", "processing code, e.g. 808147"},
      {"--merchant-id", "merchant ID, e.g. 000001987110004"},
      {"--date-time-settle", "settlement time, e.g. 20180828144519"},
      {"--batch-settle", "batch number, e.g. 01"}},
     false,
     [](const Given &g, const corvane::Records &r, std::string &) {
         const auto &t = g.texts;
         return corvane::settle_bri({}, t[0], t[1], t[2], t[3], r);
     }},
    {"bca",
     "write a BCA bulk settlement file",
     "Writes SettlementBCA/DDMMYYYY/DATETERMINALBATCHTIME.txn and prints the path\n"
     "of the file written.",
     {{"--date-settle", "settlement date, e.g. 20181030"},
      {"--terminal-id", "terminal ID, e.g. EPC00001"},
      {"--batch-no", "batch number, e.g. 001"},
      {"--time-settle", "settlement time, e.g. 103011"}},
     false,
     [](const Given &g, const corvane::Records &r, std::string &) {
         const auto &t = g.texts;
         return corvane::settle_bca({}, t[0], t[1], t[2], t[3], r);
     }},
    {"single",
     "write a multi-bank settlement file",
     "Writes SettlementSingle/DDMMYYYY/OPERATORLOCATIONTRXSETT0000_SEQUENCE.txt and\n"
     "prints the path of the file written. The totals given are checked against\n"
     "the records of each issuer: on a difference the file is written all the\n"
     "same, the message goes to standard error and the exit status is 2.",
     {{"--kode-operator", "operator code, e.g. 07"},
      {"--kode-lokasi", "location code, e.g. 0101"},
      {"--date-time-trx", "transaction time, e.g. 201220260800"},
      {"--date-time-sett", "settlement time, e.g. 201220262300"},
      {"--sequence", "sequence number, e.g. 3"}},
     true,
     [](const Given &g, const corvane::Records &r, std::string &message) {
         const auto &t = g.texts;
         // The one call that hands over the totals and message; run_writer() prints message when
         // the result code is 2.
         return corvane::settle_single({}, t[0], t[1], t[2], t[3], t[4], g.totals, r, message);
     }},
};

// One writer subcommand as parsed: its options' values.
struct Writer {
    // Points into kLayouts and must be set before add_writer() is called.
    const Layout *layout = nullptr;
    // Owned by the CLI::App it was added to, so it is valid as long as app in main() lives.
    CLI::App *command = nullptr;
    // Empty or "-" means standard input.
    std::string records_path;
    // Empty means that the current directory is kept.
    std::string directory;
    Given given;
};

// Adds the subcommand of w's layout to app, its options bound to w.
void add_writer(CLI::App &app, Writer &w) {
    // The options added below hold references to members of w, and parsing writes through them
    // later. w must therefore stay at the same address until app.parse() has returned.
    const Layout &layout = *w.layout;
    w.command = app.add_subcommand(layout.name, layout.description);
    w.command
        ->add_option("RECORDS", w.records_path,
                     "report records, one per line (LF or CR LF);\n"
                     "standard input when absent or -")
        ->type_name("FILE");
    w.command->add_option("-C", w.directory, "write below DIR, not the current directory")
        ->type_name("DIR");
    // The layout's own details come first, then the exit statuses that the writer subcommands have
    // in common.
    w.command->footer(std::string(layout.details) + "\n\n" + kExitStatus);
    // The layout's text arguments: each must be given (an empty text is
    // allowed). They are checked after parsing, so that an unknown option is
    // reported first.
    w.given.texts.resize(layout.texts.size());
    // "TEXT REQUIRED" is more than help text: missing_option() finds the layout's arguments by
    // exactly this type name. Changing it in one place only would let a missing argument through
    // to the writer.
    for (size_t i = 0; i < layout.texts.size(); ++i)
        w.command->add_option(layout.texts[i].option, w.given.texts[i], layout.texts[i].help)
            ->type_name("TEXT REQUIRED");
    if (!layout.totals)
        return;
    for (const Issuer &issuer : kIssuers) {
        // The value goes directly into the issuer's field as a 64-bit integer; text that is not a
        // number fails the parse and ends in exit status 64.
        w.command
            ->add_option(std::string("--total-trx-") + issuer.option, w.given.totals.*issuer.trx,
                         std::string("number of ") + issuer.name + " records (default 0)")
            ->type_name("N");
        w.command
            ->add_option(std::string("--total-amount-") + issuer.option,
                         w.given.totals.*issuer.amount,
                         std::string("sum of the ") + issuer.name + " amounts (default 0)")
            ->type_name("N");
    }
}

// The first of the layout's text arguments that was not given; empty when
// all were.
std::string missing_option(const CLI::App &command) {
    // Options come in the order they were added, so the first one listed in the layout is named
    // first. The test is on count(), not on the value: an option given with an empty text has a
    // count of 1 and passes.
    for (const CLI::Option *option : command.get_options())
        if (option->get_type_name() == "TEXT REQUIRED" && option->count() == 0)
            return option->get_name();
    return {};
}

// Returns the status as well as printing, so that callers can end with "return usage_error(...)".
int usage_error(const std::string &who, const std::string &message) {
    std::cerr << who << ": " << message << "\nTry '" << who << " --help' for more information.\n";
    return kExitUsage;
}

// Reads all records, then enters the -C folder, then calls the writer, and returns the writer's
// result code as the exit status. Each step that fails returns before the next, so bad input
// leaves no settlement file behind.
int run_writer(const Writer &w) {
    const std::string who = "corvane " + w.command->get_name();
    // The same test as in read_records(); the two must agree, or the prompt and the name in error
    // messages would describe another source than the one read.
    const bool from_stdin = w.records_path.empty() || w.records_path == "-";
    // Without this hint a command started with no RECORDS would seem to hang. It goes to standard
    // error, which keeps standard output for the path of the file written.
    if (from_stdin && isatty(STDIN_FILENO))
        std::cerr << who << ": reading records from the terminal, one per line; end with Ctrl-D\n";
    // This name appears in the messages that RecordList itself throws, such as the one for a byte
    // that is not text.
    RecordList records(from_stdin ? std::string("standard input")
                                  : "'" + printable(w.records_path) + "'");
    try {
        // Must come before the change of folder below: a relative RECORDS path is meant from the
        // folder the command was started in.
        read_records(w.records_path, records);
    } catch (const InputError &e) {
        std::cerr << who << ": " << e.what() << "\n";
        return e.exit_code;
    }
    if (!w.directory.empty()) {
        std::error_code ec;
        // Changes the folder of the whole process, which is how the writers' relative
        // Settlement... paths end up below DIR.
        fs::current_path(w.directory, ec);
        if (ec) {
            std::cerr << who << ": can't enter folder '" << printable(w.directory)
                      << "': " << ec.message() << "\n";
            return kExitNoInput;
        }
    }

    // Guards the narrowing cast on the next line: at most 10000000 records fit easily in an
    // int32_t, and raising kMaxRecords past its range stops the build instead of giving a wrong
    // count.
    static_assert(kMaxRecords <= static_cast<size_t>(INT32_MAX));
    // Borrows the pointers held by records, so records has to outlive the writer call.
    const CorvaneReport report{static_cast<int32_t>(records.size()), records.lines()};

    std::string message;
    const corvane::Result result = w.layout->call(w.given, corvane::Records(report), message);
    // The path as seen from the folder the user started in: with -C out and a result of
    // SettlementBNI/01122017/x.txt, this is out/SettlementBNI/01122017/x.txt.
    const fs::path shown = w.directory.empty() ? result.data : fs::path(w.directory) / result.data;

    // With code 2 the file exists too, so its path is printed on standard output and the
    // difference in totals goes to standard error.
    if (result.code == 0 || result.code == 2)
        std::cout << printable(shown.string()) << "\n";
    if (result.code == 2)
        std::cerr << who << ": " << message << "\n";
    if (result.code == 1)
        std::cerr << who << ": could not write " << printable(shown.string()) << ": "
                  << corvane::reason_text(result) << " (result 1)\n";
    return result.code;
}

// The subcommand that checks settlement files, its files bound to files.
CLI::App *add_verify(CLI::App &app, std::vector<std::string> &files) {
    auto *verify = app.add_subcommand("verify", "check settlement files for consistency");
    // required() with expected(-1) takes one or more files, so "corvane verify" alone is a usage
    // error.
    verify->add_option("FILE", files, "settlement file to check")->required()->expected(-1);
    verify->footer(
        std::string(
            "Prints one line per file: 'ok', or what is wrong and where (line and character).\n"
            "The layout comes from the folder the file lies in (SettlementBNI,\n"
            "SettlementMANDIRI, SettlementBRI, SettlementBCA, SettlementSingle), else from\n"
            "its extension and content. Checked: BNI header, record lines, trailer count\n"
            "and CRC-32 check field; Mandiri line count, total, sequence numbers, 0x03 0x0A\n"
            "line ends and trailer count; BRI header count and total; BCA length, header,\n"
            "record types, trailer count and total; multi-bank header count, issuer lines\n"
            "and trailer counts. The settlement tool's terminal report files (in a\n"
            "folder bank_report, or by the shape of their name): name, header count and\n"
            "total against the records, CR LF line ends.\n\n"
            "Only regular files are read, of at most 1 GiB (") +
        std::to_string(corvane::verify::kMaxFileBytes) +
        " bytes) each: a\n"
        "folder, a FIFO, a device or a larger file is refused without reading it. A file\n"
        "is read a window at a time, never whole; a line of more than 1 MiB (1048576\n"
        "characters) is longer than any settlement file holds and ends its check.\n\n"
        "Exit status:\n"
        "  0   every file is consistent\n"
        "  1   a file is not consistent or has no known layout\n"
        "  64  bad options or arguments\n"
        "  66  a file can't be read: missing, not a regular file, or too large");

    return verify;
}

// Prints one line per file checked; the exit status of them all.
int run_verify(const std::vector<std::string> &files) {
    // Kept apart because the two failures have different exit statuses. The loop goes on after a
    // failure, so each file gets its line.
    bool all_ok = true, all_read = true;
    for (const auto &file : files) {
        // Terminal reports are sorted out first; what is_report_file() turns down goes to the
        // settlement check, which finds the layout itself.
        if (corvane::report_check::is_report_file(file)) {
            const auto verdict = corvane::report_check::verify_file(file);
            std::cout << printable(file) << ": " << verdict.text << "\n";
            all_ok = all_ok && verdict.ok;
            all_read = all_read && verdict.readable;
            continue;
        }
        const auto verdict = corvane::verify::verify_file(file);
        std::cout << printable(file) << ": " << verdict.text << "\n";
        all_ok = all_ok && verdict.ok;
        all_read = all_read && !verdict.unreadable;
    }
    // An unreadable file outweighs an inconsistent one: with one of each the status is 66, not 1.
    return !all_read ? kExitNoInput : all_ok ? 0 : 1;
}

// The words of the command line, with "--option=" split into the option and
// an empty text: "--batch-no=" gives the option an empty text, as
// "--batch-no ''" does.
std::vector<std::string> expanded_words(int argc, char **argv) {
    const std::vector<std::string> words(argv, argv + argc);
    std::vector<std::string> expanded;
    bool options_end = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &w = words[i];
        // After a bare "--" the words are arguments, so a file named "--x=" is left whole.
        options_end = options_end || w == "--";
        // Splits only when the first '=' is also the last character: "--batch-no=" becomes
        // "--batch-no" and "", while "--batch-no=001" and "--batch-no=a=" pass unchanged. The size
        // test leaves out "--=", which has no option name.
        if (i > 0 && !options_end && w.size() > 3 && w.compare(0, 2, "--") == 0 &&
            w.find('=') == w.size() - 1) {
            expanded.push_back(w.substr(0, w.size() - 1));
            expanded.emplace_back();
        } else {
            expanded.push_back(w);
        }
    }
    return expanded;
}

// What a command line that does not parse is told (exit status 64).
int parse_error(const CLI::App &app, const CLI::ParseError &e, int argc, char **argv) {
    std::string who = "corvane";
    bool in_command = false;
    // The empty filter lists all subcommands, parsed or not. The one that was reached is added to
    // the name, so the hint reads "Try 'corvane bni --help'".
    for (const CLI::App *sub : app.get_subcommands({}))
        if (sub->parsed()) {
            who += " " + sub->get_name();
            in_command = true;
        }
    // A first word that is neither a known command nor an option is named as such, in place of the
    // parser's own message: "corvane bnni" gives "unknown command 'bnni'".
    if (!in_command && argc > 1 && argv[1][0] != '-')
        return usage_error(who, "unknown command '" + printable(argv[1]) + "'");
    // The parser's message can quote words of the command line, hence printable().
    return usage_error(who, printable(e.what()));
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Writes bank settlement files from card-reader report records, and checks them.",
                 "corvane"};
    // Exactly one subcommand must be given; none at all is a parse error.
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", std::string("corvane ") + CORVANE_VERSION);
    app.footer(
        "Run 'corvane COMMAND --help' for the options of a command.\n\n"
        "Exit status:\n"
        "  0   done: the file was written, or every file checked is consistent\n"
        "  1   the library could not write the file, or a file checked is not\n"
        "      consistent or has no known layout\n"
        "  2   single only: written, but an issuer's totals differ from its records\n"
        "  64  bad options or arguments\n"
        "  66  an input (records, -C folder, a file to check) can't be read, the\n"
        "      records are not text, or they pass 1 GiB or 10000000 records");
    app.get_formatter()->column_width(36);

    // Sized once, before any option is bound: growing the vector later would move the Writers and
    // leave the parser with dangling references.
    std::vector<Writer> writers(std::size(kLayouts));
    for (size_t i = 0; i < writers.size(); ++i) {
        writers[i].layout = &kLayouts[i];
        add_writer(app, writers[i]);
    }
    std::vector<std::string> files;
    CLI::App *verify = add_verify(app, files);

    // Must live through the parse, since expanded_argv points into these strings.
    std::vector<std::string> words = expanded_words(argc, argv);
    std::vector<char *> expanded_argv;
    for (auto &w : words)
        expanded_argv.push_back(w.data());
    try {
        app.parse(static_cast<int>(expanded_argv.size()), expanded_argv.data());
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        std::cout << e.what() << "\n";
        return 0;
    } catch (const CLI::ParseError &e) {
        return parse_error(app, e, argc, argv);
    }

    if (verify->parsed())
        return run_verify(files);
    for (const Writer &w : writers) {
        if (!w.command->parsed())
            continue;
        // Checked here, before any records are read: "corvane bni" alone reports "--merchant-id is
        // required" and does not wait for standard input.
        const std::string missing = missing_option(*w.command);
        if (!missing.empty())
            return usage_error("corvane " + w.command->get_name(), missing + " is required");
        return run_writer(w);
    }
    // Not expected to be reached, as require_subcommand(1) makes parsing fail when no subcommand
    // is given.
    return kExitUsage;
}
