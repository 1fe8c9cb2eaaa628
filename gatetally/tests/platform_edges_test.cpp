// The platform layer at its edges: names with 8-bit characters, and folders
// that really refuse: a read-only file system and a file system that fills
// up. Permission bits don't stop an
// administrator (the tests run as root), a mount does: scripts/test.d/
// 57-windows-core mounts both and names them here, for this program on Linux
// and under Wine alike. Without them the tests on mounts are skipped.
//   GATETALLY_READ_ONLY_FOLDER  read-only, holding kept.txt ("kept\r\n") only
//   GATETALLY_SMALL_FOLDER      empty, on a file system of 1 MiB
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform.h"

namespace gatetally::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> folder_from(const char *variable) {
    const char *value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return fs::path(value);
}

std::vector<std::string> entries(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The message of what `call` throws; empty when it throws nothing.
template <typename Call>
std::string thrown(Call call) {
    try {
        call();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return {};
}

// A record's identifiers may hold 8-bit characters; the file named after
// them is found again by the same bytes (on Windows through the ANSI code
// page both ways).
TEST(Names, EightBitNameComesBackWithItsBytes) {
    std::random_device random;
    const fs::path folder =
        fs::temp_directory_path() / ("gatetally-names-" + std::to_string(random()));
    fs::create_directories(folder);
    const std::string name = "20181030103003M\xE9RCHANT\xC0.txt";
    const std::string pending = "." + name + ".42.pending";
    write_new_durable(folder, pending, "0000000000000\r\n");
    EXPECT_EQ(names_ending_with(folder, ".pending"), std::vector<std::string>{pending});
    ASSERT_TRUE(link_without_replacing(folder, pending, name));
    EXPECT_FALSE(link_without_replacing(folder, pending, name));
    EXPECT_TRUE(remove_file(folder, pending));
    EXPECT_EQ(names_ending_with(folder, ".txt"), std::vector<std::string>{name});
    EXPECT_EQ(read_whole_file(folder, name, 100), std::optional<std::string>("0000000000000\r\n"));
    EXPECT_TRUE(remove_file(folder, name));
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove(folder);
}

// The tool's crash tests end it this way: at once, as a kill would, with
// nothing flushed. A file stream's unwritten buffer must not reach its file.
TEST(EndProcess, EndsAtOnceWithoutFlushing) {
    // The child runs this test again from its start (always on Windows): it
    // finds the file's name in its environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *variable = "GATETALLY_END_PROCESS_FILE";
    fs::path path;
    if (const char *given = std::getenv(variable)) {
        path = given;
    } else {
        std::random_device random;
        path = fs::temp_directory_path() / ("gatetally-end-" + std::to_string(random()) + ".txt");
#if defined(_WIN32)
        _putenv_s(variable, path.string().c_str());
#else
        setenv(variable, path.c_str(), 1);
#endif
    }
    auto end_with_unflushed_buffer = [&] {
        std::FILE *file = std::fopen(path.string().c_str(), "wb");
        if (file == nullptr)
            std::abort();
        static char buffer[4096];
        std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
        std::fputs("unflushed", file);
        end_process_now();
    };
#if defined(_WIN32)
    EXPECT_EXIT(end_with_unflushed_buffer(), ::testing::ExitedWithCode(137), "");
#else
    EXPECT_EXIT(end_with_unflushed_buffer(), ::testing::KilledBySignal(SIGKILL), "");
#endif
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    fs::remove(path);
}

TEST(Mounts, ReadOnlyFolderRefusesEveryChangeAndStillReads) {
    const auto folder = folder_from("GATETALLY_READ_ONLY_FOLDER");
    if (!folder)
        GTEST_SKIP() << "no read-only folder given (GATETALLY_READ_ONLY_FOLDER)";
    ASSERT_EQ(entries(*folder), std::vector<std::string>{"kept.txt"});

    const std::string refused = thrown([&] { write_new_durable(*folder, "a.txt.saving", "x"); });
    EXPECT_NE(refused.find("a.txt.saving"), std::string::npos) << refused;
    // A refused name is an error, not "the name is taken"; a refused removal
    // is an error, not "it was not there".
    EXPECT_THROW(link_without_replacing(*folder, "kept.txt", "new.txt"), std::runtime_error);
    EXPECT_THROW(remove_file(*folder, "kept.txt"), std::runtime_error);

    EXPECT_EQ(read_whole_file(*folder, "kept.txt", 100), std::optional<std::string>("kept\r\n"));
    EXPECT_EQ(names_ending_with(*folder, ".txt"), std::vector<std::string>{"kept.txt"});
    EXPECT_TRUE(names_ending_with(*folder, ".saving").empty());
    EXPECT_EQ(entries(*folder), std::vector<std::string>{"kept.txt"});
}

TEST(Mounts, FullDiskFailsTheSaveAndLeavesNothingBehind) {
    const auto folder = folder_from("GATETALLY_SMALL_FOLDER");
    if (!folder)
        GTEST_SKIP() << "no small file system given (GATETALLY_SMALL_FOLDER)";
    ASSERT_TRUE(entries(*folder).empty());

    // Twice what the file system holds: the write (or the flush) fails, and
    // the part that was written is removed again.
    std::string content;
    while (content.size() < 2 * 1024 * 1024)
        content += "0000000000000000000000000000000000000000000000000000000000000000\r\n";
    const std::string failed = thrown([&] { write_new_durable(*folder, "big.saving", content); });
    EXPECT_NE(failed.find("big.saving"), std::string::npos) << failed;
    EXPECT_TRUE(entries(*folder).empty());

    // Files saved together: the one that fills the disk fails, and the
    // ones written before it are removed with it.
    {
        NewFiles files(*folder);
        files.add("first.saving", "0000000000000\r\n");
        files.add("second.saving", std::string(100000, '0'));
        const std::string together = thrown([&] {
            files.add("third.saving", content);
            files.flush();
        });
        EXPECT_NE(together.find("third.saving"), std::string::npos) << together;
    }
    EXPECT_TRUE(entries(*folder).empty());

    // The space is free again: a report file fits, is put in place and read back.
    write_new_durable(*folder, "small.saving", "0000000000000\r\n");
    ASSERT_TRUE(link_without_replacing(*folder, "small.saving", "small.txt"));
    remove_file(*folder, "small.saving");
    flush_folder(*folder);
    EXPECT_EQ(read_whole_file(*folder, "small.txt", 100),
              std::optional<std::string>("0000000000000\r\n"));
    EXPECT_TRUE(remove_file(*folder, "small.txt"));
    EXPECT_TRUE(entries(*folder).empty());
}

}  // namespace
}  // namespace gatetally::platform
