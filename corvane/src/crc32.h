// The standard CRC-32 (reflected polynomial EDB88320, register preset to all
// ones and inverted at the end), with exactly the values of zlib's crc32:
// updating over consecutive blocks gives the CRC of the whole. Where the
// processor multiplies without carries (x86-64 with PCLMULQDQ), long runs of
// bytes are folded 64 bytes at a time, or 128 with 256-bit registers (AVX2
// with VPCLMULQDQ); elsewhere, and for the short ends, zlib's own crc32 does
// the work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

class Crc32 {
  public:
    enum class Method {
        fastest,  // the widest folding the processor runs, else zlib
        narrow,   // folding with 128-bit registers only, else zlib
        zlib,     // zlib's crc32 throughout
    };
    explicit Crc32(Method method = Method::fastest);

    void update(const unsigned char *bytes, size_t size);
    uint32_t value() const { return value_; }
    // True when update folds with carry-less multiplication, and when it
    // does so with 256-bit registers.
    bool folds() const { return folding_; }
    bool folds_wide() const { return wide_; }

  private:
    uint32_t value_ = 0;  // the CRC-32 of no bytes
    bool folding_ = false;
    bool wide_ = false;
};

}  // namespace corvane
