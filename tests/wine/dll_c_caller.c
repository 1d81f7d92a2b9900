/* A C99 caller of the DLL: the header's WINAPI declarations and the import
 * library's decorated names must fit a C compiler as well. */
#include <stddef.h>
#include <string.h>

#include "TKRaidAPI.h"

int TkraidCCallerVersionMatches(const char *file, const char *expected) {
    int(TKRAID_CALL * version)(const char *, char *, int, uint32_t) = GetProductVersion;
    char text[31] = {0};
    return version(file, text, 30, 0) == 1 && strcmp(text, expected) == 0;
}

int TkraidCCallerRecordSizes(void) {
    return sizeof(PhysicalDiskInfo) == 360 && sizeof(DiskArrayInfo) == 144 &&
           sizeof(RaidRequest) == 88 && offsetof(DiskArrayInfo, TaskPosition2) == 128;
}
