// The least-work Mandiri and BRI files and the plain write with the durable
// steps of a call: straight system calls, one output buffer, every amount read
// before the first byte.
#include "least_work.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace bench {

namespace {

using sv = std::string_view;

// One call's daily folder and data file, by the steps the export takes.
class Durable {
  public:
    Durable(const char *writer_folder, const std::string &data_name, bool marker)
        : marker_(marker) {
        const std::string folder = std::string(writer_folder) + "/" + today_ddmmyyyy();
        struct stat st;
        if (::lstat(folder.c_str(), &st) != 0) {
            const bool writer_there = ::lstat(writer_folder, &st) == 0;
            if ((!writer_there && ::mkdir(writer_folder, 0777) != 0) ||
                ::mkdir(folder.c_str(), 0777) != 0 || !sync_folder(writer_folder) ||
                (!writer_there && !sync_folder(".")))
                return;
        }
        folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder_ < 0)
            return;
        base_ = data_name.substr(0, data_name.rfind('.'));
        if (marker_ && ::unlinkat(folder_, (base_ + ".ok").c_str(), 0) != 0 && errno != ENOENT)
            return;
        file_ = fresh(data_name);
    }
    ~Durable() {
        if (file_ >= 0)
            ::close(file_);
        if (folder_ >= 0)
            ::close(folder_);
    }
    bool ok() const { return file_ >= 0 && good_; }

