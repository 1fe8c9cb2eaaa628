// The memory the corvane command line takes for large inputs: the built
// program is started on them as a child process, and its peak resident size
// (wait4's ru_maxrss) is held to the figures docs/testing.md gives. The
// inputs are made in a temporary folder and removed afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

// Writes `unit` again and again to path until the file holds `size` bytes
// (the last unit cut), then `tail`.
void write_repeated(const fs::path &path, const std::string &unit, size_t size,
                    const std::string &tail = "") {
    std::string block;
    while (block.size() < (size_t{1} << 20))
        block += unit;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(block.size(), size - done);
        ASSERT_EQ(std::fwrite(block.data(), 1, n, f), n);
        done += n;
    }
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
    ASSERT_EQ(std::fclose(f), 0);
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

}  // namespace
