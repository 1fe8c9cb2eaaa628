// corvane: the command line over the settlement library. One subcommand per
// writer writes a settlement file from report records; `verify` checks
// settlement files for their own consistency. The writers are called through
// the library's internal interface, whose result names the files written and
// why a call failed.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "records.h"
#include "report_check.h"
#include "verify.h"
#include "writers.h"

namespace fs = std::filesystem;
using namespace corvane::cli;

namespace {

const char *const kExitStatus =
    "Exit status:\n"
    "  0   the settlement file was written\n"
    "  1   the library could not write it (result 1)\n"
    "  2   single only: written, but an issuer's totals differ from its records\n"
    "  64  bad options or arguments\n"
    "  66  the records file or the -C folder can't be read or entered, the\n"
    "      records are not text, or they pass 1 GiB or 10000000 records";

// One writing subcommand: its options and the writer it calls.
struct Writer {
    CLI::App *command = nullptr;
    std::string records_path;
    std::string directory;
    std::function<corvane::Result(const corvane::Records &, std::string &message)> call;
};

CLI::App *add_writer(CLI::App &app, Writer &w, const char *name, const char *description,
                     const char *details) {
    w.command = app.add_subcommand(name, description);
    w.command
        ->add_option("RECORDS", w.records_path,
                     "report records, one per line (LF or CR LF);\n"
                     "standard input when absent or -")
        ->type_name("FILE");
    w.command->add_option("-C", w.directory, "write below DIR, not the current directory")
        ->type_name("DIR");
    w.command->footer(std::string(details) + "\n\n" + kExitStatus);
    return w.command;
}

// The layout's text arguments: each must be given (an empty text is allowed).
// They are checked after parsing, so that an unknown option is reported first.
CLI::Option *text_option(CLI::App *command, const char *name, std::string &value,
                         const char *description) {
    return command->add_option(name, value, description)->type_name("TEXT REQUIRED");
}

std::string missing_option(const CLI::App &command) {
    for (const CLI::Option *option : command.get_options())
        if (option->get_type_name() == "TEXT REQUIRED" && option->count() == 0)
            return option->get_name();
    return {};
}

int usage_error(const std::string &who, const std::string &message) {
    std::cerr << who << ": " << message << "\nTry '" << who << " --help' for more information.\n";
    return kExitUsage;
}

int run_writer(const Writer &w) {
    const std::string who = "corvane " + w.command->get_name();
    const bool from_stdin = w.records_path.empty() || w.records_path == "-";
    if (from_stdin && isatty(STDIN_FILENO))
        std::cerr << who << ": reading records from the terminal, one per line; end with Ctrl-D\n";
    RecordList records(from_stdin ? std::string("standard input") : "'" + w.records_path + "'");
    try {
        read_records(w.records_path, records);
    } catch (const InputError &e) {
        std::cerr << who << ": " << e.what() << "\n";
        return e.exit_code;
    }
    if (!w.directory.empty()) {
        std::error_code ec;
        fs::current_path(w.directory, ec);
        if (ec) {
            std::cerr << who << ": can't enter folder '" << w.directory << "': " << ec.message()
                      << "\n";
            return kExitNoInput;
        }
    }

    static_assert(kMaxRecords <= static_cast<size_t>(INT32_MAX));
    const CorvaneReport report{static_cast<int32_t>(records.size()), records.lines()};

    std::string message;
    const corvane::Result result = w.call(corvane::Records(report), message);
    const fs::path shown = w.directory.empty() ? result.data : fs::path(w.directory) / result.data;

    if (result.code == 0 || result.code == 2)
        std::cout << shown.string() << "\n";
    if (result.code == 2)
        std::cerr << who << ": " << message << "\n";
    if (result.code == 1)
        std::cerr << who << ": could not write " << shown.string() << ": "
                  << corvane::reason_text(result) << " (result 1)\n";
    return result.code;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Writes bank settlement files from card-reader report records, and checks them.",
                 "corvane"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("corvane ") + CORVANE_VERSION);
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

