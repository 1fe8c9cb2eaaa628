// The corvane command line end to end: the built program is started in a
// temporary folder, and the files it writes and the lines it prints are
// compared with what they must be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "samples.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::samples;

// Binary mode keeps bytes such as 0x0D, 0x03 and 0x00 as they are. A file that can't be opened
// gives an empty string, the same as an empty file, so a missing file shows up as a failed
// comparison.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the missing folders first. A bare name such as "lf.txt" has an empty parent path, for
// which "." stands in. The stream closes on return, so the bytes are on file before a command is
// started on them.
void write_file(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path().empty() ? "." : path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The status stays -1 for a process that did not exit by itself, so a command ended by a signal
// can't be taken for one that returned an exit status.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs the command line with args in the current folder, stdin_bytes on its
// standard input.
Ran corvane(const std::vector<std::string> &args, const std::string &stdin_bytes = "") {
    // The process ID and a random number keep calls and parallel test processes apart. The folder
    // lies outside the current one, so its files don't mix with those a test creates or looks for.
    const fs::path io = fs::temp_directory_path() / ("corvane-cli-io-" + std::to_string(getpid()) +
                                                     "-" + std::to_string(std::random_device{}()));
    fs::create_directories(io);
    // All three standard streams are plain files, not pipes. The parent need not feed or drain
    // anything while the command runs, and large output can't fill a pipe and block both sides.
    write_file(io / "in", stdin_bytes);
    pid_t pid = fork();
    if (pid == 0) {
        // The pending alarm survives execv. Its signal ends the command by default, which the
        // parent then reports as status -1.
        alarm(60);  // a command that hangs ends here rather than the test run
        int in = open((io / "in").c_str(), O_RDONLY);
        int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The first argument is the program's own path, by convention. execv wants non-const
        // pointers, hence the casts; they point into args, which stays alive until the program
        // image is replaced.
        std::vector<char *> argv{const_cast<char *>(CORVANE_CLI_PATH)};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        execv(CORVANE_CLI_PATH, argv.data());
        // Reached when execv fails. _exit skips the exit handlers and buffered output that the
        // child inherited from the test process, which exit would run and print a second time. 127
        // is the shell's status for a command it can't find.
        _exit(127);
    }
    int wstatus = 0;
    // The output files are complete once the child has ended, so the wait has to come before they
    // are read.
    waitpid(pid, &wstatus, 0);
    Ran r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_file(io / "out");
    r.err = read_file(io / "err");
    fs::remove_all(io);
    return r;
}

// --- fixture ---------------------------------------------------------------

class Cli : public ::testing::Test {
  protected:
    // Enters a fresh folder before each test. The child inherits the current folder, so relative
    // paths mean the same place in a test and in the command it runs.
    void SetUp() override {
        previous_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("corvane-cli-" + std::to_string(getpid()) + "-" +
                                            std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override {
        // The test folder is left before it is removed, so the process doesn't stand in a deleted
        // folder when the next test asks for the current path.
        fs::current_path(previous_);
        std::error_code ec;
        // With an error code the removal doesn't throw, so leftovers that can't be deleted don't
        // turn a passed test into a failed one.
        fs::remove_all(dir_, ec);
    }
    fs::path dir_, previous_;
};

// The one line a writing command prints: the path of the file written.
fs::path printed_path(const Ran &r) {
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    return r.out.substr(0, r.out.size() - 1);
}

// One writing command with its sample input and what is expected of it: layout is the name verify
// prints, folder the top folder of the output and name the file name. args leaves out the command
// itself, which the tests put in front.
struct LayoutCase {
    const char *command;
    const char *layout;
    std::vector<std::string> args;
    std::vector<std::string> records;
    const char *folder;
    std::string name;
};

// The multi-bank arguments come in two parts, joined here. The test of the documented examples
// takes kSingleArgs alone and adds totals that fit its own record.
std::vector<LayoutCase> layout_cases() {
    return {
        {"bni", "BNI", kBniArgs, kBniRecords, "SettlementBNI", kBniName},
        {"mandiri", "Mandiri", kMandiriArgs, kMandiriRecords, "SettlementMANDIRI", kMandiriName},
        {"bri", "BRI", kBriArgs, bri_records(), "SettlementBRI", kBriName},
        {"bca", "BCA", kBcaArgs, {BcaRecord().text()}, "SettlementBCA", kBcaName},
        {"single", "multi-bank", join(kSingleArgs, kSingleTotals), single_records(),
         "SettlementSingle", kSingleName},
    };
}

// The day matters for Mandiri alone, whose header carries the date of the daily folder. Any
// command not named here gets the multi-bank file, so a new layout needs its own branch.
std::string expected_file(const std::string &command, const std::string &day) {
    if (command == "bni")
        return bni_file();
    if (command == "mandiri")
        return mandiri_file(day);
    if (command == "bri")
        return bri_file();
    if (command == "bca")
        return bca_file();
    return single_file();
}

// Each layout makes a round trip: the written file is compared byte for byte with the sample, then
// handed to verify, which has to accept it and count the same records.
TEST_F(Cli, WritesEachLayoutAndPrintsItsPathThenVerifiesIt) {
    for (const auto &c : layout_cases()) {
        SCOPED_TRACE(c.command);
        Ran r = corvane(join({c.command}, c.args), lines_of(c.records));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const fs::path path = printed_path(r);
        // The path must be folder/day/name, as in "SettlementBNI/20122026/...". This is an ASSERT
        // because the day is taken from the middle part next.
        ASSERT_EQ(path.parent_path().parent_path(), fs::path(c.folder));
        EXPECT_EQ(path.filename(), c.name);
        // The day comes from the printed path, not from the clock, so a run that crosses midnight
        // still compares with the right date.
        const std::string day = path.parent_path().filename().string();
        EXPECT_EQ(read_file(path), expected_file(c.command, day));

        Ran v = corvane({"verify", path.string()});
        EXPECT_EQ(v.status, 0) << v.out;
        // verify prints "1 record" but "2 records". The BCA case, with its single record, takes
        // the singular branch.
        EXPECT_EQ(v.out, path.string() + ": ok (" + c.layout + ", " +
                             std::to_string(c.records.size()) +
                             (c.records.size() == 1 ? " record)\n" : " records)\n"));
    }
}

// An example record of docs/record-layouts.md: the block after a line
// "```record LAYOUT [amount=N]", N being the total the file must carry.
struct DocExample {
    std::string layout, record;
    std::optional<int64_t> amount;
};

// Reads the examples into a map by layout name. For instance, "```record bri amount=3" followed by
// one line gives layout "bri", amount 3 and that line as the record.
std::map<std::string, DocExample> record_layout_examples() {
    std::ifstream in(CORVANE_RECORD_LAYOUTS_DOC);
    // An EXPECT, since an ASSERT can't be used in a function that returns a value. With no
    // document the map is empty, and the caller stops at its check for the block.
    EXPECT_TRUE(in) << CORVANE_RECORD_LAYOUTS_DOC;
    std::map<std::string, DocExample> examples;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("```record ", 0) != 0)
            continue;
        // Ten characters are skipped: three backticks, "record" and a space.
        std::istringstream info(line.substr(10));
        DocExample e;
        info >> e.layout;
        // Words other than amount= are passed over. The 7 is the length of "amount=".
        for (std::string word; info >> word;)
            if (word.rfind("amount=", 0) == 0)
                e.amount = std::stoll(word.substr(7));
        std::vector<std::string> body;
        // The body is taken from the same stream, so the outer loop goes on after the closing
        // fence. Without a closing fence the body runs to the end of the document.
        while (std::getline(in, line) && line != "```")
            body.push_back(line);
        EXPECT_EQ(body.size(), 1u) << e.layout << ": one record per example";
        e.record = body.empty() ? "" : body[0];
        // emplace keeps the first example of a layout and returns false for a second one, which
        // fails the test instead of silently replacing the record.
        EXPECT_TRUE(examples.emplace(e.layout, e).second) << e.layout << " twice";
    }
    return examples;
}

// The total a file of one layout carries: BRI, Mandiri and the multi-bank
// file in their header, BCA in its trailer's sales amount (the last two of
// its twelve digits are "00").
int64_t carried_total(const std::string &layout, const std::string &file) {
    if (layout == "bri")
        return std::stoll(file.substr(8, 10));
    if (layout == "mandiri")
        return std::stoll(file.substr(15, 12));
    if (layout == "single")
        return std::stoll(file.substr(6, 9));
    // The BCA trailer is the last 244 bytes, so it is found from the end, however many detail
    // records come before. In a 498-byte file it starts at offset 254 and the amount at 290, which
    // is character 291. A field of "000000001000" gives 10 once its last two digits are dropped.
    const std::string sales = file.substr(file.size() - 244 + 36, 12);
    EXPECT_EQ(sales.substr(10), "00");
    return std::stoll(sales.substr(0, 10));
}

// Feeds each documented record to the real command and then to verify, so an example that the
// program would refuse, or would total differently, fails here.
TEST_F(Cli, RecordLayoutExamplesAreAcceptedAndVerify) {
    const auto examples = record_layout_examples();
    // Maps the first character of a multi-bank record to the issuer name used in the options: a
    // record starting with "3" leads to --total-trx-bni and --total-amount-bni.
    const char *issuers[][2] = {{"0", "mandiri"}, {"3", "bni"}, {"2", "bri"}, {"1", "bri-java"},
                                {"5", "bca"},     {"4", "dki"}, {"c", "qdx"}};
    for (const auto &c : layout_cases()) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(examples.count(c.command)) << "no ```record " << c.command << " block";
        const DocExample &e = examples.at(c.command);
        // The multi-bank file: the example's issuer with one record and its
        // amount, every other total 0.
        std::vector<std::string> args =
            join({c.command}, e.layout == "single" ? kSingleArgs : c.args);
        for (const auto &[code, issuer] : issuers) {
            // rfind with position 0 tests for a prefix. The codes are distinct single characters,
            // so at most one issuer matches and its totals are added once.
            if (e.layout == "single" && e.amount && e.record.rfind(code, 0) == 0) {
                const std::vector<std::string> totals = {std::string("--total-trx-") + issuer, "1",
                                                         std::string("--total-amount-") + issuer,
                                                         std::to_string(*e.amount)};
                args = join(args, totals);
            }
        }
        write_file("record.txt", e.record + "\n");
        // The records file is a positional argument and is added after the options. It has one
        // record, hence the fixed "1 record" in the expected verify line.
        args.push_back("record.txt");
        Ran r = corvane(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const fs::path path = printed_path(r);
        const std::string file = read_file(path);
        // No total is looked up in a BNI file. Instead the record must stand unchanged right after
        // the header line, that is, after the first newline.
        if (e.layout == "bni") {
            EXPECT_EQ(file.substr(file.find('\n') + 1, e.record.size()), e.record);
        } else {
            ASSERT_TRUE(e.amount) << "the example names no amount=";
            EXPECT_EQ(carried_total(e.layout, file), *e.amount);
        }
        Ran v = corvane({"verify", path.string()});
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(v.out, path.string() + ": ok (" + c.layout + ", 1 record)\n");
    }
}

// A mismatch with the caller's totals is neither success nor a failed write: the message goes to
// standard error, but the file is written, its path printed and the status is 2.
TEST_F(Cli, MultiBankMismatchIsWrittenWithItsMessageAndExitStatus2) {
    std::vector<std::string> totals = kSingleTotals;
    totals[1] = "2";  // two Mandiri records claimed, one in the list
    Ran r = corvane(join({"single"}, kSingleArgs, totals), lines_of(single_records()));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "corvane single: Total Trx MANDIRI tidak sesuai, Report Data =1\n");
    const fs::path path = printed_path(r);
    // The argument replaces the trailer of the sample file: one matching issuer (01) and a line
    // count of 0005. The file still has two issuer lines and six lines in all, so both numbers
    // disagree with its content.
    EXPECT_EQ(read_file(path), single_file("07"
                                           "01"
                                           "0005"));

    // Its trailer counts only the issuers that matched: verify says so.
    Ran v = corvane({"verify", path.string()});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.out, path.string() +
                         ": multi-bank: line 6, character 4: trailer issuer count '01' does not "
                         "match the 2 issuer lines (1 issuer did not match the caller's totals "
                         "when the file was written) (and 1 more problem)\n");
}

