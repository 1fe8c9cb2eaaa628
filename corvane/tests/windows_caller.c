/*
 * An outside caller of the library, as a Windows program would be one: it
 * loads corvane.dll by name at run time, binds the five exports by name and
 * (on Windows) by ordinal, checks that both give the same entry point, and
 * writes one settlement file of each layout below the current directory.
 * The same source builds on Linux, where it loads the shared library given
 * as its argument, so the two platforms' files can be compared byte for byte.
 *
 * Prints one line per export with its result code (and, for the multi-bank
 * export, its validation message); exits 0 when every export was bound and
 * returned 0.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
typedef HMODULE Library;
#else
#include <dlfcn.h>
typedef void *Library;
#endif

typedef int32_t(CORVANE_CALL *BniFn)(const char *, const char *, const char *, const char *,
                                     const CorvaneReport *);
typedef int32_t(CORVANE_CALL *MandiriFn)(const char *, const char *, const char *, const char *,
                                         const char *, const CorvaneReport *);
typedef int32_t(CORVANE_CALL *BriFn)(const char *, const char *, const char *, const char *,
                                     const CorvaneReport *);
typedef int32_t(CORVANE_CALL *BcaFn)(const char *, const char *, const char *, const char *,
                                     const CorvaneReport *);
typedef int32_t(CORVANE_CALL *SingleFn)(const char *, const char *, const char *, const char *,
                                        const char *, int64_t, int64_t, int64_t, int64_t, int64_t,
                                        int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                        int64_t, int64_t, int64_t, const CorvaneReport *, char *,
                                        size_t);

/* The export table of corvane.dll: name and ordinal. */
static const struct {
    const char *name;
    int ordinal;
} kExports[5] = {
    {"Generate_Settlement_Single", 1}, {"Generate_Settlement_BCA", 2},
    {"Generate_Settlement_BRI", 3},    {"Generate_Settlement_MANDIRI", 4},
    {"Generate_Settlement_BNI", 5},
};

static const char kBni[] =
    "7BC4612476C0EFECF6C2F708DFC3832CC31A72F6421F64EE9BD453ABF694B927B709A781D8C9D5C35065930CA5"
    "D74DEDD2293123B4F42604AC39BAB0F61155ADE3267FF4C33E4E2FCBE7161E33600BD267AC60992AC792DBA9B9"
    "36FBC969CCBBD6F2852F8D";
_Static_assert(sizeof kBni == 202 + 1, "BNI record of 202 characters");

/* Amount 0A000000 (10) at 47..54, last amount DBC00B00 (770267) at 55..62. */
static const char kMandiri[] =
    "603298400000020200020D706E81641A1C0123456701200A000000DBC00B00160517215543220B00008F03034C"
    "B741";
_Static_assert(sizeof kMandiri == 94 + 1, "Mandiri record of 94 characters");

/* Amount 00000001 at 29..36 in each. */
static const char *const kBri[3] = {
    "389888D7B77E776BF33C25D14068000000012A124B271A79BA23BD558C4D237295A631155A97F",
    "32447A6D554E1E9DDBFB598F48F90000000111B9BC04025E4D3B1BB3A3F57FBBBDB14A117BFBF",
    "59480E98E99CFE2FEA43BEBFC65400000001301E6AA000499016AA2D7036FD3D424BD18D6092F",
};

static const char kBca[] =
    "0145000012345678"      /* card number */
    "201231"                /* purse expiry */
    "2018"                  /* year */
    "1015"                  /* month and day */
    "154202"                /* time */
    "0000999984"            /* purse balance */
    "0000000010"            /* amount */
    "1"                     /* update status */
    "A1B2C3D4"              /* PSAM */
    "0000001F"              /* TTC */
    "1122334455667788"      /* RTerm */
    "99AABBCCDDEEFF00"      /* CTerm */
    "0A0B0C0D"              /* CCard30 */
    "00002A"                /* CTC */
    "C0DE"                  /* CDC76 */
    "885000100000"          /* merchant */
    "01234567"              /* terminal */
    "0123456789ABCDEF"      /* TRN */
    "02"                    /* card data version */
    "2512"                  /* card expiry */
    "FEDCBA98765432100123"; /* further card data */
_Static_assert(sizeof kBca == 185 + 1, "BCA record of 185 characters");

