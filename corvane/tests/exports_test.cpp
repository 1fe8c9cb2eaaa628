// The exported C functions: the rules at the library boundary (bad lists,
// NULL texts and lines, unsafe base names). They read the local clock, so the
// daily folder is found rather than fixed.
#include <cstring>
#include <functional>

#include "support.h"

namespace corvane::test {
namespace {

// The one daily folder below a writer's folder; it must be the local day of the call.
std::string day_of_call(const std::string &folder, const std::string &before) {
    // The folder is listed rather than its name predicted, because the call being tested read the
    // clock at a moment the test can't know. The folder must already exist, since the iterator
    // throws otherwise; callers therefore assert success of the export first.
    std::vector<std::string> days;
    for (const auto &entry : fs::directory_iterator(folder))
        days.push_back(entry.path().filename().string());
    EXPECT_EQ(days.size(), 1u) << folder;
    // EXPECT_EQ above records a failure but does not stop, so without this return an empty folder
    // would lead to reading days[0] out of range.
    if (days.empty())
        return "";
    // The clock is read a second time so that a run across midnight passes: the writer's day is
    // then either the caller's earlier reading or this one. The caller must take `before` ahead of
    // the export call.
    const std::string after = local_clock().ddmmyyyy();
    EXPECT_TRUE(days[0] == before || days[0] == after) << days[0];
    return days[0];
}

using Exports = InTempDir;

TEST_F(Exports, BadListCreatesNothing) {
    // Digits only, so nothing in the texts gives a reason for refusal and the result 1 comes from
    // the list alone.
    const char *texts[] = {"012345678912345", "01234567", "20171201", "125959", "0003"};
    // Each lambda fixes the text arguments, which brings five different signatures down to one
    // that takes just the report.
    const std::function<int32_t(const CorvaneReport *)> exports[] = {
        [&](const CorvaneReport *r) {
            return Generate_Settlement_BNI(texts[0], texts[1], texts[2], texts[3], r);
        },
        [&](const CorvaneReport *r) {
            return Generate_Settlement_MANDIRI(texts[4], texts[4], texts[1], texts[2], texts[2], r);
        },
        [&](const CorvaneReport *r) {
            return Generate_Settlement_BRI(texts[4], texts[0], texts[2], texts[4], r);
        },
        [&](const CorvaneReport *r) {
            return Generate_Settlement_BCA(texts[2], texts[1], texts[4], texts[3], r);
        },
        [&](const CorvaneReport *r) {
            // Filled beforehand, so the check after the call shows that a refused list leaves the
            // caller's buffer as it was.
            char message[8] = "as set";
            const int32_t result = Generate_Settlement_Single(
                texts[4], texts[4], texts[2], texts[2], texts[4], 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                12, 13, 14, r, message, sizeof message);
            EXPECT_STREQ(message, "as set");
            return result;
        },
    };
    const char *lines[] = {kWorkedRecord.c_str()};
    // The two negative counts come with a valid line array, so the count is the only fault;
    // INT32_MIN is included because its negation does not fit in 32 bits.
    const CorvaneReport negative{-1, lines}, most_negative{INT32_MIN, lines}, no_lines{2, nullptr};
    const struct {
        const char *what;
        const CorvaneReport *report;
    } cases[] = {{"NULL list", nullptr},
                 {"negative count", &negative},
                 {"most negative count", &most_negative},
                 {"NULL lines with records", &no_lines}};
    for (const auto &c : cases) {
        for (size_t i = 0; i < std::size(exports); ++i) {
            EXPECT_EQ(exports[i](c.report), 1) << c.what << ", export " << i;
            // Compared after every call rather than once at the end, so the first message names
            // the export that left something behind.
            EXPECT_EQ(tree(), Tree{}) << c.what << ", export " << i;
        }
    }
}

TEST_F(Exports, NullTextsReadAsEmpty) {
    // A NULL line array is accepted when the count is 0; the same pointer with a count of 2 is
    // refused in BadListCreatesNothing.
    const CorvaneReport no_records{0, nullptr};
    const std::string before = local_clock().ddmmyyyy();
    ASSERT_EQ(Generate_Settlement_BNI(nullptr, nullptr, nullptr, nullptr, &no_records), 0);
    ASSERT_EQ(Generate_Settlement_MANDIRI(nullptr, nullptr, nullptr, nullptr, nullptr, &no_records),
              0);
    const std::string bni = "SettlementBNI/" + day_of_call("SettlementBNI", before) + "/";
    // "SettlementMANDIRI/" is 18 characters long, so substr(18, 8) below picks out the day, which
    // the header repeats. The header's 00000002 is the record count plus two, here 0 + 2.
    const std::string mandiri =
        "SettlementMANDIRI/" + day_of_call("SettlementMANDIRI", before) + "/";
    // BNI: an empty base name; Mandiri: only its fixed "01".
    EXPECT_EQ(
        tree(),
        (Tree{
            {"SettlementBNI/", ""},
            {bni, ""},
            {bni + ".ok", ""},
            {bni + ".txt", with_crc_trailer("H01\nT00000000000000")},
            {"SettlementMANDIRI/", ""},
            {mandiri, ""},
            {mandiri + "01.ok", ""},
            {mandiri + "01.txt", join({"PREPAID", "00000002", "000000000000", mandiri.substr(18, 8),
                                       "\x03\n", "00000000", "\x03\n"})},
        }));
}

TEST_F(Exports, NullLineReadsAsEmptyRecord) {
    const char *lines[] = {kWorkedRecord.c_str(), nullptr};
    const CorvaneReport report{2, lines};
    const std::string before = local_clock().ddmmyyyy();

    ASSERT_EQ(Generate_Settlement_BNI("M", "T", "D", "S", &report), 0);
    const std::string bni = "SettlementBNI/" + day_of_call("SettlementBNI", before) + "/MTDS.txt";
    // Both records fill 218 columns: the worked one is padded with blanks, the NULL one is blanks
    // throughout. It still counts, hence 000002 in the trailer.
    EXPECT_EQ(read_file(bni),
              with_crc_trailer(
                  join({"H01MT\n", kWorkedRecord, std::string(218 - kWorkedRecord.size(), ' '),
                        "\n", std::string(218, ' '), "\n", "T000002", "00000000"})));

    // Mandiri: an empty record does not convert.
    EXPECT_EQ(Generate_Settlement_MANDIRI("I", "S", "T", "D", "E", &report), 1);
    const std::string base =
        "SettlementMANDIRI/" + day_of_call("SettlementMANDIRI", before) + "/IST01DE";
    // A failed conversion leaves the data file in place but empty, and the missing .ok tells it
    // apart from a finished one.
    EXPECT_EQ(read_file(base + ".txt"), "");
    EXPECT_FALSE(fs::exists(base + ".ok"));
    // These compare pointers, not text: the caller's array must still hold the same addresses,
    // with the NULL not replaced.
    EXPECT_EQ(lines[0], kWorkedRecord.c_str());
    EXPECT_EQ(lines[1], nullptr);
}

TEST_F(Exports, UnsafeBaseNameCreatesNothing) {
    const std::vector<std::string> bni_args{"012345678912345", "01234567", "20171201", "125959"};
    const std::vector<std::string> mandiri_args{"0003", "0002", "01234567", "221020182048",
                                                "221020182048"};
    const ReportList list{kWorkedRecord};
    for (char c : std::string("/\\:*?\"<>|\x01\x1f\x7f")) {
        for (size_t k = 0; k < bni_args.size(); ++k) {
            // A fresh copy for each k keeps exactly one argument bad, so every position is shown
            // to be checked by itself.
            auto a = bni_args;
            // Placed inside the text, not at an end: "0003" with '/' becomes "00/03". Every
            // argument needs at least two characters, or insert throws.
            a[k].insert(2, 1, c);
            EXPECT_EQ(Generate_Settlement_BNI(a[0].c_str(), a[1].c_str(), a[2].c_str(),
                                              a[3].c_str(), list.get()),
                      1)
                << "BNI argument " << k << ": " << a[k];
        }
        for (size_t k = 0; k < mandiri_args.size(); ++k) {
            auto a = mandiri_args;
            a[k].insert(2, 1, c);
            EXPECT_EQ(Generate_Settlement_MANDIRI(a[0].c_str(), a[1].c_str(), a[2].c_str(),
                                                  a[3].c_str(), a[4].c_str(), list.get()),
                      1)
                << "Mandiri argument " << k << ": " << a[k];
        }
        // One check covers the nine calls made with this character, four for BNI and five for
        // Mandiri.
        EXPECT_EQ(tree(), Tree{}) << "character " << int(static_cast<unsigned char>(c));
    }
    EXPECT_TRUE(list.unchanged());
}

TEST_F(Exports, OtherUnusualBaseNamesStayInTheDailyFolder) {
    const ReportList list;
    const std::string before = local_clock().ddmmyyyy();
    // The other texts are NULL and read as empty, so the name alone is the base. With the
    // extension added, ".." becomes the ordinary file name "...txt" and no longer means the parent
    // folder.
    for (const char *name : {"..", ".", " ", "-", "\x80\xff", "a.b"}) {
        ASSERT_EQ(Generate_Settlement_BNI(name, nullptr, nullptr, nullptr, list.get()), 0) << name;
        const std::string base =
            "SettlementBNI/" + day_of_call("SettlementBNI", before) + "/" + name;
        EXPECT_TRUE(fs::is_regular_file(path_of(base + ".txt"))) << name;
        EXPECT_TRUE(fs::is_regular_file(path_of(base + ".ok"))) << name;
    }
    // Two folders, then a .txt and a .ok for each of the six names, 14 entries in all. A file
    // written elsewhere in the tree or two names falling together would change the sum or fail the
    // checks above.
    EXPECT_EQ(tree().size(), 2u + 2 * 6);
}

}  // namespace
}  // namespace corvane::test
