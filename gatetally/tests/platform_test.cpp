// The platform layer of the report files, on a real folder: saving new files
// durably, giving a final name without replacing, listing and resolving
// pending files, reading back, and folders that can't take a file. Uses only
// standard C++ besides the layer, so that it builds for every platform the
// layer has a form for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform.h"

namespace gatetally::platform {
namespace {

namespace fs = std::filesystem;

class Folder : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("gatetally-platform-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto &entry : fs::directory_iterator(dir_, ec))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    std::string read(const std::string &name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
};

TEST_F(Folder, DurableSaveWritesAllBytesAndNeverOverwrites) {
    std::string content = "0020000015000\r\n";
    for (int i = 0; i < 20000; ++i)
        content += "record " + std::to_string(i) + "\r\n";
    content += std::string("\0\xFF\x1A", 3);
    write_new_durable(dir_, "a.pending", content);
    EXPECT_EQ(read("a.pending"), content);

    // It exists: an error, and the earlier bytes stay.
    try {
        write_new_durable(dir_, "a.pending", "other");
        ADD_FAILURE() << "an existing file was written over";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("a.pending"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read("a.pending"), content);

    write_new_durable(dir_, "empty", "");
    EXPECT_EQ(read("empty"), "");
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.pending", "empty"}));
}

TEST_F(Folder, FilesSavedTogetherAreAllKeptOrAllRemoved) {
    write_new_durable(dir_, "taken", "earlier\r\n");
    const std::vector<std::string> names{"a.pending", "b.pending", "c.pending"};
    {
        NewFiles files(dir_);
        for (const auto &name : names)
            files.add(name, name + "\r\n");
        files.flush();
    }
    for (const auto &name : names)
        EXPECT_EQ(read(name), name + "\r\n");

    // A name that is taken fails its add: the files added before it go,
    // the file under the name keeps its bytes.
    {
        NewFiles files(dir_);
        files.add("d.pending", "d");
        files.add("e.pending", std::string(100000, 'e'));
        EXPECT_THROW(files.add("taken", "other"), std::runtime_error);
    }
    EXPECT_EQ(read("taken"), "earlier\r\n");
    // Files never flushed go when the set does.
    {
        NewFiles files(dir_);
        files.add("f.pending", "f");
    }
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"a.pending", "b.pending", "c.pending", "taken"}));
}

TEST_F(Folder, FinalNameIsGivenWithoutReplacingAnExistingFile) {
    write_new_durable(dir_, ".final.txt.42.pending", "new\r\n");
    ASSERT_TRUE(link_without_replacing(dir_, ".final.txt.42.pending", "final.txt"));
    EXPECT_EQ(read("final.txt"), "new\r\n");
    flush_folder(dir_);
    EXPECT_TRUE(remove_file(dir_, ".final.txt.42.pending"));
    EXPECT_EQ(entries(), std::vector<std::string>{"final.txt"});

    // A second file for the same name loses: the first keeps its bytes.
    write_new_durable(dir_, ".final.txt.43.pending", "other\r\n");
    EXPECT_FALSE(link_without_replacing(dir_, ".final.txt.43.pending", "final.txt"));
    EXPECT_EQ(read("final.txt"), "new\r\n");
    EXPECT_EQ(read(".final.txt.43.pending"), "other\r\n");

    // A source that is not there is an error, not a "name taken".
    EXPECT_THROW(link_without_replacing(dir_, "absent", "x.txt"), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir_ / "x.txt"));
}

// Two names of one file are the same file; a copy with the very same bytes
// is not, nor is a folder or a name that is not there.
TEST_F(Folder, SameFileIsTwoNamesOfOneFileNeverAFileOfEqualBytes) {
    write_new_durable(dir_, ".final.txt.42.pending", "0010000000016\r\n");
    write_new_durable(dir_, "copy.txt", "0010000000016\r\n");
    ASSERT_TRUE(link_without_replacing(dir_, ".final.txt.42.pending", "final.txt"));
    fs::create_directory(dir_ / "folder");
    struct Case {
        const char *a, *b;
        bool same;
    };
    for (const Case &c :
         {Case{".final.txt.42.pending", "final.txt", true},
          Case{"final.txt", ".final.txt.42.pending", true}, Case{"final.txt", "final.txt", true},
          Case{".final.txt.42.pending", "copy.txt", false}, Case{"final.txt", "absent.txt", false},
          Case{"absent.txt", "absent.txt", false}, Case{"folder", "folder", false}})
        EXPECT_EQ(same_file(dir_, c.a, c.b), c.same) << c.a << " and " << c.b;
}

TEST_F(Folder, LinkCountAndIdentityFollowTheFileNotItsName) {
    write_new_durable(dir_, "one.txt", "0010000000016\r\n");
    write_new_durable(dir_, "copy.txt", "0010000000016\r\n");
    fs::create_directory(dir_ / "folder");
    EXPECT_EQ(link_count(dir_, "one.txt"), 1u);
    ASSERT_TRUE(link_without_replacing(dir_, "one.txt", "two.txt"));
    struct Case {
        const char *name;
        std::uint64_t links;
        bool identified;
    };
    for (const Case &c :
         {Case{"one.txt", 2, true}, Case{"two.txt", 2, true}, Case{"copy.txt", 1, true},
          Case{"absent.txt", 0, false}, Case{"folder", 0, false}}) {
        EXPECT_EQ(link_count(dir_, c.name), c.links) << c.name;
        EXPECT_EQ(file_identity(dir_, c.name).has_value(), c.identified) << c.name;
    }
    EXPECT_EQ(file_identity(dir_, "one.txt"), file_identity(dir_, "two.txt"));
    EXPECT_NE(file_identity(dir_, "one.txt"), file_identity(dir_, "copy.txt"));
}