/* A multi-bank record: bank code, 448 characters of body, 8 hex digits of amount. */
static void single_record(char out[458], char bank, const char *amount) {
    static const char digits[] = "0123456789ABCDEF";
    out[0] = bank;
    for (int i = 1; i < 449; ++i)
        out[i] = digits[(i * 7 + bank) % 16];
    memcpy(out + 449, amount, 8);
    out[457] = '\0';
}

static Library open_library(const char *name) {
#if defined(_WIN32)
    return LoadLibraryA(name);
#else
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
#endif
}

/* Binds one export by name and, on Windows, by ordinal; NULL unless both agree. */
static void *bind_export(Library library, const char *name, int ordinal) {
#if defined(_WIN32)
    FARPROC by_name = GetProcAddress(library, name);
    FARPROC by_ordinal = GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
    if (by_name == NULL || by_ordinal == NULL || by_name != by_ordinal) {
        fprintf(stderr, "%s: by name %p, by ordinal %d %p\n", name, (void *)by_name, ordinal,
                (void *)by_ordinal);
        return NULL;
    }
    void *entry;
    memcpy(&entry, &by_name, sizeof entry);
    return entry;
#else
    (void)ordinal;
    void *entry = dlsym(library, name);
    if (entry == NULL)
        fprintf(stderr, "%s: %s\n", name, dlerror());
    return entry;
#endif
}

int main(int argc, char **argv) {
#if defined(_WIN32)
    const char *name = argc > 1 ? argv[1] : "corvane.dll";
#else
    const char *name = argc > 1 ? argv[1] : "libcorvane.so.1";
#endif
    Library library = open_library(name);
    if (library == NULL) {
        fprintf(stderr, "can't load %s\n", name);
        return 2;
    }
    void *entry[5];
    for (int i = 0; i < 5; ++i) {
        entry[i] = bind_export(library, kExports[i].name, kExports[i].ordinal);
        if (entry[i] == NULL)
            return 2;
    }
    SingleFn single;
    BcaFn bca;
    BriFn bri;
    MandiriFn mandiri;
    BniFn bni;
    memcpy(&single, &entry[0], sizeof single);
    memcpy(&bca, &entry[1], sizeof bca);
    memcpy(&bri, &entry[2], sizeof bri);
    memcpy(&mandiri, &entry[3], sizeof mandiri);
    memcpy(&bni, &entry[4], sizeof bni);

    int failures = 0;
    int32_t res;

    const char *bni_lines[2] = {kBni, kBni};
    const CorvaneReport bni_report = {2, bni_lines};
    res = bni("012345678912345", "01234567", "20171201", "125959", &bni_report);
    printf("Generate_Settlement_BNI %d\n", (int)res);
    failures += res != 0;

    const char *mandiri_lines[2] = {kMandiri, kMandiri};
    const CorvaneReport mandiri_report = {2, mandiri_lines};
    res = mandiri("0003", "0002", "01234567", "221020182048", "221020182048", &mandiri_report);
    printf("Generate_Settlement_MANDIRI %d\n", (int)res);
    failures += res != 0;

    const CorvaneReport bri_report = {3, kBri};
    res = bri("808147", "000001987110004", "20180828144519", "01", &bri_report);
    printf("Generate_Settlement_BRI %d\n", (int)res);
    failures += res != 0;

    const char *bca_lines[1] = {kBca};
    const CorvaneReport bca_report = {1, bca_lines};
    res = bca("20181030", "EPC00001", "001", "103011", &bca_report);
    printf("Generate_Settlement_BCA %d\n", (int)res);
    failures += res != 0;

    char mandiri_record[458], bca_record[458];
    single_record(mandiri_record, '0', "000003E8");
    single_record(bca_record, '5', "000007D0");
    const char *single_lines[2] = {mandiri_record, bca_record};
    const CorvaneReport single_report = {2, single_lines};
    char message[256] = "";
    res = single("07", "0101", "20181030103011", "20181030103011", "3", 1, 1000, 0, 0, 0, 0, 0, 0,
                 1, 2000, 0, 0, 0, 0, &single_report, message, sizeof message);
    printf("Generate_Settlement_Single %d %s\n", (int)res, message);
    failures += res != 0;

    return failures == 0 ? 0 : 1;
}
