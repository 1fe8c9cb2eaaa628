// The CRC-32 routine (libdeflate's crc32) against its plain form, zlib's
// crc32: the standard check value, zlib's values over every length up to a
// few KiB and over large runs, and runs cut into blocks of every kind and
// chained.
#include "crc32.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::test {
namespace {

// A xorshift generator with a fixed seed: the bytes look random but are the same on each run, so a
// failing length can be reproduced. The seed must not be zero, or each byte would be zero.
std::vector<unsigned char> noise(size_t size) {
    std::vector<unsigned char> bytes(size);
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

uint32_t reference(uint32_t crc, const unsigned char *bytes, size_t size) {
    // zlib takes the running value as its first argument, with 0 for a fresh start. The largest
    // run here, a little over 64 MiB, fits in uInt.
    return static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(size)));
}

uint32_t ours(const unsigned char *bytes, size_t size) {
    // A new object for each call, so the value covers this one run and nothing fed earlier.
    Crc32 crc;
    crc.update(bytes, size);
    return crc.value();
}

TEST(Crc32, KnownValues) {
    const std::string check = "123456789";
    const auto *p = reinterpret_cast<const unsigned char *>(check.data());
    // No bytes at all give 0, the same value that zlib starts from.
    EXPECT_EQ(ours(p, 0), 0u);
    EXPECT_EQ(ours(p, check.size()), 0xCBF43926u);
    const std::vector<unsigned char> zeros(4096, 0), ones(4096, 0xFF);
    EXPECT_EQ(ours(zeros.data(), zeros.size()), reference(0, zeros.data(), 4096));
    EXPECT_EQ(ours(ones.data(), ones.size()), reference(0, ones.data(), 4096));
}

TEST(Crc32, EveryLengthAsZlib) {
    const auto bytes = noise(5000);
    // Starting three bytes in moves the data off the buffer's own alignment. The longest run ends
    // at 3 + 4500 = 4503, inside the 5000 bytes.
    for (size_t size = 0; size <= 4500; ++size)
        ASSERT_EQ(ours(bytes.data() + 3, size), reference(0, bytes.data() + 3, size)) << size;
}

TEST(Crc32, LargeRunsAsZlib) {
    const auto bytes = noise((size_t{64} << 20) + 77);
    // One byte is skipped at the front, so each run is one shorter than its size; the last ends
    // exactly at the end of the buffer.
    for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 13, bytes.size()})
        EXPECT_EQ(ours(bytes.data() + 1, size - 1), reference(0, bytes.data() + 1, size - 1))
            << size;
}

TEST(Crc32, ChainedBlocksGiveTheWhole) {
    const auto bytes = noise(300000);
    const uint32_t whole = reference(0, bytes.data(), bytes.size());
    // Each pattern is repeated until the data runs out. In {65536, 3} the short block shifts the
    // next long one to offset 65539, so long blocks also begin at odd places.
    const std::vector<std::vector<size_t>> patterns = {{1},
                                                       {15},
                                                       {16},
                                                       {63},
                                                       {64},
                                                       {65},
                                                       {128},
                                                       {1000},
                                                       {4096},
                                                       {65536, 3},
                                                       {1, 64, 7, 200, 16, 4093},
                                                       {131072}};
    for (const auto &pattern : patterns) {
        Crc32 crc;
        size_t at = 0, i = 0;
        while (at < bytes.size()) {
            // The last block is cut to what remains: with 131072, two full blocks are followed by
            // one of 37856.
            const size_t n = std::min(pattern[i++ % pattern.size()], bytes.size() - at);
            crc.update(bytes.data() + at, n);
            at += n;
        }
        EXPECT_EQ(crc.value(), whole) << "first block " << pattern[0];
    }
    // Chaining from a value zlib gave, and zlib chaining from ours.
    Crc32 crc;
    // value() has to be a finished CRC in zlib's own form, not an internal state, for zlib to
    // carry on from it over the remaining 299000 bytes and reach the same whole.
    crc.update(bytes.data(), 1000);
    EXPECT_EQ(crc.value(), reference(0, bytes.data(), 1000));
    EXPECT_EQ(reference(crc.value(), bytes.data() + 1000, bytes.size() - 1000), whole);
}

}  // namespace
}  // namespace corvane::test
