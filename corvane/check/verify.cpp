// The checks of each layout's settlement file, read through a window of the
// file at a time so that a file of any size is checked in bounded memory.
#include "verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "crc32_fold.h"
#include "printable_text.h"

namespace corvane::verify {

namespace {

using sv = std::string_view;
namespace fs = std::filesystem;

// Checker::add drops problems past this number, and several loops over records ask full() to stop,
// so a file wrong in every line still yields a bounded list. describe then speaks of 99 more
// problems at most.
constexpr size_t kMaxProblems = 100;

// A read of the file that failed, or found it shorter than it was.
struct ReadFailure {};

// The longest line a check holds; a longer one ends the check (no line of a
// settlement file comes near it).
constexpr size_t kMaxLine = size_t{1} << 20;

// A line longer than kMaxLine: its number.
struct TooLong {
    size_t line;
};

// The bytes checked: in memory, or an open file read a window at a time, as
// often as a check passes over them. A view returned stays valid until the
// next call.
class Bytes {
  public:
    // Twice the kMaxLine + 1 bytes that line_at asks for, so even after a line of the greatest
    // length the next request still lies inside the window.
    static constexpr size_t kWindow = 2 * kMaxLine + 2;

    explicit Bytes(sv memory) : memory_(memory), size_(memory.size()) {}
    Bytes(int fd, uint64_t size) : fd_(fd), size_(size) {}

    uint64_t size() const { return size_; }

    // Up to n (at most kWindow) bytes from offset; fewer at the end.
    sv at(uint64_t offset, size_t n) {
        // Reading past the end is no failure: it gives an empty view, as the empty line after a
        // last line end needs.
        if (offset >= size_)
            return {};
        n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
        if (fd_ < 0)
            return memory_.substr(static_cast<size_t>(offset), n);
        // The request must lie wholly inside the window; otherwise a new one is read that begins
        // at offset. A pass that starts over at an earlier offset may thus refill too, and views
        // handed out before then no longer hold their bytes.
        if (offset < start_ || offset + n > start_ + buffer_.size()) {
            buffer_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - offset)));
            size_t got = 0;
            // pread may give less than asked, so it is repeated until the window is full. It takes
            // its own offset and leaves the file's position alone.
            while (got < buffer_.size()) {
                const ssize_t r = ::pread(fd_, buffer_.data() + got, buffer_.size() - got,
                                          static_cast<off_t>(offset + got));
                if (r < 0 && errno == EINTR)
                    continue;
                // Zero here means the file ends before the size taken when it was opened: it
                // shrank, and the check can't go on with part of it.
                if (r <= 0)
                    throw ReadFailure{};
                got += static_cast<size_t>(r);
            }
            start_ = offset;
        }
        return sv(buffer_.data() + (offset - start_), n);
    }

  private:
    sv memory_;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::vector<char> buffer_;
    uint64_t start_ = 0;
};

// The lines of the bytes, each without its line end (0x0A). Every line but
// the last is ended by one; a file ending in 0x0A has a last, empty, line.
// The first line and the last two are held; the others are read again, in
// order, for each pass a check makes over them. Throws TooLong.
class Lines {
  public:
    // The bytes must outlive the Lines, which keeps a reference and reads through it again in
    // each(). One character and a line end give two lines, the second empty.
    explicit Lines(Bytes &bytes) : bytes_(bytes) {
        // One pass: the number of lines, where the first ends and where
        // the last two begin.
        uint64_t start = 0, pos = 0;
        const uint64_t size = bytes.size();
        // Starts of the last two ended lines, moved along at each line end. For lines a, b and c
        // without a final line end, the scan leaves 0 and 2, and the step after the loop makes it
        // 2 and 4, the starts of b and c.
        uint64_t starts[2] = {0, 0};
        while (pos < size) {
            const sv window = bytes.at(pos, Bytes::kWindow);
            const char *base = window.data();
            const char *p = base, *end = base + window.size();
            while (const char *lf = static_cast<const char *>(std::memchr(p, '\n', end - p))) {
                const uint64_t at = pos + static_cast<uint64_t>(lf - base);
                // Exactly kMaxLine characters still pass. The same test after each window catches
                // a long line before its end is found, so its full length is never needed.
                if (at - start > kMaxLine)
                    throw TooLong{count_ + 1};
                if (count_ == 0)
                    second_ = at + 1;
                starts[0] = starts[1];
                starts[1] = start;
                start = at + 1;
                ++count_;
                p = lf + 1;
            }
            pos += window.size();
            if (pos - start > kMaxLine)
                throw TooLong{count_ + 1};
        }
        starts[0] = starts[1];
        starts[1] = start;
        ++count_;
        // Copies, because the views line_at returns don't outlast the next read. With one line in
        // all, first_ and last_ are both that line and before_last_ stays empty.
        first_ = read(0);
        if (count_ >= 2)
            before_last_ = read(starts[0]);
        last_ = read(starts[1]);
    }

    size_t size() const { return count_; }

    // Line i: the first or one of the last two.
    sv operator[](size_t i) const {
        // Middle lines aren't held, so their index would get the first line's text. In a file of
        // two lines, 0 is answered by before_last_, which is the same text.
        if (i + 1 == count_)
            return last_;
        if (i + 2 == count_)
            return before_last_;
        return first_;  // i == 0
    }

