// `gatetally --audit` and `--find` end to end: the built program against a
// real run's report folder and database, and every difference made for real
// (a file deleted or changed, a foreign file, another database's files, a
// payment set back to unsettled or marked settled by hand, a record in two
// files), alone and all together.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "claims.h"
#include "database.h"
#include "digest.h"
#include "program.h"
#include "testdb.h"

namespace {

namespace fs = std::filesystem;
using gatetally::fixture::Outcome;
using gatetally::fixture::Payment;
using gatetally::fixture::quoted;
using gatetally::fixture::read_file;
using gatetally::fixture::report_record;
using gatetally::fixture::run_shell;
using gatetally::fixture::TestDatabase;

// Binary mode keeps the "\r\n" line ends of report files as they are given, and trunc replaces an
// existing file whole. The stream closes when the function returns, so a program started
// afterwards reads the finished file.
void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A pending report file's name, ".NAME.DATABASE.TOKEN.pending", as runs have
// written them (later ones add the claim's transaction before ".pending").
std::string pending_file_name(const std::string &final_name, const std::string &database,
                              const std::string &token) {
    // The database part is the value of database_identity, not the database's plain name. By it
    // the audit tells its own pending files from those of another database that shares the folder.
    return "." + final_name + "." + database + "." + token + ".pending";
}

// Every entry gets its line end, the last one too, so the result can stand directly before the
// audit's closing line. An empty list gives an empty text.
std::string lines(const std::vector<std::string> &list) {
    std::string text;
    for (const auto &line : list)
        text += line + "\n";
    return text;
}

const std::string M = "1234567890ABCDEF", T = "TERM0012";
// The last argument is the amount in hexadecimal: a is 5000, b 10000, c 4000, e 3000, d 15000 and
// h 20000. These decimal values come back in the expected headers and totals, such as 8000 for the
// file that holds c twice. M and T must stay defined above, since they are used while these are
// initialised.
const std::string a = report_record(M, T, 0x1388), b = report_record(M, T, 0x2710),
                  c = report_record(M, T, 0x0FA0), e = report_record(M, T, 0x0BB8),
                  d = report_record(M, T, 0x3A98), h = report_record(M, T, 0x4E20);

// Gives each test a database and a work folder in which one settlement run has already succeeded,
// so that a test only has to make its difference and run the program again. The program works
// inside "work", while its captured output and the extra server files lie one level up, out of the
// report folder's way.
class Audit : public ::testing::Test {
  protected:
    // EachDifferenceIsNamed also calls this by hand, once more for each case. Anything added here
    // must therefore bear being repeated after TearDown and the clearing done in that test's loop.
    void SetUp() override {
        // Two random numbers in the name keep tests that run at the same time out of each other's
        // folders.
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("gatetally-audit-" + std::to_string(random()) + std::to_string(random()));
        // The program is started in "work" and is given no report folder in most tests, so
        // bank_report has to exist at this place, and the reports call it by that relative name.
        fs::create_directories(dir_ / "work" / "bank_report");
        db_.write_server_file(dir_ / "work" / "server.ex");
        db_.add_pos("12");
        db_.add_pos("14");
        // Three groups in day order: POS 14 on the 29th (index 01), POS 12 on
        // the 30th (02), POS 14 on the 31st (03), whose record c two
        // payments carry.
        pay("14", "2018-10-29 07:00:00", e, "B 5 EE");
        pay("12", "2018-10-30 08:00:00", a, "B 1 AA");
        pay("12", "2018-10-30 09:00:00", b, "B 2 BB");
        pay("14", "2018-10-31 10:00:00", c, "B 3 CC");
        pay("14", "2018-10-31 11:00:00", c, "B 4 DD");
        // A cash payment, never settled.
        db_.add_payment(Payment{.pos = "12", .exit_time = "2018-10-30 12:00:00", .cara_bayar = 1});
        // The payments above went in with rep_has_settle unset. This run claims and settles the
        // five card payments and writes the files the tests start from.
        Outcome run = gatetally("--run -q");
        ASSERT_EQ(run.exit_code, 0) << run.err;
        for (const auto &entry : fs::directory_iterator(dir_ / "work" / "bank_report"))
            files_.push_back(entry.path().filename().string());
        // A directory is listed in no fixed order. Sorted by name the files stand in day order,
        // and the tests rely on that: index 0 is the 29th, 1 the 30th and 2 the 31st.
        std::sort(files_.begin(), files_.end());
        // Five card payments make three groups by POS and day, and each group gets one file. A
        // failed check here leaves SetUp at once, before any test indexes files_ past its end.
        ASSERT_EQ(files_.size(), 3u);
    }
    // Removes the folder only. The rows in the database stay, so a test that calls SetUp again has
    // to delete them itself.
    void TearDown() override { fs::remove_all(dir_); }

    // Returns what add_payment gives for the new row, which db_.settled takes to look the payment
    // up again. Without the last argument rep_has_settle stays NULL, as for a payment no run has
    // seen; 1 makes a payment that looks settled although no run wrote it to a file.
    int pay(const std::string &pos, const std::string &time, const std::string &record,
            const std::string &plate, std::optional<int> settled = {}) {
        return db_.add_payment(Payment{.pos = pos,
                                       .exit_time = time,
                                       .no_pol = plate,
                                       .rep_content = record,
                                       .rep_has_settle = settled});
    }

    // Both arguments go into the shell command as they are, so callers must quote any value with
    // spaces or odd characters. The environment text holds NAME=value words, which env takes only
    // because they stand before the program's path.
    Outcome gatetally(const std::string &arguments, const std::string &environment = "") {
        // LC_ALL=C keeps the locale of the machine out of the compared messages, and without the
        // two display variables the program finds no desktop session to use.
        const std::string command = "cd " + quoted((dir_ / "work").string()) +
                                    " && env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C " +
                                    environment + " " + quoted(GATETALLY_BINARY) + " " + arguments;
        // Standard output and error are captured in separate files in dir_, above the report
        // folder, so a capture never shows up as a foreign file in an audit.
        return run_shell(command, dir_ / "out", dir_ / "err");
    }

