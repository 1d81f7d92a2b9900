// Reading a plain disk through the driver: its SINGLE entry in the array
// inventory names it, as the system-disk test reads a disk's boot sector.
#include "channel/commands.h"
#include "inventory/records.h"

using namespace tkraid;

namespace {

constexpr uint32_t kMaxSectorsPerRead = 128;

// The SINGLE entry that lists `diskId`, or null.
const DiskArrayInfo *PlainEntry(const DiskArrayInfo *arrays, uint8_t count, uint8_t diskId) {
    for (uint8_t i = 0; i < count && i < kMaxRecords; ++i) {
        if (arrays[i].RaidType == TKRAID_TYPE_SINGLE && arrays[i].MemberDiskIds[0] == diskId) {
            return &arrays[i];
        }
    }
    return nullptr;
}

} // namespace

extern "C" {

TKRAID_API int TKRAID_CALL ReadPhysicalDiskSectors(ControllerHandle handle, uint8_t diskId,
                                                   uint32_t firstSector, uint32_t sectorCount,
                                                   void *buffer) {
    if (buffer == nullptr || sectorCount == 0 || sectorCount > kMaxSectorsPerRead) {
        return 0;
    }
    DiskArrayInfo arrays[kMaxRecords];
    uint8_t count = kMaxRecords;
    if (GetAllDiskArrayInfo(handle, arrays, &count) == 0) {
        return 0;
    }
    const DiskArrayInfo *entry = PlainEntry(arrays, count, diskId);
    if (entry == nullptr || firstSector >= entry->SizeSectors ||
        sectorCount > entry->SizeSectors - firstSector) {
        return 0;
    }
    return TkbApReadMemberSectors(handle, entry->ArrayId, 0, firstSector, sectorCount, buffer);
}

} // extern "C"
