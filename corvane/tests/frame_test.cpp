// The output frame: padding, the daily folder, and what both marker-writing
// writers share: the settlement moment taken once, markers that stand only
// beside complete data files, and the failures around them.
#include <cstring>
#include <functional>
#include <optional>

#if defined(__linux__)
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

#include "support.h"

namespace corvane::test {
namespace {

TEST(Padding, ZeroPaddingPrependsAndNeverCuts) {
    EXPECT_EQ(zero_pad("12", 6), "000012");
    EXPECT_EQ(zero_pad("1234567", 6), "1234567");
    EXPECT_EQ(zero_pad(int64_t{-1}, 8), "000000-1");
    EXPECT_EQ(zero_pad("", 3), "000");
}

TEST(Cut, TakesWhatExistsOfTheRange) {
    EXPECT_EQ(cut("abcdef", 2, 4), "bcd");
    EXPECT_EQ(cut("abcdef", 5, 9), "ef");
    EXPECT_EQ(cut("abcdef", 7, 9), "");
    EXPECT_EQ(cut("", 1, 1), "");
}

using GuardedWrite = InTempDir;

// Writes content through a guarded file in small lines and one run longer
// than its buffer; closes it unless told to stop early (as when a writer's
// own computation fails).
void write_through_guarded(const fs::path &path, const std::string &content, bool close) {
    GuardedFile file(path);
    const size_t half = content.size() / 2;
    for (size_t at = 0; at < half; at += 219)
        file.write(std::string_view(content).substr(at, std::min<size_t>(219, half - at)));
    file.write(std::string_view(content).substr(half));
    EXPECT_EQ(file.size(), content.size());
    if (close)
        file.close();
}

TEST_F(GuardedWrite, LeavesWhatWasWrittenWhateverStoodThere) {
    const std::string content = sample_text((5u << 20) / 2 + 3, 1);  // longer than the buffer
    const struct {
        const char *what;
        std::optional<std::string> before;  // nullopt: no file
    } cases[] = {
        {"no file", std::nullopt},
        {"longer file", sample_text(content.size() + 4096, 2)},
        {"shorter file", sample_text(1000, 3)},
        {"empty file", ""},
    };
    for (const auto &c : cases) {
        for (bool close : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (close ? "" : ", left early"));
            fs::remove("data");
            if (c.before)
                write_file("data", *c.before);
            write_through_guarded("data", content, close);
            EXPECT_TRUE(read_file("data") == content);
        }
    }
}

TEST_F(GuardedWrite, PositionedWriteReplacesBytesWrittenBefore) {
    // Over bytes that already reached the file and over bytes still in the
    // buffer; the file goes on and ends where it did.
    std::string content = sample_text((3u << 20) + 11, 7);
    GuardedFile file("data");
    file.write(content);
    file.write_at(5, "early");
    file.write_at(content.size() - 8, "00000000");
    file.write("tail");
    file.write_at(content.size() + 1, "AI");
    EXPECT_THROW(file.write_at(content.size() + 3, "past the end"), WriteFailure);
    file.close();
    content.replace(5, 5, "early").replace(content.size() - 8, 8, "00000000");
    EXPECT_TRUE(read_file("data") == content + "tAIl");
}

TEST_F(GuardedWrite, TruncateCutsBackWhatWasWrittenAndWhatIsBuffered) {
    // Cut back into bytes that reached the file, into the buffer, to
    // nothing and to where it stands; the writes after it land at the cut.
    // The buffer is 1 MiB: `first` bytes are written, then `more`.
    const std::string first = sample_text((3u << 20) + 11, 8), more = sample_text(5000, 9);
    const struct {
        const char *what;
        uint64_t length;
    } cases[] = {
        {"to nothing", 0},
        {"into the file", 12345},
        {"into the buffer", first.size() + 100},
        {"where it stands", first.size() + more.size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            GuardedFile file("data");
            file.write(first);
            file.write(more);
            EXPECT_THROW(file.truncate(first.size() + more.size() + 1), WriteFailure);
            file.truncate(c.length);
            EXPECT_EQ(file.size(), c.length);
            file.write("after");
            file.close();
        }
        const std::string all = first + more;
        EXPECT_TRUE(read_file("data") == all.substr(0, c.length) + "after");
    }
}

#if defined(__linux__)
// A write that fails part way: the largest file size a process may write is
// set below the length of what is written.
TEST_F(GuardedWrite, FailureKeepsWhatReachedTheFile) {
    const std::string content = sample_text(3u << 20, 5);
    constexpr rlim_t kLimit = (1u << 20) + 123;
    write_file("data", sample_text(content.size(), 6));
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limit = previous;
    limit.rlim_cur = kLimit;
    auto *signal_before = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool failed = false;
    try {
        write_through_guarded("data", content, true);
    } catch (const WriteFailure &) {
        failed = true;
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, signal_before);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(read_file("data") == content.substr(0, kLimit));
}

TEST_F(GuardedWrite, NeverFollowsALinkNorWritesAFifo) {
    write_file("target", "theirs");
    fs::create_symlink("target", "link");
    fs::create_symlink("/dev/null", "null");
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    for (const char *name : {"link", "null", "fifo"}) {
        SCOPED_TRACE(name);
        try {
            GuardedFile file(name);
            ADD_FAILURE() << "opened";
        } catch (const WriteFailure &e) {
            EXPECT_EQ(e.reason, Reason::file_link);
        }
    }
    EXPECT_EQ(read_file("target"), "theirs");
}
#endif

using DailyFolder = InTempDir;

TEST_F(DailyFolder, CreatedWithItsParentOrUsedAsItIs) {
    const fs::path expected = fs::path("SettlementBNI") / "20122026";
    // Both missing.
    EXPECT_EQ(daily_folder("SettlementBNI", fixed_moment()), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // Both there, with a file inside: used unchanged.
    write_file(expected / "kept", "kept");
    EXPECT_EQ(daily_folder("SettlementBNI", fixed_moment()), expected);
    // Only the daily folder missing.
    const Moment next_day{2027, 1, 2, 0, 0, 0};
    EXPECT_EQ(daily_folder("SettlementBNI", next_day), fs::path("SettlementBNI") / "02012027");
    EXPECT_EQ(tree(), (Tree{{"SettlementBNI/", ""},
                            {"SettlementBNI/02012027/", ""},
                            {"SettlementBNI/20122026/", ""},
                            {"SettlementBNI/20122026/kept", "kept"}}));
}

// The writers that leave a marker, called with fixed arguments.
struct Writer {
    const char *name;
    std::string folder;  // the writer's folder
    std::string base;    // daily folder of the fixed day and base name of the arguments
    std::function<int32_t(Clock, const Records &)> call;
};

const Writer kWriters[] = {
    {"BNI", "SettlementBNI", "SettlementBNI/20122026/0123456789123450123456720171201125959",
     [](Clock clock, const Records &records) {
         return settle_bni(clock, "012345678912345", "01234567", "20171201", "125959", records);
     }},
    {"Mandiri", "SettlementMANDIRI",
     "SettlementMANDIRI/20122026/0003000201234567012210201820482210201820482087",
     [](Clock clock, const Records &records) {
         return settle_mandiri(clock, "0003", "0002", "01234567", "221020182048", "221020182048",
                               records);
     }},
};

// Runs body in a new folder below the test's folder and returns what it left there.
Tree in_new_folder(const std::string &name, const std::function<void()> &body) {
    const fs::path previous = fs::current_path();
    fs::create_directory(name);
    fs::current_path(name);
    body();
    fs::current_path(previous);
    return tree(name);
}

// What a single successful call leaves in an empty folder.
Tree fresh_call(const Writer &w, const std::string &name, const ReportList &list) {
    return in_new_folder(name, [&] { ASSERT_EQ(w.call(fixed_clock, list.records()), 0); });
}

using Writers = InTempDir;

TEST_F(Writers, RepeatedCallLeavesOneEmptyMarkerAndOnlyTheSecondContent) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        const ReportList first{kWorkedRecord, kWorkedRecord, kWorkedRecord}, second{kWorkedRecord};
        const Tree repeated = in_new_folder(std::string(w.name) + "-twice", [&] {
            ASSERT_EQ(w.call(fixed_clock, first.records()), 0);
            write_file(w.base + ".ok", "not empty");
            ASSERT_EQ(w.call(fixed_clock, second.records()), 0);
        });
        EXPECT_EQ(repeated, fresh_call(w, std::string(w.name) + "-once", second));
        EXPECT_EQ(repeated.at(w.base + ".ok"), "");
        EXPECT_TRUE(first.unchanged());
        EXPECT_TRUE(second.unchanged());
    }
}

