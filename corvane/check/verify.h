// Consistency checks of settlement files as the library writes them: each
// layout's counts, totals, sequence numbers, line ends and (BNI) the CRC-32
// check field, against the file's own content. Works on bytes in memory, so
// it can be driven in-process (tests, fuzzing) as well as from `corvane verify`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::verify {

enum class Layout { Unknown, BNI, Mandiri, BRI, BCA, Single };

// "BNI", "Mandiri", "BRI", "BCA", "multi-bank" (or "unknown").
const char *layout_name(Layout layout);

// One inconsistency: where it is (1-based line and character within that
// line; BCA files are one line) and what is wrong.
struct Problem {
    size_t line = 0;
    size_t character = 0;
    std::string what;
};

struct Outcome {
    Layout layout = Layout::Unknown;
    size_t records = 0;             // record lines (BCA: detail records) found
    std::vector<Problem> problems;  // in the order found; empty when consistent

    bool ok() const { return layout != Layout::Unknown && problems.empty(); }
};

// The layout a file has, from the folder it lies in (SettlementBNI, ...,
// at any level above it), else its extension (.bri, .txn), else its content.
Layout recognise(const std::filesystem::path &path, std::string_view content);

// Checks content as a file of the given layout. daily_folder, when it is the
// name of the file's daily folder (DDMMYYYY), is compared with the date that
// a Mandiri header carries. Never throws for any content.
Outcome check(Layout layout, std::string_view content, std::string_view daily_folder = {});

// The most a settlement file can sensibly hold; a larger file is not read.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;  // 1 GiB

// Reads and checks one file; a file that can't be read or whose layout is not
// recognised is a problem too. Only a regular file of at most kMaxFileBytes is
// read: a folder, a FIFO, a device or a larger file is refused at once
// (unreadable). Returns the text after "PATH: " of the verify command's line:
// "ok (...)" or what is wrong and where.
struct FileVerdict {
    bool ok = false;
    std::string text;
    bool unreadable = false;  // not read at all: missing, not a regular file, too large
};
FileVerdict verify_file(const std::filesystem::path &path);

// The one-line description of an outcome (first problem, and how many more).
std::string describe(const Outcome &outcome);

}  // namespace corvane::verify
