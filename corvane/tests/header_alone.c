/*
 * corvane.h must stand on its own, as C and as C++. The pointers name the
 * exports' calling convention: built for 32-bit Windows with stdcall as the
 * default convention (-mrtd), this compiles only while the header pins every
 * export to __cdecl.
 */
#include "corvane.h"

int32_t(CORVANE_CALL *const bni)(const char *, const char *, const char *, const char *,
                                 const CorvaneReport *) = Generate_Settlement_BNI;
int32_t(CORVANE_CALL *const mandiri)(const char *, const char *, const char *, const char *,
                                     const char *,
                                     const CorvaneReport *) = Generate_Settlement_MANDIRI;
int32_t(CORVANE_CALL *const bri)(const char *, const char *, const char *, const char *,
                                 const CorvaneReport *) = Generate_Settlement_BRI;
int32_t(CORVANE_CALL *const bca)(const char *, const char *, const char *, const char *,
                                 const CorvaneReport *) = Generate_Settlement_BCA;
int32_t(CORVANE_CALL *const single)(const char *, const char *, const char *, const char *,
                                    const char *, int64_t, int64_t, int64_t, int64_t, int64_t,
                                    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                    int64_t, int64_t, const CorvaneReport *, char *,
                                    size_t) = Generate_Settlement_Single;