// 23:59:59 on 20 December at the first reading, midnight of a later day at
// every further one.
int clock_readings = 0;
Moment midnight_clock() {
    const int reading = clock_readings++;
    if (reading == 0)
        return Moment{2026, 12, 20, 23, 59, 59};
    return Moment{2026, 12, 20 + reading, 0, 0, 0};
}

TEST_F(Writers, SettlementMomentIsTakenOnce) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        const ReportList list{kWorkedRecord};
        clock_readings = 0;
        const Tree at_midnight = in_new_folder(std::string(w.name) + "-midnight", [&] {
            ASSERT_EQ(w.call(midnight_clock, list.records()), 0);
        });
        EXPECT_EQ(clock_readings, 1);
        // Same names and dates as a call on the 20th.
        EXPECT_EQ(at_midnight, fresh_call(w, std::string(w.name) + "-day", list));
    }
}

TEST_F(Writers, FailureLeavesNoMarker) {
    const struct {
        const char *what;
        std::function<void(const Writer &)> setup;
        std::function<Tree(const Writer &)> expected;
    } cases[] = {
        {"regular file where the writer's folder should be",
         [](const Writer &w) { write_file(w.folder, "file"); },
         [](const Writer &w) {
             return Tree{{w.folder, "file"}};
         }},
        {"regular file where the daily folder should be",
         [](const Writer &w) {
             fs::create_directory(w.folder);
             write_file(w.folder + "/20122026", "file");
         },
         [](const Writer &w) {
             return Tree{{w.folder + "/", ""}, {w.folder + "/20122026", "file"}};
         }},
        {"an older marker that can't be removed: nothing is written",
         [](const Writer &w) {
             fs::create_directories(w.base + ".ok/inside");
             write_file(w.base + ".txt", "older data");
         },
         [](const Writer &w) {
             return Tree{{w.folder + "/", ""},
                         {w.folder + "/20122026/", ""},
                         {w.base + ".ok/", ""},
                         {w.base + ".ok/inside/", ""},
                         {w.base + ".txt", "older data"}};
         }},
    };
    int n = 0;
    for (const auto &c : cases) {
        for (const Writer &w : kWriters) {
            SCOPED_TRACE(std::string(w.name) + ": " + c.what);
            const ReportList list{kWorkedRecord};
            const Tree left = in_new_folder("case" + std::to_string(n++), [&] {
                c.setup(w);
                EXPECT_EQ(w.call(fixed_clock, list.records()), 1);
            });
            EXPECT_EQ(left, c.expected(w));
            EXPECT_TRUE(list.unchanged());
        }
    }
}

