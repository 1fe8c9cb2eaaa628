// The checks' CRC-32: byte by byte through a table, and on x86-64 the long
// runs folded by carry-less multiplication. Folding keeps a 128-bit
// remainder congruent to the bytes read so far: a block sixteen bytes (or
// sixty-four, four blocks side by side) ahead of the next is multiplied by
// x to the power of that distance, modulo the polynomial, and added to it.
// What is left at the end is sixteen bytes whose CRC-32 from a cleared
// register is the register's value after the whole run.
#include "crc32_fold.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANE_CRC_FOLD 1
#include <immintrin.h>
#endif

namespace corvane::verify {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r >> 1) ^ ((r & 1) ? kPolynomial : 0);
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

// The register over the bytes, with no presetting or inversion.
uint32_t by_table(uint32_t reg, const unsigned char *p, size_t size) {
    for (size_t i = 0; i < size; ++i)
        reg = kTable[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

#if CORVANE_CRC_FOLD
// x^(4*128+32) and x^(4*128-32) modulo the polynomial, for folding across
// 64 bytes; x^(128+32) and x^(128-32), across 16; each bit-reflected and
// shifted left by one, as the reflected products need.
constexpr uint64_t kFold64Low = 0x154442BD4u, kFold64High = 0x1C6E41596u;
constexpr uint64_t kFold16Low = 0x1751997D0u, kFold16High = 0x0CCAA009Eu;

// a folded onto b: the low half of a by `low`, the high half by `high`.
__attribute__((target("pclmul"))) inline __m128i fold(__m128i a, __m128i b, __m128i k) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// The register over size bytes (at least 64, a multiple of 16) from reg.
__attribute__((target("pclmul"))) uint32_t by_folding(uint32_t reg, const unsigned char *p,
                                                      size_t size) {
    auto load = [](const unsigned char *at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    };
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    size -= 64;
    const __m128i k64 =
        _mm_set_epi64x(static_cast<long long>(kFold64High), static_cast<long long>(kFold64Low));
    for (; size >= 64; p += 64, size -= 64) {
        x1 = fold(x1, load(p), k64);
        x2 = fold(x2, load(p + 16), k64);
        x3 = fold(x3, load(p + 32), k64);
        x4 = fold(x4, load(p + 48), k64);
    }
    const __m128i k16 =
        _mm_set_epi64x(static_cast<long long>(kFold16High), static_cast<long long>(kFold16Low));
    x1 = fold(fold(fold(x1, x2, k16), x3, k16), x4, k16);
    for (; size >= 16; p += 16, size -= 16)
        x1 = fold(x1, load(p), k16);
    unsigned char rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(rest), x1);
    return by_table(0, rest, sizeof rest);
}

bool can_fold() {
    static const bool clmul = __builtin_cpu_supports("pclmul");
    return clmul;
}
#endif

}  // namespace

uint32_t crc32_by_table(uint32_t crc, const void *bytes, size_t size) {
    return ~by_table(~crc, static_cast<const unsigned char *>(bytes), size);
}

uint32_t crc32_fold(uint32_t crc, const void *bytes, size_t size) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    uint32_t reg = ~crc;
#if CORVANE_CRC_FOLD
    if (size >= 64 && can_fold()) {
        const size_t run = size & ~size_t{15};
        reg = by_folding(reg, p, run);
        p += run;
        size -= run;
    }
#endif
    return ~by_table(reg, p, size);
}

}  // namespace corvane::verify
