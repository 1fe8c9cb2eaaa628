// Mandiri settlement file: the records' two byte-swapped hexadecimal amount
// fields rewritten as decimal, a header with the line count and total, one
// line per record with shift and sequence number, and a trailer. Every line
// ends with 0x03 0x0A. All amounts are read and checked before the first line
// is written; each record is then rewritten as its line is formed, so the
// call needs no copy of the whole list. In the usual record both fields are
// eight characters wide and their decimal texts are too: the record is then
// copied into the file's buffer once and every occurrence is overwritten
// there, as nothing moves.
#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <memory>
#include <new>

#include "writers.h"

namespace corvane {

namespace {

// Value of a hexadecimal digit, -1 for any other character.
struct HexDigits {
    signed char value[256];
    constexpr HexDigits() : value() {
        for (int c = 0; c < 256; ++c)
            value[c] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                       : -1);
    }
};
constexpr HexDigits kHexDigits;

int hex_digit(char c) {
    return kHexDigits.value[static_cast<unsigned char>(c)];
}

// Letters folded to upper case, everything else unchanged.
char fold(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A buffer that keeps its room from one record to the next.
class Scratch {
  public:
    char *room(size_t n) {
        if (n > size_) {
            data_ = std::make_unique<char[]>(n);
            size_ = n;
        }
        return data_.get();
    }

  private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
};

// Bytes read beyond the end of a folded copy by the search.
constexpr size_t kFoldedPadding = 16;

// Writes s to out with every occurrence of pattern (1 to 8 characters, no NUL;
// letter case ignored) replaced, left to right, without scanning what was
// just inserted; returns the end of what was written. out has room for
// s.size() + (s.size() / pattern.size() + 1) * replacement.size() bytes. The
// search runs over a folded copy of s (same positions), padded with NULs.
char *replace_all(sv s, sv pattern, sv replacement, Scratch &scratch, char *out) {
    const size_t n = s.size(), m = pattern.size();
    const char *src = s.data();
    char *f = scratch.room(n + kFoldedPadding);
    for (size_t i = 0; i < n; ++i)
        f[i] = fold(src[i]);
    std::memset(f + n, 0, kFoldedPadding);
    char want_bytes[8] = {}, mask_bytes[8] = {};
    for (size_t i = 0; i < m; ++i) {
        want_bytes[i] = fold(pattern[i]);
        mask_bytes[i] = static_cast<char>(0xFF);
    }
    uint64_t want, mask;
    std::memcpy(&want, want_bytes, 8);
    std::memcpy(&mask, mask_bytes, 8);
    // Candidate at `at` (at + m <= n): all m folded characters match. Reads
    // eight bytes, within the padding.
    auto matches = [&](size_t at) {
        uint64_t window;
        std::memcpy(&window, f + at, 8);
        return (window & mask) == want;
    };
    auto emit = [&](const char *from, size_t len) {
        std::memcpy(out, from, len);
        out += len;
    };
    size_t copied = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen positions at a time: a bit is set where the first character and
    // one other match (the first that differs from it, so that a run of
    // zeros rarely makes a candidate); those candidates are compared whole.
    if (m <= n) {
        size_t other = 1;
        while (other < m && want_bytes[other] == want_bytes[0])
            ++other;
        if (other == m)
            other = m - 1;
        const __m128i first = _mm_set1_epi8(want_bytes[0]);
        const __m128i second = _mm_set1_epi8(want_bytes[other]);
        for (; i + m <= n; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + i + other));
            unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
            while (bits != 0) {
                const size_t at = i + static_cast<size_t>(__builtin_ctz(bits));
                bits &= bits - 1;
                if (at + m > n)
                    break;
                if (at < copied || !matches(at))
                    continue;
                emit(src + copied, at - copied);
                emit(replacement.data(), replacement.size());
                copied = at + m;
            }
        }
        i = n;  // every position has been looked at
    }
#endif
    while (i + m <= n) {
        if (!matches(i)) {
            ++i;
            continue;
        }
        emit(src + copied, i - copied);
        emit(replacement.data(), replacement.size());
        i += m;
        copied = i;
    }
    emit(src + copied, n - copied);
    return out;
}

