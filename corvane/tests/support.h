// Shared fixtures of the library tests: a temporary current directory, report
// lists built from strings, a fixed clock, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvane.h"
#include "frame.h"
#include "writers.h"

namespace corvane::test {

namespace fs = std::filesystem;

// Tests whose outcome differs by platform (devices, links, separators).
#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Each test runs in a fresh empty current directory, removed afterwards.
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    fs::path dir_;
    fs::path previous_;
};

// A caller's report list over owned strings; `lines()` keeps the pointers,
// `unchanged()` tells whether the library left list and texts as they were.
class ReportList {
  public:
    ReportList() = default;
    ReportList(std::initializer_list<std::string> lines);
    explicit ReportList(std::vector<std::string> lines);
    const CorvaneReport *get() const { return &report_; }
    Records records() const { return Records(report_); }
    bool unchanged() const;

  private:
    void bind();
    std::vector<std::string> lines_;
    std::vector<std::string> originals_;
    std::vector<const char *> pointers_;
    std::vector<const char *> original_pointers_;
    CorvaneReport report_{0, nullptr};
};

// A Mandiri report record (94 characters; any writer takes it as a record).
inline const std::string kWorkedRecord =
    "603298400000020200020D706E81641A1C012345670120"  // positions 1 to 46
    "0A000000"                                        // amount: 10
    "DBC00B00"                                        // last amount: 770267
    "160517215543220B00008F03034CB741";

// 20 December 2026, 10:30:00, and the clock that returns it.
Moment fixed_moment();
Moment fixed_clock();
inline const char *kFixedDay = "20122026";

// File operations whose every flush fails with EIO, after it happened.
extern const FileOps kFailingSync;

// CRC-32 (zlib) of the bytes, and as eight lower-case hexadecimal digits.
uint32_t crc_of(std::string_view bytes);
std::string hex8(uint32_t value);

// The BNI file for its first pass, which ends in "00000000": those eight zeros
// replaced by the CRC-32 of the first pass.
std::string with_crc_trailer(const std::string &first_pass);

// The parts joined with no separator.
std::string join(std::initializer_list<std::string_view> parts);

// Deterministic record-like text of upper-case hexadecimal digits.
std::string sample_text(size_t length, int seed);

std::string read_file(const fs::path &path);
void write_file(const fs::path &path, const std::string &bytes);

// Everything below root, keyed by relative path with '/' separators:
// directories as "name/" with an empty value, symbolic links with "-> target"
// (never followed), regular files with their contents.
using Tree = std::map<std::string, std::string>;
Tree tree(const fs::path &root = ".");

// The text with every '|' removed: expected lines mark field boundaries with it.
std::string fields(std::string_view text);

// Every regular file below dir, in path order; empty when dir is missing.
std::vector<fs::path> files_below(const fs::path &dir);

}  // namespace corvane::test
