// The checks of a terminal report file, line by line as it streams in: its
// header, its records and their amounts, its line ends and its name.
#include "report_check.h"

#include "printable_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane::report_check {

namespace fs = std::filesystem;

namespace {

// The fixed nine characters that close a report name; the identifiers are found by counting back
// from them, since the index in front varies in width.
constexpr std::string_view kTail = "01001.txt";
constexpr std::size_t kIdentifiers = 16 + 8;

bool all_digits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Checks nothing itself: the callers here test all_digits first, since any other character would
// be added in by its distance from '0'.
int number(std::string_view digits) {
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// Takes exactly eight digits, YYYYMMDD. February stands at 29 in the table and the leap-year rule
// takes the 29th back where it doesn't belong: 20000229 passes, 19000229 does not. The month is
// tested before it indexes the table.
bool valid_day(std::string_view d) {
    const int year = number(d.substr(0, 4)), month = number(d.substr(4, 2)),
              day = number(d.substr(6, 2));
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days[month - 1])
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

// A longer piece is returned whole rather than cut, so width is a minimum: 2 becomes 002 at width
// 3, while 1000 stays 1000.
std::string padded(std::string_view piece, std::size_t width) {
    std::string text(piece);
    if (text.size() < width)
        text.insert(0, width - text.size(), '0');
    return text;
}

// Characters 1 to kRecordHead of every record are all the check reads of it:
// the identifiers (3 to 26, of the first record) and the amount (57 to 64).
constexpr std::size_t kRecordHead = 64;

// The amount of characters 57 to 64 of a record's head, read as the tool
// reads it: one hexadecimal number, as a signed 32-bit value.
bool amount(std::string_view head, std::int64_t &value) {
    // Eight hexadecimal digits fill the 32 bits exactly, and unsigned shifts keep the sign out of
    // the arithmetic until the end. The head must reach the amount or substr throws; end_line
    // tests the length first.
    std::uint32_t bits = 0;
    for (char c : head.substr(56, 8)) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return false;
        bits = bits << 4 | static_cast<std::uint32_t>(v);
    }
    // Values from 80000000 up turn negative here: 00002710 is 10000, FFFFFFFF is -1.
    value = static_cast<std::int32_t>(bits);
    return true;
}

std::string at(std::size_t line, std::size_t character, const std::string &what) {
    return "terminal report: line " + std::to_string(line) + ", character " +
           std::to_string(character) + ": " + what;
}

}  // namespace

// Tells the first problem found. The length comes first because the later steps cut the name at
// fixed places and rely on it being long enough.
std::string name_problem(std::string_view name) {
    // 8 + 4 + 24 + 9 = 45 characters besides the index, which has two or more: hence 47.
    const std::size_t fixed = 8 + 4 + kIdentifiers + kTail.size();
    if (name.size() < fixed + 2)
        return "the name has " + std::to_string(name.size()) + " characters, not 47 or more";
    if (name.substr(name.size() - kTail.size()) != kTail)
        return "the name does not end in 01001.txt";
    if (!all_digits(name.substr(0, 8)) || !valid_day(name.substr(0, 8)))
        return "the name does not start with a day YYYYMMDD";
    if (!all_digits(name.substr(8, 4)) || number(name.substr(8, 2)) > 23 ||
        number(name.substr(10, 2)) > 59)
        return "characters 9 to 12 of the name are not a time hhnn";
    // The index is what the fixed parts leave: two characters in a name of 47, three in one of 48.
    const std::string_view index = name.substr(12, name.size() - fixed);
    // A leading zero is allowed in two digits only: 03 and 100 pass, 003 and 00 do not.
    if (!all_digits(index) || (index.size() > 2 && index[0] == '0') || number(index) == 0)
        return "characters 13 to " + std::to_string(12 + index.size()) +
               " of the name are not a group index 01 or higher";
    // The cast matters where char is signed: bytes of 0x80 and above would otherwise be negative
    // and count as control characters.
    for (char c : name.substr(12 + index.size(), kIdentifiers))
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
            std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
            return "the name's identifiers hold a character file names can't";
    return {};
}

bool is_report_file(const fs::path &path) {
    // Every folder above the file is looked at, so a settlement folder anywhere on the path
    // overrules the name. The root is its own parent, which ends the walk.
    for (fs::path p = path.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path())
        if (p.filename().string().rfind("Settlement", 0) == 0)
            return false;
    const std::string folder = path.parent_path().filename().string();
    return folder == "bank_report" || name_problem(path.filename().string()).empty();
}

// A bad name settles the outcome before any content: feed then skips its bytes and finish returns
// this text.
Stream::Stream(std::string_view name) : name_(name) {
    if (std::string problem = name_problem(name); !problem.empty()) {
        outcome_.text = "terminal report: " + problem;
        done_ = true;
    }
}

// The position in the line and a pending CR live in members, so a call may end anywhere. A wrong
// line end settles the outcome at once, whereas a bad record waits in problem_ until finish; a
// line-end fault further down is therefore the one reported.
void Stream::feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && !done_; ++i) {
        const char c = bytes[i];
        if (cr_) {
            cr_ = false;
            if (c != '\n') {
                outcome_.text = at(lines_ + 1, column_ + 1, "a CR not followed by LF");
                done_ = true;
                return;
            }
            end_line();
            continue;
        }
        if (c == '\n') {
            outcome_.text = at(lines_ + 1, column_ + 1, "a line ends in LF without CR");
            done_ = true;
            return;
        }
        if (c == '\r') {
            cr_ = true;
            continue;
        }
        // Only what the checks read is kept: the header up to a length no
        // header reaches, the head of a record.
        if (lines_ == 0 ? head_.size() < kHeaderKept : head_.size() < kRecordHead)
            head_.push_back(c);
        // Dropped characters count too, so the line's true length is known although head_ stops
        // growing.
        ++column_;
    }
}