#if defined(__SSE2__)
// Letters a-z of sixteen bytes folded to upper case, other bytes unchanged.
inline __m128i fold16(__m128i x) {
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('z' + 1)));
    return _mm_sub_epi8(x, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
}

// replace_all for an eight-character pattern and an eight-character
// replacement, the text searched at `from` and rewritten at `to`, which holds
// a copy of it (the same place for a rewrite in place): every occurrence in
// the n >= 24 characters, left to right and letter case ignored, overwritten
// at `to`, without searching what was just written. As nothing moves, a
// position at or past the end of the last replacement still holds the text
// searched, so the search sees what replace_all's does. Reads nothing
// outside the n characters.
void replace8(const char *from, char *to, size_t n, sv pattern, sv replacement) {
    const char head = fold(pattern[0]);
    size_t other = 1;  // as in replace_all
    while (other < 7 && fold(pattern[other]) == head)
        ++other;
    const __m128i want = fold16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pattern.data())));
    const __m128i first = _mm_set1_epi8(head);
    const __m128i second = _mm_set1_epi8(fold(pattern[other]));
    auto load = [from](size_t at) {
        return fold16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at)));
    };
    size_t next = 0;  // where the next occurrence may start
    // Candidates of the sixteen positions from `base` on, those below `skip`
    // left out.
    auto look = [&](size_t base, size_t skip) {
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpeq_epi8(load(base), first), _mm_cmpeq_epi8(load(base + other), second))));
        bits &= ~0u << (skip - base);
        while (bits != 0) {
            const size_t at = base + static_cast<size_t>(__builtin_ctz(bits));
            bits &= bits - 1;
            if (at + 8 > n)
                break;
            if (at < next)
                continue;
            const __m128i window =
                fold16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(from + at)));
            if ((_mm_movemask_epi8(_mm_cmpeq_epi8(window, want)) & 0xFF) != 0xFF)
                continue;
            std::memcpy(to + at, replacement.data(), 8);
            next = at + 8;
        }
    };
    size_t i = 0;
    for (; i + other + 16 <= n; i += 16)
        look(i, i);
    // The last positions: sixteen that end where the text does, the ones
    // already looked at left out.
    if (i + 8 <= n)
        look(n - 16 - other, i);
}
#endif

// Two decimal digits of every value below 100.
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text() {
        for (int v = 0; v < 100; ++v) {
            text[2 * v] = static_cast<char>('0' + v / 10);
            text[2 * v + 1] = static_cast<char>('0' + v % 10);
        }
    }
};
constexpr DigitPairs kDigitPairs;

// The four decimal digits of a value below 10000, zero-padded, at out.
inline void put4(uint32_t v, char *out) {
    std::memcpy(out, kDigitPairs.text + 2 * (v / 100), 2);
    std::memcpy(out + 2, kDigitPairs.text + 2 * (v % 100), 2);
}

// Room replace_all needs for its output.
size_t replaced_room(size_t n, size_t m, size_t r) {
    return n + (n / m + 1) * r;
}

// The decimal text of a value, zero-padded to 8 characters (the zeros go in
// front of a minus sign, so -1 reads 000000-1).
sv padded_decimal(int32_t value, char (&buf)[16]) {
    if (value >= 0 && value <= 99999999) {  // eight digits
        const auto v = static_cast<uint32_t>(value);
        put4(v / 10000, buf);
        put4(v % 10000, buf + 4);
        return sv(buf, 8);
    }
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    size_t n = static_cast<size_t>(end - digits), pad = n < 8 ? 8 - n : 0;
    std::memset(buf, '0', pad);
    std::memcpy(buf + pad, digits, n);
    return sv(buf, pad + n);
}

// What the totals pass learns of a record and its line uses again: its
// length and both amounts.
struct Kept {
    uint32_t length;
    int32_t amount, last_amount;
};

