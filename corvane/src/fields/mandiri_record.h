// A Mandiri record's two amount fields, by their positions, and the record
// rewritten with both as decimal: the plain form as the layout tells it, and
// beside it the fast form for the usual record (fast_paths_test compares them).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::mandiri {

// The amount field and the last-amount field of a record: characters
// kAmountFirst to kAmountLast and kLastAmountFirst to kLastAmountLast
// (1-based), hexadecimal, least significant byte first; each rewritten as
// zero-padded decimal of kFieldWidth characters where it fits.
constexpr size_t kFieldWidth = 8;
constexpr size_t kAmountFirst = 47;
constexpr size_t kAmountLast = kAmountFirst + kFieldWidth - 1;
constexpr size_t kLastAmountFirst = kAmountLast + 1;
constexpr size_t kLastAmountLast = kLastAmountFirst + kFieldWidth - 1;

// The fields' texts, fewer characters where the record is shorter.
std::string_view amount_text(std::string_view record);
std::string_view last_amount_text(std::string_view record);

// Appends the record to out with every occurrence of its amount text
// replaced by amount_dec (letter case ignored, left to right, never in the
// text just put in), then every occurrence of its last-amount text in what
// that left by last_dec. `scratch` is room the call may use. The fast form
// where the processor has SSE2 and the record is a usual one (both fields
// whole, both decimal texts kFieldWidth wide); the plain form otherwise.
void rewrite(std::string_view record, std::string_view amount_dec, std::string_view last_dec,
             std::string &scratch, std::string &out);

}  // namespace corvane::mandiri
