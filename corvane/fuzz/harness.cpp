// The fuzz targets' common ground: a fuzz input read as an export's
// arguments and report list, and what every target checks after its call.
#include "harness.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>

namespace corvane::fuzz {

namespace fs = std::filesystem;

namespace {

constexpr char kNullMarker[] = "\x7f";
// Fills the whole message buffer before a call, the part offered to the export as well as the
// spare bytes after it, so any write of a different byte shows up when compared.
constexpr unsigned char kCanary = 0xA5;
// Spare bytes kept past the size told to the export. With a message size of 0 the buffer still
// holds these 16, and a write into them is reported.
constexpr size_t kCanaryBytes = 16;

// The local day of now, formed again only when the second has changed.
const std::string &today() {
    // The returned reference is to this one string, which a later call may rewrite, so a caller
    // that needs two readings must copy each.
    static std::time_t last = -1;
    static std::string day;
    const std::time_t now = std::time(nullptr);
    if (now == last)
        return day;
    last = now;
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    day = buf;
    return day;
}

}  // namespace

// The backslash is escaped too, as \x5c, so a literal backslash in the data can't be mistaken for
// the start of an escape. Reading the bytes as unsigned keeps 0x80 and above at two hexadecimal
// digits.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Pads on the left and never shortens: "7" at width 3 gives "007", while "1234" at width 3 comes
// back whole.
std::string zero_pad(std::string_view s, size_t width) {
    std::string out;
    if (s.size() < width)
        out.assign(width - s.size(), '0');
    out.append(s);
    return out;
}

// A minus sign counts towards the width and the zeros go in front of it, so -5 at width 4 gives
// "00-5".
std::string zero_pad(int64_t v, size_t width) {
    return zero_pad(std::to_string(v), width);
}

// A start outside the text gives an empty view, and a range running past the end is shortened:
// cut("abcdef", 5, 8) gives "ef". Testing first against 0 keeps first - 1 from wrapping round.
std::string_view cut(std::string_view s, size_t first, size_t last) {
    if (first == 0 || first > s.size() || last < first)
        return {};
    return s.substr(first - 1, last - first + 1);
}

// No records give a total of 0. A record that ends inside the range contributes the digits it has:
// with range 29 to 36, a record of 31 characters is read as a three-digit amount.
std::optional<int64_t> digit_total(const std::vector<std::string_view> &records, size_t first,
                                   size_t last) {
    int64_t total = 0;
    for (auto record : records) {
        std::string_view field = cut(record, first, last);
        int32_t value = 0;
        // from_chars would take a leading minus sign, so the digits are tested apart from it. It
        // is still needed for the range: "2147483648" is all digits but doesn't fit 32 bits and
        // yields nullopt.
        bool digits = !field.empty() && field.find_first_not_of("0123456789") == field.npos;
        auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
        if (!digits || ec != std::errc() || end != field.data() + field.size())
            return std::nullopt;
        total += value;
    }
    return total;
}

// The limit of eight digits means no bit is shifted out on the left. "fF" gives 15, then 15 * 16 +
// 15 = 255. The pattern is unsigned, so a caller wanting a signed amount converts it.
std::optional<uint32_t> hex_bits(std::string_view digits) {
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    uint32_t bits = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
        if (d < 0)
            return std::nullopt;
        bits = bits << 4 | static_cast<uint32_t>(d);
    }
    return bits;
}

bool safe_base_name(std::string_view name) {
    // The bytes a base name may not hold, looked up by value.
    static const auto refused = [] {
        // Built once, on the first call. Control characters, 0x7F and the listed punctuation are
        // refused; bytes from 0x80 up pass, and so does an empty name.
        std::array<bool, 256> table{};
        for (unsigned c = 0; c < 0x20; ++c)
            table[c] = true;
        table[0x7F] = true;
        for (unsigned char c : std::string_view("/\\:*?\"<>|"))
            table[c] = true;
        return table;
    }();
    for (unsigned char c : name)
        if (refused[c])
            return false;
    return true;
}

void fail(const std::string &what) {
    std::fprintf(stderr, "corvane fuzz finding: %s\n", what.c_str());
    std::fflush(stderr);
    files::clean_up();  // abort runs no exit handler
    std::abort();
}

void expect(bool ok, const char *what) {
    if (!ok)
        fail(what);
}

