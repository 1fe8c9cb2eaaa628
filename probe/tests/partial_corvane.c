/* A libcorvane with the BCA export missing, for the probe's load test. */
#include <stdint.h>

/* Supplies three of the four exports, so that binding Generate_Settlement_BCA against it fails;
   the bodies ignore their arguments and write nothing. */
typedef struct CorvaneReport CorvaneReport;

int32_t Generate_Settlement_BNI(const char *a, const char *b, const char *c, const char *d,
                                const CorvaneReport *r) {
    (void)a, (void)b, (void)c, (void)d, (void)r;
    /* Nonzero, which outcome() words as "Gagal !", so a stub that is called can't pass for a
       success. */
    return 1;
}
int32_t Generate_Settlement_MANDIRI(const char *a, const char *b, const char *c, const char *d,
                                    const char *e, const CorvaneReport *r) {
    (void)a, (void)b, (void)c, (void)d, (void)e, (void)r;
    return 1;
}
int32_t Generate_Settlement_BRI(const char *a, const char *b, const char *c, const char *d,
                                const CorvaneReport *r) {
    (void)a, (void)b, (void)c, (void)d, (void)r;
    return 1;
}
