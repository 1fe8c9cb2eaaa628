// The settlement writers behind the exports. Each takes the context it reads
// the settlement moment from and reaches the disk through, so tests can fix
// the day and make a flush fail; each catches every failure and returns the
// call's result, which reads as the export's result code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame.h"

namespace corvane {

using sv = std::string_view;

Result settle_bni(const Context &context, sv MerchantID, sv TerminalID, sv DateSettle,
                  sv TimeSettle, const Records &Report) noexcept;

Result settle_mandiri(const Context &context, sv InstID, sv ShiftID, sv TerminalID, sv DateTimeTrx,
                      sv DateTimeSettle, const Records &Report) noexcept;

Result settle_bri(const Context &context, sv ProcCode, sv MerchantID, sv DateTimeSettle,
                  sv BatchSettle, const Records &Report) noexcept;

Result settle_bca(const Context &context, sv DateSettle, sv TerminalID, sv BatchNo, sv TimeSettle,
                  const Records &Report) noexcept;

// The caller's count and amount per issuer, in the issuer table's order.
struct IssuerTotals {
    int64_t TotalTrxMandiri = 0, TotalAmountMandiri = 0;
    int64_t TotalTrxBNI = 0, TotalAmountBNI = 0;
    int64_t TotalTrxBRI = 0, TotalAmountBRI = 0;
    int64_t TotalTrxBRIJava = 0, TotalAmountBRIJava = 0;
    int64_t TotalTrxBCA = 0, TotalAmountBCA = 0;
    int64_t TotalTrxDKI = 0, TotalAmountDKI = 0;
    int64_t TotalTrxQDX = 0, TotalAmountQDX = 0;
};

// ValidationMessage receives the message of the last failed check and is
// left untouched when every check passes.
Result settle_single(const Context &context, sv Kode_Operator, sv Kode_Lokasi, sv DateTimeTrx,
                     sv DateTimeSett, sv Sequence, const IssuerTotals &totals,
                     const Records &Report, std::string &ValidationMessage) noexcept;

// BRI and BCA: an amount field read as a signed 32-bit decimal integer, an
// optional leading sign then decimal digits. Throws WriteFailure when V is
// empty, holds anything else or lies outside the signed 32-bit range.
int32_t StrToInt32(std::string_view V);

// Multi-bank: one to eight hexadecimal digits (either case), most significant
// first, as a 32-bit pattern taken as signed (80000000 and above negative).
// Throws WriteFailure when V is empty, longer than eight or holds anything
// but hexadecimal digits.
int32_t HexToInt32(std::string_view V);

// Mandiri: the decimal value of a hexadecimal field read with its byte order
// reversed, as a signed 32-bit value. Throws WriteFailure when V is empty or
// not hexadecimal.
int32_t HexToDecStr(std::string_view V);

}  // namespace corvane
