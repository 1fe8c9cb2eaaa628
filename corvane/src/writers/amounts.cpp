// Amount fields read out of report records: decimal (BRI, BCA) and
// hexadecimal (multi-bank, and Mandiri after its byte groups are reversed).
#include <array>
#include <charconv>

#include "writers.h"

namespace corvane {

int32_t StrToInt32(sv V) {
    // from_chars takes a leading minus but no plus.
    if (!V.empty() && V[0] == '+') {
        V.remove_prefix(1);
        if (!V.empty() && V[0] == '-')
            throw WriteFailure("amount field has two signs");
    }
    int32_t value = 0;
    const char *end = V.data() + V.size();
    const auto [stop, error] = std::from_chars(V.data(), end, value);
    if (error != std::errc() || stop != end)
        throw WriteFailure("amount field is not a 32-bit decimal integer");
    return value;
}

namespace {

// The value of each byte as a hexadecimal digit (either case); 16 for a byte
// that is not one.
constexpr auto kHexDigit = [] {
    std::array<uint8_t, 256> value{};
    value.fill(16);
    for (int c = 0; c < 10; ++c)
        value['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c)
        value['a' + c] = value['A' + c] = static_cast<uint8_t>(10 + c);
    return value;
}();

}  // namespace

int32_t HexToInt32(sv V) {
    if (V.empty() || V.size() > 8)
        throw WriteFailure("amount field is not hexadecimal");
    uint32_t bits = 0;
    for (const char c : V) {
        const unsigned digit = kHexDigit[static_cast<unsigned char>(c)];
        if (digit > 15)
            throw WriteFailure("amount field is not hexadecimal");
        bits = bits << 4 | digit;
    }
    return static_cast<int32_t>(bits);
}

int32_t HexToDecStr(sv V) {
    if (V.empty())
        throw WriteFailure("empty amount field");
    if (V.size() > 8)
        throw WriteFailure("amount field wider than 32 bits");
    // Two-character groups in reverse order: 0A000000 reads as 0000000A (the
    // last group of an odd count is its one character).
    uint32_t bits = 0;
    unsigned seen = 0;  // every digit's value or'ed: above 15 where one is not
    for (size_t end = (V.size() + 1) / 2 * 2; end > 0; end -= 2) {
        const unsigned high = kHexDigit[static_cast<unsigned char>(V[end - 2])];
        if (end > V.size()) {
            bits = bits << 4 | high;
            seen |= high;
            continue;
        }
        const unsigned low = kHexDigit[static_cast<unsigned char>(V[end - 1])];
        bits = bits << 8 | high << 4 | low;
        seen |= high | low;
    }
    if (seen > 15)
        throw WriteFailure("amount field is not hexadecimal");
    return static_cast<int32_t>(bits);
}

}  // namespace corvane
