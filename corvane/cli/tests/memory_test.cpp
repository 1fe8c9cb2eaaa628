// The memory the corvane command line takes for large inputs: the built
// program is started on them as a child process, and its peak resident size
// (wait4's ru_maxrss) is held to the figures docs/testing.md gives. The
// inputs are made in a temporary folder and removed afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr long kMiB = 1024;  // ru_maxrss counts KiB

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes head, then `unit` again and again until `size` bytes are written
// (the last unit cut where size is no multiple of it), then tail. Returns
// the CRC-32 of everything written.
uLong write_repeated(const fs::path &path, const std::string &unit, size_t size,
                     const std::string &tail = "", const std::string &head = "") {
    std::string block;
    while (block.size() < (size_t{1} << 20))
        block += unit;
    block.resize(block.size() - block.size() % unit.size());
    std::FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    uLong crc = crc32(0L, Z_NULL, 0);
    auto put = [&](const char *bytes, size_t n) {
        EXPECT_EQ(std::fwrite(bytes, 1, n, f), n);
        crc = crc32(crc, reinterpret_cast<const Bytef *>(bytes), static_cast<uInt>(n));
    };
    put(head.data(), head.size());
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(block.size(), size - done);
        put(block.data(), n);
        done += n;
    }
    put(tail.data(), tail.size());
    EXPECT_EQ(std::fclose(f), 0);
    return crc;
}

class Memory : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvane-memory-" + std::to_string(getpid()) + "-" +
                                            std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    struct Ran {
        int status = -1;
        long peak_kib = 0;
        std::string out, err;
    };

    // Runs corvane with args in the temporary folder, standard input from
    // the file input (or nothing).
    Ran corvane(const std::vector<std::string> &args, const fs::path &input = "/dev/null") {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(120);
            if (chdir(dir_.c_str()) != 0)
                _exit(127);
            const int in = open(input.c_str(), O_RDONLY);
            const int out = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char *> argv{const_cast<char *>(CORVANE_CLI_PATH)};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(CORVANE_CLI_PATH, argv.data());
            _exit(127);
        }
        int wstatus = 0;
        rusage usage{};
        wait4(pid, &wstatus, 0, &usage);
        Ran r;
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        r.peak_kib = usage.ru_maxrss;
        r.out = read_file(dir_ / "out");
        r.err = read_file(dir_ / "err");
        return r;
    }

    fs::path dir_;
};

const std::vector<std::string> kBri = {"bri",
                                       "--proc-code",
                                       "808147",
                                       "--merchant-id",
                                       "000001987110004",
                                       "--date-time-settle",
                                       "20180828144519",
                                       "--batch-settle",
                                       "01"};