TEST_F(Folder, PendingFilesAreListedSortedAndResolvedOneByOne) {
    for (const char *name : {".b.txt.7.pending", ".a.txt.9.pending", "c.txt", "pending", "d.tmp"})
        write_new_durable(dir_, name, name);
    fs::create_directory(dir_ / ".folder.pending");
    EXPECT_EQ(names_ending_with(dir_, ".pending"),
              (std::vector<std::string>{".a.txt.9.pending", ".b.txt.7.pending"}));
    EXPECT_EQ(names_ending_with(dir_, ".txt"), std::vector<std::string>{"c.txt"});
    EXPECT_TRUE(names_ending_with(dir_, ".none").empty());

    // One committed (put in place), one aborted (removed).
    ASSERT_TRUE(link_without_replacing(dir_, ".a.txt.9.pending", "a.txt"));
    EXPECT_TRUE(remove_file(dir_, ".a.txt.9.pending"));
    EXPECT_TRUE(remove_file(dir_, ".b.txt.7.pending"));
    EXPECT_FALSE(remove_file(dir_, ".b.txt.7.pending"));
    flush_folder(dir_);
    EXPECT_TRUE(names_ending_with(dir_, ".pending").empty());
    EXPECT_EQ(read("a.txt"), ".a.txt.9.pending");
}

TEST_F(Folder, WholeFileIsReadBackWithinItsLimit) {
    write_new_durable(dir_, "a.txt", "0010000000016\r\nR\r\n");
    EXPECT_EQ(read_whole_file(dir_, "a.txt", 100),
              std::optional<std::string>("0010000000016\r\nR\r\n"));
    EXPECT_EQ(read_whole_file(dir_, "absent.txt", 100), std::nullopt);
    EXPECT_THROW(read_whole_file(dir_, "a.txt", 5), std::runtime_error);
}

// A small file of settings is looked at before it is read: a regular file
// of at most the limit is read whole; a larger one, a folder or a device is
// refused without reading it, and a missing one gives the system's reason.
TEST_F(Folder, SmallRegularFileIsReadAndAnythingElseRefused) {
    std::ofstream(dir_ / "limit.ex", std::ios::binary) << std::string(100, 'x');
    std::ofstream(dir_ / "large.ex", std::ios::binary) << std::string(101, 'x');
    const SmallFile read = read_small_regular_file(dir_ / "limit.ex", 100);
    EXPECT_EQ(read.found, SmallFile::Found::read);
    EXPECT_EQ(read.bytes, std::string(100, 'x'));

    const SmallFile large = read_small_regular_file(dir_ / "large.ex", 100);
    EXPECT_EQ(large.found, SmallFile::Found::too_large);
    EXPECT_EQ(large.size, 101u);
    EXPECT_EQ(large.bytes, "");

    const SmallFile folder = read_small_regular_file(dir_, 100);
    EXPECT_EQ(folder.found, SmallFile::Found::not_regular);
    EXPECT_EQ(folder.kind, "a folder");

    const SmallFile missing = read_small_regular_file(dir_ / "missing.ex", 100);
    EXPECT_EQ(missing.found, SmallFile::Found::unreadable);
    EXPECT_FALSE(missing.reason.empty());

#if defined(_WIN32)
    const SmallFile device = read_small_regular_file("NUL", 100);
#else
    const SmallFile device = read_small_regular_file("/dev/zero", 100);
#endif
    EXPECT_EQ(device.found, SmallFile::Found::not_regular);
    EXPECT_EQ(device.kind, "a device");
    EXPECT_EQ(device.bytes, "");
}

TEST_F(Folder, FolderThatCannotTakeAFileLeavesNothingBehind) {
    // A regular file where the folder should be: nothing can go into it.
    write_new_durable(dir_, "not-a-folder", "x");
    const fs::path blocked = dir_ / "not-a-folder";
    EXPECT_THROW(write_new_durable(blocked, "a.txt", "x"), std::runtime_error);
    EXPECT_THROW(flush_folder(dir_ / "absent"), std::runtime_error);
    EXPECT_THROW(names_ending_with(dir_ / "absent", ".pending"), std::runtime_error);

    // A read-only folder: creating fails with the path named, and nothing is
    // left. (An administrator's account may write there regardless; then the
    // file is simply saved.)
    const fs::path read_only = dir_ / "read-only";
    fs::create_directory(read_only);
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::others_read);
    try {
        write_new_durable(read_only, "a.txt", "content");
        EXPECT_EQ(read_whole_file(read_only, "a.txt", 100), std::optional<std::string>("content"));
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("a.txt"), std::string::npos) << e.what();
        fs::permissions(read_only, fs::perms::owner_all, fs::perm_options::add);
        EXPECT_TRUE(fs::is_empty(read_only));
    }
}

TEST(Clock, LocalHourAndMinuteAreInRange) {
    const HourMinute now = local_hour_minute();
    EXPECT_GE(now.hour, 0);
    EXPECT_LE(now.hour, 23);
    EXPECT_GE(now.minute, 0);
    EXPECT_LE(now.minute, 59);
}

}  // namespace
}  // namespace gatetally::platform
