// The five exports: plain C entry points that run their bodies (calls.h)
// with the local clock and the system's file layer. A body checks the list,
// reads NULL texts as empty ones, hands over to the writer and reduces the
// writer's result to its code. Nothing thrown inside a writer leaves an
// export.
#include <cstring>

#include "calls.h"
#include "writers.h"

namespace corvane {

// The work is split in two layers: the call_ functions take the Context as a parameter and do the
// checking, wrapping and writer call, while the extern "C" functions only supply a default Context
// and forward their raw pointers. A change to how arguments are treated therefore belongs in the
// call_ layer, where it holds for any context. The single settlement differs from the rest in that
// its totals travel as one array between the layers and its message comes back through the
// caller's buffer.
int32_t call_bni(const Context &context, const char *MerchantID, const char *TerminalID,
                 const char *DateSettle, const char *TimeSettle, const CorvaneReport *Report) {
    // Records(*Report) below dereferences the pointer, so an unreadable list has to be turned away
    // here, before any file is touched.
    if (!report_is_readable(Report))
        return 1;
    return settle_bni(context, text(MerchantID), text(TerminalID), text(DateSettle),
                      text(TimeSettle), Records(*Report))
        .code;
}

int32_t call_mandiri(const Context &context, const char *InstID, const char *ShiftID,
                     const char *TerminalID, const char *DateTimeTrx, const char *DateTimeSettle,
                     const CorvaneReport *Report) {
    if (!report_is_readable(Report))
        return 1;
    // Five texts of the same type in a row: their order must follow settle_mandiri's parameters,
    // as the compiler can't catch a swap.
    return settle_mandiri(context, text(InstID), text(ShiftID), text(TerminalID), text(DateTimeTrx),
                          text(DateTimeSettle), Records(*Report))
        .code;
}

int32_t call_bri(const Context &context, const char *ProcCode, const char *MerchantID,
                 const char *DateTimeSettle, const char *BatchSettle, const CorvaneReport *Report) {
    if (!report_is_readable(Report))
        return 1;
    return settle_bri(context, text(ProcCode), text(MerchantID), text(DateTimeSettle),
                      text(BatchSettle), Records(*Report))
        .code;
}

int32_t call_bca(const Context &context, const char *DateSettle, const char *TerminalID,
                 const char *BatchNo, const char *TimeSettle, const CorvaneReport *Report) {
    if (!report_is_readable(Report))
        return 1;
    // settle_bca uses these texts both for the base name and inside the trailer, so their order
    // here affects the file's name and its content.
    return settle_bca(context, text(DateSettle), text(TerminalID), text(BatchNo), text(TimeSettle),
                      Records(*Report))
        .code;
}

// The totals come as a reference to an array of exactly 14, so an array of another length is
// refused at compile time instead of being read past its end.
int32_t call_single(const Context &context, const char *Kode_Operator, const char *Kode_Lokasi,
                    const char *DateTimeTrx, const char *DateTimeSett, const char *Sequence,
                    const int64_t (&t)[14], const CorvaneReport *Report, char *ValidationMessage,
                    size_t ValidationMessageSize) {
    if (!report_is_readable(Report))
        return 1;
    // Even indexes hold the TotalTrx values and odd ones the TotalAmount values: t[0] and t[1] are
    // Mandiri's, t[8] and t[9] BCA's, t[12] and t[13] QDX's.
    const IssuerTotals totals{t[0], t[1], t[2], t[3],  t[4],  t[5],  t[6],
                              t[7], t[8], t[9], t[10], t[11], t[12], t[13]};
    // Covers the message string and its copying as well as the writer, since building a
    // std::string can throw too.
    return guarded_export([&]() -> int32_t {
        std::string message;
        const int32_t result =
            settle_single(context, text(Kode_Operator), text(Kode_Lokasi), text(DateTimeTrx),
                          text(DateTimeSett), text(Sequence), totals, Records(*Report), message);
        // A caller may pass no buffer or a size of 0 and still gets the result code. With an empty
        // message the buffer keeps its old bytes, so its content means something only if the
        // caller set it beforehand.
        if (!message.empty() && ValidationMessage != nullptr && ValidationMessageSize > 0) {
            // The cut is by bytes and isn't reported: a 10-byte message fits whole in a buffer of
            // 11, loses its last byte in one of 10, and leaves just the terminator in one of 1.
            size_t n = message.size() < ValidationMessageSize - 1 ? message.size()
                                                                  : ValidationMessageSize - 1;
            std::memcpy(ValidationMessage, message.data(), n);
            ValidationMessage[n] = '\0';
        }
        return result;
    });
}

}  // namespace corvane

using namespace corvane;

extern "C" {

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_BNI(const char *MerchantID,
                                                         const char *TerminalID,
                                                         const char *DateSettle,
                                                         const char *TimeSettle,
                                                         const CorvaneReport *Report) {
    // The temporary Context lives until the whole call has returned, so the reference call_bni
    // receives stays valid throughout.
    return call_bni(Context(), MerchantID, TerminalID, DateSettle, TimeSettle, Report);
}

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_MANDIRI(
    const char *InstID, const char *ShiftID, const char *TerminalID, const char *DateTimeTrx,
    const char *DateTimeSettle, const CorvaneReport *Report) {
    return call_mandiri(Context(), InstID, ShiftID, TerminalID, DateTimeTrx, DateTimeSettle,
                        Report);
}

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_BRI(const char *ProcCode,
                                                         const char *MerchantID,
                                                         const char *DateTimeSettle,
                                                         const char *BatchSettle,
                                                         const CorvaneReport *Report) {
    return call_bri(Context(), ProcCode, MerchantID, DateTimeSettle, BatchSettle, Report);
}

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_BCA(const char *DateSettle,
                                                         const char *TerminalID,
                                                         const char *BatchNo,
                                                         const char *TimeSettle,
                                                         const CorvaneReport *Report) {
    return call_bca(Context(), DateSettle, TerminalID, BatchNo, TimeSettle, Report);
}

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_Single(
    const char *Kode_Operator, const char *Kode_Lokasi, const char *DateTimeTrx,
    const char *DateTimeSett, const char *Sequence, int64_t TotalTrxMandiri,
    int64_t TotalAmountMandiri, int64_t TotalTrxBNI, int64_t TotalAmountBNI, int64_t TotalTrxBRI,
    int64_t TotalAmountBRI, int64_t TotalTrxBRIJava, int64_t TotalAmountBRIJava,
    int64_t TotalTrxBCA, int64_t TotalAmountBCA, int64_t TotalTrxDKI, int64_t TotalAmountDKI,
    int64_t TotalTrxQDX, int64_t TotalAmountQDX, const CorvaneReport *Report,
    char *ValidationMessage, size_t ValidationMessageSize) {
    // The order is the contract with call_single, which reads this array by index; a new or moved
    // total has to change in both places.
    const int64_t totals[14] = {
        TotalTrxMandiri, TotalAmountMandiri, TotalTrxBNI,        TotalAmountBNI, TotalTrxBRI,
        TotalAmountBRI,  TotalTrxBRIJava,    TotalAmountBRIJava, TotalTrxBCA,    TotalAmountBCA,
        TotalTrxDKI,     TotalAmountDKI,     TotalTrxQDX,        TotalAmountQDX};
    // ValidationMessage goes on unchecked, as call_single tests the pointer and size before it
    // writes there.
    return call_single(Context(), Kode_Operator, Kode_Lokasi, DateTimeTrx, DateTimeSett, Sequence,
                       totals, Report, ValidationMessage, ValidationMessageSize);
}

}  // extern "C"
