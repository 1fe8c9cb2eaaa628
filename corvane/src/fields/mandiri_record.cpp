// Mandiri's record rewrite: the plain form, then the fast form for the usual
// record, both reading the fields at the positions of mandiri_record.h.
#include "mandiri_record.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fields.h"

namespace corvane::mandiri {

using sv = std::string_view;

sv amount_text(sv record) {
    return cut(record, kAmountFirst, kAmountLast);
}

sv last_amount_text(sv record) {
    return cut(record, kLastAmountFirst, kLastAmountLast);
}

namespace {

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
    constexpr size_t m = kFieldWidth;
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
    char amount[kFieldWidth], last[kFieldWidth];
    std::memcpy(amount, f + (kAmountFirst - 1), kFieldWidth);
    std::memcpy(last, f + (kLastAmountFirst - 1), kFieldWidth);
    const size_t start = out.size();
    out.append(record);
    char *copy = out.data() + start;
    // The second search reads the record as the first left it: the decimal
    // texts put in have no letters, so they stand in the folded copy as they
    // are.
    for_each_occurrence(f, n, amount, [&](size_t at) {
        std::memcpy(copy + at, amount_dec.data(), kFieldWidth);
        std::memcpy(f + at, amount_dec.data(), kFieldWidth);
    });
    for_each_occurrence(f, n, last,
                        [&](size_t at) { std::memcpy(copy + at, last_dec.data(), kFieldWidth); });
}
#endif

}  // namespace

void rewrite(sv record, sv amount_dec, sv last_dec, std::string &scratch, std::string &out) {
#if defined(__SSE2__)
    if (record.size() >= kLastAmountLast && amount_dec.size() == kFieldWidth &&
        last_dec.size() == kFieldWidth) {
        rewrite_in_place(record, amount_dec, last_dec, scratch, out);
        return;
    }
#endif
    rewrite_plain(record, amount_dec, last_dec, scratch, out);
}

}  // namespace corvane::mandiri