    fs::path report(const std::string &name) const { return dir_ / "work" / "bank_report" / name; }
    // A claim as the reports name it: "claim TOKEN of TIME, POS p, day d,
    // n records, total t" (its time and day in ISO text, as the audit's
    // session reads them, whatever the database's date style).
    std::string claim(const std::string &file) const {
        // SET and SELECT go in one string so that the date style holds for the session that runs
        // the SELECT. The row is read from the claims table, not from the file, so this still
        // works after a test has deleted or changed the file.
        return db_.value(
            "SET datestyle = ISO; SELECT 'claim ' || token || ' of ' || claimed_at::text || ', POS "
            "' || pos || ', day "
            "' || day::text || ', ' || records || ' records, total ' || total FROM "
            "gatetally_claims WHERE file_name = '" +
            file + "'");
    }
    // The shorter form that --find prints after a place: token and time without POS, day, records
    // and total.
    std::string token_and_time(const std::string &file) const {
        return db_.value(
            "SET datestyle = ISO; SELECT 'claim ' || token || ' of ' || claimed_at::text FROM "
            "gatetally_claims WHERE file_name = '" +
            file + "'");
    }
    // The first line of every text report of this fixture's database. It fits only calls that use
    // the default folder, which is named here as the program is given it, relative to "work".
    std::string head() const {
        return "audit of the database " + db_.name() + " and the report folder bank_report\n";
    }
    // Picks payments by record, so it sets back every payment that carries it. For a and b that is
    // one payment; for c it would be two.
    void unsettle(const std::string &record) const {
        db_.exec("UPDATE transaksi_parkir SET rep_has_settle = 0 WHERE rep_content = '" + record +
                 "'");
    }

