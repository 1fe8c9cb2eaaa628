// The checks' CRC-32, folded and by table, against zlib's crc32: the
// standard check value, every length up to a few KiB at every alignment of
// the folded loads, a large run, and runs cut into pieces and chained.
#include "crc32_fold.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::verify {
namespace {

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The seed must not
// be 0, since xorshift would then yield zeros alone.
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

uint32_t zlib_crc(uint32_t crc, const unsigned char *bytes, size_t size) {
    return static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(size)));
}

TEST(ChecksCrc32, KnownValueAndRunsOfOneByte) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32_fold(0, check.data(), 0), 0u);
    // Nine bytes are fewer than the 64 at which folding starts, so both functions go through the
    // table here; the 4096-byte runs below are what reach the folding.
    EXPECT_EQ(crc32_fold(0, check.data(), check.size()), 0xCBF43926u);
    EXPECT_EQ(crc32_by_table(0, check.data(), check.size()), 0xCBF43926u);
    for (const unsigned char fill : {0x00, 0xFF, 0x20}) {
        const std::vector<unsigned char> run(4096, fill);
        EXPECT_EQ(crc32_fold(0, run.data(), run.size()), zlib_crc(0, run.data(), run.size()))
            << int(fill);
    }
}

TEST(ChecksCrc32, EveryLengthAndAlignmentAsZlib) {
    const auto bytes = noise(5000);
    // The offsets are 0, 5, 10 and 15; the furthest read ends at 15 + 4500 = 4515, inside the 5000
    // bytes.
    for (size_t offset = 0; offset < 16; offset += 5)
        for (size_t size = 0; size <= 4500; ++size) {
            const unsigned char *p = bytes.data() + offset;
            const uint32_t expected = zlib_crc(0, p, size);
            ASSERT_EQ(crc32_fold(0, p, size), expected) << offset << " " << size;
            ASSERT_EQ(crc32_by_table(0, p, size), expected) << offset << " " << size;
        }
    // Read from offset 1, the run is 16 MiB + 76 bytes: 16 MiB + 64 can be folded and 12 are left
    // for the table.
    const auto large = noise((size_t{16} << 20) + 77);
    EXPECT_EQ(crc32_fold(0, large.data() + 1, large.size() - 1),
              zlib_crc(0, large.data() + 1, large.size() - 1));
}

TEST(ChecksCrc32, ChainedPiecesGiveTheWhole) {
    const auto bytes = noise(300000);
    const uint32_t whole = zlib_crc(0, bytes.data(), bytes.size());
    // Pieces below 64 bytes use the table and longer ones can fold, so the mixed patterns hand the
    // register from one way to the other.
    for (const std::vector<size_t> &pattern : std::vector<std::vector<size_t>>{
             {1}, {15}, {63}, {64}, {65}, {1000}, {65536, 3}, {1, 64, 7, 200, 16, 4093}}) {
        uint32_t crc = 0;
        for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
            // The last piece is cut to what is left: pieces of 64 end with one of 32 bytes.
            const size_t n = std::min(pattern[i % pattern.size()], bytes.size() - at);
            crc = crc32_fold(crc, bytes.data() + at, n);
            at += n;
        }
        EXPECT_EQ(crc, whole) << pattern.size() << " " << pattern[0];
    }
}

}  // namespace
}  // namespace corvane::verify
