/* An outside program: writes a BNI settlement file of two records through
 * the installed library in a new temporary folder and checks what it left.
 * Exits 0 when the call returned 0 and the files are as expected. */
#define _POSIX_C_SOURCE 200809L

#include <corvane.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The four name arguments of the call in check(), run together. It is a literal so that it can be
   joined to the path formats below, and therefore must not contain a percent sign. */
#define BASE "0123456789123450123456720171201125959"
/* 3 + 15 + 8 characters and a line end make 27. sizeof counts the closing zero too, hence the "-
   1" where it is read and compared. */
#define HEADER           \
    "H01012345678912345" \
    "01234567\n"

static char folder[4096];
/* Stays empty until check() finds the daily folder; clean_up() relies on that to know whether
   there is anything inside to remove. */
static char day[512];

static int fail(const char *what) {
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

/* Removes what the call left, whatever it was. */
static void clean_up(void) {
    /* The order matters, as rmdir takes only empty folders: files first, then the daily folder,
       then its parent. Results are ignored because a failed call may have left just some of these. */
    char path[8192];
    if (day[0] != '\0') {
        snprintf(path, sizeof path, "SettlementBNI/%s/" BASE ".txt", day);
        remove(path);
        snprintf(path, sizeof path, "SettlementBNI/%s/" BASE ".ok", day);
        remove(path);
        snprintf(path, sizeof path, "SettlementBNI/%s", day);
        rmdir(path);
    }
    rmdir("SettlementBNI");
    /* Step out first, since some systems refuse to remove a folder that is in use as the current
       directory. */
    if (chdir("/") == 0)
        rmdir(folder);
}

static long file_size(const char *path) {
    struct stat st;
    /* Returning -1 for a missing file keeps it apart from an empty one, which the marker check
       needs. */
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return (long)st.st_size;
}

static int check(void) {
    char record[203];
    const char *lines[2];
    CorvaneReport report;
    char path[8192], header[sizeof HEADER];
    DIR *days;
    struct dirent *entry;
    FILE *file;
    size_t n;

    /* 202 characters, short of 218, so the size check below also shows that the library padded
       them. */
    memset(record, '7', 202);
    record[202] = '\0';
    lines[0] = record;
    lines[1] = record;
    report.count = 2;
    report.lines = lines;
    if (Generate_Settlement_BNI("012345678912345", "01234567", "20171201", "125959", &report) != 0)
        return fail("Generate_Settlement_BNI did not return 0");

    days = opendir("SettlementBNI");
    if (days == NULL)
        return fail("no folder SettlementBNI");
    /* The library names the folder by its own clock, so the name is read from disk. The temporary
       folder is new, so the first real entry is taken. */
    while ((entry = readdir(days)) != NULL) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            snprintf(day, sizeof day, "%s", entry->d_name);
            break;
        }
    }
    closedir(days);
    /* Also catches a folder without entries, where `day` is still empty. */
    if (strlen(day) != 8)
        return fail("no daily folder DDMMYYYY");

    snprintf(path, sizeof path, "SettlementBNI/%s/" BASE ".ok", day);
    if (file_size(path) != 0)
        return fail("no empty marker file");
    snprintf(path, sizeof path, "SettlementBNI/%s/" BASE ".txt", day);
    /* Header, two records padded to 218 characters with line ends, trailer. */
    if (file_size(path) != 27 + 2 * 219 + 15)
        return fail("data file missing or of the wrong size");
    file = fopen(path, "rb");
    if (file == NULL)
        return fail("data file can't be read");
    n = fread(header, 1, sizeof HEADER - 1, file);
    fclose(file);
    if (n != sizeof HEADER - 1 || memcmp(header, HEADER, n) != 0)
        return fail("data file does not start with the header");
    return 0;
}

int main(void) {
    const char *tmp = getenv("TMPDIR");
    int result;
    /* mkdtemp replaces the six X's in place, so `folder` then holds the real name for clean_up(). */
    snprintf(folder, sizeof folder, "%s/corvane-consumer-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(folder) == NULL || chdir(folder) != 0)
        return fail("can't make a temporary folder");
    /* The result is kept so that cleaning up follows a failed check too. */
    result = check();
    clean_up();
    if (result == 0)
        printf("consumer: Generate_Settlement_BNI wrote SettlementBNI/%s/" BASE ".txt\n", day);
    return result;
}