// Four sources of the same records must give the same file byte for byte: line ends of the input
// don't reach the output.
TEST_F(Cli, ReadsRecordsFromAFileWithCrLfOrLfAndFromStandardInput) {
    write_file("lf.txt", lines_of(kBniRecords));
    write_file("crlf.txt", lines_of(kBniRecords, "\r\n"));
    // The last record has no line end here and must still be counted.
    write_file("noend.txt", kBniRecords[0] + "\n" + kBniRecords[1]);
    // "-" as the file name stands for standard input, so just that pass sends bytes there.
    for (const std::string source : {"lf.txt", "crlf.txt", "noend.txt", "-"}) {
        SCOPED_TRACE(source);
        std::error_code ec;
        // The passes use the same arguments. Clearing the folder makes sure that the file read
        // below was written by this pass and not left over from the one before.
        fs::remove_all("SettlementBNI", ec);
        Ran r = corvane(join({"bni"}, kBniArgs, std::vector<std::string>{source}),
                        source == "-" ? lines_of(kBniRecords, "\r\n") : "");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(printed_path(r)), bni_file());
        // replace_extension changes the path in place, so it works on a copy of its own. The
        // marker must lie beside the data file under the same name, with .ok as its extension.
        fs::path marker = printed_path(r);
        EXPECT_TRUE(fs::is_regular_file(marker.replace_extension(".ok")));
    }
    // An empty input is an empty list: header and trailer only.
    Ran r = corvane(join({"bni"}, kBniArgs));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string empty =
        "H01012345678912345"
        "01234567\nT000000";
    // The check field is computed over the whole file with eight zeros in its place, then written
    // there. The "T000000" before it is the trailer with a record count of 0.
    EXPECT_EQ(read_file(printed_path(r)), empty + crc_hex(empty + "00000000"));
}

