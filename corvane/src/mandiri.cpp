// Mandiri settlement file: the records' two byte-swapped hexadecimal amount
// fields rewritten as decimal, a header with the line count and total, one
// line per record with shift and sequence number, and a trailer. Every line
// ends with 0x03 0x0A. All amounts are read and checked before the first line
// is written; each record is then rewritten as its line is formed, so the
// call needs no copy of the whole list.
#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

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

// Appends s to out with every occurrence of pattern (1 to 8 characters;
// letter case ignored) replaced, left to right, without scanning what was
// just inserted. The search compares eight bytes at a time over a folded copy
// of s, whose positions are those of s.
void replace_all(sv s, sv pattern, sv replacement, std::string &folded, std::string &out) {
    const size_t n = s.size(), m = pattern.size();
    folded.resize(n + 24);
    char *f = folded.data();
    const char *src = s.data();
    for (size_t i = 0; i < n; ++i)
        f[i] = fold(src[i]);
    std::memset(f + n, 0, 24);
    char want_bytes[8] = {}, mask_bytes[8] = {};
    for (size_t i = 0; i < m; ++i) {
        want_bytes[i] = fold(pattern[i]);
        mask_bytes[i] = static_cast<char>(0xFF);
    }
    uint64_t want, mask;
    std::memcpy(&want, want_bytes, 8);
    std::memcpy(&mask, mask_bytes, 8);
    size_t copied = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen positions at a time: a bit stays set where all m characters match.
    __m128i first[8];
    for (size_t k = 0; k < m; ++k)
        first[k] = _mm_set1_epi8(want_bytes[k]);
    while (i + m <= n && i + 16 + 8 <= folded.size()) {
        __m128i hit =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(f + i)), first[0]);
        for (size_t k = 1; k < m; ++k)
            hit = _mm_and_si128(
                hit, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(f + i + k)),
                                    first[k]));
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
        size_t next = i + 16;
        while (bits != 0) {
            size_t at = i + static_cast<size_t>(__builtin_ctz(bits));
            bits &= bits - 1;
            if (at < copied || at + m > n)
                continue;
            out.append(src + copied, at - copied).append(replacement);
            copied = at + m;
        }
        i = next > copied ? next : copied;
    }
#endif
    while (i + m <= n) {
        uint64_t window;
        std::memcpy(&window, f + i, 8);
        if ((window & mask) != want) {
            ++i;
            continue;
        }
        out.append(src + copied, i - copied).append(replacement);
        i += m;
        copied = i;
    }
    out.append(src + copied, n - copied);
}

// The decimal text of a value, zero-padded to 8 characters (the zeros go in
// front of a minus sign, so -1 reads 000000-1).
sv padded_decimal(int32_t value, char (&buf)[16]) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    size_t n = static_cast<size_t>(end - digits), pad = n < 8 ? 8 - n : 0;
    std::memset(buf, '0', pad);
    std::memcpy(buf + pad, digits, n);
    return sv(buf, pad + n);
}

// Checks that both amount fields of every record convert and adds the first
// to Amt. Throws WriteFailure on a field that does not convert, before
// anything is written.
void Generate_Total(const Records &Report, int64_t &Amt) {
    for (size_t i = 0; i < Report.size(); ++i) {
        sv record = Report[i];
        Amt += HexToDecStr(cut(record, 47, 54));
        HexToDecStr(cut(record, 55, 62));
    }
}

// The record with both amount fields rewritten as zero-padded decimal,
// written into out (a record Generate_Total has already checked).
struct Rewriter {
    void rewrite(sv record, std::string &out) {
        char amount_buf[16], last_buf[16];
        sv amount = cut(record, 47, 54), last_amount = cut(record, 55, 62);
        sv amount_dec = padded_decimal(HexToDecStr(amount), amount_buf);
        sv last_dec = padded_decimal(HexToDecStr(last_amount), last_buf);
        once.clear();
        replace_all(record, amount, amount_dec, folded, once);
        replace_all(once, last_amount, last_dec, folded, out);
    }
    std::string once, folded;
};

// Six-digit zero-padded sequence number (longer when it needs more digits).
void append_sequence(size_t n, std::string &out) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    size_t len = static_cast<size_t>(end - digits);
    if (len < 6)
        out.append(6 - len, '0');
    out.append(digits, len);
}

}  // namespace

int32_t HexToDecStr(sv V) {
    if (V.empty())
        throw WriteFailure("empty amount field");
    if (V.size() > 8)
        throw WriteFailure("amount field wider than 32 bits");
    // Two-character groups in reverse order: 0A000000 reads as 0000000A.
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
        if (!is_safe_base_name(base))
            return 1;

        const auto folder = daily_folder("SettlementMANDIRI", moment);
        const auto data = folder / path_of(base + ".txt");
        const auto marker = folder / path_of(base + ".ok");
        remove_marker(marker);

        GuardedFile file(data);
        int64_t total = 0;
        Generate_Total(Report, total);
        const int64_t count = static_cast<int64_t>(Report.size());

        std::string line = "PREPAID" + zero_pad(count + 2, 8) + zero_pad(total, 12);
        line.append(ShiftID).append(InstID).append(moment.ddmmyyyy()).append("\x03\n");
        file.write(line);
        Rewriter rewriter;
        for (size_t i = 0; i < Report.size(); ++i) {
            line.clear();
            rewriter.rewrite(Report[i], line);
            line.append(ShiftID);
            append_sequence(i + 1, line);
            line.append("\x03\n");
            file.write(line);
        }
        line.assign(InstID).append(zero_pad(count, 8)).append("\x03\n");
        file.write(line);
        file.close();

        create_marker(marker);
        return 0;
    });
}

}  // namespace corvane
