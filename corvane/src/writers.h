// The settlement writers behind the exports. Each takes the clock it reads
// the settlement moment from, so tests can fix the day; each catches every
// failure and returns the export's result code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame.h"

namespace corvane {

using sv = std::string_view;

int32_t settle_bni(Clock clock, sv MerchantID, sv TerminalID, sv DateSettle, sv TimeSettle,
                   const Records &Report) noexcept;

int32_t settle_mandiri(Clock clock, sv InstID, sv ShiftID, sv TerminalID, sv DateTimeTrx,
                       sv DateTimeSettle, const Records &Report) noexcept;

int32_t settle_bri(Clock clock, sv ProcCode, sv MerchantID, sv DateTimeSettle, sv BatchSettle,
                   const Records &Report) noexcept;

int32_t settle_bca(Clock clock, sv DateSettle, sv TerminalID, sv BatchNo, sv TimeSettle,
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
int32_t settle_single(Clock clock, sv Kode_Operator, sv Kode_Lokasi, sv DateTimeTrx,
                      sv DateTimeSett, sv Sequence, const IssuerTotals &totals,
                      const Records &Report, std::string &ValidationMessage) noexcept;

// Lines collected and handed to the data file in large pieces: one system
// call per megabyte instead of one per buffer of the file's own size. Lines
// reach the file in the order they were written; finish() hands over the
// rest. When a failure ends the write, what is still collected is dropped and
// the file keeps what had reached it.
class PieceWriter {
  public:
    explicit PieceWriter(GuardedFile &file) : file_(file) { piece_.reserve(kPiece); }
    void write(sv bytes) {
        piece_.append(bytes);
        if (piece_.size() >= kPiece)
            hand_over();
    }
    void write(char byte) {
        piece_.push_back(byte);
        if (piece_.size() >= kPiece)
            hand_over();
    }
    void finish() { hand_over(); }

  private:
    static constexpr size_t kPiece = size_t{1} << 20;
    void hand_over() {
        file_.write(piece_);
        piece_.clear();
    }
    GuardedFile &file_;
    std::string piece_;
};

// BRI and BCA: an amount field read as a signed 32-bit decimal integer, an
// optional leading sign then decimal digits. Throws WriteFailure when V is
// empty, holds anything else or lies outside the signed 32-bit range.
int32_t StrToInt32(std::string_view V);

// Mandiri: the decimal value of a hexadecimal field read with its byte order
// reversed, as a signed 32-bit value. Throws WriteFailure when V is empty or
// not hexadecimal.
int32_t HexToDecStr(std::string_view V);

}  // namespace corvane