// An empty value has to be accepted both as a separate empty argument and after an equals sign,
// rather than being taken for a missing one.
TEST_F(Cli, EmptyTextArgumentsInBothForms) {
    // The first element spells out its type because the loop deduces the element type from it; a
    // bare brace list can't supply one.
    for (const std::vector<std::string> &batch :
         {std::vector<std::string>{"--batch-settle", ""}, {"--batch-settle="}}) {
        Ran r = corvane(join({"bri", "--proc-code", "808147", "--merchant-id=000001987110004",
                              "--date-time-settle", "20180828144519"},
                             batch),
                        lines_of(bri_records()));
        ASSERT_EQ(r.status, 0) << r.err;
        // The empty batch leaves nothing between the last underscore and the extension.
        EXPECT_EQ(printed_path(r).filename(), "808147_000001987110004_20180828144519_.bri");
    }
}

// With -C the output goes below the given folder, and the printed path includes that folder, so it
// can be opened from where the command was started.
TEST_F(Cli, WorksInAnotherFolderWithDashC) {
    fs::create_directories("out");
    write_file("records.txt", lines_of(kMandiriRecords));
    // records.txt lies beside "out", not in it, so a relative records file has to be found from
    // the starting folder even though -C names another.
    Ran r = corvane(
        join({"mandiri"}, kMandiriArgs, std::vector<std::string>{"-C", "out", "records.txt"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path path = printed_path(r);
    EXPECT_EQ(*path.begin(), fs::path("out"));
    EXPECT_EQ(read_file(path), mandiri_file(path.parent_path().filename().string()));
    EXPECT_FALSE(fs::exists("SettlementMANDIRI"));
}

// Each case fails with its own status: 64 for wrong usage, 66 for input or a folder that can't be
// used, 1 for a write that the library refused.
TEST_F(Cli, ReportsBadOptionsAndInputClearly) {
    write_file("binary.dat", std::string("0123\n45\0"
                                         "67\n",
                                         11));
    write_file("control.txt", "0123\n4567\x1b[0m\n");
    // Ten characters end before the amount field of a Mandiri record begins, which is why its
    // message speaks of an empty field.
    write_file("short.txt", "0123456789\n");
    // message is looked for as a part of standard error, so a case can leave out text that changes
    // from run to run, such as the day in a path.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // on standard error
    } cases[] = {
        {{}, 64, "corvane: A subcommand is required"},
        {{"frob"}, 64, "corvane: unknown command 'frob'"},
        {join({"bni", "--colour"}, kBniArgs), 64,
         "corvane bni: The following argument was not expected: --colour"},
        {{"bni", "--merchant-id", "1"}, 64, "corvane bni: --terminal-id is required"},
        {join({"single"}, kSingleArgs, std::vector<std::string>{"--total-trx-bni", "seven"}), 64,
         "corvane single: Could not convert: --total-trx-bni = seven"},
        {{"verify"}, 64, "corvane verify: FILE is required"},
        {join({"bni"}, kBniArgs, std::vector<std::string>{"missing.txt"}), 66,
         "corvane bni: can't open records file 'missing.txt': No such file or directory"},
        {join({"bni"}, kBniArgs, std::vector<std::string>{"binary.dat"}), 66,
         "corvane bni: 'binary.dat' is not a text file of records: byte 0x00 at line 2, "
         "character 3"},
        {join({"bni"}, kBniArgs, std::vector<std::string>{"control.txt"}), 66,
         "corvane bni: 'control.txt' is not a text file of records: byte 0x1B at line 2, "
         "character 5"},
        {join({"bni"}, kBniArgs, std::vector<std::string>{"-C", "nowhere"}), 66,
         "corvane bni: can't enter folder 'nowhere': No such file or directory"},
        // The library refuses a file name that would leave its folder.
        {{"bni", "--merchant-id", "../x", "--terminal-id", "1", "--date-settle", "2",
          "--time-settle", "3"},
         1,
         "corvane bni: could not write SettlementBNI/"},
        {join({"mandiri"}, kMandiriArgs, std::vector<std::string>{"short.txt"}), 1,
         "a record's amount could not be read (empty amount field; the data file is left empty) "
         "(result 1)"},
        // Outside texts in messages are escaped: a terminal sequence, a C1
        // control, a byte that is not UTF-8.
        {{"fr\x1B[2Job"}, 64, "corvane: unknown command 'fr\\x1B[2Job'"},
        {join({"bni", "--colour\xC2\x9B"}, kBniArgs), 64,
         "corvane bni: The following argument was not expected: --colour\\u009B"},
        {{"bni", "--merchant-id", "\x1B[2J", "--terminal-id", "\xC2\x85", "--date-settle", "\xFF",
          "--time-settle", "3"},
         1,
         "the file name '\\x1B[2J\\u0085\\xFF3' holds a character that file names can't"},
        {join({"bni"}, kBniArgs, std::vector<std::string>{"missing\x1B]0;x\x07.txt"}), 66,
         "corvane bni: can't open records file 'missing\\x1B]0;x\\x07.txt': No such file or "
         "directory"},
        {join({"bni"}, kBniArgs, std::vector<std::string>{"-C", "no\nwhere"}), 66,
         "corvane bni: can't enter folder 'no\\nwhere': No such file or directory"},
    };
    for (const auto &c : cases) {
        // The arguments are joined for the trace alone; the command gets them as separate strings.
        std::string joined;
        for (const auto &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        Ran r = corvane(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Standard output must stay empty on failure, since a caller takes what is printed there
        // as the path of a written file.
        EXPECT_EQ(r.out, "");
        // Usage errors also point to the help text; this closing hint is checked here once for all
        // of them instead of in each message.
        if (c.status == 64) {
            EXPECT_NE(r.err.find("--help' for more information."), std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists("x.txt"));
    EXPECT_FALSE(fs::exists("../x012.txt"));
}

// The local day, DDMMYYYY, as the library names its daily folders.
std::string corvane_day() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // Eight digits and the terminating zero fit with room to spare: 20 December 2026 gives
    // "20122026".
    char buf[16];
    std::strftime(buf, sizeof buf, "%d%m%Y", &tm);
    return buf;
}

// The reason the library's own result gives, not a guess from the files.
TEST_F(Cli, TellsTheTrueReasonOfAFailure) {
    // The list has to outgrow the 16 KiB file system below. A BRI record takes 78 bytes in the
    // file with its line end, so 400 repeats of even one make 31,200 bytes.
    std::string many;
    for (int i = 0; i < 400; ++i)
        for (const auto &r : bri_records())
            many += r + "\n";
    write_file("many.txt", many);
    const bool root = ::geteuid() == 0;
    fs::create_directory("small");
    // Mounting needs root and can be refused even then, so the result is kept: it decides whether
    // the full disk is tried and whether there is anything to unmount.
    const bool mounted = root && ::mount("tmpfs", "small", "tmpfs", 0, "size=16k,mode=0777") == 0;
    fs::create_directories("linked/SettlementBRI");
    fs::create_directory("elsewhere");
    // The link takes the very name that today's daily folder would have. Its target is absolute
    // because a relative one would be resolved from the folder that holds the link.
    fs::create_directory_symlink(fs::absolute("elsewhere"),
                                 "linked/SettlementBRI/" + corvane_day());
    // A regular file under the name of the top folder makes it impossible to create the daily
    // folder below it, even for root, whom permissions would not stop.
    write_file("blocked/SettlementBRI", "a file where the folder goes");
    struct Case {
        const char *what;
        std::string folder;
        std::string message;
    } cases[] = {
        {"full disk", "small", ": the disk is full: No space left on device (result 1)"},
        {"a folder that can't be made", "blocked",
         ": the daily folder SettlementBRI/" + corvane_day() + " could not be made: "},
        {"a daily folder that is a link", "linked",
         " is a symbolic link or no folder: nothing was written (result 1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without the small file system the case would find enough room and succeed, so it is
        // skipped with a note rather than failed.
        if (c.folder == "small" && !mounted) {
            std::cerr << "no small file system (needs root): full disk not tried\n";
            continue;
        }
        Ran r =
            corvane(join({"bri"}, kBriArgs, std::vector<std::string>{"-C", c.folder, "many.txt"}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The start of the message is pinned with rfind at position 0; the file name after it is
        // left open, and the reason is searched for separately.
        EXPECT_EQ(r.err.rfind("corvane bri: could not write " + c.folder + "/SettlementBRI/", 0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The mount has to go before TearDown, as a mount point can't be removed. MNT_DETACH takes it
    // out of the tree even if something still uses it.
    if (mounted)
        ::umount2("small", MNT_DETACH);
    // Nothing may have been written through the link into the folder it points to.
    EXPECT_TRUE(fs::is_empty("elsewhere"));
}

TEST_F(Cli, HelpForTheProgramAndEachCommand) {
    Ran top = corvane({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("Usage: corvane [OPTIONS] SUBCOMMAND"), std::string::npos);
    for (const char *command : {"bni", "mandiri", "bri", "bca", "single", "verify"}) {
        SCOPED_TRACE(command);
        // The spaces around the name make sure that it is found as a word of the command list, not
        // as part of a longer one.
        EXPECT_NE(top.out.find(std::string("  ") + command + " "), std::string::npos);
        Ran r = corvane({command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("Usage: corvane ") + command + " [OPTIONS]"),
                  std::string::npos);
        EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
    }
    Ran single = corvane({"single", "--help"});
    for (const char *option :
         {"--kode-operator", "--kode-lokasi", "--date-time-trx", "--date-time-sett", "--sequence",
          "--total-trx-mandiri", "--total-amount-mandiri", "--total-trx-bri-java",
          "--total-amount-qdx", "-C DIR"})
        EXPECT_NE(single.out.find(option), std::string::npos) << option;
    for (const char *option : {"--version", "-V"}) {
        SCOPED_TRACE(option);
        Ran version = corvane({option});
        EXPECT_EQ(version.status, 0);
        // Together with the next check this demands exactly one line: it begins with the name, and
        // its first newline is its last character. On empty output the next check would pass,
        // since npos equals 0 - 1 in unsigned arithmetic, so this one is needed to catch it.
        EXPECT_EQ(version.out.rfind("corvane ", 0), 0u);
        EXPECT_EQ(version.out.find('\n'), version.out.size() - 1);
    }
}

// --- verify ------------------------------------------------------------------

TEST_F(Cli, VerifyFindsEveryLayoutConsistentByFolderAndByContent) {
    std::vector<std::string> args{"verify"};
    std::string expected;
    for (const auto &g : good_files()) {
        write_file(g.path, g.bytes);
        args.push_back(g.path.string());
        expected += g.path.string() + ": ok (" + g.layout + ", ";
        // The sample files differ in size: one record for Mandiri and BCA, three for BRI, two for
        // BNI and multi-bank.
        expected += std::string(g.layout) == "Mandiri" || std::string(g.layout) == "BCA"
                        ? "1 record)\n"
                    : std::string(g.layout) == "BRI" ? "3 records)\n"
                                                     : "2 records)\n";
        // Outside its folder the layout is told by extension and content.
        const fs::path loose =
            fs::path("loose") / (std::string(g.layout) + "-" + g.path.filename().string());
        write_file(loose, g.bytes);
        Ran r = corvane({"verify", loose.string()});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(std::string(": ok (") + g.layout), std::string::npos) << r.out;
    }
    // One run gets all paths and must print one line for each, in the order of the arguments.
    Ran r = corvane(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, expected);
}

struct Change {
    size_t line, character;  // of the byte changed
    char byte;
    std::string reported;  // "line L, character C: ..." as printed
};

// The offset of a 1-based line and character in a file.
size_t offset_of(const std::string &bytes, size_t line, size_t character) {
    size_t at = 0;
    for (size_t l = 1; l < line; ++l)
        at = bytes.find('\n', at) + 1;
    return at + character - 1;
}

TEST_F(Cli, VerifyFindsOneChangedByteInEachCheckedField) {
    const std::string bni_crc = bni_file().substr(bni_file().size() - 8);
    // Keyed by the layout names of good_files. The expected numbers follow from the samples: the
    // BRI amounts are 1 + 1 + 1 = 3, so a 5 in the second record gives 7; the BCA amount of 10
    // becomes 13 with a 3 as its last digit. A changed newline joins two lines and an added one
    // splits a line, so those cases name the line as it stands after the change.
    const std::map<std::string, std::vector<Change>> changes = {
        {"BNI",
         {
             {1, 1, 'h', "line 1, character 1: the header begins with 'h01' instead of H01"},
             {1, 3, '\n', "line 1, character 3: the header begins with 'H0' instead of H01"},
             {2, 100, '\n', "line 2, character 100: record line of 99 characters, fewer than 218"},
             {3, 5, 'x',
              "line 4, character 8: check field " + bni_crc +
                  " is not the CRC-32 of the file with 00000000 in its place"},
             {3, 219, 'x', "line 3, character 1: the trailer begins with '4' instead of T"},
             {4, 1, 'X', "line 4, character 1: the trailer begins with 'X' instead of T"},
             {4, 7, '3',
              "line 4, character 7: trailer count '000003' does not match the 2 "
              "record lines"},
             {4, 15, bni_crc[7] == '0' ? '1' : '0', "line 4, character 8: check field"},
             {4, 9, 'G',
              "line 4, character 9: check field character 'G' is not a lower-case "
              "hexadecimal digit"},
         }},
        {"Mandiri",
         {
             {1, 1, 'R', "line 1, character 1: the header begins with 'RREPAID'"},
             {1, 15, '4',
              "line 1, character 15: header line count '00000004' does not match "
              "the 3 lines of the file"},
             {1, 26, '2',
              "line 1, character 26: header total '000000000020' does not match "
              "the records' amounts, which add up to 10"},
             {2, 53, '2',
              "line 1, character 26: header total '000000000010' does not match "
              "the records' amounts, which add up to 20"},
             {2, 50, 'A',
              "line 2, character 47: amount field (characters 47 to 54) "
              "'000A0010' is not an 8-character decimal number"},
             {2, 104, '2',
              "line 2, character 104: sequence number '000002' where 000001 "
              "belongs"},
             {2, 98, '3',
              "line 2, character 98: shift ID '0003' differs from the header's "
              "'0002'"},
             {2, 105, ' ', "line 2, character 106: line end 0x0A without 0x03 before it"},
             {3, 12, '2',
              "line 3, character 12: trailer count '00000002' does not match the 1 "
              "record"},
             {1, 39, '1',
              "line 1, character 39: header date 20112026 differs from the daily "
              "folder 20122026"},
             {1, 38, '7', "line 1, character 36: header date '20722026' is not a date DDMMYYYY"},
             {1, 32, '4',
              "line 1, character 32: header institution ID '4003' differs from the "
              "'0003' of the trailer"},
         }},
        {"BRI",
         {
             {1, 8, '4',
              "line 1, character 8: header count '00000004' does not match the 3 "
              "records"},
             {1, 18, '9',
              "line 1, character 18: header total '0000000009' does not match the "
              "records' amounts, which add up to 3"},
             {1, 20, '1', "line 1, character 20: the header does not end in 00"},
             {3, 36, '5',
              "line 1, character 18: header total '0000000003' does not match the "
              "records' amounts, which add up to 7"},
             {2, 30, 'X',
              "line 2, character 29: amount '0X000001' (characters 29 to 36) is "
              "not a signed 32-bit decimal number"},
             {4, 78, 'X', "line 4, character 79: no line end at the end of the file"},
         }},
        {"BCA",
         {
             {1, 4, 'X', "line 1, character 4: the file begins with 'BULXFILE02'"},
             {1, 11, '1',
              "line 1, character 11: record type '1220' is neither 0220 (detail) "
              "nor 0500 (trailer)"},
             {1, 44, '3',
              "line 1, character 300: trailer sales amount '000000001000' does not "
              "match the detail amounts, which add up to 13"},
             {1, 52, '2',
              "line 1, character 52: system trace number '000002' of the detail "
              "record at character 11 does not match the 1 detail record"},
             {1, 99, '7',
              "line 1, character 99: invoice number '000007' of the detail record "
              "at character 11 does not match the 1 detail record"},
             {1, 255, '9', "line 1, character 255: record type '9500' is neither 0220"},
             {1, 290, '2',
              "line 1, character 290: trailer sales count '002' does not match "
              "the 1 detail record"},
             {1, 298, '5', "line 1, character 298: trailer sales amount '000000051000'"},
             {1, 270, '9',
              "line 1, character 270: trailer merchant ID '000985000100000' "
              "differs from the last detail record's '000885000100000'"},
             {1, 400, '_', "line 1, character 400: '_' in the trailer's reserved spaces"},
             {1, 200, '\n', "line 1, character 200: a line end in a BCA file"},
         }},
        {"multi-bank",
         {
             {1, 6, '3',
              "line 1, character 6: header count '000003' does not match the 2 "
              "record lines"},
             {1, 10, 'x',
              "line 1, character 7: header total '000x03000' is not a 9-digit "
              "number"},
             {2, 8, '0',
              "line 2, character 3: issuer line count '000000' is not a 6-digit "
              "number above 0"},
             {2, 8, '3',
              "line 2, character 3: the issuer lines count 3 records up to here, "
              "more than the 2 record lines"},
             {3, 2, '1',
              "line 3, character 1: issuer line 01 after issuer line 01, out of "
              "order"},
             {3, 1, '1', "line 3, character 1: issuer line code '15' is not one of 01 to 07"},
             {3, 12, '-',
              "line 3, character 9: issuer line total '000-02000' is not a 9-digit "
              "number"},
             {4, 300, '\n',
              "line 4, character 300: record line of 299 characters where 448 "
              "belong"},
             {6, 4, '3',
              "line 6, character 4: trailer issuer count '03' does not match the 2 "
              "issuer lines"},
             {6, 8, '7',
              "line 6, character 8: trailer line count '0007' does not match the 6 "
              "lines of the file"},
         }},
    };
    for (const auto &g : good_files()) {
        for (const auto &c : changes.at(g.layout)) {
            // Starts from the good bytes for each change, so exactly one byte is wrong in each
            // run.
            std::string bytes = g.bytes;
            const size_t at = offset_of(bytes, c.line, c.character);
            // These two checks guard the table itself: a position outside the file, or a byte
            // equal to the one already there, would test nothing.
            ASSERT_LT(at, bytes.size());
            ASSERT_NE(bytes[at], c.byte) << g.layout << " " << c.reported;
            bytes[at] = c.byte;
            write_file(g.path, bytes);
            Ran r = corvane({"verify", g.path.string()});
            EXPECT_EQ(r.status, 1) << g.layout << " " << c.reported;
            // Just the start of the output is compared. A table entry may therefore stop early,
            // and a note about further problems may follow.
            const std::string prefix = g.path.string() + ": " + g.layout + ": " + c.reported;
            EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
        }
    }
}

TEST_F(Cli, VerifyReportsLengthMissingAndForeignFiles) {
    // The tests below pick samples by index: 0 is BNI and 3 is BCA, so the order in good_files
    // matters here.
    auto files = good_files();
    // BCA: one byte less, one byte more.
    write_file(files[3].path, files[3].bytes.substr(0, 497));
    write_file("SettlementBCA/20122026/long.txn", files[3].bytes + " ");
    // BNI and multi-bank end with a line end after their trailer: trailer missing.
    write_file(files[0].path, files[0].bytes + "\n");
    write_file("SettlementBNI/20122026/empty.txt", "");
    write_file("notes.txt", "shopping list\n");
    // A marker is no data file itself; given one, verify looks for the .txt beside it, which is
    // absent here.
    write_file("SettlementMANDIRI/20122026/lonely.ok", "");
    Ran r = corvane({"verify", files[3].path.string(), "SettlementBCA/20122026/long.txn",
                     files[0].path.string(), "SettlementBNI/20122026/empty.txt", "missing.txt",
                     "notes.txt", "SettlementMANDIRI/20122026/lonely.ok", "SettlementBNI"});
    // The unread files decide the status: 66 takes precedence over the 1 that the faulty files
    // alone would give.
    EXPECT_EQ(r.status, 66);  // missing.txt and the folder are not read
    // Problems and unreadable files alike are reported on standard output, one line each, in the
    // order of the arguments.
    EXPECT_EQ(r.out,
              files[3].path.string() +
                  ": BCA: line 1, character 498: file length 497: header, 1 detail record and "
                  "the trailer make 498\n"
                  "SettlementBCA/20122026/long.txn: BCA: line 1, character 499: file length 499: "
                  "header, 1 detail record and the trailer make 498\n" +
                  files[0].path.string() +
                  ": BNI: line 4, character 16: a line end after the trailer, which has none\n"
                  "SettlementBNI/20122026/empty.txt: BNI: line 1, character 1: the file is empty\n"
                  "missing.txt: can't read: No such file or directory\n"
                  "notes.txt: not a settlement file of a known layout (not below a Settlement "
                  "folder, and its content begins like none)\n"
                  "SettlementMANDIRI/20122026/lonely.ok: marker without its data file "
                  "lonely.txt\n"
                  "SettlementBNI: is a folder, not a settlement file\n");
}

// File names and fields reach the lines of verify escaped: no terminal
// sequence, C1 control, line break or invisible character is printed raw.
TEST_F(Cli, VerifyPrintsNamesAndFieldsEscaped) {
    const std::string notes = "shopping list\n";
    // In order: a terminal sequence, a C1 control in UTF-8, a newline, a byte that is no valid
    // UTF-8, a text direction override, a byte order mark, and an ordinary accented letter, which
    // must be printed unchanged. The second name is split because the "2" would otherwise be read
    // as a further hexadecimal digit of \x9B.
    const std::vector<std::string> names = {"notes\x1B[2J.txt",
                                            "notes\xC2\x9B"
                                            "2J.txt",
                                            "notes\nok.txt",
                                            "notes\xE9.txt",
                                            "notes\xE2\x80\xAEtxt.exe",
                                            "\xEF\xBB\xBFnotes.txt",
                                            "caf\xC3\xA9.txt"};
    std::vector<std::string> args{"verify"};
    for (const auto &name : names) {
        write_file(name, notes);
        args.push_back(name);
    }
    // Its folder makes this a BNI file, so verify reads its header and quotes the wrong beginning.
    // That brings file content, not just a file name, into the message.
    write_file("SettlementBNI/20122026/x.txt",
               "\xC2\x9B"
               "1\n");
    args.push_back("SettlementBNI/20122026/x.txt");
    Ran r = corvane(args);
    EXPECT_EQ(r.status, 1);
    const std::string foreign =
        ": not a settlement file of a known layout (not below a Settlement folder, and its "
        "content begins like none)\n";
    // The BNI file was given last and no other name holds "SettlementBNI/", so its first
    // occurrence separates the two parts of the output.
    EXPECT_EQ(r.out.substr(0, r.out.find("SettlementBNI/")),
              "notes\\x1B[2J.txt" + foreign + "notes\\u009B2J.txt" + foreign + "notes\\nok.txt" +
                  foreign + "notes\\xE9.txt" + foreign + "notes\\u202Etxt.exe" + foreign +
                  "\\uFEFFnotes.txt" + foreign + "caf\xC3\xA9.txt" + foreign);
    const std::string bni = r.out.substr(r.out.find("SettlementBNI/"));
    EXPECT_NE(bni.find("'\\u009B1'"), std::string::npos) << bni;
    // Searches for single raw bytes. The accented letter that is printed as it stands is made of
    // 0xC3 and 0xA9, which are not among them.
    EXPECT_EQ(r.out.find_first_of("\x1B\x9B\x85"), std::string::npos) << r.out;
}

// What is no regular file is refused at once, not read: a device that never
// ends, a FIFO nobody writes to, a folder.
TEST_F(Cli, VerifyRefusesWhatIsNoRegularFile) {
    // Opening a FIFO for reading normally waits for a writer. If verify did that, the alarm would
    // end it and the status would be -1 instead of 66.
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    fs::create_directory("folder");
    for (const char *file : {"/dev/zero", "fifo", "folder"}) {
        SCOPED_TRACE(file);
        const auto start = std::chrono::steady_clock::now();
        Ran r = corvane({"verify", file});
        // The time is printed for information and not checked; a hang is caught by the alarm in
        // the child.
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        std::cout << "corvane verify " << file << ": " << took.count() << " s\n";
        EXPECT_EQ(r.status, 66);
        // Comparing with a std::string compares the text; two char pointers would be compared by
        // address.
        EXPECT_EQ(r.out, std::string(file) + ": " +
                             (file == std::string("folder")
                                  ? "is a folder, not a settlement file\n"
                                  : "is not a regular file (a FIFO, a device or a socket): not "
                                    "read\n"));
    }
    // A file larger than a settlement file can hold (sparse: takes no room).
    {
        // The unnamed stream creates the empty file and closes it at once; resize_file then
        // extends it without writing data. The size is 2^30 + 1 = 1073741825 bytes, one more than
        // the limit, so the boundary itself is tested.
        std::ofstream("SettlementBNI.txt");
        fs::resize_file("SettlementBNI.txt", (std::uintmax_t{1} << 30) + 1);
        Ran r = corvane({"verify", "SettlementBNI.txt"});
        EXPECT_EQ(r.status, 66);
        EXPECT_EQ(r.out,
                  "SettlementBNI.txt: 1073741825 bytes, more than a settlement file can "
                  "hold (1 GiB at most): not read\n");
        fs::remove("SettlementBNI.txt");
    }
    // One file that can't be read among good ones: the status says so.
    const auto files = good_files();
    write_file(files[0].path, files[0].bytes);
    // The readable file comes first and must still get its ok line, although the FIFO after it
    // sets the status for the whole run.
    Ran r = corvane({"verify", files[0].path.string(), "fifo"});
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.out.rfind(files[0].path.string() + ": ok (BNI", 0), 0u) << r.out;
    // The help text has to state the same limit and the same status that the runs above have
    // shown.
    Ran help = corvane({"verify", "--help"});
    EXPECT_NE(help.out.find("at most 1 GiB (1073741824 bytes)"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("66  a file can't be read"), std::string::npos) << help.out;
}

}  // namespace
