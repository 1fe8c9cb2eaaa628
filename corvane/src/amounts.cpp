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

}  // namespace corvane
