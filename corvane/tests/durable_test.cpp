// Files that last and stay in their folders. Every writer brings its data
// file to stable storage before it creates the marker or reports success, and
// the marker and the daily folder after it; a flush that fails is a failure
// and leaves no marker. No link in the daily folder is followed: a daily
// folder, data file or marker that is a symbolic link ends the call with
// result 1 before anything is written, and the link's target is unchanged.
#include <cerrno>
#include <functional>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support.h"

namespace corvane::test {
namespace {

// One writer called with fixed arguments and records it accepts.
struct Writer {
    const char *name;
    std::string folder;  // the writer's folder
    std::string data;    // data file of the fixed day
    std::string marker;  // empty for the writers without one
    std::function<Result(const Context &)> call;
};

const ReportList kBniList{kWorkedRecord}, kBriList{std::string(40, '1')},
    kBcaList{std::string(185, '1')}, kSingleList{"0" + std::string(456, '1')};

std::vector<Writer> writers() {
    return {
        {"BNI", "SettlementBNI", "SettlementBNI/20122026/MTDS.txt",
         "SettlementBNI/20122026/MTDS.ok",
         [](const Context &c) { return settle_bni(c, "M", "T", "D", "S", kBniList.records()); }},
        {"Mandiri", "SettlementMANDIRI", "SettlementMANDIRI/20122026/IST01XY.txt",
         "SettlementMANDIRI/20122026/IST01XY.ok",
         [](const Context &c) {
             return settle_mandiri(c, "I", "S", "T", "X", "Y", kBniList.records());
         }},
        {"BRI", "SettlementBRI", "SettlementBRI/20122026/P_M_D_B.bri", "",
         [](const Context &c) { return settle_bri(c, "P", "M", "D", "B", kBriList.records()); }},
        {"BCA", "SettlementBCA", "SettlementBCA/20122026/DTBS.txn", "",
         [](const Context &c) { return settle_bca(c, "D", "T", "B", "S", kBcaList.records()); }},
        {"multi-bank", "SettlementSingle", "SettlementSingle/20122026/OLXY0000_3.txt", "",
         [](const Context &c) {
             IssuerTotals totals;
             totals.TotalTrxMandiri = 1;
             totals.TotalAmountMandiri = 0x11111111;
             std::string message;
             return settle_single(c, "O", "L", "X", "Y", "3", totals, kSingleList.records(),
                                  message);
         }},
    };
}

bool exists(const std::string &path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// What the recording operations saw: each flush's path ('/' separators), and
// at the data file's flush its content and whether the marker existed.
struct Seen {
    std::vector<std::string> flushes;
    std::string marker;  // the marker of the call watched
    std::string data;
    std::string data_at_flush;
    bool marker_at_data_flush = false;
    int fail_at = -1;  // this flush (0-based) fails with EIO
};
Seen seen;

const FileOps kRecording{[](Native handle, const fs::path &path) {
    const std::string name = path.generic_string();
    const int n = static_cast<int>(seen.flushes.size());
    seen.flushes.push_back(name);
    if (name == seen.data) {
        seen.data_at_flush = read_file(name);
        seen.marker_at_data_flush = !seen.marker.empty() && exists(seen.marker);
    }
    const int error = kSystemFileOps.sync(handle, path);
    return n == seen.fail_at ? EIO : error;
}};

void watch(const Writer &w, int fail_at = -1) {
    seen = Seen{};
    seen.data = w.data;
    seen.marker = w.marker;
    seen.fail_at = fail_at;
}

// The flushes of a call, in order: the folders it made (the writer's folder
// and the current directory, as each holds a new entry), the data file, the
// daily folder, and for BNI and Mandiri the marker and the daily folder again.
// Windows flushes files only.
std::vector<std::string> expected_flushes(const Writer &w, bool made_folders) {
    const std::string daily = w.folder + "/20122026";
    std::vector<std::string> flushes;
    if (made_folders && !kWindows)
        flushes = {w.folder, "."};
    flushes.push_back(w.data);
    if (!kWindows)
        flushes.push_back(daily);
    if (!w.marker.empty()) {
        flushes.push_back(w.marker);
        if (!kWindows)
            flushes.push_back(daily);
    }
    return flushes;
}

using Durable = InTempDir;

TEST_F(Durable, DataFileIsFlushedCompleteBeforeTheMarkerExists) {
    for (const Writer &w : writers()) {
        SCOPED_TRACE(w.name);
        for (bool first : {true, false}) {
            watch(w);
            const Result result = w.call(Context(fixed_clock, kRecording));
            ASSERT_EQ(result.reason, Reason::none) << reason_text(result);
            EXPECT_EQ(seen.flushes, expected_flushes(w, first));
            // What was flushed is the whole file (for BNI, its second pass),
            // and the marker came only after it.
            EXPECT_EQ(seen.data_at_flush, read_file(w.data));
            EXPECT_FALSE(seen.marker_at_data_flush);
            EXPECT_EQ(result.data.generic_string(), w.data);
            EXPECT_EQ(result.marker.generic_string(), w.marker);
            if (!w.marker.empty()) {
                EXPECT_EQ(read_file(w.marker), "");
            }
        }
    }
}

TEST_F(Durable, AFlushThatFailsGivesOneAndNoMarker) {
    for (const Writer &w : writers()) {
        // An earlier call's files are there: its marker goes, whatever flush fails.
        ASSERT_EQ(w.call(Context(fixed_clock)).code, 0);
        const size_t flushes = expected_flushes(w, false).size();
        for (size_t k = 0; k < flushes; ++k) {
            SCOPED_TRACE(std::string(w.name) + ", flush " + std::to_string(k) + " fails");
            if (!w.marker.empty())
                write_file(w.marker, "");
            watch(w, static_cast<int>(k));
            const Result result = w.call(Context(fixed_clock, kRecording));
            EXPECT_EQ(result.code, 1);
            EXPECT_EQ(result.reason, Reason::flush);
            EXPECT_EQ(result.error, EIO);
            if (!w.marker.empty()) {
                EXPECT_FALSE(exists(w.marker));
            }
        }
        // The exports' own failing flush: every flush fails.
        EXPECT_EQ(w.call(Context(fixed_clock, kFailingSync)).code, 1);
        if (!w.marker.empty()) {
            EXPECT_FALSE(exists(w.marker));
        }
    }
}

// Makes a link at `at` to `to`; false where the platform can't (Windows
// without the right to make links).
bool make_link(const fs::path &to, const fs::path &at, bool folder) {
    std::error_code ec;
    if (folder)
        fs::create_directory_symlink(to, at, ec);
    else
        fs::create_symlink(to, at, ec);
    if (ec && !kWindows)
        ADD_FAILURE() << "can't make a link at " << at << ": " << ec.message();
    return !ec;
}

TEST_F(Durable, NoLinkInTheDailyFolderIsFollowed) {
    const fs::path outside = fs::absolute("outside");
    struct Case {
        const char *what;
        bool marker_only;
        Reason reason;
        // Makes the link; false where it can't be made.
        std::function<bool(const Writer &)> setup;
    };
    const std::string daily = "/20122026";
    const Case cases[] = {
        {"daily folder to a folder outside", false, Reason::folder_link,
         [&](const Writer &w) {
             fs::create_directory(w.folder);
             return make_link(outside, w.folder + daily, true);
         }},
        {"daily folder to a folder outside that is not there", false, Reason::folder_link,
         [&](const Writer &w) {
             fs::create_directory(w.folder);
             return make_link(outside / "gone", w.folder + daily, true);
         }},
        {"daily folder to a folder inside the writer's", false, Reason::folder_link,
         [&](const Writer &w) {
             fs::create_directories(w.folder + "/other");
             write_file(w.folder + "/other/kept", "kept");
             return make_link(fs::absolute(w.folder + "/other"), w.folder + daily, true);
         }},
        {"data file to a file outside", false, Reason::file_link,
         [&](const Writer &w) {
             fs::create_directories(w.folder + daily);
             return make_link(outside / "theirs", w.data, false);
         }},
        {"data file to a file in its folder", false, Reason::file_link,
         [&](const Writer &w) {
             fs::create_directories(w.folder + daily);
             write_file(w.folder + daily + "/other", "other");
             return make_link("other", w.data, false);
         }},
        {"marker to a file outside", true, Reason::file_link,
         [&](const Writer &w) {
             fs::create_directories(w.folder + daily);
             write_file(w.data, "older data");
             return make_link(outside / "theirs", w.marker, false);
         }},
        {"marker to a file in its folder", true, Reason::file_link,
         [&](const Writer &w) {
             fs::create_directories(w.folder + daily);
             write_file(w.folder + daily + "/other", "other");
             return make_link("other", w.marker, false);
         }},
    };
    for (const Case &c : cases) {
        for (const Writer &w : writers()) {
            if (c.marker_only && w.marker.empty())
                continue;
            SCOPED_TRACE(std::string(w.name) + ": " + c.what);
            fs::remove_all(w.folder);
            fs::remove_all(outside);
            fs::create_directory(outside);
            write_file(outside / "theirs", "theirs");
            if (!c.setup(w)) {
                GTEST_SKIP() << "links can't be made here";
            }
            const Tree before = tree();
            watch(w);
            const Result result = w.call(Context(fixed_clock, kRecording));
            EXPECT_EQ(result.code, 1);
            EXPECT_EQ(result.reason, c.reason) << reason_text(result);
            EXPECT_EQ(tree(), before);
            EXPECT_EQ(read_file(outside / "theirs"), "theirs");
            EXPECT_EQ(seen.flushes, std::vector<std::string>{});
        }
    }
}

// A call refused for a link under its data file's name leaves no marker of
// that name: an earlier call's marker, a regular file, goes first, so that
// no reader takes the refused call for done.
TEST_F(Durable, ALinkRefusalLeavesNoEarlierMarker) {
    const fs::path outside = fs::absolute("outside");
    for (const Writer &w : writers()) {
        if (w.marker.empty())
            continue;
        SCOPED_TRACE(w.name);
        fs::remove_all(w.folder);
        fs::remove_all(outside);
        fs::create_directory(outside);
        write_file(outside / "theirs", "theirs");
        fs::create_directories(fs::path(w.data).parent_path());
        write_file(w.marker, "");
        if (!make_link(outside / "theirs", w.data, false)) {
            GTEST_SKIP() << "links can't be made here";
        }
        const Result result = w.call(Context(fixed_clock, kRecording));
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.reason, Reason::file_link) << reason_text(result);
        EXPECT_FALSE(exists(w.marker));
        EXPECT_EQ(fs::symlink_status(w.data).type(), fs::file_type::symlink);
        EXPECT_EQ(read_file(outside / "theirs"), "theirs");
    }
}

// A hard link under the data file's or the marker's name, to a file outside
// the daily folder: the call writes new files in their place, and the file
// outside keeps what it held.
TEST_F(Durable, AHardLinkUnderAFileNameKeepsItsContent) {
    const fs::path outside = fs::absolute("outside");
    const std::string daily = "/20122026";
    for (const Writer &w : writers()) {
        // What the call writes where nothing stands.
        fs::remove_all(w.folder);
        ASSERT_EQ(w.call(Context(fixed_clock)).code, 0);
        const std::string expected = read_file(w.data);
        const struct {
            const char *what;
            bool data, marker;
        } cases[] = {{"data file", true, false}, {"marker", false, true}, {"both", true, true}};
        for (const auto &c : cases) {
            if (c.marker && w.marker.empty())
                continue;
            SCOPED_TRACE(std::string(w.name) + ": hard link under the " + c.what);
            fs::remove_all(w.folder);
            fs::remove_all(outside);
            fs::create_directory(outside);
            fs::create_directories(w.folder + daily);
            write_file(outside / "data", "their data");
            write_file(outside / "marker", "their marker");
            std::error_code ec;
            if (c.data)
                fs::create_hard_link(outside / "data", w.data, ec);
            if (c.marker && !ec)
                fs::create_hard_link(outside / "marker", w.marker, ec);
            if (ec) {
                if (kWindows)
                    GTEST_SKIP() << "hard links can't be made here: " << ec.message();
                FAIL() << "can't make a hard link: " << ec.message();
            }
            const Result result = w.call(Context(fixed_clock));
            EXPECT_EQ(result.code, 0) << reason_text(result);
            EXPECT_EQ(tree(outside), (Tree{{"data", "their data"}, {"marker", "their marker"}}));
            EXPECT_EQ(fs::hard_link_count(outside / "data"), 1u);
            EXPECT_EQ(fs::hard_link_count(outside / "marker"), 1u);
            EXPECT_TRUE(read_file(w.data) == expected);
            if (!w.marker.empty()) {
                EXPECT_EQ(read_file(w.marker), "");
            }
        }
    }
}

#if !defined(_WIN32)  // folders are flushed, and links made, on POSIX systems
// A link that appears while the call runs, after the names were checked: the
// daily folder swapped for one as the folder above it is flushed, a marker
// name made one as the data file is flushed. Neither is followed.
std::function<void(const std::string &)> on_flush;
const FileOps kSwapping{[](Native handle, const fs::path &path) {
    on_flush(path.generic_string());
    return kSystemFileOps.sync(handle, path);
}};

TEST_F(Durable, ALinkThatAppearsDuringTheCallIsNotFollowed) {
    const fs::path outside = fs::absolute("outside");
    for (const Writer &w : writers()) {
        for (bool marker : {false, true}) {
            if (marker && w.marker.empty())
                continue;
            SCOPED_TRACE(std::string(w.name) + (marker ? ": marker" : ": daily folder"));
            fs::remove_all(w.folder);
            fs::remove_all(outside);
            fs::create_directory(outside);
            write_file(outside / "theirs", "theirs");
            const std::string daily = w.folder + "/20122026";
            if (marker)
                fs::create_directories(daily);
            bool swapped = false;
            on_flush = [&](const std::string &path) {
                if (swapped)
                    return;
                if (!marker && path == w.folder) {
                    fs::remove(daily);
                    fs::create_directory_symlink(outside, daily);
                    swapped = true;
                } else if (marker && path == w.data) {
                    fs::create_symlink(outside / "theirs", w.marker);
                    swapped = true;
                }
            };
            const Result result = w.call(Context(fixed_clock, kSwapping));
            EXPECT_TRUE(swapped);
            EXPECT_EQ(result.code, 1);
            EXPECT_EQ(result.reason, marker ? Reason::file_link : Reason::folder_link)
                << reason_text(result);
            EXPECT_EQ(tree(outside), (Tree{{"theirs", "theirs"}}));
        }
    }
}

// The new data file takes the permission bits of the one it replaces; one
// the caller could not have written to is refused, as before, and kept.
TEST_F(Durable, AReplacedDataFileKeepsItsPermissions) {
    for (const Writer &w : writers()) {
        SCOPED_TRACE(w.name);
        fs::remove_all(w.folder);
        fs::create_directories(fs::path(w.data).parent_path());
        write_file(w.data, "older");
        ASSERT_EQ(::chmod(w.data.c_str(), 0640), 0);
        EXPECT_EQ(w.call(Context(fixed_clock)).code, 0);
        struct stat st {};
        ASSERT_EQ(::stat(w.data.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        if (::geteuid() == 0)
            continue;  // root may write any file
        write_file(w.data, "older");
        ASSERT_EQ(::chmod(w.data.c_str(), 0444), 0);
        const Result result = w.call(Context(fixed_clock));
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.reason, Reason::create) << reason_text(result);
        EXPECT_EQ(read_file(w.data), "older");
    }
}

#endif

// An administrator may put a writer's folder on another disk through a link.
TEST_F(Durable, TheWritersFolderMayBeALink) {
    for (const Writer &w : writers()) {
        SCOPED_TRACE(w.name);
        const fs::path disk = fs::absolute("disk-" + w.folder);
        fs::create_directory(disk);
        if (!make_link(disk, w.folder, true))
            GTEST_SKIP() << "links can't be made here";
        const Result result = w.call(Context(fixed_clock));
        EXPECT_EQ(result.reason, Reason::none) << reason_text(result);
        EXPECT_EQ(result.code, 0);
        EXPECT_TRUE(fs::is_regular_file(disk / "20122026" / fs::path(w.data).filename()));
    }
}

// An earlier marker that is read-only is replaced on Windows as elsewhere.
TEST_F(Durable, AReadOnlyEarlierMarkerIsReplaced) {
    for (const Writer &w : writers()) {
        if (w.marker.empty())
            continue;
        SCOPED_TRACE(w.name);
        fs::create_directories(fs::path(w.marker).parent_path());
        write_file(w.marker, "older");
        fs::permissions(w.marker,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        const Result result = w.call(Context(fixed_clock));
        EXPECT_EQ(result.code, 0) << reason_text(result);
        EXPECT_EQ(read_file(w.marker), "");
    }
}

TEST(Reasons, TellWhatFailed) {
    Result r;
    r.data = fs::path("SettlementBRI") / "20122026" / "x.bri";
    r.reason = Reason::write;
#if defined(_WIN32)
    r.error = 112;  // ERROR_DISK_FULL
#else
    r.error = ENOSPC;
#endif
    EXPECT_EQ(reason_text(r).rfind("the disk is full: ", 0), 0u) << reason_text(r);
    r.reason = Reason::record;
    r.error = 0;
    r.detail = "amount field is not hexadecimal";
    EXPECT_EQ(reason_text(r),
              "a record's amount could not be read (amount field is not hexadecimal; the data file "
              "is left empty)");
}

}  // namespace
}  // namespace corvane::test
