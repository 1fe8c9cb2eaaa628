// The SHA-256 digest of a report file's bytes, as a claim records it: a file
// is put in place only when its bytes are the ones its claim committed.
#pragma once

#include <string>
#include <string_view>

namespace gatetally {

// The SHA-256 of `bytes`, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace gatetally