    TestDatabase db_;
    fs::path dir_;
    std::vector<std::string> files_;  // F1 (29th, POS 14), F2 (30th, POS 12), F3 (31st, POS 14)
};

TEST_F(Audit, AfterARunEverythingAgreesAndNothingChanges) {
    // A payment the gates left unclassified: a run would set it to 0, the
    // audit leaves it.
    const int fresh = pay("12", "2018-11-01 08:00:00", d, "B 9 ZZ");
    // The file's bytes before the audit, compared again after it to show that an audit writes
    // nothing into a report file.
    const std::string before = read_file(report(files_[1]));

    Outcome audit = gatetally("--audit");
    EXPECT_EQ(audit.exit_code, 0) << audit.err;
    EXPECT_EQ(audit.err, "");
    // The five are e, a, b and c twice. The cash payment is not settled and the fresh one lies on
    // a day without a claim, so neither is counted and neither is a difference.
    EXPECT_EQ(audit.out, head() +
                             "3 claims, 3 report files read, 5 settled payments of claimed "
                             "days and POS\neverything agrees\n");
    // Still NULL and not 0: the audit did not classify the payment as a run would have.
    EXPECT_EQ(db_.settled(fresh), "NULL");
    EXPECT_EQ(read_file(report(files_[1])), before);

    Outcome json = gatetally("--audit --format json");
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // The whole object is compared, so the order of the keys and the empty findings list are part
    // of what is held fixed. Its numbers are those of the text report above.
    EXPECT_EQ(json.out, "{\"database\":\"" + db_.name() +
                            "\",\"folder\":\"bank_report\",\"claims\":3,\"files_read\":3,"
                            "\"payments_checked\":5,\"other_databases_files\":0,\"other_files\":"
                            "0,\"agrees\":true,\"findings\":[]}\n");
    // The same with the settings of a connection string and a settings file.
    write_file(dir_ / "work" / "audit.conf", "report-dir = bank_report\n");
    // Here the database comes from the connection string and the folder from the settings file.
    // The output must equal the one made with server.ex, byte for byte.
    Outcome configured =
        gatetally("--audit --config audit.conf --conninfo " + quoted("dbname=" + db_.name()));
    EXPECT_EQ(configured.exit_code, 0) << configured.err;
    EXPECT_EQ(configured.out, audit.out);
}

// Each difference made for real on its own: what the audit then says
// between its counts and its last line.
TEST_F(Audit, EachDifferenceIsNamed) {
    // One difference and what the audit should say of it. The expectations are functions because
    // they depend on file names, tokens and hashes that exist only after this case's own run and
    // after make has been called.
    struct Case {
        const char *what;
        std::function<void()> make;
        std::function<std::string()> counts;  // the second line
        std::function<std::vector<std::string>()> findings;
        // Not passed on as it stands: "OTHER" marks the case that names the second database, whose
        // name is known only once make has created it.
        std::string options = "";
    };
    // Shaped like a report file's name, but no claim has it. The case that writes it puts the
    // record a inside, which stands in the second file too; the audit still reports only the
    // unclaimed file, so its lines count neither as a file read nor as a second place of a.
    const std::string foreign = "201810301200019999999999999999TERM999901001.txt";
    // This and the next two variables are filled by a case's make and read by its findings, so
    // make must have run first.
    std::string changed_sha;
    std::unique_ptr<TestDatabase> other;
    std::string others_file;
    const std::vector<Case> cases = {
        {"a file deleted", [&] { fs::remove(report(files_[0])); },
         [] { return "3 claims, 2 report files read, 5 settled payments"; },
         [&] {
             // The settled payment e is counted inside this line, as the "1 settled payment(s)",
             // and gets no line of its own as settled in no file.
             return std::vector<std::string>{
                 "missing file: " + files_[0] + " (" + claim(files_[0]) +
                 "); 1 settled payment(s) of its POS and day are in no other file"};
         }},
        {"a folder under a final name",
         [&] {
             // Only a regular file counts as the claim's file. A folder under the same name is
             // reported just as if nothing were there, and two files are read instead of three.
             fs::remove(report(files_[0]));
             fs::create_directory(report(files_[0]));
         },
         [] { return "3 claims, 2 report files read, 5 settled payments"; },
         [&] {
             return std::vector<std::string>{
                 "missing file: " + files_[0] + " (" + claim(files_[0]) +
                 "); 1 settled payment(s) of its POS and day are in no other file"};
         }},
        {"a file grown beyond any report file's size",
         [&] { fs::resize_file(report(files_[0]), (std::uintmax_t{1} << 30) + 1); },
         [] { return "3 claims, 2 report files read, 5 settled payments"; },
         [&] {
             // The limit is 2^30 = 1073741824 bytes and the file was grown to one byte more. The
             // claim's file is there but can't be read, so it is a changed file and not a missing
             // one, is left out of the files read, and its payment is counted as for a missing
             // file.
             return std::vector<std::string>{
                 "changed file: " + files_[0] + " (" + claim(files_[0]) +
                 "): it can't be read: bank_report/" + files_[0] +
                 " is larger than 1073741824 bytes; 1 settled payment(s) of its POS and day are "
                 "in no other file"};
         }},
        {"a byte of a header changed",
         [&] {
             // The third file's header is "0020000008000": three digits for the number of records
             // and ten for the total. Index 12 is the last digit of the total.
             std::string bytes = read_file(report(files_[2]));
             bytes[12] = '1';  // total ...8000 becomes ...8001
             write_file(report(files_[2]), bytes);
             // Taken over the very bytes written, so that the findings can name the hash the audit
             // must arrive at.
             changed_sha = gatetally::sha256_hex(bytes);
         },
         [] { return "3 claims, 3 report files read, 5 settled payments"; },
         [&] {
             // The header is quoted as it now stands, with 8001, next to the total 8000. The
             // record lines are untouched, so no payment is reported and this stays the only
             // finding.
             return std::vector<std::string>{
                 "changed file: " + files_[2] + " (" + claim(files_[2]) + "): SHA-256 " +
                 changed_sha + ", the claim's " +
                 db_.value("SELECT content_sha256 FROM gatetally_claims WHERE file_name = '" +
                           files_[2] + "'") +
                 "; header \"0020000008001\", 2 records, total 8000"};
         }},
        {"a byte of a record changed",
         [&] {
             std::string bytes = read_file(report(files_[0]));
             bytes[15 + 5] = 'x';  // line 2, character 6
             write_file(report(files_[0]), bytes);
             changed_sha = gatetally::sha256_hex(bytes);
         },
         [] { return "3 claims, 3 report files read, 5 settled payments"; },
         [&] {
             // The record as the file now has it. One changed byte gives three findings: the
             // file's hash differs, the payment of e has lost its line, and the forged line
             // belongs to no payment.
             std::string forged = e;
             forged[5] = 'x';
             return std::vector<std::string>{
                 "changed file: " + files_[0] + " (" + claim(files_[0]) + "): SHA-256 " +
                     changed_sha + ", the claim's " +
                     db_.value("SELECT content_sha256 FROM gatetally_claims WHERE file_name = '" +
                               files_[0] + "'") +
                     "; header \"0010000003000\", 1 records, total 3000",
                 "settled, in no file: POS 14, exit 2018-10-29 07:00:00, plate B 5 EE, record \"" +
                     e + "\"",
                 "no payment of its POS and day: \"" + forged + "\" at " + files_[0] + " line 2"};
         }},
        {"a foreign file added",
         [&] { write_file(report(foreign), "0010000005000\r\n" + a + "\r\n"); },
         [] { return "3 claims, 3 report files read, 5 settled payments"; },
         [&] { return std::vector<std::string>{"file no claim made: " + foreign}; }},
        {"a pending file of this database left",
         [&] {
             // The identity is asked of the database itself, as the pending name must carry this
             // database's own to be taken as left by one of its runs. The token of 32 letters a is
             // made up and belongs to no claim.
             auto connection = db_.connect();
             write_file(
                 report(pending_file_name(files_[1], gatetally::database_identity(*connection),
                                          std::string(32, 'a'))),
                 "x");
         },
         [] { return "3 claims, 3 report files read, 5 settled payments"; },
         [&] {
             // The identity is read again on a new connection, so the name expected here matches
             // the one written only because the identity stays the same from session to session.
             auto connection = db_.connect();
             return std::vector<std::string>{
                 "pending file: " +
                 pending_file_name(files_[1], gatetally::database_identity(*connection),
                                   std::string(32, 'a')) +
                 " (left by a run that stopped; the next run resolves it)"};
         }},
        {"a second database's files in the same folder, not named",
         [&] {
             // A second database settles a payment of its own into the same report folder. Nothing
             // tells this audit about it, so its file can only be reported as one that no claim
             // made.
             other = std::make_unique<TestDatabase>();
             other->add_pos("16");
             other->add_payment(
                 Payment{.pos = "16",
                         .exit_time = "2018-11-05 08:00:00",
                         .rep_content = report_record("FEDCBA0987654321", "TERM0016", 0x1000)});
             // Kept beside "work" under another name, so that server.ex goes on pointing to the
             // fixture's database and only calls with --server-file reach the second one.
             other->write_server_file(dir_ / "other.ex");
             // A failed ASSERT returns from this lambda only, not from the test; the checks after
             // make then still run for the case.
             ASSERT_EQ(gatetally("--run -q --server-file " + quoted((dir_ / "other.ex").string()))
                           .exit_code,
                       0);
             others_file = other->value("SELECT file_name FROM gatetally_claims");
         },
         [] { return "3 claims, 3 report files read, 5 settled payments"; },
         [&] { return std::vector<std::string>{"file no claim made: " + others_file}; }},
        {"a second database's files in the same folder, named by --other-database",
         [&] {
             // The same second database as in the case before, but this time the audit is given
             // its name and can look up its claims.
             other = std::make_unique<TestDatabase>();
             other->add_pos("16");
             other->add_payment(
                 Payment{.pos = "16",
                         .exit_time = "2018-11-05 08:00:00",
                         .rep_content = report_record("FEDCBA0987654321", "TERM0016", 0x1000)});
             other->write_server_file(dir_ / "other.ex");
             ASSERT_EQ(gatetally("--run -q --server-file " + quoted((dir_ / "other.ex").string()))
                           .exit_code,
                       0);
             // A pending file of it too, told apart by its identity.
             auto connection = other->connect();
             // This name has no claim behind it, not even in the second database. It can be placed
             // only by the identity inside it.
             write_file(report(pending_file_name("20181105000001FEDCBA0987654321TERM001601001.txt",
                                                 gatetally::database_identity(*connection),
                                                 std::string(32, 'b'))),
                        "x");
         },
         [] { return "3 claims, 3 report files read, 5 settled payments"; },
         [] {
             // The two are the second database's report file and its pending file. The line is a
             // remark and not a difference, so the audit still ends with "everything agrees".
             return std::vector<std::string>{"2 file(s) of other databases left to their audits"};
         },
         "OTHER"},
        {"a payment set back to 0", [&] { unsettle(a); },
         [] { return "3 claims, 3 report files read, 4 settled payments"; },
         [&] {
             return std::vector<std::string>{
                 "unsettled again: POS 12, exit 2018-10-30 08:00:00, plate B 1 AA, record \"" + a +
                 "\" at " + files_[1] + " line 2"};
         }},
        {"a payment of a claimed day set to 1 by hand",
         [&] { pay("12", "2018-10-30 10:00:00", d, "B 7 GG", 1); },
         [] { return "3 claims, 3 report files read, 6 settled payments"; },
         [&] {
             // POS 12 has a claim for the 30th, so the payment counts among the settled ones, now
             // six, and is then missed in that claim's file.
             return std::vector<std::string>{
                 "settled, in no file: POS 12, exit 2018-10-30 10:00:00, plate B 7 GG, record \"" +
                 d + "\""};
         }},
        {"a third payment of a record that two lines hold set to 1 by hand",
         [&] { pay("14", "2018-10-31 12:00:00", c, "B 6 FF", 1); },
         [] { return "3 claims, 3 report files read, 6 settled payments"; },
         [&] {
             // Records are matched by number and not merely by presence: two lines cover two of
             // the three settled payments with c, and one is left over. The one named is the
             // latest by exit time, which is the one added here.
             return std::vector<std::string>{
                 "settled, in no file: POS 14, exit 2018-10-31 12:00:00, plate B 6 FF, record \"" +
                 c + "\""};
         }},
        {"payments of a day without a claim set to 1 by hand",
         [&] {
             // No claim covers POS 14 on 2 November, so these do not enter the count of settled
             // payments, which stays five. Both are summed up in one line for the day and POS
             // instead of being listed singly.
             pay("14", "2018-11-02 10:00:00", h, "B 8 HH", 1);
             pay("14", "2018-11-02 11:00:00", "", "B 8 HI", 1);
         },
         [] { return "3 claims, 3 report files read, 5 settled payments"; },
         [] {
             return std::vector<std::string>{
                 "settled without a claim: day 2018-11-02, POS 14: 2 card payment(s)"};
         }},
        {"a record in two files",
         [&] {
             // Set back and sent again by a run that is asked to: its record
             // now stands in the group's first file and in a new one.
             unsettle(b);
             // With --resend-reopened the run claims b anew into a file of its own, and so the
             // claims and files grow from three to four and the payment is settled again.
             ASSERT_EQ(gatetally("--run -q --resend-reopened").exit_code, 0);
         },
         [] { return "4 claims, 4 report files read, 5 settled payments"; },
         [&] {
             // Finds the claim of the second sending: the first claim of POS 12 has two records,
             // and the other claim with one record belongs to POS 14.
             const std::string second = db_.value(
                 "SELECT file_name FROM gatetally_claims WHERE records = 1 AND pos = '12'");
             std::vector<std::string> places{files_[1] + " line 3", second + " line 2"};
             std::sort(places.begin(), places.end());
             return std::vector<std::string>{"record in 2 files for 1 settled payment(s): \"" + b +
                                             "\" at " + places[0] + ", " + places[1]};
         }},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        // Each case on a fresh run.
        TearDown();
        // SetUp adds the same POS and payments again. Rows left from the case before would bring
        // in further claims and payments and put every count wrong.
        db_.exec(
            "DELETE FROM transaksi_parkir; DELETE FROM gatetally_claims; DELETE FROM "
            "config_pos_hardware; DELETE FROM nama_pos");
        // SetUp appends to this list. Without clearing it the second case would hold six names and
        // fail SetUp's check for three.
        files_.clear();
        // Lets go of the second database of the case before, so that each case starts with none.
        other.reset();
        SetUp();
        test.make();
        // The same database is named twice on purpose. Its files must still be counted once, as 2
        // and not 4.
        const std::string options =
            test.options == "OTHER" ? " --other-database " + quoted("dbname=" + other->name()) +
                                          " --other-database " + quoted("dbname=" + other->name())
                                    : "";
        Outcome audit = gatetally("--audit" + options);
        // Asked only after make and the audit. The findings read the claims table for tokens and
        // times, which the audit leaves as it was.
        const auto findings = test.findings();
        std::size_t differences = findings.size();
        // The case's single line is the remark on other databases' files, which does not count as
        // a difference: the exit code is then 0.
        if (test.options == "OTHER")
            differences = 0;
        EXPECT_EQ(audit.exit_code, differences == 0 ? 0 : 1) << audit.err;
        EXPECT_EQ(audit.err, "");
        // The text is compared whole, so an extra finding, a missing one or a different order
        // fails the case just as a wrong wording does.
        EXPECT_EQ(audit.out,
                  head() + test.counts() + " of claimed days and POS\n" + lines(findings) +
                      (differences == 0 ? std::string("everything agrees")
                                        : std::to_string(differences) + " difference(s)") +
                      "\n");
    }
}

// A payment set back to unsettled by hand, as the audit lists it: the next
// run leaves it, naming its earlier file (moved out of the folder once sent,
// which changes nothing), and the dry run says the same; asked to, a run
// sends it again, and the audit then finds its record in two files for one
// payment.
TEST_F(Audit, PaymentSetBackIsLeftByTheRunUntilSentAgain) {
    // This payment now has 0 while its record stands in a claimed file, the state that the audit,
    // the dry run and the run all have to recognise.
    unsettle(a);
    const std::string f2 = files_[1];
    const std::string unsettled_again =
        "unsettled again: POS 12, exit 2018-10-30 08:00:00, plate "
        "B 1 AA, record \"" +
        a + "\" at " + f2 + " line 2\n";
    const std::string before = head() +
                               "3 claims, 3 report files read, 4 settled payments of claimed "
                               "days and POS\n" +
                               unsettled_again + "1 difference(s)\n";
    Outcome audit = gatetally("--audit");
    EXPECT_EQ(audit.exit_code, 1) << audit.err;
    EXPECT_EQ(audit.out, before);

    // One wording shared by the warning, the dry run, the run's printed group and its closing
    // error. The claim's time is written here with the offset from UTC and is taken from the
    // database in the same format, unlike the plain ISO text in the audit's lines.
    const std::string reason =
        "1 payment set back to unsettled has its record in the report file " + f2 + " (claimed " +
        db_.value(
            "SELECT to_char(claimed_at, 'YYYY-MM-DD HH24:MI:SSOF') FROM gatetally_claims "
            "WHERE file_name = '" +
            f2 + "'") +
        ") already: it is left unsettled, so that the bank does not get it twice; if that file "
        "never reached the bank, gatetally --run --resend-reopened sends it again";
    const std::string warning = "gatetally: warning: POS 12, day 2018-10-30: " + reason + "\n";
    // The folder "sent" lies outside the report folder, so for the program the file is simply
    // gone, as it is once it has been moved away after sending.
    fs::create_directories(dir_ / "sent");
    fs::rename(report(f2), dir_ / "sent" / f2);
    // The dry run only tells what would happen and ends with 0, although it names the group as
    // skipped. The real run below ends with 1 for the same state, because a payment is left
    // unsettled.
    Outcome dry = gatetally("--dry-run");
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(dry.err, gatetally::fixture::server_warnings_on_stderr() + warning);
    EXPECT_NE(dry.out.find("- (" + reason + ": a run skips this group)\n"), std::string::npos)
        << dry.out;

    Outcome run = gatetally("--run");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, gatetally::fixture::server_warnings_on_stderr() + warning +
                           "gatetally: the run ended, but not everything is settled:\nPOS 12, "
                           "day 2018-10-30 was skipped: " +
                           reason + "\n");
    EXPECT_NE(run.out.find("POS 12\ntanggal 10/30/18\nskipped, nothing of it marked: " + reason +
                           "\n=========================\n\n"),
              std::string::npos)
        << run.out;
    // Still 0: the run neither settled the payment nor reset it to NULL.
    EXPECT_EQ(
        db_.value("SELECT rep_has_settle FROM transaksi_parkir WHERE rep_content = '" + a + "'"),
        "0");
    std::vector<std::string> now;
    for (const auto &entry : fs::directory_iterator(dir_ / "work" / "bank_report"))
        now.push_back(entry.path().filename().string());
    std::sort(now.begin(), now.end());
    // Only the first and third files are there. The second is in "sent", and the run wrote no new
    // file for the skipped group.
    EXPECT_EQ(now, (std::vector<std::string>{files_[0], files_[2]}));

