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

#if defined(__SSE2__)
// Letters a-z of sixteen bytes folded to upper case, other bytes unchanged.
inline __m128i fold16(__m128i x) {
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('z' + 1)));
    return _mm_sub_epi8(x, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
}
#endif

// Calls found(at) for every occurrence of pattern (1 to 8 characters, letter
// case ignored) in text[0, n), left to right, each starting at or past the
// end of the one before. found may overwrite the occurrence it is given with
// as many characters: the search goes on past it, over text it has not yet
// looked at. Reads nothing outside the n characters.
template <typename Found>
void for_each_occurrence(const char *text, size_t n, sv pattern, Found found) {
    const size_t m = pattern.size();
    if (m == 0 || m > n)
        return;
    auto same = [&](size_t at) {
        for (size_t k = 0; k < m; ++k)
            if (fold(text[at + k]) != fold(pattern[k]))
                return false;
        return true;
    };
    size_t next = 0;  // where the next occurrence may start
    size_t i = 0;     // the first position not yet looked at
#if defined(__SSE2__)
    // Sixteen positions at a time: a bit is set where the first character and
    // one other match (the first that differs from it, so that a run of
    // zeros rarely makes a candidate); those candidates are compared whole.
    if (n >= 16 + 8) {
        const char head = fold(pattern[0]);
        size_t other = 1;
        while (other < m && fold(pattern[other]) == head)
            ++other;
        if (other == m)
            other = m - 1;
        // The pattern's characters, folded, in the low lanes: an amount field
        // of the usual eight is loaded as it stands, a shorter one (at a
        // record's end) through a copy.
        __m128i want;
        if (m == 8) {
            want = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(pattern.data()));
        } else {
            char want_bytes[16] = {};
            std::memcpy(want_bytes, pattern.data(), m);
            want = _mm_loadu_si128(reinterpret_cast<const __m128i *>(want_bytes));
        }
        want = fold16(want);
        const unsigned lanes = (1u << m) - 1;
        const __m128i first = _mm_set1_epi8(head);
        const __m128i second = _mm_set1_epi8(fold(pattern[other]));
        auto load = [text](size_t at) {
            return fold16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at)));
        };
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
                if (at < next)
                    continue;
                if (at + 8 <= n) {
                    const __m128i window =
                        fold16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(text + at)));
                    if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(window, want))) &
                         lanes) != lanes)
                        continue;
                } else if (!same(at)) {
                    continue;
                }
                found(at);
                next = at + m;
            }
        };
        for (; i + other + 16 <= n; i += 16)
            look(i, i);
        // The last positions: sixteen that end where the text does, the ones
        // already looked at left out.
        if (i + m <= n)
            look(n - 16 - other, i);
        return;
    }
#endif
    for (; i + m <= n; ++i) {
        if (i >= next && same(i)) {
            found(i);
            next = i + m;
        }
    }
}

// Writes s to out with every occurrence of pattern (1 to 8 characters, letter
// case ignored) replaced, left to right, without scanning what was just
// inserted; returns the end of what was written. out has room for
// s.size() + (s.size() / pattern.size() + 1) * replacement.size() bytes.
char *replace_all(sv s, sv pattern, sv replacement, char *out) {
    auto emit = [&out](const char *from, size_t len) {
        if (len != 0)
            std::memcpy(out, from, len);
        out += len;
    };
    size_t copied = 0;
    for_each_occurrence(s.data(), s.size(), pattern, [&](size_t at) {
        emit(s.data() + copied, at - copied);
        emit(replacement.data(), replacement.size());
        copied = at + pattern.size();
    });
    emit(s.data() + copied, s.size() - copied);
    return out;
}

