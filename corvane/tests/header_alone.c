/* corvane.h must stand on its own, as C and as C++. */
#include "corvane.h"

int32_t (*const bni)(const char *, const char *, const char *, const char *,
                     const CorvaneReport *) = Generate_Settlement_BNI;
int32_t (*const single)(const char *, const char *, const char *, const char *, const char *,
                        int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                        int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, const CorvaneReport *,
                        char *, size_t) = Generate_Settlement_Single;