    // Calls f(i, text) for the lines from (0 or 1) up to to, in order, while
    // it returns true.
    template <typename F>
    void each(size_t from, size_t to, F &&f) {
        uint64_t pos = from == 0 ? 0 : second_;
        for (size_t i = from; i < to && i < count_; ++i) {
            const sv text = line_at(pos);
            // text views the window: f must be done with it before it reads anything else through
            // the same Bytes.
            if (!f(i, text))
                return;
            pos += text.size() + 1;
        }
    }

  private:
    // The line that starts at pos, as far as its line end.
    sv line_at(uint64_t pos) {
        // One byte more than the longest line, so that the line end behind such a line is still in
        // view.
        const sv window = bytes_.at(pos, kMaxLine + 1);
        const size_t lf = window.find('\n');
        if (lf == sv::npos && window.size() > kMaxLine)
            throw ReadFailure{};  // the file changed since its lines were counted
        return window.substr(0, lf);
    }
    std::string read(uint64_t pos) { return std::string(line_at(pos)); }

    Bytes &bytes_;
    size_t count_ = 0;
    uint64_t second_ = 0;  // where line 2 starts
    std::string first_, before_last_, last_;
};

// Zeros go in front of the sign too, as padded_number reads them: -1 at width 8 is 000000-1.
// Digits beyond the width are kept, so a field grows instead of losing its top digits.
std::string zero_pad(int64_t value, size_t width) {
    std::string digits = std::to_string(value);
    return digits.size() < width ? std::string(width - digits.size(), '0') + digits : digits;
}

