/*
 * corvane: bank settlement files from card-reader report records.
 *
 * Each export writes one settlement file into a dated folder below the current
 * directory (SettlementBNI/DDMMYYYY/ and so on) and returns 0 when the file was
 * written and closed, 1 on any failure, and (Generate_Settlement_Single only)
 * 2 when the file was written but the per-issuer tallies differ from the
 * caller's totals. A NULL text argument reads as the empty text; a NULL line
 * reads as an empty record. The library only reads the caller's texts and list.
 *
 * Calling convention: on 32-bit Windows every export is __cdecl (CORVANE_CALL):
 * the caller removes the arguments from the stack, and the DLL exports the
 * plain names, without a leading underscore or an @N suffix. A caller that
 * declares the exports stdcall (WINAPI) corrupts its stack. On 64-bit Windows
 * and elsewhere there is one convention and CORVANE_CALL is empty.
 */
#ifndef CORVANE_H
#define CORVANE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(CORVANE_BUILDING)
#define CORVANE_API __declspec(dllexport)
#else
#define CORVANE_API __declspec(dllimport)
#endif
#elif defined(CORVANE_BUILDING)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define CORVANE_CALL __cdecl
#else
#define CORVANE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A list of report records, owned by the caller. */
typedef struct CorvaneReport {
    int32_t count;            /* number of records, 0 allowed */
    const char *const *lines; /* count zero-terminated 8-bit texts, read by index 0..count-1 */
} CorvaneReport;

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_BNI(const char *MerchantID,
                                                         const char *TerminalID,
                                                         const char *DateSettle,
                                                         const char *TimeSettle,
                                                         const CorvaneReport *Report);

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_MANDIRI(
    const char *InstID, const char *ShiftID, const char *TerminalID, const char *DateTimeTrx,
    const char *DateTimeSettle, const CorvaneReport *Report);

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_BRI(const char *ProcCode,
                                                         const char *MerchantID,
                                                         const char *DateTimeSettle,
                                                         const char *BatchSettle,
                                                         const CorvaneReport *Report);

CORVANE_API int32_t CORVANE_CALL Generate_Settlement_BCA(const char *DateSettle,
                                                         const char *TerminalID,
                                                         const char *BatchNo,
                                                         const char *TimeSettle,
                                                         const CorvaneReport *Report);

/* ValidationMessage receives, zero-terminated and cut to ValidationMessageSize - 1
 * bytes, the message of the last failed total check; it is left as passed when
 * every check passes, and never written when NULL or of size 0. */
CORVANE_API int32_t CORVANE_CALL Generate_Settlement_Single(
    const char *Kode_Operator, const char *Kode_Lokasi, const char *DateTimeTrx,
    const char *DateTimeSett, const char *Sequence, int64_t TotalTrxMandiri,
    int64_t TotalAmountMandiri, int64_t TotalTrxBNI, int64_t TotalAmountBNI, int64_t TotalTrxBRI,
    int64_t TotalAmountBRI, int64_t TotalTrxBRIJava, int64_t TotalAmountBRIJava,
    int64_t TotalTrxBCA, int64_t TotalAmountBCA, int64_t TotalTrxDKI, int64_t TotalAmountDKI,
    int64_t TotalTrxQDX, int64_t TotalAmountQDX, const CorvaneReport *Report,
    char *ValidationMessage, size_t ValidationMessageSize);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_H */