// Checks that both amount fields of every record convert and adds the first
// to Amt. Throws WriteFailure on a field that does not convert, before
// anything is written. Where Keep is given, each record's length and amounts
// go there, so that a record is measured and read once (a record whose
// length does not fit is kept as UINT32_MAX, to be read again).
void Generate_Total(const Records &Report, int64_t &Amt, Kept *Keep) {
    for (size_t i = 0; i < Report.size(); ++i) {
        sv record = Report[i];
        const int32_t amount = HexToDecStr(cut(record, 47, 54));
        const int32_t last_amount = HexToDecStr(cut(record, 55, 62));
        Amt += amount;
        if (Keep != nullptr)
            Keep[i] = {
                record.size() < UINT32_MAX ? static_cast<uint32_t>(record.size()) : UINT32_MAX,
                amount, last_amount};
    }
}

// Six-digit zero-padded sequence number (longer when it needs more digits),
// written at out; returns the end.
char *put_sequence(size_t n, char *out) {
    if (n < 1000000) {
        const auto v = static_cast<uint32_t>(n);
        std::memcpy(out, kDigitPairs.text + 2 * (v / 10000), 2);
        put4(v % 10000, out + 2);
        return out + 6;
    }
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    size_t len = static_cast<size_t>(end - digits);
    if (len < 6) {
        std::memset(out, '0', 6 - len);
        out += 6 - len;
    }
    std::memcpy(out, digits, len);
    return out + len;
}

// Forms the line of each record: the record with both amount fields rewritten
// as zero-padded decimal, the shift, the sequence number and the line end,
// straight in the file's buffer (a record Generate_Total has already checked).
struct Rewriter {
    // A record as the totals pass kept it, or read again.
    void line(const Records &Report, size_t i, const Kept *Keep, sv ShiftID, GuardedFile &file) {
        if (Keep != nullptr && Keep[i].length != UINT32_MAX)
            line(sv(Report[i].data(), Keep[i].length), Keep[i].amount, Keep[i].last_amount, ShiftID,
                 i + 1, file);
        else
            line(Report[i], ShiftID, i + 1, file);
    }
    void line(sv record, sv ShiftID, size_t sequence, GuardedFile &file) {
        line(record, HexToDecStr(cut(record, 47, 54)), HexToDecStr(cut(record, 55, 62)), ShiftID,
             sequence, file);
    }
    void line(sv record, int32_t amount_value, int32_t last_value, sv ShiftID, size_t sequence,
              GuardedFile &file) {
        char amount_buf[16], last_buf[16];
        sv amount = cut(record, 47, 54), last_amount = cut(record, 55, 62);
        sv amount_dec = padded_decimal(amount_value, amount_buf);
        sv last_dec = padded_decimal(last_value, last_buf);
#if defined(__SSE2__)
        if (amount.size() == 8 && last_amount.size() == 8 && amount_dec.size() == 8 &&
            last_dec.size() == 8) {
            // The line, with room for the longest sequence number.
            const size_t room = record.size() + ShiftID.size() + 24 + 2;
            if (char *start = file.room(room)) {
                std::memcpy(start, record.data(), record.size());
                replace8(record.data(), start, record.size(), amount, amount_dec);
                replace8(start, start, record.size(), last_amount, last_dec);
                char *end = start + record.size();
                if (!ShiftID.empty())
                    std::memcpy(end, ShiftID.data(), ShiftID.size());
                end = put_sequence(sequence, end + ShiftID.size());
                *end++ = '\x03';
                *end++ = '\n';
                file.commit(static_cast<size_t>(end - start));
                return;
            }
        }
#endif
        const size_t room1 = replaced_room(record.size(), amount.size(), amount_dec.size());
        char *first = once.room(room1);
        const sv replaced(
            first,
            static_cast<size_t>(replace_all(record, amount, amount_dec, folded, first) - first));
        const size_t room = replaced_room(replaced.size(), last_amount.size(), last_dec.size()) +
                            ShiftID.size() + 24 + 2;
        char *start = file.room(room);
        const bool direct = start != nullptr;
        if (!direct)  // longer than the file's buffer
            start = large.room(room);
        char *end = replace_all(replaced, last_amount, last_dec, folded, start);
        if (!ShiftID.empty())
            std::memcpy(end, ShiftID.data(), ShiftID.size());
        end = put_sequence(sequence, end + ShiftID.size());
        *end++ = '\x03';
        *end++ = '\n';
        const size_t size = static_cast<size_t>(end - start);
        if (direct)
            file.commit(size);
        else
            file.write(sv(start, size));
    }
    Scratch once, folded, large;
};

}  // namespace