// Records input: 100 MB of empty lines is refused at its 10,000,001st record
// within 32 MiB, where holding each line as a string of its own took 4.3 GB;
// 100 MB of records (one million) is held in the input's size, 8 bytes a
// record and 16 MiB more (the BRI writer, stopped by the last record's
// amount, adds nothing).
TEST_F(Memory, RecordInputIsHeldCompactlyOrRefused) {
    constexpr size_t kSize = 100'000'000;
    const std::string record = std::string(28, '0') + "00000001" + std::string(63, '9') + "\n";
    const std::string last = std::string(28, '0') + "XXXXXXXX" + std::string(63, '9') + "\n";
    const size_t records = kSize / record.size();
    const struct {
        const char *what;
        std::string unit, tail;
        size_t size;
        int status;
        std::string message;
        long bound_kib;
    } cases[] = {
        {"100 MB of empty lines", "\n", "", kSize, 66,
         "holds more than 10000000 records, more than one settlement file takes", 32 * kMiB},
        {"100 MB of records", record, last, kSize - record.size(), 1,
         "a record's amount could not be read",
         static_cast<long>((kSize + 8 * records) / 1024) + 16 * kMiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path input = dir_ / "records";
        write_repeated(input, c.unit, c.size, c.tail);
        for (bool from_stdin : {false, true}) {
            SCOPED_TRACE(from_stdin ? "standard input" : "a records file");
            std::vector<std::string> args = kBri;
            if (!from_stdin)
                args.push_back(input.string());
            const Ran r = from_stdin ? corvane(args, input) : corvane(args);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_LT(r.peak_kib, c.bound_kib);
            std::printf("%s, %s: peak %ld KiB\n", c.what, from_stdin ? "stdin" : "file",
                        r.peak_kib);
        }
        fs::remove(input);
    }
}

// A BCA file of 131 MB from 100 MB of records is written within the input's
// size, 8 bytes a record and 16 MiB more: its detail records go through the
// file's buffer, where the whole content was formed in memory first. Every
// detail record is the first one, byte for byte; the trailer closes the file.
TEST_F(Memory, BcaFileIsWrittenThroughABuffer) {
    constexpr size_t kRecords = 537'634;  // 100 MB of 186-byte lines
    const std::string N = std::to_string(kRecords);
    std::string record(185, 'R');
    record.replace(46, 10, "0000000010");
    const fs::path input = dir_ / "records";
    write_repeated(input, record + "\n", kRecords * (record.size() + 1));
    const auto rs = [](size_t n) { return std::string(n, 'R'); };
    const std::string detail = "0220" + rs(20) + "000000001000" + N + rs(10) + "02100600" + rs(8) +
                               "000" + rs(12) + N + rs(35) + "00" + rs(118);
    const std::string trailer = "0500EPC00001000" + rs(12) + "000001" + N + "000537634000" +
                                "103011" + "1030" + "2018" + std::string(182, ' ');
    ASSERT_EQ(detail.size(), 244u);

    const Ran r = corvane({"bca", "--date-settle", "20181030", "--terminal-id", "EPC00001",
                           "--batch-no", "001", "--time-settle", "103011", input.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.peak_kib, static_cast<long>((kRecords * (record.size() + 9)) / 1024) + 16 * kMiB);
    std::printf("BCA: peak %ld KiB\n", r.peak_kib);

    const fs::path file = dir_ / r.out.substr(0, r.out.find('\n'));
    ASSERT_EQ(fs::file_size(file), 10 + kRecords * detail.size() + trailer.size());
    std::ifstream in(file, std::ios::binary);
    std::string piece(10, '\0');
    in.read(piece.data(), 10);
    EXPECT_EQ(piece, "BULKFILE02");
    piece.resize(detail.size());
    size_t same = 0;
    for (size_t i = 0; i < kRecords && in.read(piece.data(), detail.size()); ++i)
        same += piece == detail;
    EXPECT_EQ(same, kRecords);
    piece.resize(trailer.size());
    in.read(piece.data(), trailer.size());
    EXPECT_EQ(piece, trailer);
}

// verify: a file of 600 MB is checked a window at a time, within 16 MiB,
// where it was read whole (a BNI file of 600 MB took 1 GB, 600 MB of empty
// lines 16 GB): a consistent BNI file and a consistent terminal report file
// of 600 MB each, and 200 MB of empty lines as a BRI file, the most lines a
// file of its size holds.
TEST_F(Memory, VerifyReadsAFileInWindows) {
    constexpr size_t kSize = 600'000'000;
    constexpr long kBound = 16 * kMiB;
    struct Case {
        const char *what;
        std::function<fs::path()> make;
        int status;
        std::string line;
    };
    const std::string bni_record = std::string(218, '7') + "\n";
    const size_t bni_records = kSize / bni_record.size();
    const std::string report_record =
        "01"
        "0000000000012345"
        "TERM0012" +
        std::string(30, 'A') + "00002710" + std::string(16, 'F') + "\r\n";
    const size_t report_records = kSize / report_record.size();
    const std::string report_name = "201810301030030000000000012345TERM001201001.txt";
    const Case cases[] = {
        {"BNI",
         [&] {
             const fs::path file = dir_ / "SettlementBNI" / "20122026" / "MT.txt";
             fs::create_directories(file.parent_path());
             char count[16];
             std::snprintf(count, sizeof count, "T%06zu", bni_records);
             const uLong crc = write_repeated(file, bni_record, bni_records * bni_record.size(),
                                              std::string(count) + "00000000", "H01MT\n");
             char check[16];
             std::snprintf(check, sizeof check, "%08lx", crc);
             std::FILE *f = std::fopen(file.c_str(), "r+b");
             std::fseek(f, -8, SEEK_END);
             std::fwrite(check, 1, 8, f);
             std::fclose(f);
             return file;
         },
         0, ": ok (BNI, " + std::to_string(bni_records) + " records)\n"},
        {"terminal report",
         [&] {
             const fs::path file = dir_ / "bank_report" / report_name;
             fs::create_directories(file.parent_path());
             char header[32];
             std::snprintf(header, sizeof header, "%03zu%010zu\r\n", report_records,
                           report_records * 10000);
             write_repeated(file, report_record, report_records * report_record.size(), "", header);
             return file;
         },
         0,
         ": ok (terminal report, " + std::to_string(report_records) + " records, total " +
             std::to_string(report_records * 10000) + ")\n"},
        {"empty lines",
         [&] {
             const fs::path file = dir_ / "empty.bri";
             write_repeated(file, "\n", kSize / 3);
             return file;
         },
         1,
         ": BRI: line 2, character 1: record of 0 characters has no amount (characters 29 to "
         "36) (and 99 more problems)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = c.make();
        const fs::path relative = fs::relative(file, dir_);
        const Ran r = corvane({"verify", relative.string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, relative.string() + c.line);
        EXPECT_LT(r.peak_kib, kBound);
        std::printf("%s: peak %ld KiB\n", c.what, r.peak_kib);
        fs::remove(file);
    }
}

}  // namespace