// Closes the current line: the first is kept as the header for finish to compare, later ones add
// their amount to total_. After the first bad record the rest are only counted.
void Stream::end_line() {
    if (lines_ == 0) {
        header_ = head_;
        header_cut_ = column_ > head_.size();
    } else if (problem_.empty()) {
        std::int64_t value = 0;
        if (column_ < kRecordHead)
            problem_ = at(lines_ + 1, column_ + 1,
                          "the record has " + std::to_string(column_) +
                              " characters and ends before its amount (characters 57 to 64)");
        else if (!amount(head_, value))
            problem_ = at(lines_ + 1, 57, "the amount (characters 57 to 64) is not hexadecimal");
        else
            total_ += value;
        // lines_ doesn't include this line yet, so 1 means the first record; an empty problem_
        // means its head has all 64 characters.
        if (lines_ == 1 && problem_.empty())
            identifiers_ = head_.substr(2, kIdentifiers);
    }
    ++lines_;
    column_ = 0;
    head_.clear();
}

// Tells one problem, in this order: the line ends, an empty file, the first bad record, the
// header, the name's identifiers. The header comes after the records because their count and total
// are known only then. A second call returns the same outcome.
Outcome Stream::finish() {
    if (done_)
        return outcome_;
    done_ = true;
    if (cr_) {
        outcome_.text = at(lines_ + 1, column_ + 1, "a CR not followed by LF");
        return outcome_;
    }
    if (column_ > 0) {
        outcome_.text = at(lines_ + 1, column_ + 1, "the last line has no CR LF line end");
        return outcome_;
    }
    if (lines_ == 0) {
        outcome_.text = "terminal report: the file is empty: no header line";
        return outcome_;
    }
    if (!problem_.empty()) {
        outcome_.text = problem_;
        return outcome_;
    }
    outcome_.records = lines_ - 1;
    outcome_.total = total_;
    const std::string count = padded(std::to_string(outcome_.records), 3);
    // For two records of 10000 and 5000 this is 002 and 0000015000, together 0020000015000.
    const std::string header = count + padded(std::to_string(outcome_.total), 10);
    if (header_cut_ || header_ != header) {
        // Decides whether the message points at the count or at the total, which begins at
        // character 4 for up to 999 records.
        const bool count_differs = header_.substr(0, count.size()) != count;
        outcome_.text = at(1, count_differs ? 1 : count.size() + 1,
                           "the header " + corvane::printable(header_) +
                               (header_cut_ ? "..." : "") + " does not match the " +
                               std::to_string(outcome_.records) + " records and their total " +
                               std::to_string(outcome_.total) + " (" + header + ")");
        return outcome_;
    }
    // The name's identifiers are the first record's (zeros in front).
    const std::string identifiers =
        outcome_.records > 0 ? identifiers_ : std::string(kIdentifiers, '0');
    const std::size_t at_name = name_.size() - kTail.size() - kIdentifiers;
    if (name_.substr(at_name, kIdentifiers) != identifiers) {
        outcome_.text = "terminal report: the name's merchant and terminal identifiers " +
                        corvane::printable(name_.substr(at_name, kIdentifiers)) +
                        " are not those of its first record (" + corvane::printable(identifiers) +
                        ")";
        return outcome_;
    }
    outcome_.ok = true;
    outcome_.text = "ok (terminal report, " + std::to_string(outcome_.records) +
                    (outcome_.records == 1 ? " record" : " records") + ", total " +
                    std::to_string(outcome_.total) + ")";
    return outcome_;
}

Outcome check(std::string_view name, std::string_view content) {
    Stream stream(name);
    stream.feed(content);
    return stream.finish();
}

FileVerdict verify_file(const fs::path &path) {
    // As verify reads settlement files: only a regular file of at most
    // 1 GiB, opened without waiting so that a FIFO is refused.
    constexpr std::uintmax_t kMaxBytes = std::uintmax_t{1} << 30;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {false, false, std::string("can't read: ") + std::strerror(errno)};
    // Zeroed, so that a failed fstat leaves a mode that is neither folder nor regular file and the
    // last message below applies.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxBytes) {
        const bool folder = S_ISDIR(st.st_mode), regular = S_ISREG(st.st_mode);
        ::close(fd);
        return {false, false,
                folder    ? "is a folder, not a terminal report file"
                : regular ? std::to_string(st.st_size) +
                                " bytes, more than a report file can hold (1 GiB at most): not read"
                          : "is not a regular file (a FIFO, a device or a socket): not read"};
    }
    // Checked as it is read, a piece at a time.
    Stream stream(path.filename().string());
    std::vector<char> piece(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return {false, false, "can't read: read error"};
        }
        if (n == 0)
            break;
        stream.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    const Outcome outcome = stream.finish();
    return {outcome.ok, true, outcome.text};
}

}  // namespace corvane::report_check