    // Back in the folder for the audit, which says what it said before.
    fs::rename(dir_ / "sent" / f2, report(f2));
    // Equal to the first audit word for word, so the dry run and the run in between left claims,
    // files and payments alone.
    EXPECT_EQ(gatetally("--audit").out, before);

    Outcome resent = gatetally("--run --resend-reopened -q");
    EXPECT_EQ(resent.exit_code, 0) << resent.err;
    const std::string second =
        db_.value("SELECT file_name FROM gatetally_claims WHERE records = 1 AND pos = '12'");
    // The file of the second sending holds only the payment set back, not the whole group: one
    // record, total 5000. b, which stayed settled, is not sent again.
    EXPECT_EQ(read_file(report(second)), "0010000005000\r\n" + a + "\r\n");
    // The time of the claim is cut out of reason rather than written anew: from " (claimed" up to
    // and including the bracket before " already", which leaves " (claimed TIME)".
    EXPECT_EQ(resent.err,
              gatetally::fixture::server_warnings_on_stderr() +
                  "gatetally: warning: POS 12, day 2018-10-30: 1 payment set back to "
                  "unsettled, whose record stands in the report file " +
                  f2 +
                  reason.substr(reason.find(" (claimed"),
                                reason.find(") already") + 1 - reason.find(" (claimed")) +
                  " already, is sent again in " + second + " (--resend-reopened)\n");
    std::vector<std::string> places{f2 + " line 2", second + " line 2"};
    std::sort(places.begin(), places.end());
    // The payment is settled again, so the count is back to five and "unsettled again" is gone.
    // What remains is one payment whose record stands in two places, and sending twice stays
    // visible as a difference.
    EXPECT_EQ(gatetally("--audit").out,
              head() +
                  "4 claims, 4 report files read, 5 settled payments of claimed days and POS\n"
                  "record in 2 files for 1 settled payment(s): \"" +
                  a + "\" at " + places[0] + ", " + places[1] + "\n1 difference(s)\n");
}

