// The settlement writers behind the exports. Each takes the context it reads
// the settlement moment from and reaches the disk through, so tests can fix
// the day and make a flush fail; each catches every failure and returns the
// call's result, which reads as the export's result code.
#pragma once

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "frame.h"

namespace corvane {

using sv = std::string_view;

Result settle_bni(const Context &context, sv MerchantID, sv TerminalID, sv DateSettle,
                  sv TimeSettle, const Records &Report) noexcept;

Result settle_mandiri(const Context &context, sv InstID, sv ShiftID, sv TerminalID, sv DateTimeTrx,
                      sv DateTimeSettle, const Records &Report) noexcept;

Result settle_bri(const Context &context, sv ProcCode, sv MerchantID, sv DateTimeSettle,
                  sv BatchSettle, const Records &Report) noexcept;

Result settle_bca(const Context &context, sv DateSettle, sv TerminalID, sv BatchNo, sv TimeSettle,
                  const Records &Report) noexcept;

// The caller's count and amount per issuer, in the issuer table's order.
struct IssuerTotals {
    int64_t TotalTrxMandiri = 0, TotalAmountMandiri = 0;
    int64_t TotalTrxBNI = 0, TotalAmountBNI = 0;
    int64_t TotalTrxBRI = 0, TotalAmountBRI = 0;
    int64_t TotalTrxBRIJava = 0, TotalAmountBRIJava = 0;
    int64_t TotalTrxBCA = 0, TotalAmountBCA = 0;
    int64_t TotalTrxDKI = 0, TotalAmountDKI = 0;
    int64_t TotalTrxQDX = 0, TotalAmountQDX = 0;
};

// ValidationMessage receives the message of the last failed check and is
// left untouched when every check passes.
Result settle_single(const Context &context, sv Kode_Operator, sv Kode_Lokasi, sv DateTimeTrx,
                     sv DateTimeSett, sv Sequence, const IssuerTotals &totals,
                     const Records &Report, std::string &ValidationMessage) noexcept;

// The first characters of line i of the list: at most `limit`, fewer where
// the line ends before. Only that prefix is looked at, not the whole line, so
// a writer that reads a field near a record's start does not measure the rest
// of it. A NULL line reads as empty.
inline sv line_prefix(const Records &Report, size_t i, size_t limit) {
    // Only the line's start is taken from the view: the optimizer drops the
    // whole-line length it would carry, as nothing reads it.
    const char *line = Report[i].data();
    if (line == nullptr)
        return {};
    // memchr stops at the first match, so nothing past the line's end is read.
    const void *end = std::memchr(line, '\0', limit);
    return sv(line, end ? static_cast<size_t>(static_cast<const char *>(end) - line) : limit);
}

// Characters first..last (1-based, inclusive) of a record's prefix of at
// least `last` characters where it has them; as cut() where it is shorter.
template <size_t First, size_t Last>
inline sv field_of(sv prefix) {
    static_assert(First >= 1 && First <= Last);
    if (prefix.size() >= Last)
        return sv(prefix.data() + First - 1, Last - First + 1);
    return cut(prefix, First, Last);
}

// One line: the bytes and then `end`, formed straight in the file's buffer
// when they fit there, written through otherwise.
inline void write_line(GuardedFile &file, sv bytes, char end) {
    const size_t size = bytes.size() + 1;
    if (char *line = file.room(size)) {
        if (!bytes.empty())  // an empty record may have no data pointer
            std::memcpy(line, bytes.data(), bytes.size());
        line[size - 1] = end;
        file.commit(size);
        return;
    }
    file.write(bytes);
    file.write(end);
}

// Eight decimal digits at p as a number, read in one step from their bytes;
// false when any of the eight is not a digit.
inline bool eight_digits(const char *p, uint32_t &value) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        // Every byte 0x30 to 0x39: its high half 3, and still 3 after adding 6.
        constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
        if (((v & kHigh) | (((v + 0x0606060606060606u) & kHigh) >> 4)) != 0x3333333333333333u)
            return false;
        v = (v & 0x0F0F0F0F0F0F0F0Fu) * 2561 >> 8;      // pairs of digits
        v = (v & 0x00FF00FF00FF00FFu) * 6553601 >> 16;  // groups of four
        value = static_cast<uint32_t>((v & 0x0000FFFF0000FFFFu) * 42949672960001u >> 32);
        return true;
    } else {
        uint32_t n = 0;
        for (int k = 0; k < 8; ++k) {
            const unsigned d = static_cast<unsigned char>(p[k]) - unsigned{'0'};
            if (d > 9)
                return false;
            n = n * 10 + d;
        }
        value = n;
        return true;
    }
}

// StrToInt32 for every form but the usual ones (below): sign, leading zeros,
// fewer digits, anything that fails.
int32_t StrToInt32_general(std::string_view V);

// BRI and BCA: an amount field read as a signed 32-bit decimal integer, an
// optional leading sign then decimal digits. Throws WriteFailure when V is
// empty, holds anything else or lies outside the signed 32-bit range. The
// fields of those layouts, eight (BRI) and ten (BCA) plain digits, are read
// in one step; every other form goes the general way.
inline int32_t StrToInt32(std::string_view V) {
    uint32_t high = 0;
    if (V.size() == 8 && eight_digits(V.data(), high))
        return static_cast<int32_t>(high);
    if (V.size() == 10 && eight_digits(V.data(), high)) {
        const unsigned d8 = static_cast<unsigned char>(V[8]) - unsigned{'0'};
        const unsigned d9 = static_cast<unsigned char>(V[9]) - unsigned{'0'};
        const uint64_t value = uint64_t{high} * 100 + d8 * 10 + d9;
        if (d8 <= 9 && d9 <= 9 && value <= uint64_t{INT32_MAX})
            return static_cast<int32_t>(value);
    }
    return StrToInt32_general(V);
}

// The value of each byte as a hexadecimal digit (either case); 0xFF for a
// byte that is not one.
inline constexpr std::array<uint8_t, 256> kHexDigit = [] {
    std::array<uint8_t, 256> t{};
    t.fill(0xFF);
    for (int c = 0; c < 10; ++c)
        t['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t['a' + c] = static_cast<uint8_t>(10 + c);
        t['A' + c] = static_cast<uint8_t>(10 + c);
    }
    return t;
}();

// Multi-bank: one to eight hexadecimal digits (either case), most significant
// first, as a 32-bit pattern taken as signed (80000000 and above negative).
// Throws WriteFailure when V is empty, longer than eight or holds anything
// but hexadecimal digits.
inline int32_t HexToInt32(std::string_view V) {
    uint32_t bits = 0;
    unsigned seen = 0;  // every digit's value or'ed: above 15 once a byte was no digit
    for (const char c : V) {
        const unsigned digit = kHexDigit[static_cast<unsigned char>(c)];
        seen |= digit;
        bits = bits << 4 | (digit & 0xF);
    }
    if (V.empty() || V.size() > 8 || seen > 0xF)
        throw WriteFailure("amount field is not hexadecimal");
    return static_cast<int32_t>(bits);
}

// Mandiri: the decimal value of a hexadecimal field read with its byte order
// reversed, as a signed 32-bit value. Throws WriteFailure when V is empty or
// not hexadecimal.
int32_t HexToDecStr(std::string_view V);

}  // namespace corvane
