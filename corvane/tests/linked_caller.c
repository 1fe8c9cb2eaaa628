/*
 * A caller linked against the library at build time (on Windows through the
 * import library, so corvane.dll is bound when the program loads): writes a
 * BNI file of an empty list and exits with the export's result.
 */
#include <stdio.h>

#include "corvane.h"

int main(void) {
    const CorvaneReport empty = {0, NULL};
    int32_t res =
        Generate_Settlement_BNI("012345678912345", "01234567", "20171201", "125959", &empty);
    printf("Generate_Settlement_BNI %d\n", (int)res);
    return res == 0 ? 0 : 1;
}