// Shows that the findings do not disturb each other and come out in a fixed order of kinds. The
// steps are ordered with care: whatever needs a run of this database is done first, since a later
// run would act on the differences made by hand.
TEST_F(Audit, AllDifferencesTogether) {
    // The record in two files first: b set back and sent again.
    unsettle(b);
    ASSERT_EQ(gatetally("--run -q --resend-reopened").exit_code, 0);
    const std::string second =
        db_.value("SELECT file_name FROM gatetally_claims WHERE records = 1 AND pos = '12'");
    const std::string claim_f1 = claim(files_[0]), claim_f3 = claim(files_[2]);
    fs::remove(report(files_[0]));
    std::string bytes = read_file(report(files_[2]));
    bytes[12] = '1';
    write_file(report(files_[2]), bytes);
    const std::string foreign = "201810301200019999999999999999TERM999901001.txt";
    write_file(report(foreign), "0010000005000\r\n" + a + "\r\n");
    // Lives until the end of the test, because the audits below connect to it by name.
    TestDatabase other;
    other.add_pos("16");
    other.add_payment(
        Payment{.pos = "16",
                .exit_time = "2018-11-05 08:00:00",
                .rep_content = report_record("FEDCBA0987654321", "TERM0016", 0x1000)});
    other.write_server_file(dir_ / "other.ex");
    ASSERT_EQ(gatetally("--run -q --server-file " + quoted((dir_ / "other.ex").string())).exit_code,
              0);
    // Comes after the run with --resend-reopened, which would otherwise have sent a again together
    // with b. The second database's run above does not touch this payment.
    unsettle(a);
    pay("12", "2018-10-30 10:00:00", d, "B 7 GG", 1);
    pay("14", "2018-11-02 10:00:00", h, "B 8 HH", 1);

    std::vector<std::string> places{files_[1] + " line 3", second + " line 2"};
    std::sort(places.begin(), places.end());
    // Three files are read: the four claimed ones less the deleted one. The settled payments are
    // again five, as a drops out and d comes in on a claimed day, while h is on a day without a
    // claim. The total of seven leaves out the line on other databases' files, and a is placed
    // only in the second file although the foreign file holds it too.
    const std::string expected =
        head() + "4 claims, 3 report files read, 5 settled payments of claimed days and POS\n" +
        lines({
            "missing file: " + files_[0] + " (" + claim_f1 +
                "); 1 settled payment(s) of its POS and day are in no other file",
            "changed file: " + files_[2] + " (" + claim_f3 + "): SHA-256 " +
                gatetally::sha256_hex(bytes) + ", the claim's " +
                db_.value("SELECT content_sha256 FROM gatetally_claims WHERE file_name = '" +
                          files_[2] + "'") +
                "; header \"0020000008001\", 2 records, total 8000",
            "file no claim made: " + foreign,
            "unsettled again: POS 12, exit 2018-10-30 08:00:00, plate B 1 AA, record \"" + a +
                "\" at " + files_[1] + " line 2",
            "record in 2 files for 1 settled payment(s): \"" + b + "\" at " + places[0] + ", " +
                places[1],
            "settled, in no file: POS 12, exit 2018-10-30 10:00:00, plate B 7 GG, record \"" + d +
                "\"",
            "settled without a claim: day 2018-11-02, POS 14: 1 card payment(s)",
            "1 file(s) of other databases left to their audits",
            "7 difference(s)",
        });
    Outcome audit = gatetally("--audit --other-database " + quoted("dbname=" + other.name()));
    EXPECT_EQ(audit.exit_code, 1) << audit.err;
    EXPECT_EQ(audit.err, "");
    EXPECT_EQ(audit.out, expected);

    // The machine-readable report names the same, kind by kind.
    Outcome json =
        gatetally("--audit --format json --other-database " + quoted("dbname=" + other.name()));
    EXPECT_EQ(json.exit_code, 1) << json.err;
    // Each kind needs to appear at least once. "reopened" is the machine-readable name of what the
    // text report calls "unsettled again".
    for (const char *kind : {"missing_file", "changed_file", "unclaimed_file", "reopened",
                             "in_two_files", "settled_in_no_file", "settled_without_claim"})
        EXPECT_NE(json.out.find(std::string("{\"kind\":\"") + kind + "\""), std::string::npos)
            << kind;
    // The foreign file is named alone, without a claim, because there is none to give.
    EXPECT_NE(json.out.find("{\"kind\":\"unclaimed_file\",\"file\":\"" + foreign + "\"}"),
              std::string::npos);
    EXPECT_NE(json.out.find("\"agrees\":false"), std::string::npos);
}

