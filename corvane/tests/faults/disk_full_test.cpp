// The library on a file system that fills up. Run by the fault stage of
// scripts/test, which mounts two small file systems and names them:
//   CORVANE_FULL_FS        1 MiB: a large settlement file does not fit
//   CORVANE_FEW_INODES_FS  room for the daily folder and one file only
// Every writer must return 1 and leave no marker; the file keeps what had
// reached it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvane.h"

namespace {

namespace fs = std::filesystem;

fs::path mount_named(const char *variable) {
    const char *dir = std::getenv(variable);
    if (dir == nullptr || *dir == '\0') {
        ADD_FAILURE() << variable << " is not set: run this through scripts/test.d/45-faults";
        return {};
    }
    return dir;
}

// A list of `count` records of `length` characters whose amount fields hold
// valid values for every layout (BRI decimal at 29..36, Mandiri hexadecimal
// at 47..62, BCA decimal at 47..56, multi-bank hexadecimal at 450..457).
struct BigList {
    BigList(size_t count, size_t length) {
        std::string record(length, '1');
        record.replace(0, 1, "0");
        records.assign(count, record);
        for (auto &r : records)
            pointers.push_back(r.c_str());
        report = {static_cast<int32_t>(count), pointers.data()};
    }
    std::vector<std::string> records;
    std::vector<const char *> pointers;
    CorvaneReport report{};
};

struct Writer {
    const char *name;
    const char *folder;
    bool marker;
    size_t record_length;
    std::function<int32_t(const CorvaneReport *)> call;
};

char message[128];

const std::vector<Writer> kWriters = {
    {"BNI", "SettlementBNI", true, 202,
     [](const CorvaneReport *r) { return Generate_Settlement_BNI("M", "T", "D", "S", r); }},
    {"Mandiri", "SettlementMANDIRI", true, 94,
     [](const CorvaneReport *r) {
         return Generate_Settlement_MANDIRI("0003", "0002", "01234567", "221020182048",
                                            "221020182048", r);
     }},
    {"BRI", "SettlementBRI", false, 77,
     [](const CorvaneReport *r) { return Generate_Settlement_BRI("808147", "M", "D", "01", r); }},
    {"BCA", "SettlementBCA", false, 185,
     [](const CorvaneReport *r) {
         return Generate_Settlement_BCA("20181030", "EPC00001", "001", "103011", r);
     }},
    {"multi-bank", "SettlementSingle", false, 457,
     [](const CorvaneReport *r) {
         return Generate_Settlement_Single("07", "L", "T", "S", "1", r->count, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, r, message, sizeof message);
     }},
};

// Runs each writer with the current directory on the small file system and
// empties it afterwards.
class OnSmallFileSystem : public ::testing::Test {
  protected:
    void run_in(const fs::path &mount, const Writer &w, size_t records) {
        ASSERT_FALSE(mount.empty());
        const fs::path previous = fs::current_path();
        fs::current_path(mount);
        BigList list(records, w.record_length);
        const int32_t result = w.call(&list.report);
        files.clear();
        markers = 0;
        for (const auto &e : fs::recursive_directory_iterator(mount)) {
            if (!e.is_regular_file())
                continue;
            if (e.path().extension() == ".ok")
                ++markers;
            else
                files.push_back(e.path());
        }
        sizes.clear();
        for (const auto &f : files)
            sizes.push_back(fs::file_size(f));
        fs::current_path(previous);
        for (const auto &e : fs::directory_iterator(mount))
            fs::remove_all(e.path());
        EXPECT_EQ(result, 1) << w.name;
        EXPECT_EQ(markers, 0) << w.name << ": a marker stands beside a failed file";
    }
    std::vector<fs::path> files;
    std::vector<uintmax_t> sizes;
    int markers = 0;
};

TEST_F(OnSmallFileSystem, LargeFileFillsTheDiskResultOneNoMarker) {
    const fs::path mount = mount_named("CORVANE_FULL_FS");
    for (const Writer &w : kWriters) {
        // About 2.5 MiB of output for every layout.
        run_in(mount, w, (5u << 19) / w.record_length);
        // The data file stays, cut short where the disk was full.
        ASSERT_EQ(files.size(), 1u) << w.name;
        EXPECT_LE(sizes[0], 1u << 20) << w.name;
    }
}

TEST_F(OnSmallFileSystem, MarkerThatCannotBeCreatedResultOne) {
    const fs::path mount = mount_named("CORVANE_FEW_INODES_FS");
    for (const Writer &w : kWriters) {
        if (!w.marker)
            continue;
        // The data file fits; the marker finds no free inode.
        run_in(mount, w, 3);
        ASSERT_EQ(files.size(), 1u) << w.name;
        EXPECT_GT(sizes[0], 0u) << w.name;
    }
}

}  // namespace