void expect_bytes(std::string_view actual, std::string_view expected, const std::string &what) {
    if (actual == expected)
        return;
    // When one text is the beginning of the other, the scan stops at the shorter one's end and
    // reports that offset.
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    // The excerpts start up to 40 bytes before the difference and hold up to 80 bytes: a
    // difference at 100 shows bytes 60 to 139. The start never exceeds either length, so substr
    // can't throw.
    size_t from = at > 40 ? at - 40 : 0;
    fail(what + ": differs at byte " + std::to_string(at) + " (file " +
         std::to_string(actual.size()) + " bytes, expected " + std::to_string(expected.size()) +
         ")\n  file:     ..." + printable(actual.substr(from, 80)) + "\n  expected: ..." +
         printable(expected.substr(from, 80)));
}

void expect_verified(corvane::verify::Layout layout, std::string_view content, std::string_view day,
                     size_t records) {
    const auto outcome = corvane::verify::check(layout, content, day);
    if (!outcome.ok())
        fail(std::string("corvane verify refuses the ") + corvane::verify::layout_name(layout) +
             " file: " + corvane::verify::describe(outcome));
    // The check isn't told how many records were passed, so its own count is compared here as
    // well.
    if (outcome.records != records)
        fail("corvane verify counts " + std::to_string(outcome.records) + " records, not " +
             std::to_string(records));
}

// One copy of the input holds every text, each field ending in the zero
// that stands for its newline (or after the last field); the fields as
// views into it.
std::vector<std::string_view> FuzzCall::copy_fields() {
    // The views and pointers formed later point into this buffer, so it must reach its full length
    // before the first is taken and must not grow or be reassigned afterwards.
    texts_.reserve(input_.size() + 1);
    texts_.assign(input_);
    texts_.push_back('\0');
    std::vector<std::string_view> fields;
    char *const all = texts_.data();
    const size_t size = input_.size();
    // Texts cross the interface zero-terminated: a zero byte ends the field.
    // Most inputs hold none, and their fields end at their newlines.
    const bool zeros = std::memchr(all, '\0', size) != nullptr;
    // An empty line is a field but a final newline doesn't open another: "a\n\nb" gives "a", ""
    // and "b", while "a\n" gives only "a". An empty input has no fields.
    for (size_t at = 0; at < size;) {
        const void *newline = std::memchr(all + at, '\n', size - at);
        const size_t end =
            newline ? static_cast<size_t>(static_cast<const char *>(newline) - all) : size;
        all[end] = '\0';
        size_t length = end - at;
        // The field is cut at its first zero, but the next still starts after the newline: "ab", a
        // zero and "cd" on one line is read as "ab". The skipped bytes stay in the buffer and are
        // compared after the call too.
        if (zeros)
            if (const void *zero = std::memchr(all + at, '\0', length))
                length = static_cast<size_t>(static_cast<const char *>(zero) - (all + at));
        fields.emplace_back(all + at, length);
        at = end + 1;
    }
    // Taken after the newlines have become zeros, so that a later difference can only come from
    // the call.
    texts_before_ = texts_;
    return fields;
}