// Each look-up ends with 0 when the payment's record is found in a file and with 1 when it is in
// none or no payment matches, so a script can tell the two apart without reading the text.
TEST_F(Audit, FindNamesTheFileAndLineOfAPayment) {
    // Added after the run of SetUp, so it is unsettled and in no file: the case "in no file" below
    // depends on it.
    const int late = pay("12", "2018-11-01 08:00:00", d, "B 9 ZZ");
    (void)late;
    // The expected texts are put together here, before the loop, and hold tokens and times read
    // from the database. That works because a look-up changes nothing and no file is touched until
    // the loop has ended.
    const struct {
        const char *what;
        std::string arguments;
        int exit_code;
        std::string out;
    } cases[] = {
        {"by record, in a file", "--find " + quoted(a), 0,
         "payment: POS 12, exit 2018-10-30 08:00:00, plate B 1 AA, record \"" + a +
             "\", settled\n  in " + files_[1] + " line 2 (" + token_and_time(files_[1]) + ")\n"},
        {"by POS and exit time", "--find-pos 12 --exit-time '2018-10-30 09:00:00'", 0,
         "payment: POS 12, exit 2018-10-30 09:00:00, plate B 2 BB, record \"" + b +
             "\", settled\n  in " + files_[1] + " line 3 (" + token_and_time(files_[1]) + ")\n"},
        {"by plate and day", "--find-plate 'B 5 EE' --day 2018-10-29", 0,
         "payment: POS 14, exit 2018-10-29 07:00:00, plate B 5 EE, record \"" + e +
             "\", settled\n  in " + files_[0] + " line 2 (" + token_and_time(files_[0]) + ")\n"},
        {"in no file", "--find-plate 'B 9 ZZ' --day 2018-11-01", 1,
         "payment: POS 12, exit 2018-11-01 08:00:00, plate B 9 ZZ, record \"" + d +
             "\", unsettled\n  in no file\n"},
        {"no such payment", "--find-pos 12 --exit-time '2018-10-30 09:30:00'", 1,
         "no payment has the POS 12, exit time 2018-10-30 09:30:00\n"},
        // A record that two payments carry: both, each with both its lines.
        {"a record of two payments", "--find " + quoted(c), 0,
         "payment: POS 14, exit 2018-10-31 10:00:00, plate B 3 CC, record \"" + c +
             "\", settled\n  in " + files_[2] + " line 2 (" + token_and_time(files_[2]) +
             ")\n  in " + files_[2] + " line 3 (" + token_and_time(files_[2]) +
             ")\npayment: POS 14, exit 2018-10-31 11:00:00, plate B 4 DD, record \"" + c +
             "\", settled\n  in " + files_[2] + " line 2 (" + token_and_time(files_[2]) +
             ")\n  in " + files_[2] + " line 3 (" + token_and_time(files_[2]) + ")\n"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        Outcome found = gatetally(test.arguments);
        EXPECT_EQ(found.exit_code, test.exit_code) << found.err;
        EXPECT_EQ(found.err, "");
        EXPECT_EQ(found.out, test.out);
    }
    // A claim whose file was deleted is named as such: the payment is in no
    // file now.
    fs::remove(report(files_[0]));
    // The record can no longer be read from the file, yet the claim for the payment's POS and day
    // remains. The answer names that claim's file, and the exit code is 1 since the payment stands
    // in no file at hand.
    Outcome gone = gatetally("--find " + quoted(e));
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.out, "payment: POS 14, exit 2018-10-29 07:00:00, plate B 5 EE, record \"" + e +
                            "\", settled\n  claimed into " + files_[0] + " (" +
                            token_and_time(files_[0]) + "), which is not in the report folder\n");

    Outcome json = gatetally("--find-pos 12 --exit-time '2018-10-30 08:00:00' --format json");
    EXPECT_EQ(json.exit_code, 0);
    const std::string token =
        db_.value("SELECT token FROM gatetally_claims WHERE file_name = '" + files_[1] + "'");
    // The claim's time in the ISO form that the program's own session uses, so the comparison does
    // not hang on the server's date style.
    const std::string at = db_.value(
        "SET datestyle = ISO; SELECT claimed_at::text FROM gatetally_claims WHERE file_name = '" +
        files_[1] + "'");
    EXPECT_EQ(json.out,
              "{\"key\":\"POS 12, exit time 2018-10-30 08:00:00\",\"payments\":[{"
              "\"payment\":{\"pos\":\"12\",\"exit_time\":\"2018-10-30 08:00:00\","
              "\"plate\":\"B 1 AA\",\"record\":\"" +
                  a + "\"},\"settled\":true,\"places\":[{\"file\":\"" + files_[1] +
                  "\",\"line\":2,\"token\":\"" + token + "\",\"claimed_at\":\"" + at +
                  "\",\"file_missing\":false}]}]}\n");
}

// Outside texts stand escaped in both reports.
TEST_F(Audit, OutsideTextsAreEscaped) {
    // The plate holds an escape sequence that would colour a terminal and, as the UTF-8 bytes E2
    // 80 AE, the character U+202E, which turns the direction of the text after it. Set to 1 by
    // hand on a claimed day, the payment is certain to be listed by the audit.
    const std::string odd = std::string("B \x1b[31m\xe2\x80\xae") + "X";
    pay("12", "2018-10-30 10:00:00", d, odd, 1);
    Outcome audit = gatetally("--audit");
    EXPECT_EQ(audit.exit_code, 1);
    EXPECT_NE(audit.out.find("plate B \\x1B[31m\\u202EX, record"), std::string::npos) << audit.out;
    Outcome json = gatetally("--audit --format json");
    EXPECT_NE(json.out.find("\"plate\":\"B \\\\x1B[31m\\\\u202EX\""), std::string::npos)
        << json.out;
    // The search takes the plate in its raw form and finds the payment by it. Only what is printed
    // is escaped.
    Outcome found = gatetally("--find-plate " + quoted(odd) + " --day 2018-10-30");
    EXPECT_NE(found.out.find("plate B \\x1B[31m\\u202EX,"), std::string::npos) << found.out;
}

