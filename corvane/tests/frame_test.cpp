#include <zlib.h>

#include "support.h"

namespace corvane::test {
namespace {

TEST(Padding, ZeroPaddingPrependsAndNeverCuts) {
    EXPECT_EQ(zero_pad("12", 6), "000012");
    EXPECT_EQ(zero_pad("1234567", 6), "1234567");
    EXPECT_EQ(zero_pad(int64_t{-1}, 8), "000000-1");
    EXPECT_EQ(zero_pad("", 3), "000");
}

TEST(Cut, TakesWhatExistsOfTheRange) {
    EXPECT_EQ(cut("abcdef", 2, 4), "bcd");
    EXPECT_EQ(cut("abcdef", 5, 9), "ef");
    EXPECT_EQ(cut("abcdef", 7, 9), "");
    EXPECT_EQ(cut("", 1, 1), "");
}

using Crc = InTempDir;

TEST_F(Crc, EmptyFileGivesZeroAnd128BytesReadTwice) {
    write_file("empty", "");
    uint32_t crc = 1;
    ASSERT_TRUE(CrcMyFile("empty", crc));
    EXPECT_EQ(crc, 0u);

    for (size_t size : {size_t{128}, size_t{129}, size_t{1000}}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 7 + 3);
        write_file("block", bytes);
        ASSERT_TRUE(CrcMyFile("block", crc));
        EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), size)) << size;
    }
    EXPECT_FALSE(CrcMyFile("missing", crc));
}

}  // namespace
}  // namespace corvane::test
