// The verify checks called in-process, as a fuzzing target calls them: on
// every proper prefix and every one-byte change of the example files, and on
// noise that begins like each layout.
#include <gtest/gtest.h>

#include <map>

#include "samples.h"
#include "verify.h"

namespace {

using namespace corvane::samples;
using corvane::verify::check;
using corvane::verify::Layout;
using corvane::verify::recognise;

// A name missing from the map makes at() throw, so a new sample without its entry fails the test
// instead of being checked as another layout.
Layout layout_of(const std::string &name) {
    static const std::map<std::string, Layout> layouts = {{"BNI", Layout::BNI},
                                                          {"Mandiri", Layout::Mandiri},
                                                          {"BRI", Layout::BRI},
                                                          {"BCA", Layout::BCA},
                                                          {"multi-bank", Layout::Single}};
    return layouts.at(name);
}

TEST(Verify, EveryProperPrefixOfAGoodFileIsInconsistent) {
    for (const auto &g : good_files()) {
        const Layout layout = layout_of(g.layout);
        // The whole file has to pass first; otherwise the failures of its prefixes would prove
        // nothing.
        ASSERT_TRUE(check(layout, g.bytes, "20122026").ok()) << g.layout;
        // Starts at the empty file and stops one byte short of the whole. For BCA the last cuts
        // take away only reserved spaces, which the trailer's length gives away.
        for (size_t n = 0; n < g.bytes.size(); ++n) {
            const auto outcome = check(layout, std::string_view(g.bytes).substr(0, n), "20122026");
            EXPECT_FALSE(outcome.ok()) << g.layout << " cut to " << n << " bytes";
            EXPECT_FALSE(outcome.problems.empty());
        }
    }
}

// A line of more than 1 MiB is longer than any a settlement file holds: the
// check ends there, naming it, without holding the line. One of 1 MiB is
// checked as any other.
TEST(Verify, ALineLongerThanAnyIsRefusedByItsNumber) {
    // The same value as kMaxLine in verify.cpp, repeated here; a change there has to be made here
    // and in the expected message.
    constexpr size_t kMaxLine = size_t{1} << 20;
    for (const auto &g : good_files()) {
        const Layout layout = layout_of(g.layout);
        if (layout == Layout::BCA)
            continue;  // one run of text, read record by record
        SCOPED_TRACE(g.layout);
        std::string bytes = g.bytes;
        bytes.insert(bytes.find('\n') + 1, std::string(kMaxLine + 1, '7') + "\n");
        const auto outcome = check(layout, bytes, "20122026");
        // One problem alone: the other counts no longer fit either, but the check gives up before
        // comparing them.
        ASSERT_EQ(outcome.problems.size(), 1u);
        EXPECT_EQ(outcome.problems[0].line, 2u);
        EXPECT_EQ(outcome.problems[0].character, kMaxLine + 1);
        EXPECT_EQ(outcome.problems[0].what,
                  "a line of more than 1048576 characters, longer than any line of a settlement "
                  "file: not checked further");
    }
    // BRI copies its records whole, reading characters 29 to 36 alone: a
    // record of exactly 1 MiB is consistent.
    std::vector<std::string> records = bri_records();
    // The last record has 77 characters, so the added nines come after its amount, which stays 1,
    // and the total stays 3.
    records.back().resize(kMaxLine, '9');
    int64_t total = 0;
    for (const std::string &r : records)
        total += std::stoll(r.substr(28, 8));
    char header[32];
    std::snprintf(header, sizeof header, "%08zu%010lld00\n", records.size(),
                  static_cast<long long>(total));
    EXPECT_TRUE(check(Layout::BRI, header + lines_of(records)).ok());
}

TEST(Verify, OneByteChangesNeverBreakTheChecksAndBniSeesEveryOne) {
    // The bytes include line ends, the 0x03 of Mandiri lines, digits, both letter cases, the minus
    // sign and a byte above 0x7F, so that a change can split lines, alter numbers or spoil their
    // form.
    const char bytes[] = {'\0', '\n', '\r', '\x03', '0', '9', 'A', 'a', '-', ' ', '\xFF'};
    for (const auto &g : good_files()) {
        const Layout layout = layout_of(g.layout);
        size_t changes = 0, found = 0;
        for (size_t at = 0; at < g.bytes.size(); ++at) {
            for (char b : bytes) {
                // Writing the byte already there would leave a good file, which is rightly
                // accepted.
                if (g.bytes[at] == b)
                    continue;
                std::string changed = g.bytes;
                changed[at] = b;
                const auto outcome = check(layout, changed, "20122026");
                ++changes;
                found += outcome.ok() ? 0 : 1;
                for (const auto &p : outcome.problems) {
                    // Lines and characters are counted from 1, also where the problem lies just
                    // past the end of a line.
                    EXPECT_GE(p.line, 1u);
                    EXPECT_GE(p.character, 1u);
                    EXPECT_FALSE(p.what.empty());
                }
                // The CRC-32 check field covers every byte of a BNI file.
                if (layout == Layout::BNI) {
                    EXPECT_FALSE(outcome.ok()) << "byte " << at << " changed to " << int(b);
                }
            }
        }
        // Record bodies are not checked; counts, totals and line ends are.
        EXPECT_GT(found, 0u) << g.layout;
        std::printf("%s: %zu of %zu one-byte changes found\n", g.layout, found, changes);
    }
}

TEST(Verify, NoiseThatBeginsLikeALayoutIsReportedNotCrashedOn) {
    // The beginnings take the noise past the first comparisons; BCA has two, one leading into a
    // detail record and one into the trailer.
    const std::pair<Layout, std::string> starts[] = {
        {Layout::BNI, "H01"},
        {Layout::Mandiri, "PREPAID"},
        {Layout::BRI, "0000000"},
        {Layout::BCA, "BULKFILE020220"},
        {Layout::BCA, "BULKFILE020500"},
        {Layout::Single, "000001"},
    };
    const std::string alphabet =
        std::string("0123456789ABCDEF-\n\x03 T", 22) + std::string(1, '\0');
    // The generator runs on through all rounds, so they get different noise, and its fixed start
    // makes a failure repeatable.
    unsigned v = 7;
    for (const auto &[layout, start] : starts) {
        for (size_t length : {0u, 1u, 9u, 20u, 64u, 250u, 500u, 1500u}) {
            for (int round = 0; round < 20; ++round) {
                std::string noise = start;
                for (size_t i = 0; i < length; ++i) {
                    v = v * 1103515245u + 12345u;
                    noise.push_back(alphabet[(v >> 16) % alphabet.size()]);
                }
                const auto outcome = check(layout, noise);
                // The cap kMaxProblems in verify.cpp.
                EXPECT_LE(outcome.problems.size(), 100u);
            }
        }
    }
}

TEST(Verify, LayoutByFolderThenExtensionThenContent) {
    // The cases set the clues against each other: a BNI folder wins over PREPAID content, and .bri
    // over H01. Without folder or extension, a first line of 20 digits is BRI and one of 15 is
    // multi-bank. Folder names are compared with their case, so settlementbni tells nothing.
    const struct {
        const char *path;
        std::string content;
        Layout layout;
    } cases[] = {
        {"SettlementBNI/20122026/x.txt", "PREPAID", Layout::BNI},
        {"a/SettlementMANDIRI/20122026/x.txt", "", Layout::Mandiri},
        {"SettlementBRI/x", "", Layout::BRI},
        {"SettlementBCA/1/2/x.txt", "", Layout::BCA},
        {"SettlementSingle/20122026/x.txt", "H01", Layout::Single},
        {"x.bri", "H01", Layout::BRI},
        {"x.txn", "", Layout::BCA},
        {"x.txt", "H01012", Layout::BNI},
        {"x.txt", "PREPAID0000", Layout::Mandiri},
        {"x.dat", "BULKFILE02", Layout::BCA},
        {"x.txt", "00000003000000000300\n", Layout::BRI},
        {"x.txt", "000002000003000\n01", Layout::Single},
        {"x.txt", "hello\n", Layout::Unknown},
        {"settlementbni/x.txt", "", Layout::Unknown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(recognise(c.path, c.content), c.layout) << c.path;
}

}  // namespace