// A run holds the run lock alone: the audit then stops without looking, and
// a run finds the lock of an audit taken.
TEST_F(Audit, NeverSeesARunHalfWay) {
    auto connection = db_.connect();
    // The lock belongs to the session and not to a transaction, so it stays held between these
    // statements until it is unlocked or the connection closes.
    pqxx::nontransaction session(*connection);
    session.exec_params("SELECT pg_advisory_lock($1::bigint)", gatetally::kRunLockKey);
    Outcome audit = gatetally("--audit");
    EXPECT_EQ(audit.exit_code, 1);
    // Not even the heading is printed, so the output can't be mistaken for a report that found
    // nothing.
    EXPECT_EQ(audit.out, "");
    EXPECT_EQ(audit.err,
              "gatetally: a settlement run is in progress on this database (from this or another "
              "computer); an audit now would see it half-way, so nothing was looked at. Audit "
              "again once it has ended\n");
    // This has to come before the shared lock. A session never conflicts with its own locks, so
    // the exclusive one would otherwise stay held and go on stopping the audit below.
    session.exec_params("SELECT pg_advisory_unlock($1::bigint)", gatetally::kRunLockKey);
    // Shared by the audit, the lock stops a run before it changes anything.
    session.exec_params("SELECT pg_advisory_lock_shared($1::bigint)", gatetally::kRunLockKey);
    // Gives the run something to settle, so that it would have had work to do if the lock had not
    // stopped it.
    pay("12", "2018-11-01 08:00:00", d, "B 9 ZZ");
    Outcome run = gatetally("--run -q");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(gatetally::kRunInProgress), std::string::npos) << run.err;
    // Two audits may share the lock. That this one also ends with 0 shows that the stopped run
    // left nothing changed: the new payment is still unsettled and has no claim.
    Outcome other_audit = gatetally("--audit");
    EXPECT_EQ(other_audit.exit_code, 0) << other_audit.err;
}

// A real run stopped at a group's commit: while it waits there it holds the
// run lock and the audit looks at nothing; killed there, it leaves the
// group committed with its file pending, which the audit names as such;
// the next run puts it in place and everything agrees again.
TEST_F(Audit, ARunStoppedAtItsCommit) {
    // Two new groups, on 1 and 2 November. With one connection and the stop set at "committed:2",
    // the run halts after the second group's commit.
    pay("12", "2018-11-01 08:00:00", d, "B 9 ZZ");
    pay("14", "2018-11-02 08:00:00", h, "B 8 HH");
    const fs::path pause = dir_ / "paused";
    // The subshell runs in the background, so std::system returns while the run is still paused.
    // Its exit code goes to a file, the only way the test learns how and when it ended.
    const std::string paused_run = "cd " + quoted((dir_ / "work").string()) +
                                   " && (env GATETALLY_CONNECTIONS=1 "
                                   "GATETALLY_CRASH_AT=committed:2 GATETALLY_CRASH_MODE=pause "
                                   "GATETALLY_CRASH_PAUSE_FILE=" +
                                   quoted(pause.string()) + " " + quoted(GATETALLY_BINARY) +
                                   " --run -q >/dev/null 2>&1 </dev/null; echo $? >" +
                                   quoted((dir_ / "paused-rc").string()) + ") &";
    ASSERT_EQ(std::system(paused_run.c_str()), 0);
    // Waits for up to 1200 tenths of a second, two minutes, and then says whether the file is
    // there, so a run that never gets that far fails the test instead of hanging it.
    auto wait_for = [](const fs::path &path) {
        for (int tenth = 0; tenth < 1200 && !fs::exists(path); ++tenth)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return fs::exists(path);
    };
    ASSERT_TRUE(wait_for(pause));
    Outcome during = gatetally("--audit");
    EXPECT_EQ(during.exit_code, 1);
    EXPECT_EQ(during.out, "");
    EXPECT_NE(during.err.find("an audit now would see it half-way"), std::string::npos)
        << during.err;
    // The paused run waits for this file to disappear and then goes on to its normal end.
    fs::remove(pause);
    // The shell creates the file empty before echo writes into it, so its mere presence is not
    // enough and the loop below waits for content as well.
    ASSERT_TRUE(wait_for(dir_ / "paused-rc"));
    // The file is there once its writer has closed it.
    for (int tenth = 0; tenth < 1200 && read_file(dir_ / "paused-rc").empty(); ++tenth)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_file(dir_ / "paused-rc"), "0\n");
    EXPECT_EQ(gatetally("--audit").exit_code, 0);

    // Killed between a commit and the final name.
    pay("12", "2018-11-03 08:00:00", d, "B 9 ZY");
    // The later of the two new groups and so the one the run is stopped at: its claim is the one
    // looked up below by its day, 4 November.
    pay("14", "2018-11-04 08:00:00", h, "B 8 HG");
    // Without GATETALLY_CRASH_MODE the program does not wait at this point but dies there, after
    // the commit and before the file gets its final name.
    Outcome killed =
        gatetally("--run -q", "GATETALLY_CONNECTIONS=1 GATETALLY_CRASH_AT=committed:2");
    EXPECT_NE(killed.exit_code, 0);
    // The claim was committed with the final name already in it, so the name can be read although
    // no file has it yet.
    const std::string file =
        db_.value("SELECT file_name FROM gatetally_claims WHERE day = '2018-11-04'");
    std::string pending;
    for (const auto &entry : fs::directory_iterator(dir_ / "work" / "bank_report"))
        if (entry.path().filename().string().find(".pending") != std::string::npos)
            pending = entry.path().filename().string();
    ASSERT_FALSE(pending.empty());
    // The killed run's session may take a moment to end on the server.
    Outcome after;
    // Tries again for up to 600 times 200 milliseconds, two minutes, and only while the audit
    // reports a run in progress. Any other outcome ends the loop and is judged below.
    for (int attempt = 0; attempt < 600; ++attempt) {
        after = gatetally("--audit");
        if (after.err.find("in progress") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(after.exit_code, 1) << after.err;
    // Seven claims are the first three, two of the paused run and two of this one. Six files are
    // read, as the seventh is still pending, and the settled payments are 5 + 2 + 2 = 9. The one
    // stopped group shows up twice, as a missing file and as a pending one, hence two differences.
    EXPECT_EQ(after.out, head() +
                             "7 claims, 6 report files read, 9 settled payments of claimed days "
                             "and POS\nmissing file: " +
                             file + " (" + claim(file) +
                             "); 1 settled payment(s) of its POS and day are in no other file\n"
                             "pending file: " +
                             pending +
                             " (left by a run that stopped; the next run resolves it)\n2 "
                             "difference(s)\n");
    // Nothing new is to be settled here; the run is needed to bring the pending file to its final
    // name, after which the audit agrees.
    ASSERT_EQ(gatetally("--run -q").exit_code, 0);
    Outcome resolved = gatetally("--audit");
    EXPECT_EQ(resolved.exit_code, 0) << resolved.out;
}

// The audit and the look-up read the table of claims that the run writes,
// the one beside transaksi_parkir: a table of the same name earlier on the
// search_path, empty or holding a claim of its own, changes nothing of what
// they say.
TEST_F(Audit, ATableOfClaimsEarlierOnTheSearchPathDoesNotMisleadIt) {
    const Outcome before = gatetally("--audit");
    ASSERT_EQ(before.exit_code, 0) << before.out << before.err;
    const std::string find = "--find-pos 12 --exit-time '2018-10-30 08:00:00'";
    const Outcome found_before = gatetally(find);
    ASSERT_EQ(found_before.exit_code, 0) << found_before.err;
    // The search path is set on the database and so takes effect only for sessions opened later.
    // Each call of the program is a new process with its own connection and therefore gets it.
    db_.exec(
        "CREATE SCHEMA shadow; CREATE TABLE shadow.gatetally_claims (LIKE public.gatetally_claims "
        "INCLUDING ALL); ALTER DATABASE " +
        db_.name() + " SET search_path = shadow, public");
    const struct {
        const char *name, *sql;
    } cases[] = {
        {"empty", ""},
        {"with a claim of its own",
         "INSERT INTO shadow.gatetally_claims (token, pos, day, file_name, records, total, "
         "content_sha256) VALUES ('shadow', '12', '2018-10-30', 'nothing.txt', 1, 1, 'x')"},
    };
    // The cases build on each other: the shadow table is tried empty first, and the second case
    // then adds its row. Read by mistake, the empty table would make every report file unclaimed,
    // and the row would make nothing.txt a missing file.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.sql)
            db_.exec(c.sql);
        // The shadow is what a new session's search_path finds.
        ASSERT_EQ(db_.value("SELECT relnamespace::regnamespace::text FROM pg_class WHERE oid = "
                            "to_regclass('gatetally_claims')"),
                  "shadow");
        const Outcome after = gatetally("--audit");
        EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
        EXPECT_EQ(after.out, before.out);
        EXPECT_EQ(after.err, before.err);
        const Outcome found = gatetally(find);
        EXPECT_EQ(found.exit_code, 0) << found.err;
        EXPECT_EQ(found.out, found_before.out);
    }
}

