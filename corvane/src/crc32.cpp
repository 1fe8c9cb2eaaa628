#include "crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANE_CRC_FOLDING 1
#include <emmintrin.h>
#include <immintrin.h>
#include <wmmintrin.h>
#endif

namespace corvane {

namespace {

// zlib's crc32 takes at most UINT_MAX bytes a call.
uint32_t zlib_update(uint32_t crc, const unsigned char *bytes, size_t size) {
    uLong value = crc;
    while (size != 0) {
        const size_t n = std::min<size_t>(size, UINT_MAX);
        value = crc32(value, bytes, static_cast<uInt>(n));
        bytes += n;
        size -= n;
    }
    return static_cast<uint32_t>(value);
}

#if defined(CORVANE_CRC_FOLDING)

// The processor's features as the compiler's run-time support read them
// once when the program started (a cpuid of its own at every call would
// leave a virtual machine for its host each time).
bool has_clmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul");
}

#define CORVANE_CLMUL __attribute__((target("pclmul,sse2")))

CORVANE_CLMUL inline __m128i load(const unsigned char *at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

// x carried forward: its low half times k's low half, its high half times
// k's high half, added (xor) to the next 128 bits.
CORVANE_CLMUL inline __m128i fold_by(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Folds size bytes (a multiple of 16, at least 64) into the CRC register
// (not inverted: the caller inverts before and after). Four 128-bit lanes
// run side by side over 64-byte blocks, each carried 512 bits forward by
// multiplying its halves with powers of x modulo the polynomial (k1, k2);
// the lanes are then folded into one with the 128-bit powers (k3, k4),
// reduced to 64 bits (k5), and by Barrett reduction (the polynomial and its
// quotient mu) to the 32-bit remainder. The constants are bit-reflected, as
// the register is.
CORVANE_CLMUL uint32_t finish(__m128i x1, const unsigned char *p, size_t size);

CORVANE_CLMUL uint32_t fold(uint32_t crc, const unsigned char *p, size_t size) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    size -= 64;
    while (size >= 64) {
        x1 = fold_by(x1, k1k2, load(p));
        x2 = fold_by(x2, k1k2, load(p + 16));
        x3 = fold_by(x3, k1k2, load(p + 32));
        x4 = fold_by(x4, k1k2, load(p + 48));
        p += 64;
        size -= 64;
    }
    x1 = fold_by(x1, k3k4, x2);
    x1 = fold_by(x1, k3k4, x3);
    x1 = fold_by(x1, k3k4, x4);
    return finish(x1, p, size);
}

// The end of both folds: one 128-bit lane x1 over everything before p, the
// remaining 16-byte blocks folded into it, reduced to the 32-bit register.
CORVANE_CLMUL uint32_t finish(__m128i x1, const unsigned char *p, size_t size) {
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    while (size >= 16) {
        x1 = fold_by(x1, k3k4, load(p));
        p += 16;
        size -= 16;
    }

    // 128 bits to 64.
    __m128i x2r = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
    x2r = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, low32);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5, 0x00), x2r);
    // Barrett reduction to 32 bits.
    __m128i t = _mm_and_si128(x1, low32);
    t = _mm_clmulepi64_si128(t, poly, 0x10);
    t = _mm_and_si128(t, low32);
    t = _mm_clmulepi64_si128(t, poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

// The same folding with 256-bit registers (AVX2 with VPCLMULQDQ), each
// multiplying two 128-bit lanes at once: four registers over 128-byte
// blocks, each lane carried 1024 bits forward; the registers folded into one
// by 256 bits, its two lanes into one by 128, and the rest as above. size is
// a multiple of 16, at least 128.
#define CORVANE_WIDE_CLMUL __attribute__((target("avx2,vpclmulqdq,pclmul")))

CORVANE_WIDE_CLMUL inline __m256i load_wide(const unsigned char *at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

CORVANE_WIDE_CLMUL inline __m256i fold_by(__m256i x, __m256i k, __m256i next) {
    const __m256i lo = _mm256_clmulepi64_epi128(x, k, 0x00);
    const __m256i hi = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

CORVANE_WIDE_CLMUL uint32_t fold_wide(uint32_t crc, const unsigned char *p, size_t size) {
    const __m256i k1024 = _mm256_set_epi64x(0x014a7fe880, 0x01e88ef372, 0x014a7fe880, 0x01e88ef372);
    const __m256i k256 = _mm256_set_epi64x(0x015a546366, 0x00f1da05aa, 0x015a546366, 0x00f1da05aa);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);

    const __m256i first = _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc)));
    __m256i y1 = _mm256_xor_si256(load_wide(p), first);
    __m256i y2 = load_wide(p + 32), y3 = load_wide(p + 64), y4 = load_wide(p + 96);
    p += 128;
    size -= 128;
    while (size >= 128) {
        y1 = fold_by(y1, k1024, load_wide(p));
        y2 = fold_by(y2, k1024, load_wide(p + 32));
        y3 = fold_by(y3, k1024, load_wide(p + 64));
        y4 = fold_by(y4, k1024, load_wide(p + 96));
        p += 128;
        size -= 128;
    }
    y2 = fold_by(y1, k256, y2);
    y3 = fold_by(y2, k256, y3);
    y4 = fold_by(y3, k256, y4);
    const __m128i x1 = fold_by(_mm256_castsi256_si128(y4), k3k4, _mm256_extracti128_si256(y4, 1));
    return finish(x1, p, size);
}

bool has_wide_clmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq") &&
           __builtin_cpu_supports("pclmul");
}

#endif

}  // namespace

Crc32::Crc32(Method method) {
#if defined(CORVANE_CRC_FOLDING)
    folding_ = method != Method::zlib && has_clmul();
    wide_ = folding_ && method == Method::fastest && has_wide_clmul();
#else
    (void)method;
#endif
}

void Crc32::update(const unsigned char *bytes, size_t size) {
#if defined(CORVANE_CRC_FOLDING)
    if (folding_ && size >= 64) {
        const size_t folded = size & ~size_t{15};
        value_ = wide_ && folded >= 128 ? ~fold_wide(~value_, bytes, folded)
                                        : ~fold(~value_, bytes, folded);
        bytes += folded;
        size -= folded;
    }
#endif
    value_ = zlib_update(value_, bytes, size);
}

}  // namespace corvane