int32_t HexToDecStr(sv V) {
    if (V.empty())
        throw WriteFailure("empty amount field");
    if (V.size() > 8)
        throw WriteFailure("amount field wider than 32 bits");
    // Two-character groups in reverse order: 0A000000 reads as 0000000A.
    if (V.size() == 8) {  // the usual width, without the loop
        const int d[8] = {hex_digit(V[0]), hex_digit(V[1]), hex_digit(V[2]), hex_digit(V[3]),
                          hex_digit(V[4]), hex_digit(V[5]), hex_digit(V[6]), hex_digit(V[7])};
        if ((d[0] | d[1] | d[2] | d[3] | d[4] | d[5] | d[6] | d[7]) < 0)
            throw WriteFailure("amount field is not hexadecimal");
        const uint32_t bits =
            static_cast<uint32_t>(d[6]) << 28 | static_cast<uint32_t>(d[7]) << 24 |
            static_cast<uint32_t>(d[4]) << 20 | static_cast<uint32_t>(d[5]) << 16 |
            static_cast<uint32_t>(d[2]) << 12 | static_cast<uint32_t>(d[3]) << 8 |
            static_cast<uint32_t>(d[0]) << 4 | static_cast<uint32_t>(d[1]);
        return static_cast<int32_t>(bits);
    }
    uint32_t bits = 0;
    for (size_t group = (V.size() + 1) / 2; group-- > 0;) {
        for (size_t k = 2 * group; k < V.size() && k < 2 * group + 2; ++k) {
            int d = hex_digit(V[k]);
            if (d < 0)
                throw WriteFailure("amount field is not hexadecimal");
            bits = (bits << 4) | static_cast<uint32_t>(d);
        }
    }
    return static_cast<int32_t>(bits);
}

int32_t settle_mandiri(Clock clock, sv InstID, sv ShiftID, sv TerminalID, sv DateTimeTrx,
                       sv DateTimeSettle, const Records &Report) noexcept {
    return guarded_export([&]() -> int32_t {
        const Moment moment = clock();
        std::string base;
        base.append(InstID).append(ShiftID).append(TerminalID).append("01");
        base.append(DateTimeTrx).append(DateTimeSettle);
        base.append(cut(DateTimeSettle, 2, 2)).append(cut(DateTimeSettle, 10, 10));
        base.append(cut(DateTimeSettle, 12, 12)).append(cut(TerminalID, 8, 8));
        const auto files = output_files("SettlementMANDIRI", moment, base, ".txt");
        if (!files)
            return 1;
        const auto &data = files->data;
        const auto &marker = files->marker;
        remove_marker(marker);

        GuardedFile file(data);
        int64_t total = 0;
        const std::unique_ptr<Kept[]> Keep(new (std::nothrow) Kept[Report.size()]);
        Generate_Total(Report, total, Keep.get());
        const int64_t count = static_cast<int64_t>(Report.size());

        std::string line = "PREPAID" + zero_pad(count + 2, 8) + zero_pad(total, 12);
        line.append(ShiftID).append(InstID).append(moment.ddmmyyyy()).append("\x03\n");
        file.write(line);
        Rewriter rewriter;
        for (size_t i = 0; i < Report.size(); ++i)
            rewriter.line(Report, i, Keep.get(), ShiftID, file);
        line.assign(InstID).append(zero_pad(count, 8)).append("\x03\n");
        file.write(line);
        file.close();

        create_marker(marker);
        return 0;
    });
}

}  // namespace corvane
