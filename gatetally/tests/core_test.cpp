// The pieces of a settlement run that need no database: the server file, the
// days, the readers of a report record, the report file's name, header and
// content, the pending names, and why a group's records can't go into a file.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "claims.h"
#include "conninfo.h"
#include "day.h"
#include "digest.h"
#include "environment.h"
#include "group.h"
#include "pending.h"
#include "printable.h"
#include "report_file.h"
#include "server_file.h"
#include "settlement.h"
#include "testdb.h"

namespace gatetally {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each TEST_F, so a file written by one test is not
// there for the next, and tests may use the same name "server.ex".
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        // create_directories does not fail on a directory that is already there, so a clash of
        // names would go unnoticed. Two random numbers in the name keep test processes that run at
        // once apart.
        dir_ = fs::temp_directory_path() /
               ("gatetally-core-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_);
    }
    // GoogleTest calls this also after a failed assertion in the test's body, so the directory
    // goes away then too.
    void TearDown() override { fs::remove_all(dir_); }
    // Pending names begin with a dot and are listed as well, since directory_iterator leaves out
    // just "." and "..".
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        // The iterator's order is unspecified, so a test can compare whole lists only after
        // sorting. The dot sorts before letters, which puts pending names first.
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
};

TEST(ServerFile, LinesEndInCrLfLfOrCrAndKeepTheirBlanks) {
    // CR LF counts as one line end, not two, or an empty line would stand between "a" and "b". The
    // last line counts without an end.
    EXPECT_EQ(split_lines("a\r\nb\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(split_lines("host \r\n\r\n pw\r\n"), (std::vector<std::string>{"host ", "", " pw"}));
    // The second LF ends an empty line, and nothing is counted after a final line end. So this
    // text has two lines, and the empty text below has none.
    EXPECT_EQ(split_lines("a\n\n"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(split_lines(""), std::vector<std::string>{});

    ServerSettings s =
        parse_server_lines({"db.local ", "", "secret", "parkir", "5433", "extra"}, "server.ex");
    EXPECT_EQ(s.host, "db.local ");
    EXPECT_EQ(s.password, "secret");
    EXPECT_EQ(s.database, "parkir");
    EXPECT_EQ(s.port, "5433");
}

TEST(ServerFile, FewerThanFiveLinesNameTheFileAndTheMissingLine) {
    std::vector<std::string> lines;
    for (int have = 0; have < 5; ++have) {
        try {
            parse_server_lines(lines, "server.ex");
            ADD_FAILURE() << have << " lines accepted";
        } catch (const RunError &e) {
            // rfind with start 0 can match at position 0 and nowhere else, so this tests that the
            // message begins with the file's name and the missing line.
            EXPECT_EQ(std::string(e.what()).rfind(
                          "server.ex: line " + std::to_string(have + 1) + " is missing", 0),
                      0u)
                << e.what();
        }
        lines.push_back("x");
    }
}

TEST_F(TempDir, MissingServerFileIsNamed) {
    try {
        read_server_file(dir_ / "server.ex");
        FAIL();
    } catch (const RunError &e) {
        EXPECT_NE(std::string(e.what()).find("server.ex"), std::string::npos) << e.what();
        // The system's own error text has to come along with the name, so that an absent file can
        // be told from one that is too short.
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
}

// Notepad's UTF-8 begins with a byte-order mark: it is not part of the host.
// Only a mark at the very start is taken away; the lines' own bytes stay.
TEST_F(TempDir, ServerFileByteOrderMarkIsNoPartOfTheHost) {
    // Binary mode keeps the CR LF bytes as written on every platform. The literal is cut after the
    // mark because a hex escape takes in all hex digits that follow: "\xBF" with "127" behind it
    // would be one escape, out of range. The mark on the second line must not disturb the lines
    // after it.
    std::ofstream(dir_ / "server.ex", std::ios::binary)
        << "\xEF\xBB\xBF"
           "127.0.0.1\r\n\xEF\xBB\xBFx\r\npw\r\ncaf\xC3\xA9\r\n5432\r\n";
    const ServerSettings s = read_server_file(dir_ / "server.ex");
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.password, "pw");
    EXPECT_EQ(s.database, "caf\xC3\xA9");
    EXPECT_EQ(s.port, "5432");
    // One mark goes and a second one right after it stays, so the removal is not repeated. Two of
    // the mark's three bytes, next line, are no mark and are kept.
    EXPECT_EQ(without_byte_order_mark("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
    EXPECT_EQ(without_byte_order_mark("\xEF\xBB"), "\xEF\xBB");
    EXPECT_EQ(without_byte_order_mark(""), "");
}

TEST(Day, IsoTextNextDayAndFileNamePiece) {
    EXPECT_EQ(parse_iso_day("2018-10-30"), (Day{2018, 10, 30}));
    // In turn: another order of the pieces, a month above 12, February 29 in a year without it, a
    // day of one digit, and no text. All must give no day rather than one that is corrected or
    // guessed.
    for (const char *bad : {"30/10/2018", "2018-13-01", "2018-02-29", "2018-10-3", ""})
        EXPECT_FALSE(parse_iso_day(bad)) << bad;
    EXPECT_EQ(parse_iso_day("2020-02-29"), (Day{2020, 2, 29}));
    // The steps from here cover a plain day, the end of a month, the end of a year, and February
    // 28 with and without a leap day: 2020 goes on to the 29th, 2019 to March 1.
    EXPECT_EQ(iso_text(next_day({2018, 10, 30})), "2018-10-31");
    EXPECT_EQ(iso_text(next_day({2018, 10, 31})), "2018-11-01");
    EXPECT_EQ(iso_text(next_day({2018, 12, 31})), "2019-01-01");
    EXPECT_EQ(iso_text(next_day({2020, 2, 28})), "2020-02-29");
    EXPECT_EQ(iso_text(next_day({2019, 2, 28})), "2019-03-01");
    EXPECT_EQ(compact_text({2018, 10, 30}), "20181030");
    // The C locale's short date.
    EXPECT_EQ(short_date_text({2018, 10, 30}), "10/30/18");
}

TEST(ReportRecord, MidTidAndAmount) {
    // The pieces add up to the amount's place: 2 characters, 16 of MID, 8 of TID and 30 of filler
    // make 56, so the eight hexadecimal digits begin at index 56.
    const std::string record =
        "01"
        "MMMMMMMMMMMMMMM1"
        "TTTTTTT1" +
        std::string(30, '.') +
        "0000C350"
        "tail";
    // This checks the test's own record. If a piece above had the wrong length, the results below
    // would say nothing about the readers.
    ASSERT_EQ(record.substr(56, 8), "0000C350");
    std::string mid, tid;
    ExtMidTidFromReport(record, mid, tid);
    EXPECT_EQ(mid, "MMMMMMMMMMMMMMM1");
    EXPECT_EQ(tid, "TTTTTTT1");
    // A record that ends early gives what there is of the MID. The same two strings are used again
    // on purpose: tid still holds "TTTTTTT1" from the call before and has to be emptied.
    ExtMidTidFromReport("01MID", mid, tid);
    EXPECT_EQ(mid, "MID");
    EXPECT_EQ(tid, "");
    ExtMidTidFromReport("", mid, tid);
    EXPECT_EQ(mid, "");

    const std::string head(56, 'x');
    // The digits are the bits of a signed 32-bit number, upper or lower case: 0000C350 is 12*4096
    // + 3*256 + 5*16 = 50000, and from 80000000 on the sign bit makes it negative. A letter past
    // F, a leading blank or no digits give no amount, not zero.
    struct Case {
        std::string digits;
        std::optional<std::int32_t> amount;
    } cases[] = {
        {"0000C350", 50000},        {"0000c350", 50000},        {"00002710", 10000},
        {"7FFFFFFF", 2147483647},   {"80000000", INT32_MIN},    {"FFFFFFFF", -1},
        {"C350", 0xC350},  // a 60-character record: its characters 57 to 60
        {"0000G350", std::nullopt}, {" 000C350", std::nullopt}, {"", std::nullopt},
    };
    // Text is put behind full fields of eight characters to show that reading stops there. Behind
    // a shorter field it would fall inside the eight characters and change the case.
    for (const auto &c : cases)
        EXPECT_EQ(ExtractAmount(head + c.digits + (c.digits.size() == 8 ? "trailing" : "")),
                  c.amount)
            << c.digits;
    // A record that ends before index 56 must give no amount; taking a substring from beyond its
    // end would throw.
    EXPECT_EQ(ExtractAmount(head.substr(0, 40)), std::nullopt);
}

TEST(ReportFileName, PiecesAndGroupIndexes) {
    // These have exactly 16 and 8 characters, so neither is padded, and the length sums to 8 + 4 +
    // 2 + 16 + 8 + 2 + 3 + 4 = 47.
    const std::string M = "1234567890ABCDEF", T = "TERM0003";
    std::string name = report_file_name({2018, 10, 30}, {10, 30}, 3, M, T);
    EXPECT_EQ(name,
              "20181030"
              "1030"
              "03" +
                  M + T +
                  "01"
                  "001"
                  ".txt");
    EXPECT_EQ(name.size(), 47u);
    EXPECT_EQ(group_index_text(1), "01");
    EXPECT_EQ(group_index_text(9), "09");
    EXPECT_EQ(group_index_text(10), "10");
    EXPECT_EQ(group_index_text(100), "100");
    // Two digits are the least width of a group index, not the most: index 100 keeps all three,
    // and the name grows to 48 characters. Code that reads names must not count on a fixed length.
    EXPECT_EQ(report_file_name({2018, 10, 30}, {10, 30}, 100, M, T).size(), 48u);
    // Short pieces are filled with zeros on the left: an empty MID becomes sixteen zeros and "12"
    // becomes "00000012". Hour and minute are filled to two digits as well.
    EXPECT_EQ(report_file_name({2026, 1, 2}, {0, 5}, 1, "", "12"),
              "20260102"
              "0005"
              "01"
              "0000000000000000"
              "00000012"
              "01001.txt");
    // Longer pieces are not cut, as cutting could give two different terminals the same name.
    EXPECT_EQ(report_file_name({2026, 1, 2}, {23, 59}, 1, "LONGER-THAN-SIXTEEN", "123456789"),
              "20260102"
              "2359"
              "01"
              "LONGER-THAN-SIXTEEN"
              "123456789"
              "01001.txt");
}

TEST(ReportFileName, PiecesFromARecordMustStayInTheFolder) {
    // An empty piece is accepted, since report_file_name fills it with zeros. Blanks inside and
    // bytes that are not UTF-8 are accepted too.
    for (const char *good : {"1234567890ABCDEF", "", "A B", "\xC9T\xC9"})
        EXPECT_TRUE(is_safe_name_piece(good)) << good;
    // Both kinds of slash are refused on any platform, and so are the colon and the other
    // characters that Windows reserves in file names, a tab and DEL.
    for (const char *bad : {"../../etc/passw", "..\\..\\x", "a/b", "C:", "a*", "a?", "a\"", "a<",
                            "a>", "a|", "a\tb", "a\x7F"})
        EXPECT_FALSE(is_safe_name_piece(bad)) << bad;
}

TEST(ReportFile, HeaderAndContent) {
    // The header is the count in three digits and the sum in ten: 2 and 15000 give "002" and
    // "0000015000".
    EXPECT_EQ(report_header(2, 15000), "0020000015000");
    EXPECT_EQ(report_header(0, 0), "0000000000000");
    // Sums are carried in 64 bits.
    EXPECT_EQ(report_header(2, 2 * std::int64_t{2147483647}), "0024294967294");
    // The widths are minimums, so a thousand records make the header 14 characters long and shift
    // where the sum begins.
    EXPECT_EQ(report_header(1000, 5), "10000000000005");
    // The zeros come before the minus sign, so the sum's ten characters are not a plain number
    // here. unfit_records gives a reason against records with negative amounts.
    EXPECT_EQ(report_header(1, -1), "00100000000-1");
    // The last record ends in CR LF like the others, and a group with no records still gives a
    // header line.
    EXPECT_EQ(report_file_content("0020000015000", {"r1", "r2"}), "0020000015000\r\nr1\r\nr2\r\n");
    EXPECT_EQ(report_file_content("0000000000000", {}), "0000000000000\r\n");
}

TEST_F(TempDir, ServerFileWithANulByteIsRefusedNamingTheLineNotItsBytes) {
    struct Case {
        std::string bytes;
        int line;
    } cases[] = {
        {std::string("\0host\r\n", 7), 1},
        {std::string("host\r\nx\r\npass\0word\r\ndb\r\n5432\r\n", 29), 3},
        {std::string("host\nx\n\npw\n\0", 12), 5},
        {std::string("h\rx\r\0", 5), 3},
    };
    for (const auto &c : cases) {
        std::ofstream(dir_ / "server.ex", std::ios::binary) << c.bytes;
        // The first and the last case also have fewer than five lines. The message must still be
        // about the NUL, so that check has to come before the count of lines.
        try {
            read_server_file(dir_ / "server.ex");
            ADD_FAILURE() << "accepted: line " << c.line;
        } catch (const RunError &e) {
            const std::string message = e.what();
            EXPECT_NE(
                message.find("server.ex: line " + std::to_string(c.line) + " holds a NUL byte"),
                std::string::npos)
                << message;
            // In the second case the NUL stands in the password line, and the error text must not
            // carry any part of the password into a log.
            EXPECT_EQ(message.find("pass"), std::string::npos) << message;
            EXPECT_EQ(message.find('\0'), std::string::npos);
        }
    }
}

TEST(Printable, ControlCharactersAndBytesThatAreNotUtf8AreEscaped) {
    EXPECT_EQ(printable("plain text 12 ~"), "plain text 12 ~");
    // The backslash is doubled so that the result has one meaning: text that held the four
    // characters \x1B itself can't be mistaken for an escaped byte.
    EXPECT_EQ(printable(std::string("a\0b\r\n\t\x1B\x7F\\", 9)), "a\\x00b\\r\\n\\t\\x1B\\x7F\\\\");
    EXPECT_EQ(printable("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC");
    // A byte that begins no valid sequence is escaped alone, and the "T" after it stays. The lone
    // C3 at the end is the start of a sequence that never comes.
    EXPECT_EQ(printable("\xC9T\xC9 \xFF\xFE \xC3"), "\\xC9T\\xC9 \\xFF\\xFE \\xC3");
    // Both groups follow the bit pattern of UTF-8 but are not valid: the first would be the
    // surrogate U+D800, the second U+110000, past the last code point. They are escaped byte by
    // byte, since they stand for no character.
    EXPECT_EQ(printable("\xED\xA0\x80 \xF4\x90\x80\x80"), "\\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80");
}

// The tool's environment variables take decimal digits alone, within their
// range; anything else is refused, the value shown escaped.
TEST(Environment, NumbersWithinTheirRangeAreTakenAndNothingElse) {
    const auto &variables = number_variables();
    // The cases below pick a variable by its index from 0 to 3, so the order of number_variables()
    // matters to this test. A wrong size has to stop it before an index goes past the end.
    ASSERT_EQ(variables.size(), 4u);
    // Each variable is tried at both ends of its range and just outside. Leading zeros do not mean
    // octal: "09" is taken. "016" is refused where the largest value has two digits, though 16
    // itself is taken, while "0030" passes where it has four.
    const struct {
        std::size_t variable;
        const char *text;
        bool taken;
    } cases[] = {
        {0, "1", true},      {0, "16", true},    {0, "09", true},    {0, "0", false},
        {0, "17", false},    {0, "99", false},   {0, "+4", false},   {0, " 4", false},
        {0, "4 ", false},    {0, "4x", false},   {0, "-2", false},   {0, "016", false},
        {1, "32", true},     {1, "33", false},   {1, "1", true},     {2, "0", true},
        {2, "3600", true},   {2, "0030", true},  {2, "3601", false}, {2, "1.5", false},
        {2, "99999", false}, {3, "1", true},     {3, "86400", true}, {3, "0", false},
        {3, "86401", false}, {3, "300s", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(variables[c.variable].name) + "=" + c.text);
        // number_problem returns nothing for a value it accepts, so the negation is true for
        // "taken".
        EXPECT_EQ(!number_problem(variables[c.variable], c.text), c.taken);
    }
    EXPECT_EQ(number_problem(variables[1], "8\x1B[2J\xC2\x9B"),
              "GATETALLY_BATCH_GROUPS must be a number from 1 to 32 (the groups claimed together "
              "in one transaction), not \"8\\x1B[2J\\u009B\"");
}

// Characters that a terminal obeys or a box draws as nothing are escaped by
// their code point, wherever they stand; the letters around them, in any
// script, stay as they are.
TEST(Printable, C1ControlsSeparatorsAndInvisibleCharactersAreEscaped) {
    const struct {
        const char *text, *shown;
    } cases[] = {
        {"\xC2\x80 \xC2\x85 \xC2\x9B"
         "2J \xC2\x9F",
         "\\u0080 \\u0085 \\u009B2J \\u009F"},
        {"\xC2\xA0\xC2\xA1", "\xC2\xA0\xC2\xA1"},  // after the C1 controls: shown
        {"a\xC2\xAD"
         "b",
         "a\\u00ADb"},                                   // soft hyphen
        {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},  // line, paragraph separator
        {"\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8F",
         "\\u200B\\u200C\\u200D\\u200E\\u200F"},
        {"txt.\xE2\x80\xAE"
         "exe",
         "txt.\\u202Eexe"},  // right-to-left override
        {"\xE2\x81\xA6"
         "a\xE2\x81\xA9",
         "\\u2066a\\u2069"},
        {"\xEF\xBB\xBF"
         "127.0.0.1",
         "\\uFEFF127.0.0.1"},                                            // byte-order mark
        {"\xD8\x9C\xD8\xB9", "\\u061C\xD8\xB9"},                         // Arabic letter mark, ain
        {"\xF3\xA0\x80\x81\xF3\xA0\x81\xBF", "\\U000E0001\\U000E007F"},  // tags
        {"\xF0\x9F\x98\x80 \xE2\x82\xAC \xE4\xB8\xAD",
         "\xF0\x9F\x98\x80 \xE2\x82\xAC \xE4\xB8\xAD"},
        {"\xC2", "\\xC2"},  // a cut sequence is bytes
        {"\xC2\x9B\xC2", "\\u009B\\xC2"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(printable(c.text), c.shown) << c.text;
}

// The client library's and the server's messages of several lines read as
// one, each line escaped as outside text is.
TEST(Printable, MessagesOfSeveralLinesReadAsOne) {
    // In these cases a line that begins with a small letter goes on with the sentence and is
    // joined by a blank, while others are joined by "; ". Empty lines and the caret line are
    // dropped, as a caret points at nothing once the lines are joined. A tab inside a line is
    // escaped; one that indents it is removed.
    const struct {
        const char *text, *shown;
    } cases[] = {
        {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the "
         "server running on that host and accepting TCP/IP connections?\n",
         "connection to server at \"127.0.0.1\", port 1 failed: Connection refused; Is the "
         "server running on that host and accepting TCP/IP connections?"},
        {"server closed the connection unexpectedly\n\tThis probably means the server "
         "terminated abnormally\n\tbefore or while processing the request.\n",
         "server closed the connection unexpectedly; This probably means the server terminated "
         "abnormally before or while processing the request."},
        {"ERROR:  relation \"x\" does not exist\nLINE 1: select * from x\n"
         "                      ^\n",
         "ERROR:  relation \"x\" does not exist; LINE 1: select * from x"},
        {"ERROR:  bad\r\nDETAIL:  a\tb \x1B[2J\r\n\r\nHINT:  c\\d",
         "ERROR:  bad; DETAIL:  a\\tb "
         "\\x1B[2J; HINT:  c\\\\d"},
        {"", ""},
        {"\n\t \n", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gatetally::readable_message(c.text), c.shown) << c.text;
}

// A connection string that libpq can't read is told in words that quote
// none of it; one it reads (also the empty one) has no problem.
TEST(Conninfo, UnreadableStringsAreToldWithoutTheirText) {
    // A percent sign, a blank, a quote and a backslash each mean something in one of the two
    // notations. The mark Zq7 stands around all of them, so any quoted part of the string would
    // bring it into the message.
    const std::string odd = "Zq7%Zq7 Zq7'Zq7\\Zq7";
    // The second and third cases hold such characters written properly, escaped in quotes or as
    // %25, and are readable. Those after them have one error each, in key=value or URI form.
    const struct {
        std::string conninfo;
        const char *reason;  // nullptr: readable
    } cases[] = {
        {"", nullptr},
        {"host=db port=5432 password='Zq7%Zq7 Zq7\\'Zq7\\\\Zq7'", nullptr},
        {"postgresql://u:Zq7%25Zq7@db/parkir", nullptr},
        {"postgresql://u:" + odd + "@db/parkir",
         "a % in the URI is not followed by two hexadecimal digits (a % of a password is written "
         "%25)"},
        {"host=db password=" + odd,
         "a word is not followed by \"=\" (settings are key=value pairs; a value with blanks goes "
         "in single quotes)"},
        {"host=db password='Zq7", "a value in single quotes has no closing quote"},
        {"host=db Zq7=x", "it names a setting that the client library does not know"},
        {"postgresql://db/parkir?Zq7=x",
         "a parameter after \"?\" in the URI names a setting that the client library does not "
         "know"},
        {"postgresql://db/parkir?Zq7", "a parameter after \"?\" in the URI has no \"=\""},
        {"postgresql://u:Zq7%00@db", "the URI holds %00"},
        {"postgresql://[::1/Zq7", "an IPv6 address in the URI has no closing \"]\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conninfo);
        const auto problem = gatetally::conninfo_problem(c.conninfo);
        if (c.reason == nullptr) {
            // The streamed part is evaluated only when the expectation fails, that is, when there
            // is a problem to read; on success the empty optional is not touched.
            EXPECT_FALSE(problem) << *problem;
            continue;
        }
        ASSERT_TRUE(problem);
        // Comparing the full text, not a part of it, is what shows that nothing of the connection
        // string was added.
        EXPECT_EQ(*problem,
                  std::string("the connection string of --conninfo can't be read (it is not shown, "
                              "as it may hold a password): ") +
                      c.reason);
    }
}

TEST(PendingName, CarriesTheFinalNameTheDatabaseTheClaimsTokenAndTransaction) {
    const std::string final_name = "20181030103003M0000000000000000T000000001001.txt";
    const std::string database = "0123456789abcdef", token = "00112233445566778899aabbccddeeff";
    // The layout is a dot, the final name, 16 hexadecimal digits, 32 more, two decimal numbers
    // joined by a hyphen, and ".pending". The final name holds a dot of its own, so dots can't
    // simply be counted from the front.
    const std::string pending = "." + final_name + "." + database + "." + token +
                                ".9223372036854775807-1540895400123456.pending";
    EXPECT_EQ(pending_name(final_name, database, token, "9223372036854775807-1540895400123456"),
              pending);
    const auto parts = parse_pending_name(pending);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->final_name, final_name);
    EXPECT_EQ(parts->database, database);
    EXPECT_EQ(parts->token, token);
    // The numbers come back as text. This one is the largest signed 64-bit value, 19 digits, and
    // must survive in full.
    EXPECT_EQ(parts->xid, "9223372036854775807");
    EXPECT_EQ(parts->started, "1540895400123456");
    // As the versions before the transaction id named them; a token of
    // decimal digits alone is still the token.
    for (const std::string &earlier : {token, std::string("00112233445566778899001122334455")}) {
        // Without the pair of numbers the name is still read, and both optional parts stay empty.
        // A token of decimal digits must not be taken for a transaction piece, which needs its
        // hyphen.
        const auto without =
            parse_pending_name("." + final_name + "." + database + "." + earlier + ".pending");
        ASSERT_TRUE(without) << earlier;
        EXPECT_EQ(without->final_name, final_name);
        EXPECT_EQ(without->token, earlier);
        EXPECT_FALSE(without->xid);
        EXPECT_FALSE(without->started);
    }
    // The pair is refused when either number has 21 digits, holds a letter or is empty, when the
    // hyphen is missing, when the piece between the dots is empty, or when no token stands before
    // it.
    for (const std::string &other :
         {"." + final_name + "." + database + "." + token + ".123456789012345678901-1.pending",
          "." + final_name + "." + database + "." + token + ".1-123456789012345678901.pending",
          "." + final_name + "." + database + "." + token + ".12x-1.pending",
          "." + final_name + "." + database + "." + token + ".12-.pending",
          "." + final_name + "." + database + "." + token + ".-12.pending",
          "." + final_name + "." + database + "." + token + ".771.pending",
          "." + final_name + "." + database + "." + token + "..pending",
          "." + final_name + "." + database + ".771-1.pending"})
        EXPECT_FALSE(parse_pending_name(other)) << other;
    // Pieces of the wrong length or alphabet, the earlier names by
    // transaction id, and names the tool never writes.
    for (const std::string &other :
         {std::string(".pending"), "." + final_name + ".7731.pending",
          "." + final_name + "." + database + "." + token.substr(1) + ".pending",
          "." + final_name + "." + database.substr(1) + "." + token + ".pending",
          "." + final_name + "." + database + ".00112233445566778899AABBCCDDEEFF.pending",
          "." + database + "." + token + ".pending", ".." + database + "." + token + ".pending",
          "./x." + database + "." + token + ".pending",
          final_name + "." + database + "." + token + ".pending",
          "." + final_name + "." + database + "." + token + ".pendin"})
        EXPECT_FALSE(parse_pending_name(other)) << other;
}

// A committed pending file takes its final name only when the name is free
// or is already its own (a second name it was given before the run
// stopped); a file of the very same bytes under it is another claim's, and
// the pending file stays.
TEST_F(TempDir, FinalNameIsTakenOnlyByTheClaimsOwnFileNeverByEqualBytes) {
    const std::string bytes =
        "0010000000016\r\n" + fixture::report_record("1234567890ABCDEF", "TERM0012", 0x10) + "\r\n";
    const std::string database = "0123456789abcdef";
    // The token is one letter repeated 32 times. The letters from a to e are hexadecimal digits,
    // so the names have the form that parse_pending_name accepts, and different letters keep the
    // claims apart.
    auto pending = [&](const std::string &final_name, const std::string &token) {
        const std::string name =
            pending_name(final_name, database, std::string(32, token[0]), "7731-1540895400123456");
        platform::write_new_durable(dir_, name, bytes);
        return name;
    };
    const std::string free = pending("free.txt", "a");
    EXPECT_EQ(put_in_place(dir_, free, "free.txt"), Placed::now);
    const std::string linked = pending("linked.txt", "b");
    // This leaves one file under two names, as a run does that stops after giving the final name
    // and before removing the pending one. put_in_place then has just the pending name to remove.
    ASSERT_TRUE(platform::link_without_replacing(dir_, linked, "linked.txt"));
    EXPECT_EQ(put_in_place(dir_, linked, "linked.txt"), Placed::already);
    const std::string copied = pending("copied.txt", "c");
    // A separate file with equal content. Comparing bytes would take it for the claim's own, and
    // one of two reports would be lost.
    platform::write_new_durable(dir_, "copied.txt", bytes);
    EXPECT_EQ(put_in_place(dir_, copied, "copied.txt"), Placed::name_is_taken);
    // The pending names of the free and the linked file are gone; the copied one is still there
    // beside the file that holds its name.
    EXPECT_EQ(entries(),
              (std::vector<std::string>{copied, "copied.txt", "free.txt", "linked.txt"}));

    // The same in a batch's naming: only the file that was its own counts.
    const std::string batch_linked = pending("batch-linked.txt", "d");
    ASSERT_TRUE(platform::link_without_replacing(dir_, batch_linked, "batch-linked.txt"));
    const std::string batch_copied = pending("batch-copied.txt", "e");
    platform::write_new_durable(dir_, "batch-copied.txt", bytes);
    // The results stand in the order of the pairs handed in, and a name that is taken is told by
    // its result while the other pair is still finished.
    EXPECT_EQ(put_all_in_place(
                  dir_, {{batch_linked, "batch-linked.txt"}, {batch_copied, "batch-copied.txt"}}),
              (std::vector<Placed>{Placed::already, Placed::name_is_taken}));
    EXPECT_TRUE(fs::exists(dir_ / batch_copied));
    EXPECT_FALSE(fs::exists(dir_ / batch_linked));
}

TEST(Digest, Sha256OfKnownTexts) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are 15625 full blocks of 64, so this checks the state carried from block to
    // block.
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Lengths around the block's end, where the length goes into a block of
    // its own.
    EXPECT_EQ(sha256_hex(std::string(55, 'a')),
              "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
    // Padding needs one byte and the length eight: 55 + 9 = 64 just fills a block, while 56 + 9 =
    // 65 needs a second one.
    EXPECT_EQ(sha256_hex(std::string(56, 'a')),
              "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
    // The text fills its block exactly, so the padding and the length make up a whole block of
    // their own.
    EXPECT_EQ(sha256_hex(std::string(64, 'a')),
              "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

// The table has one definition, the tool's: the tests' databases take it
// from there (TestDatabase), their schema file holds no copy of it.
TEST(ClaimsTable, TheFixtureSchemaHoldsNoCopyOfIt) {
    std::ifstream in(std::string(GATETALLY_FIXTURE_DIR) + "/schema.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    // A schema file that could not be opened would read as empty text, and the next check would
    // pass for nothing. Finding a table known to be in it proves that it was read.
    ASSERT_NE(schema.str().find("CREATE TABLE transaksi_parkir"), std::string::npos);
    EXPECT_EQ(schema.str().find("gatetally_claims"), std::string::npos);
    EXPECT_EQ(claims_table_statement("public.gatetally_claims"),
              std::string("CREATE TABLE public.gatetally_claims (") + kClaimsTableColumns + ")");
}

TEST(UnfitRecords, EachReasonAGroupCantGoIntoAFile) {
    // Its amount, 0x2710, is 10000. The cases below change this record in one place, so a reason
    // can come from that change alone.
    const std::string good = fixture::report_record("1234567890ABCDEF", "TERM0012", 0x2710);
    // The piece overwrites as many characters as it has, so the record keeps its length and later
    // fields keep their places: index 2 is in the MID, 20 in the TID, 56 the amount, 70 and 79
    // behind it.
    auto with = [&](std::size_t at, std::string_view piece) {
        std::string record = good;
        record.replace(at, piece.size(), piece);
        return record;
    };
    // Four of these sum to 8589934588, which fits the header's ten digits; five make 10737418235,
    // which does not.
    const std::string max = fixture::report_record("1234567890ABCDEF", "TERM0012", 0x7FFFFFFF);
    // The expected text is a part of the reason. A record cut at 50 characters has no amount and
    // gets the same reason as one with bad digits, and one such record makes the whole group unfit
    // even beside a good one.
    struct Case {
        std::vector<std::string> records;
        std::string reason;  // empty: fit
    } cases[] = {
        {{}, ""},
        {{good, good}, ""},
        {{max, max, max, max}, ""},  // 8589934588: ten digits
        {{with(56, "0000G350")}, "are not hexadecimal"},
        {{good, good.substr(0, 50)}, "are not hexadecimal"},
        {{with(56, "80000000")}, "read as a negative amount"},
        {{with(56, "FFFFFFFF")}, "read as a negative amount"},
        {{max, max, max, max, max}, "exceeds 9999999999"},
        {{with(2, "/../../etc/x")}, "can't be part of a file name"},
        {{with(20, "\r\n01")}, "holds a control character"},
        {{good, with(70, "\n")}, "holds a control character"},
        {{with(30, "\t")}, "holds a control character"},
        {{with(79, std::string(1, '\0'))}, "holds a control character"},
        {{with(40, "\x7F")}, "holds a control character"},
    };
    for (const auto &c : cases) {
        const std::string reason = unfit_records(c.records);
        if (c.reason.empty())
            EXPECT_EQ(reason, "") << c.records.size();
        else
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // A reason may not repeat the control characters it complains about. The explicit length
        // of 5 brings the NUL into the set, which a bare literal would end at.
        EXPECT_EQ(reason.find_first_of(std::string("\r\n\t\x7F\0", 5)), std::string::npos)
            << reason;
    }
}

}  // namespace
}  // namespace gatetally