// POS columns of text, as some sites have them: the claims' POS and the
// payments' gates meet all the same.
TEST_F(Audit, TextPosColumns) {
    // A database apart from the fixture's, which stays in place but is not used here. It needs a
    // server file and a report folder of its own, or the fixture's three files would appear as
    // unclaimed.
    TestDatabase text(gatetally::fixture::PosColumns::text);
    text.add_pos("12");
    text.add_payment(Payment{.pos = "12",
                             .exit_time = "2018-10-30 08:00:00",
                             .no_pol = "B 1 AA",
                             .rep_content = a,
                             .rep_has_settle = {}});
    text.write_server_file(dir_ / "text.ex");
    fs::create_directories(dir_ / "text_report");
    // Both options have to go with every call in this test. Without them the program would fall
    // back on server.ex and look at the fixture's database.
    const std::string settings = " --server-file " + quoted((dir_ / "text.ex").string()) +
                                 " --report-dir " + quoted((dir_ / "text_report").string());
    ASSERT_EQ(gatetally("--run -q" + settings).exit_code, 0);
    Outcome audit = gatetally("--audit" + settings);
    EXPECT_EQ(audit.exit_code, 0) << audit.out << audit.err;
    const std::string file = text.value("SELECT file_name FROM gatetally_claims");
    // Asked of this database, since the fixture's token_and_time reads the other one. There is a
    // single claim, so no file name is needed to pick it.
    const std::string claim = text.value(
        "SET datestyle = ISO; SELECT 'claim ' || token || ' of ' || claimed_at::text FROM "
        "gatetally_claims");
    Outcome found = gatetally("--find-pos 12 --exit-time '2018-10-30 08:00:00'" + settings);
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(found.out, "payment: POS 12, exit 2018-10-30 08:00:00, plate B 1 AA, record \"" + a +
                             "\", settled\n  in " + file + " line 2 (" + claim + ")\n");
    // Reaches the only payment there is. To report it as set back, the audit has to match its POS
    // to the claim's although both are text columns.
    text.exec("UPDATE transaksi_parkir SET rep_has_settle = 0");
    Outcome reopened = gatetally("--audit" + settings);
    EXPECT_EQ(reopened.exit_code, 1);
    EXPECT_NE(reopened.out.find("unsettled again: POS 12, exit 2018-10-30 08:00:00, plate B 1 AA, "
                                "record \"" +
                                a + "\" at " + file + " line 2\n"),
              std::string::npos)
        << reopened.out;
}

TEST_F(Audit, UsageErrors) {
    // Among these are two modes at once, one half of a pair of options, a time without its clock
    // part, a day in another notation, an unknown format, two keys for one search, and options
    // that don't go with the mode.
    for (const char *arguments :
         {"--audit --run", "--audit --dry-run", "--find x --audit", "--find-pos 12",
          "--exit-time '2018-10-30 08:00:00'", "--find-pos 12 --exit-time 2018-10-30",
          "--find-plate B --day 30/10/2018", "--audit --format xml", "--run --format json",
          "--find x --find-pos 12 --exit-time '2018-10-30 08:00:00'", "--audit -q",
          "--find-pos '' --exit-time '2018-10-30 08:00:00'", "--dry-run --other-database dbname=x",
          // One connection string an option: a second word is no part of it.
          "--audit --other-database dbname=x password=y"}) {
        SCOPED_TRACE(arguments);
        Outcome refused = gatetally(arguments);
        // 64 is the conventional exit code for wrong usage (EX_USAGE), distinct from the 1 that
        // means differences or a failed audit.
        EXPECT_EQ(refused.exit_code, 64) << refused.err;
        EXPECT_EQ(refused.out, "");
    }
    // Another database named that has no claims: said so, nothing reported.
    write_file(report("201810301200019999999999999999TERM999901001.txt"), "x");
    // The file written just above would be a finding of this database. That the output stays empty
    // shows the audit gives up before it reports anything, rather than calling that file unclaimed
    // without having been able to ask the other database.
    TestDatabase bare;
    bare.exec("DROP TABLE gatetally_claims");
    Outcome unclaimed = gatetally("--audit --other-database " + quoted("dbname=" + bare.name()));
    EXPECT_EQ(unclaimed.exit_code, 1);
    EXPECT_EQ(unclaimed.out, "");
    // The message counts the --other-database options from 1, so the user can tell which of
    // several is meant.
    EXPECT_EQ(unclaimed.err,
              "gatetally: the other database 1 (--other-database): the database has no table "
              "public.gatetally_claims, in which each settled group's claim is recorded: there is "
              "nothing to audit against\n");
    std::remove((dir_ / "work" / "server.ex").c_str());
    // 66 is the conventional exit code for an input file that can't be opened (EX_NOINPUT):
    // without its server file the program does not know which database to audit.
    EXPECT_EQ(gatetally("--audit").exit_code, 66);
}

}  // namespace