#if defined(__linux__)
// A tmpfs of its own, unmounted on destruction.
class SmallFileSystem {
  public:
    SmallFileSystem(const fs::path &at, const char *options) : at_(fs::absolute(at)) {
        fs::create_directory(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(Writers, FullFileSystemLeavesNoMarker) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const ReportList list(std::vector<std::string>(200, kWorkedRecord));
    int n = 0;
    for (const Writer &w : kWriters) {
        const std::string complete =
            fresh_call(w, std::string(w.name) + "-complete", list).at(w.base + ".txt");
        const Tree dirs{{w.folder + "/", ""}, {w.folder + "/20122026/", ""}};
        {
            SCOPED_TRACE(std::string(w.name) + ": no file left for the marker");
            // Four inodes: the root, the two folders and the data file.
            const std::string at = "small" + std::to_string(n++);
            SmallFileSystem small(at, "nr_inodes=4");
            if (!small.mounted())
                GTEST_SKIP() << "can't mount a tmpfs here";
            const Tree left =
                in_new_folder(at, [&] { EXPECT_EQ(w.call(fixed_clock, list.records()), 1); });
            Tree expected = dirs;
            expected[w.base + ".txt"] = complete;
            EXPECT_EQ(left, expected);
        }
        {
            SCOPED_TRACE(std::string(w.name) + ": disk full while writing");
            const std::string at = "small" + std::to_string(n++);
            SmallFileSystem small(at, "size=8k");
            if (!small.mounted())
                GTEST_SKIP() << "can't mount a tmpfs here";
            Tree left =
                in_new_folder(at, [&] { EXPECT_EQ(w.call(fixed_clock, list.records()), 1); });
            // The data file keeps what reached it.
            const std::string cut_short = left[w.base + ".txt"];
            EXPECT_GT(cut_short.size(), 0u);
            EXPECT_LT(cut_short.size(), complete.size());
            EXPECT_EQ(complete.compare(0, cut_short.size(), cut_short), 0);
            left.erase(w.base + ".txt");
            EXPECT_EQ(left, dirs);
        }
    }
    EXPECT_TRUE(list.unchanged());
}
#endif

}  // namespace
}  // namespace corvane::test