std::string plural(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A field as it is shown in a message: escaped as every outside text is,
// long fields cut after 40 bytes (not inside a UTF-8 character).
std::string shown(sv field) {
    constexpr size_t kLongest = 40;
    if (field.size() <= kLongest)
        return corvane::printable(field);
    size_t cut = kLongest;
    // field[cut] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
    // moves back, by three at most, the most a UTF-8 character has, so the character goes out
    // whole.
    for (int back = 0; back < 3 && (static_cast<unsigned char>(field[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    return corvane::printable(field.substr(0, cut)) + "...";
}

bool all_digits(sv s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int64_t> digits_value(sv s) {
    // Eighteen digits fit in 64 bits whatever they are; nineteen might not. Longer text is
    // answered like text that isn't digits, by an empty result.
    if (!all_digits(s) || s.size() > 18)
        return std::nullopt;
    int64_t v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    return v;
}

// A number as the writers zero-pad it: zeros in front of its decimal text,
// also in front of a minus sign (000000-1).
std::optional<int64_t> padded_number(sv s) {
    size_t minus = s.find('-');
    if (minus == sv::npos)
        return digits_value(s);
    // 000000-1 is read as zeros, a minus and 1, giving -1; 000010-1 is refused.
    if (!std::all_of(s.begin(), s.begin() + minus, [](char c) { return c == '0'; }))
        return std::nullopt;
    auto v = digits_value(s.substr(minus + 1));
    // The digit after the minus can't be 0, since padding stands before the sign: 0000-001 is
    // refused. v is tested first, and its being set means that a character follows the minus.
    if (!v || s[minus + 1] == '0')
        return std::nullopt;
    return -*v;
}

// A signed 32-bit decimal integer, as the BRI and BCA writers read amounts.
std::optional<int64_t> int32_decimal(sv s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Leading zeros go before the limit of 18 digits applies; the last character stays, so
    // 00000000 is still 0.
    while (s.size() > 1 && s[0] == '0')
        s.remove_prefix(1);
    auto v = digits_value(s);
    if (!v)
        return std::nullopt;
    int64_t value = negative ? -*v : *v;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return value;
}

sv field(sv s, size_t offset, size_t width) {
    // substr throws when offset is past the end; here that gives an empty field, and one that runs
    // over the end is cut short. Callers compare sizes where that matters.
    return offset >= s.size() ? sv() : s.substr(offset, width);
}

// Gathers the problems of one file in its Outcome. The layout checks report and go on where they
// can, so one run tells several faults; they return early where later fields couldn't be placed.
class Checker {
  public:
    explicit Checker(Outcome &out) : out_(out) {}

    void add(size_t line, size_t character, std::string what) {
        if (out_.problems.size() < kMaxProblems)
            out_.problems.push_back({line, character, std::move(what)});
    }

    // Compares a field that starts at 0-based offset of a line with what
    // belongs there; a difference is reported at its first differing character.
    // text starts at character base + 1 of its line.
    bool expect(size_t line, sv text, size_t offset, sv expected, const std::string &what,
                size_t base = 0) {
        // A text that ends early gives a shorter field, so the first missing character is where
        // they differ: H0 against H01 is reported at character 3. Only as many characters as
        // expected has are compared; what follows is the caller's to test.
        sv actual = field(text, offset, expected.size());
        if (actual == expected)
            return true;
        size_t i = 0;
        while (i < actual.size() && actual[i] == expected[i])
            ++i;
        add(line, base + offset + i + 1, what);
        return false;
    }

    bool full() const { return out_.problems.size() >= kMaxProblems; }

  private:
    Outcome &out_;
};

// The number of lines of a layout whose trailer has no line end (BNI,
// multi-bank). A line end after the trailer is reported and left out: of
// the lines, and of the content's size.
size_t lines_to_trailer(Checker &c, const Lines &lines, uint64_t &content_size) {
    size_t n = lines.size();
    // Two lines with the last empty are a header and no trailer, so nothing is taken off and the
    // layout's own check tells it. With more, one empty line is removed, and the line before last,
    // which Lines also holds, becomes the trailer.
    if (n > 2 && lines[n - 1].empty()) {
        --n;
        c.add(n, lines[n - 1].size() + 1, "a line end after the trailer, which has none");
        --content_size;
    }
    return n;
}

// --- BNI -------------------------------------------------------------------

constexpr size_t kBniRecordWidth = 218;

// Checks the header, the record lines, the trailer's count and then its check field. header and t
// view strings held by lines, so they outlast the reads the CRC pass makes through bytes.
void check_bni(Checker &c, Outcome &out, Bytes &bytes, Lines &lines) {
    uint64_t content_size = bytes.size();
    const size_t nlines = lines_to_trailer(c, lines, content_size);
    const sv header = lines[0];
    c.expect(1, header, 0, "H01",
             "the header begins with '" + shown(header.substr(0, 3)) + "' instead of H01");
    if (lines.size() < 2) {
        c.add(1, header.size() + 1, "no line end after the header");
        return;
    }
    const size_t records = nlines - 2;
    out.records = records;
    lines.each(1, nlines - 1, [&](size_t i, sv text) {
        if (c.full())
            return false;
        if (text.size() < kBniRecordWidth)
            c.add(i + 1, text.size() + 1,
                  "record line of " + std::to_string(text.size()) + " characters, fewer than " +
                      std::to_string(kBniRecordWidth));
        return true;
    });
    const size_t tline = nlines;
    const sv t = lines[nlines - 1];
    if (t.empty()) {
        c.add(tline, 1, "the trailer is missing (the file ends with a line end)");
        return;
    }
    if (t[0] != 'T')
        c.add(tline, 1, "the trailer begins with '" + shown(t.substr(0, 1)) + "' instead of T");
    if (t.size() < 15) {
        c.add(tline, t.size() + 1,
              "the trailer has " + std::to_string(t.size()) +
                  " characters, fewer than T, a 6-digit count and an 8-digit check field");
        return;
    }
    // The count is what lies between T and the last 8 characters, 6 of them in a trailer of 15.
    sv count = t.substr(1, t.size() - 9);
    c.expect(tline, t, 1, zero_pad(static_cast<int64_t>(records), 6),
             "trailer count '" + shown(count) + "' does not match the " +
                 plural(records, "record line", "record lines"));
    // expect sees only the first digits: for 2 records, a count of 0000021 begins with the right
    // 000002 and passes it, and the width tells the fault. From 1000000 records on, 7 digits
    // belong.
    const size_t width = zero_pad(static_cast<int64_t>(records), 6).size();
    if (count.size() != width)
        c.add(tline, 2,
              "trailer count '" + shown(count) + "' has " + std::to_string(count.size()) +
                  " digits where " + std::to_string(width) + " belong");

    sv check = t.substr(t.size() - 8);
    bool hex = true;
    for (size_t i = 0; i < check.size(); ++i) {
        char ch = check[i];
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            c.add(tline, t.size() - 8 + i + 1,
                  "check field character '" + shown(check.substr(i, 1)) +
                      "' is not a lower-case hexadecimal digit");
            // Stops the comparison below, so one bad character isn't reported a second time as a
            // wrong CRC.
            hex = false;
            break;
        }
    }
    // The check field is the CRC-32 of the file with "00000000" in its place.
    uint32_t crc = 0;
    // content_size leaves out a line end after the trailer, so its last 8 bytes are the check
    // field and the loop ends just before it. Passing crc back in chains the pieces into the CRC
    // of the whole run.
    for (uint64_t at = 0, end = content_size - 8; at < end;) {
        const sv piece =
            bytes.at(at, static_cast<size_t>(std::min<uint64_t>(Bytes::kWindow, end - at)));
        crc = crc32_fold(crc, piece.data(), piece.size());
        at += piece.size();
    }
    crc = crc32_fold(crc, "00000000", 8);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08lx", static_cast<unsigned long>(crc));
    if (hex && check != expected)
        c.add(tline, t.size() - 7,
              "check field " + std::string(check) +
                  " is not the CRC-32 of the file with 00000000 in its place (" + expected + ")");
}

// --- Mandiri ---------------------------------------------------------------

bool is_ddmmyyyy(sv s) {
    if (s.size() != 8 || !all_digits(s))
        return false;
    int day = (s[0] - '0') * 10 + (s[1] - '0');
    int month = (s[2] - '0') * 10 + (s[3] - '0');
    return day >= 1 && day <= 31 && month >= 1 && month <= 12;
}

// A Mandiri line's body: the line without the 0x03 before its line end.
sv body_of(sv line) {
    if (!line.empty() && line.back() == '\x03')
        line.remove_suffix(1);
    return line;
}

// The trailer is read before the rest of the header because the institution ID has no fixed width:
// its length comes from the trailer, and with it the header's shift ID can be cut out, which the
// last pass needs for the records.
void check_mandiri(Checker &c, Outcome &out, Lines &lines, sv daily_folder) {
    // Every line ends with 0x03 0x0A; bodies are the lines without them. An
    // empty last line (after the last line end) is no line of the file.
    const size_t n = lines.size();
    lines.each(0, n, [&](size_t i, sv t) {
        if (i + 1 == n) {
            if (!t.empty())
                c.add(i + 1, t.size() + 1, "no line end at the end of the file");
        } else if (t.empty() || t.back() != '\x03') {
            c.add(i + 1, t.size() + 1, "line end 0x0A without 0x03 before it");
        }
        return true;
    });
    const size_t nlines = lines[n - 1].empty() ? n - 1 : n;
    if (nlines < 2) {
        c.add(1, 1, "a Mandiri file has at least a header line and a trailer line");
        return;
    }
    const size_t records = nlines - 2;
    out.records = records;
    const sv header = body_of(lines[0]);
    c.expect(1, header, 0, "PREPAID",
             "the header begins with '" + shown(header.substr(0, 7)) + "' instead of PREPAID");
    // The header counts all lines, the trailer only records: with 3 records, 00000005 here and
    // 00000003 there.
    const std::string count_expected = zero_pad(static_cast<int64_t>(nlines), 8);
    c.expect(1, header, 7, count_expected,
             "header line count '" + shown(field(header, 7, 8)) + "' does not match the " +
                 plural(nlines, "line", "lines") + " of the file");

    // Trailer: InstID and the record count.
    const size_t tline = nlines;
    const sv trailer = body_of(lines[nlines - 1]);
    const std::string trailer_count = zero_pad(static_cast<int64_t>(records), 8);
    // Stays empty when the trailer is too short to hold one; the institution and shift checks are
    // then left out.
    std::optional<sv> inst;
    if (trailer.size() < trailer_count.size()) {
        c.add(tline, 1, "the trailer is shorter than its 8-digit record count");
    } else {
        inst = trailer.substr(0, trailer.size() - trailer_count.size());
        c.expect(tline, trailer, inst->size(), trailer_count,
                 "trailer count '" + shown(trailer.substr(inst->size())) + "' does not match the " +
                     plural(records, "record", "records"));
    }

    // Amounts: characters 47 to 54 of each record, rewritten as decimal.
    int64_t total = 0;
    bool amounts_read = true;
    lines.each(1, nlines - 1, [&](size_t i, sv line) {
        if (c.full())
            return false;
        sv amount = field(body_of(line), 46, 8);
        auto value = padded_number(amount);
        if (amount.size() < 8 || !value) {
            c.add(i + 1, 47,
                  "amount field (characters 47 to 54) '" + shown(amount) +
                      "' is not an 8-character decimal number");
            // One unread amount makes the sum partial, so the header's total isn't compared.
            amounts_read = false;
        } else {
            total += *value;
        }
        return true;
    });
    // 7 + 8 = 15: the total stands at characters 16 to 27 and the shift ID starts at 28. Both
    // widths are taken from the expected text, so they follow a count or total that outgrows its
    // padding.
    const size_t total_offset = 7 + count_expected.size();
    const std::string total_expected = zero_pad(total, 12);
    if (amounts_read)
        c.expect(1, header, total_offset, total_expected,
                 "header total '" + shown(field(header, total_offset, 12)) +
                     "' does not match the records' amounts, which add up to " +
                     std::to_string(total));

    // Rest of the header: ShiftID, InstID, the settlement date.
    sv shift;
    bool have_shift = false;
    const size_t rest_offset = total_offset + total_expected.size();
    sv rest = field(header, rest_offset, sv::npos);
    const size_t inst_size = inst ? inst->size() : 0;
    if (rest.size() < inst_size + 8) {
        c.add(1, header.size() + 1,
              "the header ends before its shift ID, institution ID and 8-digit date");
    } else {
        // Read from the end: 8 characters of date, before them the institution ID, and what is
        // left is the shift ID. With 14 characters and an institution ID of 4, the shift ID is the
        // first 2.
        sv date = rest.substr(rest.size() - 8);
        const size_t date_char = rest_offset + rest.size() - 8 + 1;
        if (!is_ddmmyyyy(date))
            c.add(1, date_char, "header date '" + shown(date) + "' is not a date DDMMYYYY");
        else if (is_ddmmyyyy(daily_folder))
            c.expect(1, header, date_char - 1, daily_folder,
                     "header date " + std::string(date) + " differs from the daily folder " +
                         std::string(daily_folder));
        if (inst) {
            sv header_inst = rest.substr(rest.size() - 8 - inst_size, inst_size);
            if (header_inst != *inst)
                c.add(1, rest_offset + rest.size() - 8 - inst_size + 1,
                      "header institution ID '" + shown(header_inst) + "' differs from the '" +
                          shown(*inst) + "' of the trailer");
            shift = rest.substr(0, rest.size() - 8 - inst_size);
            have_shift = true;
        }
    }

    // Record lines end with ShiftID and their sequence number.
    lines.each(1, have_shift ? nlines - 1 : 1, [&](size_t i, sv line) {
        if (c.full())
            return false;
        const sv body = body_of(line);
        const std::string seq = zero_pad(static_cast<int64_t>(i), 6);
        if (body.size() < shift.size() + seq.size()) {
            c.add(i + 1, 1, "record line too short for its shift ID and sequence number");
            return true;
        }
        const size_t seq_offset = body.size() - seq.size();
        c.expect(
            i + 1, body, seq_offset, seq,
            "sequence number '" + shown(body.substr(seq_offset)) + "' where " + seq + " belongs");
        const size_t shift_offset = seq_offset - shift.size();
        c.expect(i + 1, body, shift_offset, shift,
                 "shift ID '" + shown(body.substr(shift_offset, shift.size())) +
                     "' differs from the header's '" + shown(shift) + "'");
        return true;
    });
}

// --- BRI -------------------------------------------------------------------

void check_bri(Checker &c, Outcome &out, Lines &lines) {
    // This layout has no trailer: every line after the header is a record. The file isn't empty
    // (check_bytes saw to that), so taking off an empty last line leaves at least the header.
    size_t nlines = lines.size();
    if (!lines[nlines - 1].empty())
        c.add(nlines, lines[nlines - 1].size() + 1, "no line end at the end of the file");
    else
        --nlines;
    const sv header = lines[0];
    const size_t records = nlines - 1;
    out.records = records;
    int64_t total = 0;
    bool amounts_read = true;
    lines.each(1, nlines, [&](size_t i, sv text) {
        if (c.full())
            return false;
        auto value = int32_decimal(field(text, 28, 8));
        if (text.size() < 29) {
            c.add(i + 1, text.size() + 1,
                  "record of " + std::to_string(text.size()) +
                      " characters has no amount (characters 29 to 36)");
        } else if (!value) {
            c.add(i + 1, 29,
                  "amount '" + shown(field(text, 28, 8)) +
                      "' (characters 29 to 36) is not a signed 32-bit decimal number");
        } else {
            total += *value;
            return true;
        }
        amounts_read = false;
        return true;
    });
    const std::string count_expected = zero_pad(static_cast<int64_t>(records), 8);
    c.expect(1, header, 0, count_expected,
             "header count '" + shown(header.substr(0, 8)) + "' does not match the " +
                 plural(records, "record", "records"));
    const std::string total_expected = zero_pad(total, 10);
    if (amounts_read)
        c.expect(1, header, count_expected.size(), total_expected,
                 "header total '" + shown(field(header, count_expected.size(), 10)) +
                     "' does not match the records' amounts, which add up to " +
                     std::to_string(total));
    // 8 + 10 = 18, and with the closing 00 a header of 20 characters, the length recognise looks
    // for.
    const size_t tail = count_expected.size() + total_expected.size();
    c.expect(1, header, tail, "00", "the header does not end in 00 after its count and total");
    if (header.size() > tail + 2)
        c.add(1, tail + 3, "the header goes on after its count, total and 00");
}

// --- BCA -------------------------------------------------------------------

constexpr size_t kBcaRecordSize = 244;

void check_bca(Checker &c, Outcome &out, Bytes &bytes) {
    const size_t size = static_cast<size_t>(bytes.size());
    for (size_t at = 0; at < size;) {
        const sv piece = bytes.at(at, Bytes::kWindow);
        if (const size_t lf = piece.find('\n'); lf != sv::npos) {
            c.add(1, at + lf + 1, "a line end in a BCA file, which has none");
            break;
        }
        at += piece.size();
    }
    const sv start = bytes.at(0, 10);
    c.expect(1, start, 0, "BULKFILE02",
             "the file begins with '" + shown(start) + "' instead of BULKFILE02");

    // Detail records, 244 characters each, record type 0220, one after the
    // other from character 11.
    constexpr size_t kFirstDetail = 10;
    int64_t total = 0;
    bool amounts_read = true;
    std::string last_mid;
    size_t pos = kFirstDetail;
    // Ends at the first four characters that aren't 0220, or too near the end to hold them; what
    // stands at pos is then taken for the trailer.
    while (pos + 4 <= size && bytes.at(pos, 4) == "0220") {
        // Without a whole record neither the count nor the trailer's place is known, so the check
        // ends here.
        if (size - pos < kBcaRecordSize) {
            c.add(1, size + 1,
                  "the file ends inside a detail record (length " + std::to_string(size) + ")");
            return;
        }
        sv d = bytes.at(pos, kBcaRecordSize);
        // Characters 25 to 36 of the record: ten digits and 00, so 10000 is 000001000000. Only the
        // first ten go into the sum.
        sv amount = d.substr(24, 12);
        auto value = int32_decimal(amount.substr(0, 10));
        if (!value || amount.substr(10) != "00") {
            c.add(1, pos + 25,
                  "detail amount '" + shown(amount) + "' is not 10 decimal digits and 00");
            amounts_read = false;
        } else {
            total += *value;
        }
        // Copied, as d points into the window that the next read may replace.
        last_mid = d.substr(68, 15);
        pos += kBcaRecordSize;
    }
    const size_t n = (pos - kFirstDetail) / kBcaRecordSize;
    out.records = n;
    // Each detail is to carry the number of all details, not its own: with 3 of them, both fields
    // hold 000003 in every one. That number needs the first pass finished.
    const std::string count6 = zero_pad(static_cast<int64_t>(n), 6);
    for (size_t d = kFirstDetail; d < pos; d += kBcaRecordSize) {
        const sv detail = bytes.at(d, kBcaRecordSize);
        const std::string where = " of the detail record at character " + std::to_string(d + 1) +
                                  " does not match the " +
                                  plural(n, "detail record", "detail records");
        c.expect(1, detail, 36, count6,
                 "system trace number '" + shown(detail.substr(36, 6)) + "'" + where, d);
        c.expect(1, detail, 83, count6,
                 "invoice number '" + shown(detail.substr(83, 6)) + "'" + where, d);
    }

    if (pos >= size) {
        c.add(1, size + 1, "the trailer record (0500) is missing");
        return;
    }
    const size_t trailer_size = size - pos;
    const sv type = bytes.at(pos, 4);
    if (type != "0500") {
        c.add(1, pos + 1,
              "record type '" + shown(type) + "' is neither 0220 (detail) nor 0500 (trailer)");
        return;
    }
    // The widths are minimums, so the offsets below are summed up instead of fixed. With 1 to 999
    // details the count is at 33, the amount at 36, the reserved part at 62 and the length is 244;
    // without any, the merchant ID is missing and the figures are 18, 21, 47 and 229.
    const std::string sales_count = zero_pad(static_cast<int64_t>(n), 3);
    const std::string sales_amount = zero_pad(total, 10) + "00";
    const size_t mid_size = n > 0 ? 15 : 0;
    const size_t count_at = 4 + 8 + mid_size + 6;
    const size_t amount_at = count_at + sales_count.size();
    const size_t reserved_at = amount_at + sales_amount.size() + 6 + 4 + 4;
    const size_t length = reserved_at + 182;
    // The trailer as far as its fields go; a longer one is told by its size.
    const std::string t(bytes.at(pos, std::min(trailer_size, length)));
    if (trailer_size != length)
        c.add(1, pos + std::min(trailer_size, length) + 1,
              "file length " + std::to_string(size) + ": header, " +
                  plural(n, "detail record", "detail records") + " and the trailer make " +
                  std::to_string(pos + length));
    if (n > 0)
        c.expect(1, t, 12, last_mid,
                 "trailer merchant ID '" + shown(field(t, 12, 15)) +
                     "' differs from the last detail record's '" + shown(last_mid) + "'",
                 pos);
    c.expect(1, t, count_at, sales_count,
             "trailer sales count '" + shown(field(t, count_at, sales_count.size())) +
                 "' does not match the " + plural(n, "detail record", "detail records"),
             pos);
    if (amounts_read)
        c.expect(1, t, amount_at, sales_amount,
                 "trailer sales amount '" + shown(field(t, amount_at, sales_amount.size())) +
                     "' does not match the detail amounts, which add up to " +
                     std::to_string(total),
                 pos);
    sv reserved = field(t, reserved_at, 182);
    size_t bad = reserved.find_first_not_of(' ');
    if (bad != sv::npos)
        c.add(1, pos + reserved_at + bad + 1,
              "'" + shown(reserved.substr(bad, 1)) + "' in the trailer's reserved spaces");
}

// --- multi-bank --------------------------------------------------------------

constexpr size_t kSingleRecordWidth = 448;

// No count tells where the issuer lines end and the records begin; the length of the lines does,
// in one pass that leaves the first record's index for the counts after it.
void check_single(Checker &c, Outcome &out, Bytes &bytes, Lines &lines) {
    uint64_t content_size = bytes.size();
    const size_t nlines = lines_to_trailer(c, lines, content_size);
    if (nlines < 2) {
        c.add(1, static_cast<size_t>(content_size) + 1,
              "a multi-bank file has at least a header line and a trailer");
        return;
    }
    const sv header = lines[0];

    // Issuer lines follow the header: code 01 to 07 in order, a count above 0
    // and a total; record lines hold 448 characters each.
    size_t i = 1;
    int previous_code = 0;
    int64_t issuer_records = 0;
    size_t issuer_lines = 0;
    std::vector<std::pair<size_t, int64_t>> issuer_counts;  // line, count
    std::optional<size_t> first_record;
    lines.each(1, nlines - 1, [&](size_t line, sv t) {
        i = line;
        // With the list full the pass stops; the present line is taken as the first record so that
        // the subtraction after the loop has a value. Problems found from there on are dropped
        // anyway.
        if (c.full()) {
            if (!first_record)
                first_record = i;
            return false;
        }
        // The first line of 100 characters or more starts the records, and from then on every line
        // is one: a short line further down is a record of wrong length, not an issuer line.
        if (!first_record && t.size() >= 100)
            first_record = i;
        if (first_record) {
            if (t.size() != kSingleRecordWidth)
                c.add(i + 1, std::min(t.size(), kSingleRecordWidth) + 1,
                      "record line of " + std::to_string(t.size()) + " characters where " +
                          std::to_string(kSingleRecordWidth) + " belong");
            i = line + 1;
            return true;
        }
        ++issuer_lines;
        sv code = t.substr(0, 2);
        int number = code.size() == 2 && code[0] == '0' && code[1] >= '1' && code[1] <= '7'
                         ? code[1] - '0'
                         : 0;
        if (number == 0)
            c.add(i + 1, 1, "issuer line code '" + shown(code) + "' is not one of 01 to 07");
        else if (number <= previous_code)
            c.add(i + 1, 1,
                  "issuer line " + std::string(code) + " after issuer line 0" +
                      std::to_string(previous_code) + ", out of order");
        // An out-of-order code becomes the new mark too: after 03, 02, 04 only 02 is reported. An
        // invalid code leaves the mark alone.
        if (number != 0)
            previous_code = number;
        // digits_value alone would take fewer digits, so the width is tested as well; a count that
        // fails isn't kept for the sum.
        auto count = digits_value(field(t, 2, 6));
        if (field(t, 2, 6).size() < 6 || !count || *count == 0)
            c.add(i + 1, 3,
                  "issuer line count '" + shown(field(t, 2, 6)) +
                      "' is not a 6-digit number above 0");
        else
            issuer_counts.emplace_back(i + 1, *count);
        sv amount = field(t, 8, sv::npos);
        if (amount.size() < 9 || !padded_number(amount))
            c.add(i + 1, 9, "issuer line total '" + shown(amount) + "' is not a 9-digit number");
        i = line + 1;
        return true;
    });
    if (!first_record)
        first_record = i;
    // The trailer and the lines before the first record come off: a header, 2 issuer lines, 5
    // records and a trailer make 9 lines, first_record is 3, and 9 - 1 - 3 = 5.
    const size_t records = nlines - 1 - *first_record;
    out.records = records;

    const std::string count_expected = zero_pad(static_cast<int64_t>(records), 6);
    c.expect(1, header, 0, count_expected,
             "header count '" + shown(header.substr(0, 6)) + "' does not match the " +
                 plural(records, "record line", "record lines"));
    sv header_total = field(header, count_expected.size(), sv::npos);
    if (header_total.size() < 9 || !padded_number(header_total))
        c.add(1, count_expected.size() + 1,
              "header total '" + shown(header_total) + "' is not a 9-digit number");
    // The issuers' counts may add up to less than the records but not to more. With 5 record lines
    // and counts of 3 and 4, the sum is 7 at the second issuer line, which is reported, once.
    for (const auto &[line, count] : issuer_counts) {
        issuer_records += count;
        if (issuer_records > static_cast<int64_t>(records)) {
            c.add(line, 3,
                  "the issuer lines count " + std::to_string(issuer_records) +
                      " records up to here, more than the " +
                      plural(records, "record line", "record lines"));
            break;
        }
    }

    // Trailer: Kode_Operator, the issuer line count, the line count.
    const size_t tline = nlines;
    const sv t = lines[nlines - 1];
    if (t.empty()) {
        c.add(tline, 1, "the trailer is missing (the file ends with a line end)");
        return;
    }
    // Two digits of issuer lines and four of all lines, header and trailer included: 020009 for 9
    // lines, 2 of them issuer lines.
    const std::string icount_bank = zero_pad(static_cast<int64_t>(issuer_lines), 2);
    const std::string icount = zero_pad(static_cast<int64_t>(nlines), 4);
    const std::string tail = icount_bank + icount;
    if (t.size() < tail.size()) {
        c.add(tline, 1, "the trailer is shorter than its issuer count and line count");
        return;
    }
    const size_t at = t.size() - tail.size();
    sv found_bank = t.substr(at, icount_bank.size());
    sv found_count = t.substr(at + icount_bank.size());
    std::string hint;
    auto fb = digits_value(found_bank);
    auto fc = digits_value(found_count);
    // Both numbers are short by the same amount: 020009 where 3 issuer lines and 10 lines belong
    // lacks one in each. The hint is added to the first message only; both differences are still
    // reported.
    if (fb && fc && *fb < static_cast<int64_t>(issuer_lines) &&
        static_cast<int64_t>(issuer_lines) - *fb == static_cast<int64_t>(nlines) - *fc) {
        hint = " (" + plural(issuer_lines - *fb, "issuer did", "issuers did") +
               " not match the caller's totals when the file was written)";
    }
    c.expect(tline, t, at, icount_bank,
             "trailer issuer count '" + shown(found_bank) + "' does not match the " +
                 plural(issuer_lines, "issuer line", "issuer lines") + hint);
    c.expect(tline, t, at + icount_bank.size(), icount,
             "trailer line count '" + shown(found_count) + "' does not match the " +
                 plural(nlines, "line", "lines") + " of the file");
}

bool starts_with(sv s, sv prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

const char *layout_name(Layout layout) {
    switch (layout) {
        case Layout::BNI:
            return "BNI";
        case Layout::Mandiri:
            return "Mandiri";
        case Layout::BRI:
            return "BRI";
        case Layout::BCA:
            return "BCA";
        case Layout::Single:
            return "multi-bank";
        case Layout::Unknown:
            break;
    }
    return "unknown";
}

// Asks the path first, then the content: a settlement folder, the extension, the first bytes. The
// nearest folder wins, and the content isn't looked at once the path has told, so a file in the
// wrong folder is checked by that folder's rules.
Layout recognise(const fs::path &path, std::string_view content) {
    static const std::pair<const char *, Layout> folders[] = {
        {"SettlementBNI", Layout::BNI},
        {"SettlementMANDIRI", Layout::Mandiri},
        {"SettlementBRI", Layout::BRI},
        {"SettlementBCA", Layout::BCA},
        {"SettlementSingle", Layout::Single}};
    std::error_code ec;
    // A bare file name has no folder in it; made absolute, it gets those of the working directory.
    // On failure the path is used as given.
    fs::path absolute = fs::absolute(path, ec);
    if (ec)
        absolute = path;
    for (fs::path dir = absolute.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        const std::string name = dir.filename().string();
        for (const auto &[folder, layout] : folders)
            if (name == folder)
                return layout;
        // The root's parent is the root itself, so without this the walk would not end.
        if (dir == dir.parent_path())
            break;
    }
    const std::string ext = path.extension().string();
    if (ext == ".bri")
        return Layout::BRI;
    if (ext == ".txn")
        return Layout::BCA;
    if (starts_with(content, "H01"))
        return Layout::BNI;
    if (starts_with(content, "PREPAID"))
        return Layout::Mandiri;
    if (starts_with(content, "BULKFILE02"))
        return Layout::BCA;
    // Without a line end this is all of content. A BRI header is 8 + 10 + 2 = 20 digits, a
    // multi-bank header 6 + 9 = 15 characters.
    sv first = content.substr(0, content.find('\n'));
    if (first.size() == 20 && all_digits(first))
        return Layout::BRI;
    if (first.size() == 15 && padded_number(first))
        return Layout::Single;
    return Layout::Unknown;
}

namespace {

// Both check and verify_file come here, with the content in memory or in an open file. ReadFailure
// isn't caught, so it passes to the caller.
Outcome check_bytes(Layout layout, Bytes &bytes, sv daily_folder) {
    Outcome out;
    out.layout = layout;
    Checker c(out);
    // The layout checks rely on this: they take a first line or a first byte for granted. An empty
    // file of unknown layout goes on to the message for that.
    if (bytes.size() == 0 && layout != Layout::Unknown) {
        c.add(1, 1, "the file is empty");
        return out;
    }
    try {
        switch (layout) {
            case Layout::BNI: {
                Lines lines(bytes);
                check_bni(c, out, bytes, lines);
                break;
            }
            case Layout::Mandiri: {
                Lines lines(bytes);
                check_mandiri(c, out, lines, daily_folder);
                break;
            }
            case Layout::BRI: {
                Lines lines(bytes);
                check_bri(c, out, lines);
                break;
            }
            case Layout::BCA:
                check_bca(c, out, bytes);
                break;
            case Layout::Single: {
                Lines lines(bytes);
                check_single(c, out, bytes, lines);
                break;
            }
            case Layout::Unknown:
                c.add(1, 1, "not a settlement file of a known layout");
                break;
        }
    } catch (const TooLong &e) {
        // Found while the lines are counted, before any other problem.
        out.records = 0;
        out.problems.clear();
        c.add(e.line, kMaxLine + 1,
              "a line of more than " + std::to_string(kMaxLine) +
                  " characters, longer than any line of a settlement file: not checked further");
    }
    return out;
}

}  // namespace

Outcome check(Layout layout, std::string_view content, std::string_view daily_folder) {
    Bytes bytes(content);
    return check_bytes(layout, bytes, daily_folder);
}

std::string describe(const Outcome &outcome) {
    if (outcome.ok())
        return std::string("ok (") + layout_name(outcome.layout) + ", " +
               plural(outcome.records, "record", "records") + ")";
    if (outcome.problems.empty())
        return "not a settlement file of a known layout";
    // The first problem found, which need not be the one on the lowest line, since a check may
    // pass over the lines more than once.
    const Problem &p = outcome.problems.front();
    std::string text = std::string(layout_name(outcome.layout)) + ": line " +
                       std::to_string(p.line) + ", character " + std::to_string(p.character) +
                       ": " + p.what;
    if (outcome.problems.size() > 1)
        text +=
            " (and " + plural(outcome.problems.size() - 1, "more problem", "more problems") + ")";
    return text;
}

// The results with a third value of true are those where the file couldn't be read or was refused
// unread; a file read and found wrong leaves it out. Every way out after the opening closes the
// descriptor.
FileVerdict verify_file(const fs::path &path) {
    std::error_code ec;
    // Opened without waiting, so that a FIFO is refused rather than waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {false, std::string("can't read: ") + std::strerror(errno), true};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        return {false,
                folder ? "is a folder, not a settlement file"
                       : "is not a regular file (a FIFO, a device or a socket): not read",
                true};
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
        ::close(fd);
        return {false,
                std::to_string(st.st_size) +
                    " bytes, more than a settlement file can hold (1 GiB at most): not read",
                true};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here f owns the descriptor and fclose closes it, so close appears only where fdopen
    // failed. Reading goes through fd itself with pread, past f's buffer.
    std::FILE *f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return {false, std::string("can't read: ") + std::strerror(errno), true};
    }
    if (path.extension() == ".ok") {
        // A marker: empty, and standing beside its complete data file.
        std::fclose(f);
        fs::path data = path;
        data.replace_extension(".txt");
        const auto size = fs::file_size(path, ec);
        if (ec || size != 0)
            return {false, "marker file of " + std::to_string(size) + " bytes; markers are empty"};
        if (!fs::is_regular_file(data, ec))
            return {false, "marker without its data file " + data.filename().string()};
        return {true, "ok (marker of " + data.filename().string() + ")"};
    }
    // Read a window at a time, as often as the check passes over the file.
    Bytes bytes(fd, static_cast<uint64_t>(st.st_size));
    // Closes the file on each way out of what follows, a thrown ReadFailure included.
    struct Closer {
        std::FILE *f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    try {
        // The first bytes tell the layout where the folder and the extension
        // don't: a first line longer than these is none that tells one.
        const Layout layout = recognise(path, bytes.at(0, 4096));
        if (layout == Layout::Unknown)
            return {false,
                    "not a settlement file of a known layout (not below a Settlement folder, and "
                    "its content begins like none)"};
        std::error_code aec;
        // The folder directly holding the file; check_mandiri compares its name with the header's
        // date.
        const std::string daily = fs::absolute(path, aec).parent_path().filename().string();
        const Outcome outcome = check_bytes(layout, bytes, daily);
        return {outcome.ok(), describe(outcome)};
    } catch (const ReadFailure &) {
        // The problems found up to then are dropped: part of a file supports no verdict.
        return {false, "can't read: read error", true};
    }
}

}  // namespace corvane::verify
