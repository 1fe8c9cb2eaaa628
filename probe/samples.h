// The fixed identifiers and sample report records that one press of the
// probe's button hands to the library: BNI, Mandiri, BRI and BCA.
#pragma once

#include <array>
#include <string>

namespace probe::samples {

// BNI: one record of 202 characters, passed twice; the writer only pads it.
extern const std::string kBni;

// Mandiri: one record of 94 characters, passed twice; amount 0A000000 (10) at
// characters 47 to 54 and last amount DBC00B00 (770267) at 55 to 62, both
// least significant byte first.
extern const std::string kMandiri;

// BRI: three different records of 77 characters, each with the amount
// 00000001 at characters 29 to 36.
extern const std::array<std::string, 3> kBri;

// BCA: one record of 185 characters cut into the fields of the BCA layout;
// balance 0000999984, amount 0000000010, transaction 2018-10-15 15:42:02,
// merchant 885000100000, terminal 01234567.
extern const std::string kBca;

}  // namespace probe::samples
