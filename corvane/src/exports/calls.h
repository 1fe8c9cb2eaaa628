// The exports' bodies with the context they run in. The C interface runs
// them with the local clock and the system's file layer; only the library's
// own code (the fuzz targets, with a file layer in memory) passes another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane.h"

namespace corvane {

struct Context;

int32_t call_bni(const Context &context, const char *MerchantID, const char *TerminalID,
                 const char *DateSettle, const char *TimeSettle, const CorvaneReport *Report);

int32_t call_mandiri(const Context &context, const char *InstID, const char *ShiftID,
                     const char *TerminalID, const char *DateTimeTrx, const char *DateTimeSettle,
                     const CorvaneReport *Report);

int32_t call_bri(const Context &context, const char *ProcCode, const char *MerchantID,
                 const char *DateTimeSettle, const char *BatchSettle, const CorvaneReport *Report);

int32_t call_bca(const Context &context, const char *DateSettle, const char *TerminalID,
                 const char *BatchNo, const char *TimeSettle, const CorvaneReport *Report);

// The fourteen totals in the order of Generate_Settlement_Single.
int32_t call_single(const Context &context, const char *Kode_Operator, const char *Kode_Lokasi,
                    const char *DateTimeTrx, const char *DateTimeSett, const char *Sequence,
                    const int64_t (&totals)[14], const CorvaneReport *Report,
                    char *ValidationMessage, size_t ValidationMessageSize);

}  // namespace corvane
