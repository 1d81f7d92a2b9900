/* The public header as a C99 caller sees it. */
#include <stddef.h>

#include "TKRaidAPI.h"

/* Sizes and a few offsets as C lays the records out. */
size_t TkraidCRecordLayout(int which) {
    switch (which) {
    case 0:
        return sizeof(RaidMetadata);
    case 1:
        return sizeof(PhysicalDiskInfo);
    case 2:
        return sizeof(DiskArrayInfo);
    case 3:
        return sizeof(FreeSpaceInfo);
    case 4:
        return sizeof(RaidRequest);
    case 5:
        return offsetof(PhysicalDiskInfo, Metadata);
    case 6:
        return offsetof(DiskArrayInfo, TaskPosition2);
    case 7:
        return offsetof(RaidRequest, DiskCount);
    default:
        return 0;
    }
}

/* Taking the address of every family's exports checks their C prototypes. */
int TkraidCSeesExports(void) {
    int(TKRAID_CALL * handles)(ControllerHandle *, int *, int) = GetAllRaidDeviceHandle;
    int(TKRAID_CALL * disks)(ControllerHandle, PhysicalDiskInfo *, uint8_t *) =
        GetAllPhysicalDiskInfo;
    void(TKRAID_CALL * blockText)(uint8_t, char *) = GetBlockSizeTypeString;
    int(TKRAID_CALL * version)(const char *, char *, int, uint32_t) = GetProductVersion;
    return handles != NULL && disks != NULL && blockText != NULL && version != NULL;
}
