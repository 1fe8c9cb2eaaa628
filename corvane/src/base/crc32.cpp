// The standard CRC-32 through libdeflate's crc32, updated block by block.
#include "crc32.h"

#include <libdeflate.h>

namespace corvane {

void Crc32::update(const void *bytes, size_t size) {
    value_ = libdeflate_crc32(value_, bytes, size);
}

}  // namespace corvane
