// Where the files go on each platform: the daily folder and its separator,
// the refusal of base names that would leave the folder or reach a device
// (each reserved character on its own: exports_test), and file names from
// 8-bit text.
#include <cstdio>

#include "support.h"

namespace corvane::test {
namespace {

using DailyFolder = InTempDir;

TEST_F(DailyFolder, UsesThePlatformSeparator) {
    EXPECT_EQ(daily_folder("SettlementBNI", fixed_moment()).string(),
              kWindows ? "SettlementBNI\\20122026" : "SettlementBNI/20122026");
    EXPECT_TRUE(fs::is_directory(fs::path("SettlementBNI") / "20122026"));
}

struct NameCase {
    const char *name;
    bool safe_on_posix;
    bool safe_on_windows;
};

TEST(BaseName, RefusesWhatWouldLeaveTheFolderOrReachADevice) {
    const NameCase cases[] = {
        {"0123456789123450123456720171201125959", true, true},
        {"", true, true},
        {"..", true, true},
        {"C:settle", false, false},  // drive
        {"file:stream", false, false},
        {"..\\up", false, false},
        {"../up", false, false},
        {"\\\\server\\share", false, false},
        // Devices on Windows, whatever the case and extension; plain files elsewhere.
        {"NUL", true, false},
        {"nul", true, false},
        {"CON", true, false},
        {"con.settle", true, false},
        {"AUX  ", true, false},
        {"PRN", true, false},
        {"COM1", true, false},
        {"com0", true, false},
        {"LPT9", true, false},
        {"COM\xb9", true, false},
        {"CONOUT$", true, false},
        {"NULL", true, true},
        {"CONSOLE", true, true},
        {"COM10", true, true},
        {"COM", true, true},
        {"xNUL", true, true},
        {"settle.NUL", true, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_safe_base_name(c.name), kWindows ? c.safe_on_windows : c.safe_on_posix)
            << '"' << c.name << '"';
}

using ExportNames = InTempDir;

// A device name is refused before anything is written on Windows; elsewhere
// it is an ordinary file name.
TEST_F(ExportNames, DeviceNameWritesAFileOrNothing) {
    ReportList report;
    const int32_t res = settle_bni(fixed_clock, "NUL", "", "", "", report.records());
    const fs::path data = fs::path("SettlementBNI") / kFixedDay / "NUL.txt";
    if (kWindows) {
        EXPECT_EQ(res, 1);
        EXPECT_TRUE(fs::is_empty(fs::current_path()));
    } else {
        EXPECT_EQ(res, 0);
        EXPECT_EQ(read_file(data), "H01NUL\nT0000007af80681");
    }
}

// A name with a byte above 0x7F is the name that the platform's own 8-bit
// file functions give those bytes.
TEST_F(ExportNames, EightBitNameOpensWithTheSameBytes) {
    ReportList report;
    ASSERT_EQ(settle_bni(fixed_clock, "caf\xe9", "01", "", "", report.records()), 0);
    const std::string sep = kWindows ? "\\" : "/";
    const std::string name = "SettlementBNI" + sep + kFixedDay + sep +
                             "caf\xe9"
                             "01.txt";
    std::FILE *f = std::fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr) << name;
    char buf[64] = {};
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n).substr(0, 9),
              "H01caf\xe9"
              "01");
    size_t entries = 0;
    for (const auto &entry : fs::directory_iterator(fs::path("SettlementBNI") / kFixedDay)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // the data file and its marker
}

}  // namespace
}  // namespace corvane::test
