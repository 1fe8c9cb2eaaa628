// Mandiri settlement file: the records' two byte-swapped hexadecimal amount
// fields rewritten as decimal, a header with the line count and total, one
// line per record with shift and sequence number, and a trailer. Every line
// ends with 0x03 0x0A. All amounts are read and checked before the first line
// is written; each record is then rewritten as its line is formed, so the
// call needs no copy of the whole list. A long list is read and formed in
// parts side by side (stretches.h).
#include <charconv>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "stretches.h"
#include "writers.h"

namespace corvane {

namespace {

// The amount field and the last-amount field of a record, fewer characters
// where it is shorter.
sv amount_text(sv record) {
    return cut(record, 47, 54);
}
sv last_amount_text(sv record) {
    return cut(record, 55, 62);
}

// Adds the amount value of every record to Amt, the parts of the list side
// by side on `threads` threads. Throws WriteFailure on the first field of
// either kind that does not convert, before anything is written.
void Generate_Total(const Records &Report, int64_t &Amt, unsigned threads) {
    std::vector<int64_t> sums(part_count(Report.size(), threads));
    for_parts(Report.size(), threads, [&](size_t part, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const sv record = Report[i];
            sums[part] += HexToDecStr(amount_text(record));
            HexToDecStr(last_amount_text(record));
        }
    });
    for (const int64_t sum : sums)
        Amt += sum;
}

// The decimal text of a value, zero-padded to `width` characters in buf (the
// zeros go in front of a minus sign, so -1 reads 000000-1 in 8).
template <typename Value>
sv padded_decimal(Value value, size_t width, char (&buf)[32]) {
    char digits[24];
    const char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const size_t n = static_cast<size_t>(end - digits), zeros = n < width ? width - n : 0;
    std::memset(buf, '0', zeros);
    std::memcpy(buf + zeros, digits, n);
    return sv(buf, zeros + n);
}

// --- The plain form: the record rewritten as the layout tells it ----------

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Appends s to out with every occurrence of pattern replaced, letter case
// ignored, searched from left to right and never in the text just put in.
void replace_all(sv s, sv pattern, sv replacement, std::string &out) {
    const size_t m = pattern.size();
    size_t copied = 0;  // s before this is in out
    for (size_t at = 0; m != 0 && at + m <= s.size();) {
        size_t k = 0;
        while (k < m && upper(s[at + k]) == upper(pattern[k]))
            ++k;
        if (k == m) {
            out.append(s.substr(copied, at - copied)).append(replacement);
            at += m;
            copied = at;
        } else {
            ++at;
        }
    }
    out.append(s.substr(copied));
}

// Appends the record to out with every occurrence of its amount text replaced
// by amount_dec, then every occurrence of its last-amount text in what that
// left by last_dec. `first` is room for the record between the two.
void rewrite_plain(sv record, sv amount_dec, sv last_dec, std::string &first, std::string &out) {
    first.clear();
    replace_all(record, amount_text(record), amount_dec, first);
    replace_all(first, last_amount_text(record), last_dec, out);
}

#if defined(__SSE2__)
// --- The fast form, for the usual record -----------------------------------
// Both amount fields and both decimal texts are eight characters wide, so
// nothing moves: the record is copied once and each occurrence is
// overwritten where it stands. The search runs over a copy of the record
// folded to upper case once, sixteen positions at a time.

// Letters a-z of sixteen bytes folded to upper case, other bytes unchanged.
inline __m128i fold16(__m128i x) {
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('z' + 1)));
    return _mm_sub_epi8(x, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
}

// folded[0, n) = s[0, n) with the letters a-z in upper case; n at least 16.
void fold_upper(const char *s, size_t n, char *folded) {
    auto put = [&](size_t at) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(folded + at),
                         fold16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at))));
    };
    for (size_t at = 0; at + 16 <= n; at += 16)
        put(at);
    put(n - 16);
}

// Calls found(at) for every occurrence of the eight characters at pattern in
// folded[0, n) (both already in upper case), n at least 24, left to right,
// each starting at or past the end of the one before. found may overwrite
// the occurrence it is given: the search goes on past it, over text it has
// not yet looked at. Reads nothing outside the n characters.
template <typename Found>
void for_each_occurrence(const char *folded, size_t n, const char *pattern, Found found) {
    constexpr size_t m = 8;
    // A bit is set where the first character and one other match (the first
    // that differs from it, so that a run of zeros rarely makes a
    // candidate); those candidates are compared whole.
    size_t other = 1;
    while (other < m - 1 && pattern[other] == pattern[0])
        ++other;
    const __m128i first = _mm_set1_epi8(pattern[0]);
    const __m128i second = _mm_set1_epi8(pattern[other]);
    auto load = [folded](size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(folded + at));
    };
    size_t next = 0;  // where the next occurrence may start
    // The candidates of the sixteen positions from `base` on, those below
    // `skip` left out.
    auto look = [&](size_t base, size_t skip) {
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpeq_epi8(load(base), first), _mm_cmpeq_epi8(load(base + other), second))));
        bits &= ~0u << (skip - base);
        while (bits != 0) {
            const size_t at = base + static_cast<size_t>(__builtin_ctz(bits));
            bits &= bits - 1;
            if (at + m > n)
                break;
            if (at < next || std::memcmp(folded + at, pattern, m) != 0)
                continue;
            found(at);
            next = at + m;
        }
    };
    size_t i = 0;  // the first position not yet looked at
    for (; i + other + 16 <= n; i += 16)
        look(i, i);
    // The last positions: sixteen that end where the text does, the ones
    // already looked at left out.
    if (i + m <= n)
        look(n - 16 - other, i);
}