FuzzCall::FuzzCall(const uint8_t *data, size_t size, size_t text_args, bool with_totals)
    : input_(reinterpret_cast<const char *>(data), size) {
    const std::vector<std::string_view> fields = copy_fields();
    // It points at the zero added after the input, so its data() is a valid empty C string. A
    // missing argument is therefore passed as "", not as NULL.
    const std::string_view none(texts_.data() + size, 0);  // a missing field: ""
    size_t next = 0;
    const std::string_view options = next < fields.size() ? fields[next] : none;
    ++next;
    args_.reserve(text_args);
    for (size_t i = 0; i < text_args; ++i, ++next) {
        const std::string_view field = next < fields.size() ? fields[next] : none;
        // The view of a NULL argument is empty like that of an empty field; only this flag tells
        // them apart when the pointers are formed.
        null_args_.push_back(field == kNullMarker);
        args_.push_back(field == kNullMarker ? std::string_view() : field);
    }
    if (with_totals) {
        std::string line(next < fields.size() ? fields[next] : none);
        ++next;
        std::istringstream in(line);
        std::string piece;
        // strtoll stops at the first character it can't use and gives 0 for none, so "12x,,7" is
        // read as 12, 0, 7, and the resize fills the rest with zeros. Pieces after the fourteenth
        // are ignored.
        while (totals_.size() < 14 && std::getline(in, piece, ','))
            totals_.push_back(std::strtoll(piece.c_str(), nullptr, 10));
        totals_.resize(14, 0);
    }
    // On a short input next has already passed the number of fields; the min keeps the unsigned
    // subtraction at 0 instead of wrapping to a huge reservation.
    lines_.reserve(fields.size() - std::min(next, fields.size()));
    null_lines_.reserve(lines_.capacity());
    for (; next < fields.size(); ++next) {
        null_lines_.push_back(fields[next] == kNullMarker);
        lines_.push_back(fields[next] == kNullMarker ? std::string_view() : fields[next]);
    }

    for (size_t i = 0; i < options.size(); ++i) {
        switch (options[i]) {
            case 'R':
                null_report_ = true;
                break;
            case 'C':
                // Only a mark at this point. The count actually passed is set below, once the
                // options have all been read.
                report_.count = -1;
                break;
            case 'L':
                lines_missing_ = true;
                break;
            case 'T':
                auto_totals_ = true;
                break;
            case 'M':
                null_message_ = true;
                break;
            case 'm': {
                // At most four digits are taken, so the size stays below 10000: "m12345" gives
                // 1234 and the 5 is then skipped as an unknown option. An "m" without digits gives
                // 0. Stepping i back to the last digit lets the loop go on with the next option.
                size_t n = 0, j = i + 1;
                while (j < options.size() && j < i + 5 && options[j] >= '0' && options[j] <= '9')
                    n = n * 10 + static_cast<size_t>(options[j++] - '0');
                message_size_ = n;
                i = j - 1;
                break;
            }
            default:
                break;
        }
    }

    for (size_t i = 0; i < args_.size(); ++i)
        arg_ptrs_.push_back(null_args_[i] ? nullptr : args_[i].data());
    line_ptrs_.reserve(lines_.size());
    for (size_t i = 0; i < lines_.size(); ++i)
        line_ptrs_.push_back(null_lines_[i] ? nullptr : lines_[i].data());
    if (report_.count < 0) {
        // Below zero for every list: no lines give -1, three lines give -4. The line pointers stay
        // real, and this case wins when the options ask for missing lines too.
        report_.count = -1 - static_cast<int32_t>(lines_.size());
        report_.lines = line_ptrs_.data();
    } else if (lines_missing_) {
        // At least 1, because a NULL array with a count of 0 would be a valid empty list rather
        // than an unreadable one.
        report_.count = static_cast<int32_t>(std::max<size_t>(lines_.size(), 1));
        report_.lines = nullptr;
    } else {
        report_.count = static_cast<int32_t>(lines_.size());
        report_.lines = line_ptrs_.empty() ? nullptr : line_ptrs_.data();
    }
    message_.assign(message_size_ + kCanaryBytes, static_cast<char>(kCanary));
}

FuzzCall::~FuzzCall() {
    files::prepare();  // nothing of the call stays behind it
}

const char *FuzzCall::arg(size_t i) const {
    return arg_ptrs_[i];
}

std::string_view FuzzCall::text(size_t i) const {
    return args_[i];
}

std::optional<std::string> FuzzCall::message_written() const {
    // Checked before anything else, so an overrun is found even when the buffer was not passed or
    // the text inside it looks right. This relies on run() having saved the earlier contents for
    // the comparison below.
    for (size_t i = message_size_; i < message_.size(); ++i)
        expect(static_cast<unsigned char>(message_[i]) == kCanary,
               "ValidationMessage written beyond its size");
    if (message_ == message_before_)
        return std::nullopt;
    expect(!null_message_ && message_size_ > 0, "ValidationMessage written though not passed");
    auto end = std::find(message_.begin(), message_.begin() + message_size_, '\0');
    // The zero must lie within the size passed, so a buffer of 256 holds a text of at most 255
    // bytes.
    expect(end != message_.begin() + message_size_, "ValidationMessage not zero-terminated");
    return std::string(message_.begin(), end);
}

