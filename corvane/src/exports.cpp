// The five exports: plain C entry points that check the list, read NULL texts
// as empty ones and hand over to the writers with the local clock and the
// system's file operations; each reduces the writer's result to its code.
// Nothing thrown inside a writer leaves an export.
#include <cstring>

#include "writers.h"

using namespace corvane;

extern "C" {

// Each function here tests the list first, wraps its C strings and the list for the writer, and
// makes one writer call, of whose Result only the code goes back. Generate_Settlement_Single also
// gathers fourteen totals and copies the writer's message into a buffer the caller owns. Nothing
// is held here between calls, since every call builds its own Context.
CORVANE_API int32_t CORVANE_CALL Generate_Settlement_BNI(const char *MerchantID,
                                                         const char *TerminalID,
                                                         const char *DateSettle,
                                                         const char *TimeSettle,
                                                         const CorvaneReport *Report) {
    // Must come before the settle call, whose arguments dereference Report. A failed write also
    // gives 1, so the caller can't tell the two apart by the code.
    if (!report_is_readable(Report))
        return 1;
    return settle_bni(Context(), text(MerchantID), text(TerminalID), text(DateSettle),
                      text(TimeSettle), Records(*Report))
        .code;
}

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_MANDIRI(
    const char *InstID, const char *ShiftID, const char *TerminalID, const char *DateTimeTrx,
    const char *DateTimeSettle, const CorvaneReport *Report) {
    if (!report_is_readable(Report))
        return 1;
    return settle_mandiri(Context(), text(InstID), text(ShiftID), text(TerminalID),
                          text(DateTimeTrx), text(DateTimeSettle), Records(*Report))
        .code;
}

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_BRI(const char *ProcCode,
                                                         const char *MerchantID,
                                                         const char *DateTimeSettle,
                                                         const char *BatchSettle,
                                                         const CorvaneReport *Report) {
    if (!report_is_readable(Report))
        return 1;
    // settle_bri joins these four texts with underscores, in this order, into the base name; a
    // swapped pair would still compile and change the file's name.
    return settle_bri(Context(), text(ProcCode), text(MerchantID), text(DateTimeSettle),
                      text(BatchSettle), Records(*Report))
        .code;
}

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_BCA(const char *DateSettle,
                                                         const char *TerminalID,
                                                         const char *BatchNo,
                                                         const char *TimeSettle,
                                                         const CorvaneReport *Report) {
    if (!report_is_readable(Report))
        return 1;
    return settle_bca(Context(), text(DateSettle), text(TerminalID), text(BatchNo),
                      text(TimeSettle), Records(*Report))
        .code;
}

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_Single(
    const char *Kode_Operator, const char *Kode_Lokasi, const char *DateTimeTrx,
    const char *DateTimeSett, const char *Sequence, int64_t TotalTrxMandiri,
    int64_t TotalAmountMandiri, int64_t TotalTrxBNI, int64_t TotalAmountBNI, int64_t TotalTrxBRI,
    int64_t TotalAmountBRI, int64_t TotalTrxBRIJava, int64_t TotalAmountBRIJava,
    int64_t TotalTrxBCA, int64_t TotalAmountBCA, int64_t TotalTrxDKI, int64_t TotalAmountDKI,
    int64_t TotalTrxQDX, int64_t TotalAmountQDX, const CorvaneReport *Report,
    char *ValidationMessage, size_t ValidationMessageSize) {
    if (!report_is_readable(Report))
        return 1;
    // Filled by position, TotalTrx before TotalAmount for each issuer. All fourteen are int64_t,
    // so the compiler won't notice an exchange.
    const IssuerTotals totals{
        TotalTrxMandiri, TotalAmountMandiri, TotalTrxBNI,        TotalAmountBNI, TotalTrxBRI,
        TotalAmountBRI,  TotalTrxBRIJava,    TotalAmountBRIJava, TotalTrxBCA,    TotalAmountBCA,
        TotalTrxDKI,     TotalAmountDKI,     TotalTrxQDX,        TotalAmountQDX};
    // The message string lives inside the guard because filling it can allocate and throw, and an
    // exception must not cross the C boundary.
    return guarded_export([&]() -> int32_t {
        std::string message;
        const int32_t result =
            settle_single(Context(), text(Kode_Operator), text(Kode_Lokasi), text(DateTimeTrx),
                          text(DateTimeSett), text(Sequence), totals, Records(*Report), message);
        // An empty message leaves the caller's buffer untouched, without even a terminator. The
        // test for a size above 0 keeps the subtraction below from wrapping around.
        if (!message.empty() && ValidationMessage != nullptr && ValidationMessageSize > 0) {
            // One byte is kept for the terminator: with a size of 8, a 20-byte message gives n =
            // 7, so bytes 0 to 6 are copied and byte 7 becomes the NUL.
            size_t n = message.size() < ValidationMessageSize - 1 ? message.size()
                                                                  : ValidationMessageSize - 1;
            std::memcpy(ValidationMessage, message.data(), n);
            ValidationMessage[n] = '\0';
        }
        return result;
    });
}

}  // extern "C"
