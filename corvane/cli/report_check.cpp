/*
 * Recognises the settlement tool's terminal report files and checks one against its own content:
 * the name, the line ends, the header's count and total, and the identifiers in the name.
 * verify_file() reads a regular file into memory and passes its base name and bytes to check(),
 * which stops at the first problem and puts it into the outcome's text. name_problem() serves both
 * recognition and checking, and check() runs it first because its later slicing of the name relies
 * on the length tested there. No state is kept between calls.
 */
#include "report_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane::report_check {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTail = "01001.txt";
// 16 characters of merchant and 8 of terminal identifier, the widths check() pads to.
constexpr std::size_t kIdentifiers = 16 + 8;

bool all_digits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Expects text that all_digits() has accepted; other characters are not detected.
int number(std::string_view digits) {
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// Expects eight digits. The month is tested before it indexes the table, where February has 29
// days; the leap rule then refuses that day in other years: 20000229 is valid, 19000229 is not.
bool valid_day(std::string_view d) {
    const int year = number(d.substr(0, 4)), month = number(d.substr(4, 2)),
              day = number(d.substr(6, 2));
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days[month - 1])
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

// Longer text is never cut: a count of 1000 stays "1000" at width 3.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width)
        text.insert(0, width - text.size(), '0');
    return text;
}

// Characters first to last (1-based) of a record, or those of them it has.
std::string_view piece(std::string_view record, std::size_t first, std::size_t last) {
    // A record of 60 characters gives four characters for 57 to 64, and one of 56 gives none.
    if (record.size() < first)
        return {};
    return record.substr(first - 1, std::min(last, record.size()) - first + 1);
}

// The amount of characters 57 to 64, read as the tool reads it: one
// hexadecimal number, as a signed 32-bit value.
bool amount(std::string_view record, std::int64_t &value) {
    // At most eight digits, so 32 bits hold them. "0000C350" is 50000 and "FFFFFFFF" is -1; a
    // cut-off amount is read from the digits present, and a record without any fails.
    const std::string_view digits = piece(record, 57, 64);
    if (digits.empty())
        return false;
    std::uint32_t bits = 0;
    for (char c : digits) {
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
    value = static_cast<std::int32_t>(bits);
    return true;
}

std::string at(std::size_t line, std::size_t character, const std::string &what) {
    return "terminal report: line " + std::to_string(line) + ", character " +
           std::to_string(character) + ": " + what;
}

}  // namespace

std::string name_problem(std::string_view name) {
    // 8 + 4 + 24 + 9 = 45 characters besides the group index, which has at least two: hence 47.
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
    // The index takes up whatever the fixed parts leave, so a name of 48 characters has one of
    // three digits.
    const std::string_view index = name.substr(12, name.size() - fixed);
    // "01" and "100" pass; "00" is zero, and "010" has a needless leading zero.
    if (!all_digits(index) || (index.size() > 2 && index[0] == '0') || number(index) == 0)
        return "characters 13 to " + std::to_string(12 + index.size()) +
               " of the name are not a group index 01 or higher";
    for (char c : name.substr(12 + index.size(), kIdentifiers))
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
            std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
            return "the name's identifiers hold a character file names can't";
    return {};
}

bool is_report_file(const fs::path &path) {
    // A Settlement... folder at any level above wins, even over bank_report. The loop ends at an
    // empty path or at the root, which is its own parent.
    for (fs::path p = path.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path())
        if (p.filename().string().rfind("Settlement", 0) == 0)
            return false;
    // In bank_report a badly named file still counts as a report, so that check() can say what is
    // wrong with its name.
    const std::string folder = path.parent_path().filename().string();
    return folder == "bank_report" || name_problem(path.filename().string()).empty();
}

