/* What the callers built without a C runtime print about the machine: the
 * record sizes, then every controller's disks and arrays, one line each, in
 * a form the test script also makes from `tkraid --json`. The report goes
 * to standard error, since the library writes a line of its own to standard
 * output after each inventory command. The library's
 * functions are reached through a table, filled either from the import
 * library or by GetProcAddress. */
#ifndef TKRAID_CALLER_REPORT_H
#define TKRAID_CALLER_REPORT_H

#include <stddef.h>

#include "TKRaidAPI.h"

/* kernel32, declared here: the caller is built without the Windows SDK. */
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void *__stdcall LoadLibraryA(const char *name);
__declspec(dllimport) void *__stdcall GetProcAddress(void *module, const char *name);

/* Records passed by value are copied with memcpy, which a program without a C
 * runtime brings itself. */
void *memcpy(void *to, const void *from, size_t size) {
    unsigned char *out = (unsigned char *)to;
    const unsigned char *in = (const unsigned char *)from;
    while (size-- != 0) {
        *out++ = *in++;
    }
    return to;
}

typedef struct CallerApi {
    int(__stdcall *getAllRaidDeviceHandle)(ControllerHandle *, int *, int);
    int(__stdcall *closeRaidHandle)(ControllerHandle *, int);
    int(__stdcall *getAllPhysicalDiskInfo)(ControllerHandle, PhysicalDiskInfo *, uint8_t *);
    int(__stdcall *getAllDiskArrayInfo)(ControllerHandle, DiskArrayInfo *, uint8_t *);
    int(__stdcall *getDiskModelName)(ControllerHandle, uint8_t, char *, const PhysicalDiskInfo *);
    int(__stdcall *getDiskStatus)(ControllerHandle, uint8_t, char *);
    int(__stdcall *getRaidTypeString)(uint8_t, char *);
    int(__stdcall *getDiskArrayBlockSizeInKB)(ControllerHandle, uint8_t, const DiskArrayInfo *);
    int(__stdcall *isValidDiskArray)(DiskArrayInfo);
} CallerApi;

static void Put(const char *text) {
    unsigned long length = 0;
    unsigned long written = 0;
    while (text[length] != '\0') {
        ++length;
    }
    WriteFile(GetStdHandle((unsigned long)-12), text, length, &written, NULL);
}

static void PutNumber(unsigned long value) {
    char digits[12];
    int at = 11;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    Put(digits + at);
}

static void PutSigned(long value) {
    if (value < 0) {
        Put("-");
        PutNumber((unsigned long)-value);
    } else {
        PutNumber((unsigned long)value);
    }
}

/* Buffers live in static storage, so that no code to clear or copy them
 * (memset, memcpy from a C runtime) is needed. */
static ControllerHandle handles[16];
static PhysicalDiskInfo disks[TKRAID_MAX_RECORDS];
static DiskArrayInfo arrays[TKRAID_MAX_RECORDS];
static char text[256];

static void ReportArrays(const CallerApi *api, int controller, ControllerHandle handle) {
    uint8_t count = TKRAID_MAX_RECORDS;
    uint8_t i;
    if (api->getAllDiskArrayInfo(handle, arrays, &count) != 1) {
        Put("GetAllDiskArrayInfo failed\n");
        return;
    }
    for (i = 0; i < count; ++i) {
        char name[17];
        int k;
        /* The inventory also lists every disk outside an array as a single. */
        if (!api->isValidDiskArray(arrays[i])) {
            continue;
        }
        for (k = 0; k < 16; ++k) {
            name[k] = arrays[i].Name[k];
        }
        name[16] = '\0';
        Put("array ");
        PutNumber((unsigned long)controller);
        Put(" ");
        Put(name);
        Put(" ");
        text[0] = '\0';
        api->getRaidTypeString(arrays[i].RaidType, text);
        Put(text);
        Put(" ");
        PutNumber(arrays[i].SizeSectors);
        Put(" ");
        PutSigned(api->getDiskArrayBlockSizeInKB(handle, i, &arrays[i]));
        Put("\n");
    }
}

static void ReportDisks(const CallerApi *api, int controller, ControllerHandle handle) {
    uint8_t count = TKRAID_MAX_RECORDS;
    uint8_t i;
    if (api->getAllPhysicalDiskInfo(handle, disks, &count) != 1) {
        Put("GetAllPhysicalDiskInfo failed\n");
        return;
    }
    for (i = 0; i < count; ++i) {
        Put("disk ");
        PutNumber((unsigned long)controller);
        Put(" ");
        PutNumber(disks[i].DiskId);
        Put(" ");
        PutNumber(disks[i].Channel);
        Put(" ");
        text[0] = '\0';
        api->getDiskModelName(handle, disks[i].DiskId, text, &disks[i]);
        Put(text);
        Put(" ");
        PutNumber(disks[i].CapacitySectors);
        Put(" ");
        text[0] = '\0';
        api->getDiskStatus(handle, disks[i].DiskId, text);
        Put(text);
        Put("\n");
    }
}

/* 0 when every call answered, 1 otherwise. */
static int Report(const CallerApi *api) {
    int count = 16;
    int c;
    Put("records ");
    PutNumber(sizeof(PhysicalDiskInfo));
    Put(" ");
    PutNumber(sizeof(DiskArrayInfo));
    Put(" ");
    PutNumber(sizeof(RaidRequest));
    Put(" ");
    PutNumber(offsetof(DiskArrayInfo, TaskPosition2));
    Put("\n");
    if (api->getAllRaidDeviceHandle(handles, &count, 0) != 1) {
        Put("GetAllRaidDeviceHandle failed\n");
        return 1;
    }
    Put("controllers ");
    PutNumber((unsigned long)count);
    Put("\n");
    for (c = 0; c < count; ++c) {
        ReportDisks(api, c, handles[c]);
        ReportArrays(api, c, handles[c]);
    }
    return api->closeRaidHandle(handles, count) == 1 ? 0 : 1;
}

#endif