// replace_all for a replacement as long as the pattern, where nothing moves:
// the text is searched at `from` and each occurrence overwritten at `to`,
// which holds a copy of it (or is `from` itself).
void overwrite_all(const char *from, char *to, size_t n, sv pattern, sv replacement) {
    for_each_occurrence(from, n, pattern, [&](size_t at) {
        std::memcpy(to + at, replacement.data(), replacement.size());
    });
}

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
        if (Keep != nullptr && Keep[i].length != UINT32_MAX) {
            line(sv(Report[i].data(), Keep[i].length), Keep[i].amount, Keep[i].last_amount, ShiftID,
                 i + 1, file);
            return;
        }
        const sv record = Report[i];
        line(record, HexToDecStr(cut(record, 47, 54)), HexToDecStr(cut(record, 55, 62)), ShiftID,
             i + 1, file);
    }
    void line(sv record, int32_t amount_value, int32_t last_value, sv ShiftID, size_t sequence,
              GuardedFile &file) {
        char amount_buf[16], last_buf[16];
        sv amount = cut(record, 47, 54), last_amount = cut(record, 55, 62);
        sv amount_dec = padded_decimal(amount_value, amount_buf);
        sv last_dec = padded_decimal(last_value, last_buf);
        // Room after the record for the shift, the longest sequence number
        // and the line end.
        const size_t tail = ShiftID.size() + 24 + 2;
        // The line goes straight into the file's buffer; one longer than it
        // is formed aside and written through.
        bool direct = true;
        auto line_room = [&](size_t room) {
            if (char *in_file = file.room(room))
                return in_file;
            direct = false;
            return large.room(room);
        };
        char *start, *end;
        if (amount.size() == 8 && last_amount.size() == 8 && amount_dec.size() == 8 &&
            last_dec.size() == 8) {
            // The usual record: copied once, both rewrites where it stands.
            start = line_room(record.size() + tail);
            std::memcpy(start, record.data(), record.size());
            // The first search reads the caller's record rather than the
            // copy just stored.
            overwrite_all(record.data(), start, record.size(), amount, amount_dec);
            overwrite_all(start, start, record.size(), last_amount, last_dec);
            end = start + record.size();
        } else {
            char *first = once.room(replaced_room(record.size(), amount.size(), amount_dec.size()));
            const sv replaced(
                first, static_cast<size_t>(replace_all(record, amount, amount_dec, first) - first));
            start = line_room(replaced_room(replaced.size(), last_amount.size(), last_dec.size()) +
                              tail);
            end = replace_all(replaced, last_amount, last_dec, start);
        }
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
    Scratch once, large;
};

}  // namespace

int32_t HexToDecStr(sv V) {
    if (V.empty())
        throw WriteFailure("empty amount field");
    if (V.size() > 8)
        throw WriteFailure("amount field wider than 32 bits");
    // Two-character groups in reverse order: 0A000000 reads as 0000000A.
    if (V.size() == 8) {  // the usual width, without the loop
        auto digit = [V](size_t k) -> unsigned {
            return kHexDigit[static_cast<unsigned char>(V[k])];
        };
        const unsigned d[8] = {digit(0), digit(1), digit(2), digit(3),
                               digit(4), digit(5), digit(6), digit(7)};
        if ((d[0] | d[1] | d[2] | d[3] | d[4] | d[5] | d[6] | d[7]) > 0xF)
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
            const unsigned d = kHexDigit[static_cast<unsigned char>(V[k])];
            if (d > 0xF)
                throw WriteFailure("amount field is not hexadecimal");
            bits = (bits << 4) | d;
        }
    }
    return static_cast<int32_t>(bits);
}

Result settle_mandiri(const Context &context, sv InstID, sv ShiftID, sv TerminalID, sv DateTimeTrx,
                      sv DateTimeSettle, const Records &Report) noexcept {
    const auto base = [&] {
        std::string base;
        base.append(InstID).append(ShiftID).append(TerminalID).append("01");
        base.append(DateTimeTrx).append(DateTimeSettle);
        base.append(cut(DateTimeSettle, 2, 2)).append(cut(DateTimeSettle, 10, 10));
        base.append(cut(DateTimeSettle, 12, 12)).append(cut(TerminalID, 8, 8));
        return base;
    };
    return settle(context, {"SettlementMANDIRI", ".txt", true}, base, [&](Output &out) -> int32_t {
        const Moment &moment = out.moment();
        GuardedFile file(out);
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
        return 0;
    });
}

}  // namespace corvane
