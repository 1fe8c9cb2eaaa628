// Checks of the settlement tool's terminal report files against their own
// content: a header of the record count (three digits or more) and the total
// of the amounts (ten digits), one report record a line, every line ending in
// CR LF, and a name DAY(8) TIME(4) INDEX(2+) MID(16) TID(8) "01001.txt" whose
// identifiers are those of the first record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::report_check {

// A terminal report file by its place (a folder named bank_report) or by the
// shape of its name, unless it lies in a bank's settlement folder.
bool is_report_file(const std::filesystem::path &path);

// What is wrong with the name's shape; empty when it has the report's shape.
std::string name_problem(std::string_view name);

struct Outcome {
    bool ok = false;
    std::size_t records = 0;
    std::int64_t total = 0;
    // "ok (terminal report, ...)" or the first problem, where it is.
    std::string text;
};

// Checks a report file's name and content, fed in pieces of any size as it
// is read: it holds the header, the head of the current record and a few
// numbers, never the file. A record must reach the amount, its characters 57
// to 64. Never throws for any content.
class Stream {
  public:
    explicit Stream(std::string_view name);
    void feed(std::string_view bytes);
    Outcome finish();

  private:
    static constexpr std::size_t kHeaderKept = 64;  // more than any header holds
    void end_line();
    std::string name_;
    Outcome outcome_;
    bool done_ = false;       // the outcome is known
    bool cr_ = false;         // a CR ended the last piece
    std::size_t lines_ = 0;   // lines ended so far
    std::size_t column_ = 0;  // characters of the current line so far
    std::string head_;        // its first characters
    std::string header_;      // line 1, as far as it is kept
    bool header_cut_ = false;
    std::string identifiers_;  // characters 3 to 26 of the first record
    std::int64_t total_ = 0;
    std::string problem_;  // the first record that can't be read, where it is
};

// Checks a report file's name and whole content at once.
Outcome check(std::string_view name, std::string_view content);

// Reads and checks one file; readable is false when it can't be read.
struct FileVerdict {
    bool ok = false;
    bool readable = true;
    std::string text;
};
FileVerdict verify_file(const std::filesystem::path &path);

}  // namespace corvane::report_check