int32_t FuzzCall::run(const std::function<int32_t()> &call, int32_t max_result) {
    files::prepare();
    // This copies only the count and the array's address. The pointers in the array and the bytes
    // they lead to are compared separately after the call.
    report_before_ = report_;
    message_before_ = message_;
    // The day is read on both sides of the call because midnight may pass during it; settled()
    // accepts a folder named for either.
    day_before_ = today();
    int32_t result = call();
    day_after_ = today();

    if (result < 0 || result > max_result)
        fail("result " + std::to_string(result) + " is not one the export returns");
    expect(texts_unchanged(), "the bytes of the caller's texts or report lines changed");
    expect(pointers_unchanged(arg_ptrs_, args_, null_args_), "the caller's texts changed");
    expect(pointers_unchanged(line_ptrs_, lines_, null_lines_) &&
               report_.count == report_before_.count && report_.lines == report_before_.lines,
           "the caller's report list changed");
    return result;
}

// Every byte of the texts still reads as it was formed from the input before
// the call, each newline as the zero that ends its field.
bool FuzzCall::texts_unchanged() const {
    return texts_ == texts_before_;
}

// The pointers passed still point at the texts they were formed from.
bool FuzzCall::pointers_unchanged(const std::vector<const char *> &pointers,
                                  const std::vector<std::string_view> &texts,
                                  const std::vector<char> &null) {
    if (pointers.size() != texts.size())
        return false;
    // Each entry must hold the very address passed, so a pointer replaced by one to an equal text
    // elsewhere still counts as a change.
    for (size_t i = 0; i < texts.size(); ++i)
        if (pointers[i] != (null[i] ? nullptr : texts[i].data()))
            return false;
    return true;
}

const std::string *FuzzCall::settled(int32_t result, std::string_view folder,
                                     const std::string &base, std::string_view ext, bool marker) {
    const Tree &tree = files::left();
    const std::set<std::string> &dirs = tree.folders;
    const std::map<std::string, std::string> &files = tree.files;
    if (bad_list() || !safe_base_name(base)) {
        expect(result == 1, "refused input did not return 1");
        // Returning 1 isn't enough: a refused call must be turned away before it creates even the
        // writer's folder.
        if (!dirs.empty() || !files.empty())
            fail("refused input (list or base name \"" + printable(base) + "\") created " +
                 printable(dirs.empty() ? files.begin()->first : *dirs.begin()));
        return nullptr;
    }

    // Only the writer's folder, one daily folder below it and files in that.
    day_.clear();
    for (const auto &d : dirs) {
        if (d == folder)
            continue;
        // With folder "SettlementBNI", the path "SettlementBNI/DDMMYYYY" leaves the day to
        // compare. "SettlementBNIx" fails for want of the slash, and a folder deeper down fails
        // because its remainder is not a day.
        std::string_view rest(d);
        if (rest.size() <= folder.size() || rest.substr(0, folder.size()) != folder ||
            rest[folder.size()] != '/')
            fail("folder outside the writer's folder: " + printable(d));
        rest.remove_prefix(folder.size() + 1);
        if (rest != day_before_ && rest != day_after_)
            fail("daily folder is not the day of the call: " + printable(d));
        expect(day_.empty(), "two daily folders");
        day_ = std::string(rest);
    }
    if (!files.empty() && day_.empty())
        fail("file outside a daily folder: " + printable(files.begin()->first));
    const std::string prefix = std::string(folder) + "/" + day_ + "/";
    const std::string data = prefix + base + std::string(ext);
    const std::string ok = prefix + base + ".ok";
    // A marker file is tolerated only for writers that make one; for the others a .ok file is as
    // unexpected as any stray name.
    for (const auto &file : files)
        if (file.first != data && !(marker && file.first == ok))
            fail("unexpected file " + printable(file.first) + " (data file " + printable(data) +
                 ")");

    // A failed write may leave its folders and even a data file behind, but not the marker.
    // Whether the failure was justified is for the target to judge from the NULL.
    if (result == 1) {
        expect(!files.count(ok), "marker left beside a failed data file");
        return nullptr;
    }
    // Reached for results other than 1, which must have left the data file and, where the writer
    // makes one, its empty marker.
    if (files.count(data) != 1)
        fail("no data file named " + printable(data));
    if (marker) {
        if (files.count(ok) != 1)
            fail("no marker named " + printable(ok));
        expect(files.at(ok).empty(), "marker is not empty");
    }
    return &files.at(data);
}

}  // namespace corvane::fuzz
