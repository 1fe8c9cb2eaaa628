// The four library calls of one press of the probe's button, shared by the
// Linux window and the Windows one: which export, with which identifiers and
// sample records, and the message that tells the call's outcome.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "corvane.h"

namespace probe {

using BniFn = int32_t(CORVANE_CALL *)(const char *, const char *, const char *, const char *,
                                      const CorvaneReport *);
using MandiriFn = int32_t(CORVANE_CALL *)(const char *, const char *, const char *, const char *,
                                          const char *, const CorvaneReport *);
using BriFn = BniFn;
using BcaFn = BniFn;

// The four exports the probe drives, however they were bound.
struct Exports {
    BniFn bni = nullptr;
    MandiriFn mandiri = nullptr;
    BriFn bri = nullptr;
    BcaFn bca = nullptr;
};

// The banks in the order of the calls, as the messages name them.
inline constexpr std::array<const char *, 4> kBanks = {"BNI", "MANDIRI", "BRI", "BCA"};

// Makes call `index` (0 BNI, 1 Mandiri, 2 BRI, 3 BCA) with its own report
// list, filled with that bank's sample records and released when the call
// returns or throws. Returns the export's result.
int32_t make_call(const Exports &exports, std::size_t index);

// "Settlement BNI\r\nBerhasil !" for 0, "Settlement BNI\r\nGagal !" otherwise.
std::string outcome(const char *bank, int32_t result);

}  // namespace probe