    // Writes the bytes; with `writeback`, starts their way to the disk.
    void put(const char *bytes, size_t size, bool writeback) {
        for (size_t done = 0; good_ && done < size;) {
            const ssize_t n = ::write(file_, bytes + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            good_ = n > 0;
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        if (good_ && writeback && size != 0)
            ::sync_file_range(file_, static_cast<off_t>(written_), static_cast<off_t>(size),
                              SYNC_FILE_RANGE_WRITE);
        written_ += size;
    }

    // The data file flushed and closed, the folder flushed; the marker made
    // and flushed, the folder flushed again.
    bool finish() {
        if (!ok() || ::fsync(file_) != 0)
            return false;
        const int file = file_;
        file_ = -1;
        if (::close(file) != 0 || ::fsync(folder_) != 0)
            return false;
        if (!marker_)
            return true;
        const int marker = fresh(base_ + ".ok");
        const bool flushed = marker >= 0 && ::fsync(marker) == 0;
        return marker >= 0 && ::close(marker) == 0 && flushed && ::fsync(folder_) == 0;
    }

  private:
    static bool sync_folder(const char *path) {
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }
    // A new file in the folder in place of one under its name, never through
    // a link.
    int fresh(const std::string &name) const {
        if (::unlinkat(folder_, name.c_str(), 0) != 0 && errno != ENOENT)
            return -1;
        return ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
    }
    bool marker_;
    int folder_ = -1, file_ = -1;
    bool good_ = true;
    uint64_t written_ = 0;
    std::string base_;
};

// The output buffer of a least-work writer: lines formed in place, 1 MiB at
// a time handed to the file with its writeback started.
class Lines {
  public:
    explicit Lines(Durable &file) : file_(file), buffer_(kBlock + kLongest) {}
    // Room for a line of at most `size` bytes (up to kLongest).
    char *room(size_t size) {
        if (used_ + size > buffer_.size())
            flush();
        return buffer_.data() + used_;
    }
    void advance(size_t size) {
        used_ += size;
        if (used_ >= kBlock)
            flush();
    }
    void append(sv bytes) {
        if (bytes.size() > kLongest) {
            flush();
            file_.put(bytes.data(), bytes.size(), true);
            return;
        }
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        advance(bytes.size());
    }
    void flush() {
        file_.put(buffer_.data(), used_, true);
        used_ = 0;
    }
    static constexpr size_t kLongest = size_t{64} << 10;

  private:
    static constexpr size_t kBlock = size_t{1} << 20;
    Durable &file_;
    std::vector<char> buffer_;
    size_t used_ = 0;
};

// Decimal of value zero-padded to width (zeros in front of a minus sign).
char *padded(int64_t value, size_t width, char *at) {
    char digits[24];
    const char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const size_t n = static_cast<size_t>(end - digits);
    for (size_t k = n; k < width; ++k)
        *at++ = '0';
    std::memcpy(at, digits, n);
    return at + n;
}

std::string padded(int64_t value, size_t width) {
    char buf[48];
    return std::string(buf, padded(value, width, buf));
}

constexpr std::array<uint8_t, 256> kHex = [] {
    std::array<uint8_t, 256> v{};
    v.fill(16);
    for (int c = 0; c < 10; ++c)
        v['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c)
        v['a' + c] = v['A' + c] = static_cast<uint8_t>(10 + c);
    return v;
}();

// An eight-character field, its byte groups in reverse order, as a signed
// 32-bit value; false where a character is no hexadecimal digit.
bool reversed_hex(const char *field, int32_t &value) {
    uint32_t v = 0;
    unsigned bad = 0;
    for (int group = 3; group >= 0; --group) {
        const uint8_t hi = kHex[static_cast<uint8_t>(field[2 * group])];
        const uint8_t lo = kHex[static_cast<uint8_t>(field[2 * group + 1])];
        bad |= hi | lo;
        v = v << 8 | static_cast<uint32_t>(hi << 4 | lo);
    }
    value = static_cast<int32_t>(v);
    return bad < 16;
}

constexpr size_t kAmount = 46, kLast = 54, kWidth = 8;  // 0-based starts of the fields

// Letters a-z of sixteen bytes in upper case.
__m128i fold16(__m128i x) {
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('z' + 1)));
    return _mm_sub_epi8(x, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
}

// Every occurrence of the eight folded characters of `pattern` in
// folded[0, n), left to right, none overlapping the one before, overwritten
// by `decimal` in line (and in folded); folded has 32 bytes of room past n.
void replace_all(char *folded, size_t n, const char *pattern, const char *decimal, char *line,
                 bool into_folded) {
    const __m128i p0 = _mm_set1_epi8(pattern[0]), p1 = _mm_set1_epi8(pattern[1]);
    size_t next = 0;
    for (size_t base = 0; base + kWidth <= n; base += 16) {
        const auto *at = reinterpret_cast<const __m128i *>(folded + base);
        const __m128i one = _mm_loadu_si128(reinterpret_cast<const __m128i *>(folded + base + 1));
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(at), p0), _mm_cmpeq_epi8(one, p1))));
        for (; bits != 0; bits &= bits - 1) {
            const size_t k = base + static_cast<size_t>(__builtin_ctz(bits));
            if (k + kWidth > n || k < next || std::memcmp(folded + k, pattern, kWidth) != 0)
                continue;
            std::memcpy(line + k, decimal, kWidth);
            if (into_folded)
                std::memcpy(folded + k, decimal, kWidth);
            next = k + kWidth;
        }
    }
}

}  // namespace

std::string today_ddmmyyyy() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d%02d%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    return buf;
}

bool durable_plain(const char *writer_folder, const std::string &data_name, bool marker,
                   const std::string &bytes) {
    Durable file(writer_folder, data_name, marker);
    if (!file.ok())
        return false;
    file.put(bytes.data(), bytes.size(), false);
    return file.finish();
}

