// The checks' own CRC-32 (the standard one: reflected polynomial EDB88320,
// register preset to all ones and inverted at the end), written apart from
// the writers' so that a file's check field is confirmed by other code than
// the code that formed it. crc32_fold(crc, bytes, size) continues crc over
// the bytes, as zlib's crc32 does: 0 for no bytes, chained over consecutive
// pieces. On x86-64 processors with carry-less multiplication, runs of 64
// bytes and more are folded sixteen bytes at a time; the rest goes byte by
// byte through a table. crc32_by_table is that table alone, the plain form
// the folding is tested against (with zlib's values).
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::verify {

uint32_t crc32_fold(uint32_t crc, const void *bytes, size_t size);
uint32_t crc32_by_table(uint32_t crc, const void *bytes, size_t size);

}  // namespace corvane::verify