    // bni
    std::string MerchantID, TerminalID, DateSettle, TimeSettle;
    Writer bni;
    auto *c = add_writer(app, bni, "bni", "write a BNI settlement file",
                         "Writes SettlementBNI/DDMMYYYY/MERCHANTTERMINALDATETIME.txt and its .ok\n"
                         "marker, and prints the path of the file written.");
    text_option(c, "--merchant-id", MerchantID, "merchant ID, e.g. 012345678912345");
    text_option(c, "--terminal-id", TerminalID, "terminal ID, e.g. 01234567");
    text_option(c, "--date-settle", DateSettle, "settlement date, e.g. 20171201");
    text_option(c, "--time-settle", TimeSettle, "settlement time, e.g. 125959");
    bni.call = [&](const corvane::Records &r, std::string &) {
        return corvane::settle_bni({}, MerchantID, TerminalID, DateSettle, TimeSettle, r);
    };

    // mandiri
    std::string InstID, ShiftID, MTerminalID, DateTimeTrx, DateTimeSettle;
    Writer mandiri;
    c = add_writer(app, mandiri, "mandiri", "write a Mandiri settlement file",
                   "Writes a settlement file and its .ok marker into SettlementMANDIRI/DDMMYYYY/,\n"
                   "and prints the path of the file written.");
    text_option(c, "--inst-id", InstID, "institution ID, e.g. 0003");
    text_option(c, "--shift-id", ShiftID, "shift ID, e.g. 0002");
    text_option(c, "--terminal-id", MTerminalID, "terminal ID, e.g. 01234567");
    text_option(c, "--date-time-trx", DateTimeTrx, "transaction time, e.g. 221020182048");
    text_option(c, "--date-time-settle", DateTimeSettle, "settlement time, e.g. 221020182048");
    mandiri.call = [&](const corvane::Records &r, std::string &) {
        return corvane::settle_mandiri({}, InstID, ShiftID, MTerminalID, DateTimeTrx,
                                       DateTimeSettle, r);
    };

    // bri
    std::string ProcCode, BMerchantID, BDateTimeSettle, BatchSettle;
    Writer bri;
    c = add_writer(app, bri, "bri", "write a BRI settlement file",
                   "Writes SettlementBRI/DDMMYYYY/PROC_MERCHANT_DATETIME_BATCH.bri and prints\n"
                   "the path of the file written.");
    text_option(c, "--proc-code", ProcCode, "processing code, e.g. 808147");
    text_option(c, "--merchant-id", BMerchantID, "merchant ID, e.g. 000001987110004");
    text_option(c, "--date-time-settle", BDateTimeSettle, "settlement time, e.g. 20180828144519");
    text_option(c, "--batch-settle", BatchSettle, "batch number, e.g. 01");
    bri.call = [&](const corvane::Records &r, std::string &) {
        return corvane::settle_bri({}, ProcCode, BMerchantID, BDateTimeSettle, BatchSettle, r);
    };

    // bca
    std::string CDateSettle, CTerminalID, BatchNo, CTimeSettle;
    Writer bca;
    c = add_writer(app, bca, "bca", "write a BCA bulk settlement file",
                   "Writes SettlementBCA/DDMMYYYY/DATETERMINALBATCHTIME.txn and prints the path\n"
                   "of the file written.");
    text_option(c, "--date-settle", CDateSettle, "settlement date, e.g. 20181030");
    text_option(c, "--terminal-id", CTerminalID, "terminal ID, e.g. EPC00001");
    text_option(c, "--batch-no", BatchNo, "batch number, e.g. 001");
    text_option(c, "--time-settle", CTimeSettle, "settlement time, e.g. 103011");
    bca.call = [&](const corvane::Records &r, std::string &) {
        return corvane::settle_bca({}, CDateSettle, CTerminalID, BatchNo, CTimeSettle, r);
    };