namespace {

// Mandiri: the total of the amount fields, every field of both kinds
// checked; false on a record that is not a usual one or does not convert.
bool mandiri_total(const CorvaneReport &Report, int64_t &total) {
    for (int32_t i = 0; i < Report.count; ++i) {
        const char *record = Report.lines[i];
        int32_t amount, last;
        const size_t n = std::strlen(record);
        if (n < kLast + kWidth || n + 2048 > Lines::kLongest ||
            !reversed_hex(record + kAmount, amount) || !reversed_hex(record + kLast, last) ||
            amount < 0 || amount > 99999999 || last < 0 || last > 99999999)
            return false;
        total += amount;
    }
    return true;
}

// One Mandiri record line: the record with both fields' texts replaced by
// their decimals wherever they occur, the shift, the sequence number, 0x03 and
// the line end.
void mandiri_line(const char *record, sv ShiftID, int64_t sequence, Lines &out) {
    const size_t n = std::strlen(record);
    char *line = out.room(n + ShiftID.size() + 32);
    std::memcpy(line, record, n);
    alignas(16) char folded[Lines::kLongest + 32];
    std::memcpy(folded, record, n);
    std::memset(folded + n, 0, 32);
    for (size_t at = 0; at < n; at += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(folded + at),
                         fold16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(folded + at))));
    char amount[kWidth], last[kWidth], amount_dec[kWidth + 1], last_dec[kWidth + 1];
    std::memcpy(amount, folded + kAmount, kWidth);
    std::memcpy(last, folded + kLast, kWidth);
    int32_t a, l;
    reversed_hex(record + kAmount, a);
    reversed_hex(record + kLast, l);
    padded(a, kWidth, amount_dec);
    padded(l, kWidth, last_dec);
    replace_all(folded, n, amount, amount_dec, line, true);
    replace_all(folded, n, last, last_dec, line, false);
    char *end = line + n;
    std::memcpy(end, ShiftID.data(), ShiftID.size());
    end = padded(sequence, 6, end + ShiftID.size());
    *end++ = '\x03';
    *end++ = '\n';
    out.advance(static_cast<size_t>(end - line));
}

}  // namespace

bool least_work_mandiri(const char *InstID, const char *ShiftID, const char *TerminalID,
                        const char *DateTimeTrx, const char *DateTimeSettle,
                        const CorvaneReport &Report) {
    const sv settle = DateTimeSettle, terminal = TerminalID;
    std::string base =
        std::string(InstID) + ShiftID + TerminalID + "01" + DateTimeTrx + DateTimeSettle;
    for (size_t position : {2, 10, 12})
        base.append(settle.substr(std::min(settle.size(), position - 1), 1));
    base.append(terminal.substr(std::min<size_t>(terminal.size(), 7), 1));
    Durable file("SettlementMANDIRI", base + ".txt", true);
    if (!file.ok())
        return false;
    int64_t total = 0;
    if (std::strlen(ShiftID) > 1024 || !mandiri_total(Report, total))
        return false;  // the file stays empty
    Lines out(file);
    const int64_t count = Report.count;
    out.append("PREPAID" + padded(count + 2, 8) + padded(total, 12) + ShiftID + InstID +
               today_ddmmyyyy() + "\x03\n");
    for (int32_t i = 0; i < Report.count; ++i)
        mandiri_line(Report.lines[i], ShiftID, i + 1, out);
    out.append(std::string(InstID) + padded(count, 8) + "\x03\n");
    out.flush();
    return file.finish();
}

bool least_work_bri(const char *ProcCode, const char *MerchantID, const char *DateTimeSettle,
                    const char *BatchSettle, const CorvaneReport &Report) {
    const std::string name = std::string(ProcCode) + "_" + MerchantID + "_" + DateTimeSettle + "_" +
                             BatchSettle + ".bri";
    Durable file("SettlementBRI", name, false);
    if (!file.ok())
        return false;
    int64_t total = 0;
    for (int32_t i = 0; i < Report.count; ++i) {
        const char *record = Report.lines[i];
        int32_t amount = 0;
        if (std::strlen(record) < 36)
            return false;
        const auto [stop, error] = std::from_chars(record + 28, record + 36, amount);
        if (error != std::errc() || stop != record + 36)
            return false;  // the file stays empty
        total += amount;
    }
    Lines out(file);
    out.append(padded(Report.count, 8) + padded(total, 10) + "00\n");
    for (int32_t i = 0; i < Report.count; ++i) {
        const char *record = Report.lines[i];
        const size_t n = std::strlen(record);
        if (n >= Lines::kLongest) {
            out.append(sv(record, n));
            out.append("\n");
            continue;
        }
        char *line = out.room(n + 1);
        std::memcpy(line, record, n);
        line[n] = '\n';
        out.advance(n + 1);
    }
    out.flush();
    return file.finish();
}

}  // namespace bench