// rewrite_plain for the usual record; `folded` is room for its folded copy.
void rewrite_in_place(sv record, sv amount_dec, sv last_dec, std::string &folded,
                      std::string &out) {
    const size_t n = record.size();
    folded.resize(n);
    char *f = folded.data();
    fold_upper(record.data(), n, f);
    // Both texts as they stand before the first replacement.
    char amount[8], last[8];
    std::memcpy(amount, f + 46, 8);
    std::memcpy(last, f + 54, 8);
    const size_t start = out.size();
    out.append(record);
    char *copy = out.data() + start;
    // The second search reads the record as the first left it: the decimal
    // texts put in have no letters, so they stand in the folded copy as they
    // are.
    for_each_occurrence(f, n, amount, [&](size_t at) {
        std::memcpy(copy + at, amount_dec.data(), 8);
        std::memcpy(f + at, amount_dec.data(), 8);
    });
    for_each_occurrence(f, n, last, [&](size_t at) { std::memcpy(copy + at, last_dec.data(), 8); });
}
#endif

// Appends the record to out with both amount fields rewritten as zero-padded
// decimal: by the fast form for the usual record where the processor has
// SSE2, by the plain form otherwise (fast_paths_test compares them).
void put_rewritten(sv record, std::string &scratch, std::string &out) {
    char amount_buf[32], last_buf[32];
    const sv amount_dec = padded_decimal(HexToDecStr(amount_text(record)), 8, amount_buf);
    const sv last_dec = padded_decimal(HexToDecStr(last_amount_text(record)), 8, last_buf);
#if defined(__SSE2__)
    if (record.size() >= 62 && amount_dec.size() == 8 && last_dec.size() == 8) {
        rewrite_in_place(record, amount_dec, last_dec, scratch, out);
        return;
    }
#endif
    rewrite_plain(record, amount_dec, last_dec, scratch, out);
}

}  // namespace

int32_t HexToDecStr(sv V) {
    if (V.empty())
        throw WriteFailure("empty amount field");
    if (V.size() > 8)
        throw WriteFailure("amount field wider than 32 bits");
    // Two-character groups in reverse order: 0A000000 reads as 0000000A.
    char swapped[8];
    size_t n = 0;
    for (size_t at = (V.size() + 1) / 2 * 2; at > 0; at -= 2)
        for (size_t k = at - 2; k < at && k < V.size(); ++k)
            swapped[n++] = V[k];
    return HexToInt32(sv(swapped, n));
}

Result settle_mandiri(const Context &context, sv InstID, sv ShiftID, sv TerminalID, sv DateTimeTrx,
                      sv DateTimeSettle, const Records &Report) noexcept {
    const auto base = [&] {
        return joined({InstID, ShiftID, TerminalID, "01", DateTimeTrx, DateTimeSettle,
                       cut(DateTimeSettle, 2, 2), cut(DateTimeSettle, 10, 10),
                       cut(DateTimeSettle, 12, 12), cut(TerminalID, 8, 8)});
    };
    return settle(context, {"SettlementMANDIRI", ".txt", true}, base, [&](Output &out) -> int32_t {
        GuardedFile file(out);
        const int64_t count = static_cast<int64_t>(Report.size());
        // The header waits for the total of the whole list, and a record
        // that does not convert leaves the file empty; the first stretches
        // of lines are formed meanwhile.
        auto header = [&] {
            int64_t total = 0;
            Generate_Total(Report, total, context.threads);
            std::string line = "PREPAID" + zero_pad(count + 2, 8) + zero_pad(total, 12);
            line.append(ShiftID).append(InstID).append(out.moment().ddmmyyyy()).append("\x03\n");
            file.write(line);
        };
        auto form = [&](size_t first, size_t last, std::string &lines) {
            std::string scratch;
            char sequence[32];
            lines.reserve((last - first) * (Report[first].size() + ShiftID.size() + 8));
            for (size_t i = first; i < last; ++i) {
                put_rewritten(Report[i], scratch, lines);
                lines.append(ShiftID).append(padded_decimal(i + 1, 6, sequence)).append("\x03\n");
            }
        };
        write_stretches(file, Report.size(), context.threads, header, form);
        file.write(std::string(InstID).append(zero_pad(count, 8)).append("\x03\n"));
        file.close();
        return 0;
    });
}

}  // namespace corvane