    // single
    std::string KodeOperator, KodeLokasi, SDateTimeTrx, DateTimeSett, Sequence;
    int64_t totals[14] = {};
    Writer single;
    c = add_writer(app, single, "single", "write a multi-bank settlement file",
                   "Writes SettlementSingle/DDMMYYYY/OPERATORLOCATIONTRXSETT0000_SEQUENCE.txt and\n"
                   "prints the path of the file written. The totals given are checked against\n"
                   "the records of each issuer: on a difference the file is written all the\n"
                   "same, the message goes to standard error and the exit status is 2.");
    text_option(c, "--kode-operator", KodeOperator, "operator code, e.g. 07");
    text_option(c, "--kode-lokasi", KodeLokasi, "location code, e.g. 0101");
    text_option(c, "--date-time-trx", SDateTimeTrx, "transaction time, e.g. 201220260800");
    text_option(c, "--date-time-sett", DateTimeSett, "settlement time, e.g. 201220262300");
    text_option(c, "--sequence", Sequence, "sequence number, e.g. 3");
    static const char *const issuers[7][2] = {
        {"mandiri", "Mandiri"}, {"bni", "BNI"}, {"bri", "BRI"}, {"bri-java", "BRI Java"},
        {"bca", "BCA"},         {"dki", "DKI"}, {"qdx", "QDX"}};
    for (int i = 0; i < 7; ++i) {
        c->add_option(std::string("--total-trx-") + issuers[i][0], totals[2 * i],
                      std::string("number of ") + issuers[i][1] + " records (default 0)")
            ->type_name("N");
        c->add_option(std::string("--total-amount-") + issuers[i][0], totals[2 * i + 1],
                      std::string("sum of the ") + issuers[i][1] + " amounts (default 0)")
            ->type_name("N");
    }
    single.call = [&](const corvane::Records &r, std::string &message) {
        const corvane::IssuerTotals issuer_totals{
            totals[0], totals[1], totals[2], totals[3],  totals[4],  totals[5],  totals[6],
            totals[7], totals[8], totals[9], totals[10], totals[11], totals[12], totals[13]};
        return corvane::settle_single({}, KodeOperator, KodeLokasi, SDateTimeTrx, DateTimeSett,
                                      Sequence, issuer_totals, r, message);
    };

    // verify
    std::vector<std::string> files;
    auto *verify = app.add_subcommand("verify", "check settlement files for consistency");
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

    // "--batch-no=" gives the option an empty text, as "--batch-no ''" does.
    std::vector<std::string> words(argv, argv + argc);
    std::vector<std::string> expanded;
    bool options_end = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &w = words[i];
        options_end = options_end || w == "--";
        if (i > 0 && !options_end && w.size() > 3 && w.compare(0, 2, "--") == 0 &&
            w.find('=') == w.size() - 1) {
            expanded.push_back(w.substr(0, w.size() - 1));
            expanded.emplace_back();
        } else {
            expanded.push_back(w);
        }
    }
    std::vector<char *> expanded_argv;
    for (auto &w : expanded)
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
        std::string who = "corvane";
        bool in_command = false;
        for (const CLI::App *sub : app.get_subcommands({}))
            if (sub->parsed()) {
                who += " " + sub->get_name();
                in_command = true;
            }
        if (!in_command && argc > 1 && argv[1][0] != '-')
            return usage_error(who, std::string("unknown command '") + argv[1] + "'");
        return usage_error(who, e.what());
    }

    if (verify->parsed()) {
        bool all_ok = true, all_read = true;
        for (const auto &file : files) {
            if (corvane::report_check::is_report_file(file)) {
                const auto verdict = corvane::report_check::verify_file(file);
                std::cout << file << ": " << verdict.text << "\n";
                all_ok = all_ok && verdict.ok;
                all_read = all_read && verdict.readable;
                continue;
            }
            const auto verdict = corvane::verify::verify_file(file);
            std::cout << file << ": " << verdict.text << "\n";
            all_ok = all_ok && verdict.ok;
            all_read = all_read && !verdict.unreadable;
        }
        return !all_read ? kExitNoInput : all_ok ? 0 : 1;
    }
    for (const Writer *w : {&bni, &mandiri, &bri, &bca, &single}) {
        if (!w->command->parsed())
            continue;
        const std::string missing = missing_option(*w->command);
        if (!missing.empty())
            return usage_error("corvane " + w->command->get_name(), missing + " is required");
        return run_writer(*w);
    }
    return kExitUsage;
}