Outcome check(std::string_view name, std::string_view content) {
    Outcome outcome;
    if (std::string problem = name_problem(name); !problem.empty()) {
        outcome.text = "terminal report: " + problem;
        return outcome;
    }
    // Lines, each ending in CR LF.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Only a bare LF gets here, since the LF of a CR LF is skipped below.
        if (content[i] == '\n') {
            outcome.text = at(lines.size() + 1, i - start + 1, "a line ends in LF without CR");
            return outcome;
        }
        if (content[i] != '\r')
            continue;
        if (i + 1 >= content.size() || content[i + 1] != '\n') {
            outcome.text = at(lines.size() + 1, i - start + 1, "a CR not followed by LF");
            return outcome;
        }
        // The line is kept without its CR LF. With "001\r\n" the CR is at 3, so the next line
        // starts at 5.
        lines.push_back(content.substr(start, i - start));
        start = i + 2;
        ++i;
    }
    if (start < content.size()) {
        outcome.text =
            at(lines.size() + 1, content.size() - start + 1, "the last line has no CR LF line end");
        return outcome;
    }
    if (lines.empty()) {
        outcome.text = "terminal report: the file is empty: no header line";
        return outcome;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::int64_t value = 0;
        if (!amount(lines[i], value)) {
            outcome.text = at(i + 1, 57, "the amount (characters 57 to 64) is not hexadecimal");
            return outcome;
        }
        outcome.total += value;
    }
    outcome.records = lines.size() - 1;
    // Two records of 50000 and 25000 give "002" and "0000075000", so the header must be exactly
    // 0020000075000.
    const std::string count = padded(std::to_string(outcome.records), 3);
    const std::string header = count + padded(std::to_string(outcome.total), 10);
    if (lines[0] != header) {
        // Points at the count if that differs, else at the total, which starts at character 4
        // after a three-digit count.
        const bool count_differs = lines[0].substr(0, count.size()) != count;
        outcome.text = at(1, count_differs ? 1 : count.size() + 1,
                          "the header " + std::string(lines[0]) + " does not match the " +
                              std::to_string(outcome.records) + " records and their total " +
                              std::to_string(outcome.total) + " (" + header + ")");
        return outcome;
    }
    // The name's identifiers are the first record's (zeros in front).
    const std::string_view first = lines.size() > 1 ? lines[1] : std::string_view{};
    // Without records both parts become zeros, so the name must then hold 24 of them.
    const std::string identifiers =
        padded(std::string(piece(first, 3, 18)), 16) + padded(std::string(piece(first, 19, 26)), 8);
    // Counted from the end, because the index in front varies in length: 14 for a name of 47
    // characters.
    const std::size_t at_name = name.size() - kTail.size() - kIdentifiers;
    if (name.substr(at_name, kIdentifiers) != identifiers) {
        outcome.text = "terminal report: the name's merchant and terminal identifiers " +
                       std::string(name.substr(at_name, kIdentifiers)) +
                       " are not those of its first record (" + identifiers + ")";
        return outcome;
    }
    outcome.ok = true;
    outcome.text = "ok (terminal report, " + std::to_string(outcome.records) +
                   (outcome.records == 1 ? " record" : " records") + ", total " +
                   std::to_string(outcome.total) + ")";
    return outcome;
}

FileVerdict verify_file(const fs::path &path) {
    // As verify reads settlement files: only a regular file of at most
    // 1 GiB, opened without waiting so that a FIFO is refused.
    constexpr std::uintmax_t kMaxBytes = std::uintmax_t{1} << 30;
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer. The type and size are then taken
    // from the open descriptor, so they belong to the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {false, false, std::string("can't read: ") + std::strerror(errno)};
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
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // read() may return less than asked or be interrupted by a signal, so it repeats until the
    // size from fstat() is reached. An end before that, as when the file shrinks meanwhile, counts
    // as a read error.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return {false, false, "can't read: read error"};
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const Outcome outcome = check(path.filename().string(), bytes);
    // From here on the file counts as read, so an inconsistency leads run_verify() to status 1,
    // not 66.
    return {outcome.ok, true, outcome.text};
}

}  // namespace corvane::report_check
