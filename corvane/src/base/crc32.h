// The standard CRC-32 (reflected polynomial EDB88320, register preset to all
// ones and inverted at the end), by libdeflate's crc32, which gives zlib's
// values (crc32_test compares the two) at several times zlib's speed:
// updating over consecutive blocks gives the CRC of the whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

class Crc32 {
  public:
    void update(const void *bytes, size_t size);
    uint32_t value() const { return value_; }

  private:
    uint32_t value_ = 0;  // the CRC-32 of no bytes
};

}  // namespace corvane
