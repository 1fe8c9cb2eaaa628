// Report records for the command line: read from a file or standard input,
// one record per line (LF or CR LF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// Input that can't be used; exit_code is the command's exit status.
struct InputError : std::runtime_error {
    InputError(const std::string &message, int code)
        : std::runtime_error(message), exit_code(code) {}
    int exit_code;
};

constexpr int kExitUsage = 64;  // bad options or arguments
// The same statuses as gatetally's: records that are not text can't be read
// as records either.
constexpr int kExitNoInput = 66;             // a file or folder that can't be read or entered
constexpr int kExitNotText = kExitNoInput;   // the records are not text
constexpr int kExitTooLarge = kExitNoInput;  // more records or bytes than are taken

// The most the writers' commands take: bytes of records input, and records.
constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{1} << 30;  // 1 GiB
constexpr std::size_t kMaxRecords = 10'000'000;

// Records as they are read, held compactly: their bytes, each record
// followed by a NUL, in a few large blocks, and once the input has ended one
// pointer to each record, as the library's report list takes them. A record
// is one line: lines end in LF or CR LF, a last line without a line end is a
// record too, an empty input holds none. feed() and finish() throw
// InputError: kExitNotText naming the first byte that text does not hold (NUL,
// a control character other than tab, or a CR that is not followed by LF),
// kExitTooLarge past kMaxRecordBytes or kMaxRecords.
class RecordList {
  public:
    explicit RecordList(std::string name) : name_(std::move(name)) {}
    void feed(std::string_view bytes);
    void finish();
    std::size_t size() const { return lines_.size(); }
    const char *const *lines() const { return lines_.data(); }

  private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
        std::size_t complete = 0;  // bytes of whole records (each with its NUL)
    };
    void store(char c);
    void end_line();
    [[noreturn]] void not_text(unsigned char c, std::size_t character) const;
    std::string name_;
    std::vector<Block> blocks_;
    std::size_t used_ = 0;    // bytes used in the last block
    std::size_t column_ = 0;  // characters of the current line so far
    std::size_t line_ = 1;
    std::size_t records_ = 0;
    std::uint64_t bytes_ = 0;
    bool cr_ = false;  // the last byte seen was a CR
    std::vector<const char *> lines_;
};

// Reads the records of the file at path, or of standard input when path is
// empty or "-", in pieces into list. Throws InputError (kExitNoInput) when
// the input can't be read, and what the list throws.
void read_records(const std::string &path, RecordList &list);

}  // namespace corvane::cli
