// Common ground of the library's fuzz targets. A fuzz input is read as
// newline-separated fields:
//
//   line 0      options: R (no report list), C (negative count), L (no lines
//               with records counted), T (multi-bank totals that match the
//               records), M (no message buffer), m<digits> (message buffer size)
//   lines 1..n  the export's text arguments ("\x7f" alone passes NULL)
//   (multi-bank) one line of up to fourteen comma-separated totals
//   the rest    the report records ("\x7f" alone passes a NULL line)
//
// Every call starts with no files (a private empty folder that is the current
// directory, or files in memory: harness.h, files); after the call the
// harness checks what must hold whatever the input: the
// result is one the export may return, the caller's list and texts are
// unchanged, nothing but the writer's own folder tree has appeared, a marker
// never stands beside a failed data file, and a written file is there under
// its expected name. Each target checks the file's bytes against the layout
// and, for a result of 0, that `corvane verify` accepts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calls.h"
#include "corvane.h"
#include "verify.h"

namespace corvane {
struct Context;
}

namespace corvane::fuzz {

// What a call left: its folders, and its files with their bytes, by their
// '/'-separated paths relative to the folder the call ran in.
struct Tree {
    std::set<std::string> folders;
    std::map<std::string, std::string> files;
};

// Where a target's calls write. Each target links one of disk_files.cpp (the
// exports themselves on the system's files, in a private folder) and
// memory_files.cpp (the exports' bodies, calls.h, on files in memory).
namespace files {
void prepare();                     // before a call: nothing there
const Tree &left();                 // after a call: what it left
const corvane::Context *context();  // the context to call the bodies in; NULL: the exports
void clean_up();                    // at exit, and before a finding aborts
}  // namespace files

// Zero padding and cutting as the file layouts use them (1-based, inclusive).
std::string zero_pad(std::string_view s, size_t width);
std::string zero_pad(int64_t v, size_t width);
std::string_view cut(std::string_view s, size_t first, size_t last);

// The sum of characters first..last of every record, each read as plain
// decimal digits within 32 bits; nullopt when a field is empty or anything else.
std::optional<int64_t> digit_total(const std::vector<std::string_view> &records, size_t first,
                                   size_t last);
// One to eight hexadecimal digits (either case) as a 32-bit pattern; nullopt
// for anything else.
std::optional<uint32_t> hex_bits(std::string_view digits);

// The rule for base names composed from arguments.
bool safe_base_name(std::string_view name);

// Bytes as printable text, other bytes as \xNN.
std::string printable(std::string_view s);

// Prints what went wrong with the input's context and aborts (a finding).
[[noreturn]] void fail(const std::string &what);
void expect(bool ok, const char *what);
// Byte-exact comparison that names the first differing offset.
void expect_bytes(std::string_view actual, std::string_view expected, const std::string &what);

// The file passes the checks of `corvane verify` for its layout, with the
// given number of records.
void expect_verified(corvane::verify::Layout layout, std::string_view content, std::string_view day,
                     size_t records);

class FuzzCall {
  public:
    FuzzCall(const uint8_t *data, size_t size, size_t text_args, bool with_totals);
    ~FuzzCall();
    FuzzCall(const FuzzCall &) = delete;  // its texts point into itself
    FuzzCall &operator=(const FuzzCall &) = delete;

    const char *arg(size_t i) const;        // as passed (NULL possible)
    std::string_view text(size_t i) const;  // NULL read as empty
    const CorvaneReport *report() const { return null_report_ ? nullptr : &report_; }
    // Records as the library reads them (NULL lines read as empty).
    const std::vector<std::string_view> &records() const { return lines_; }
    // The list is unreadable: NULL, negative count, or NULL lines.
    bool bad_list() const { return null_report_ || report_.count < 0 || lines_missing_; }

    const std::vector<int64_t> &totals() const { return totals_; }
    bool auto_totals() const { return auto_totals_; }
    void set_totals(std::vector<int64_t> totals) { totals_ = std::move(totals); }
    char *message() { return null_message_ ? nullptr : message_.data(); }
    size_t message_size() const { return message_size_; }
    // The caller's message buffer after the call: nullopt when left untouched,
    // otherwise the zero-terminated text written into it.
    std::optional<std::string> message_written() const;

    // Calls the export, then checks the list and texts are unchanged and the
    // result is between 0 and max_result.
    int32_t run(const std::function<int32_t()> &call, int32_t max_result);

    // Checks the folder tree left by the call for a writer whose folder is
    // `folder`, with base name `base`, extension `ext` and (BNI, Mandiri) an
    // empty marker. Returns the data file's bytes when the call succeeded
    // (NULL otherwise), valid until the next call.
    const std::string *settled(int32_t result, std::string_view folder, const std::string &base,
                               std::string_view ext, bool marker);

    // The daily folder's name of the call (DDMMYYYY), once settled() has run.
    const std::string &day() const { return day_; }

  private:
    std::vector<std::string_view> copy_fields();
    bool texts_unchanged() const;
    static bool pointers_unchanged(const std::vector<const char *> &pointers,
                                   const std::vector<std::string_view> &texts,
                                   const std::vector<char> &null);

    std::string_view input_;    // the fuzz input, which libFuzzer keeps unchanged
    std::string texts_;         // the input with each newline a zero: every text passed
    std::string texts_before_;  // texts_ as the call found it
    // Views into texts_ (NULL passed read as empty).
    std::vector<std::string_view> args_;
    std::vector<char> null_args_;  // one flag per text (not vector<bool>: read per call)
    std::vector<std::string_view> lines_;
    std::vector<char> null_lines_;
    std::vector<const char *> arg_ptrs_;
    std::vector<const char *> line_ptrs_;
    CorvaneReport report_{0, nullptr};
    bool null_report_ = false;
    bool lines_missing_ = false;
    bool auto_totals_ = false;
    bool null_message_ = false;
    std::vector<int64_t> totals_;
    size_t message_size_ = 256;
    std::vector<char> message_;
    CorvaneReport report_before_{0, nullptr};
    std::vector<char> message_before_;
    std::string day_before_, day_after_, day_;
};

}  // namespace corvane::fuzz
