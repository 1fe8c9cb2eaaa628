// The standard CRC-32 through zlib's crc32, updated block by block.
#include "crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace corvane {

void Crc32::update(const void *bytes, size_t size) {
    // zlib's crc32 takes at most UINT_MAX bytes a call.
    const auto *p = static_cast<const Bytef *>(bytes);
    uLong crc = value_;
    while (size != 0) {
        const size_t n = std::min<size_t>(size, UINT_MAX);
        crc = crc32(crc, p, static_cast<uInt>(n));
        p += n;
        size -= n;
    }
    value_ = static_cast<uint32_t>(crc);
}

}  // namespace corvane
