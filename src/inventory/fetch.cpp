// Fetching the disk and array inventories, and the record-or-index rule that
// most queries follow.
#include <cstring>

#include "channel/commands.h"
#include "inventory/records.h"

using namespace tkraid;

// Reads whole inventories into caller arrays and serves single records from them. For both
// exported fetches *count holds the room in records on entry and the number found on return; room
// below kMaxRecords is refused with the count unchanged, and a failed command sets it to 0. The
// two OrFetch helpers return the caller's record if there is one, and otherwise run a full fetch
// on each call.
extern "C" TKRAID_API int TKRAID_CALL GetAllPhysicalDiskInfo(ControllerHandle handle,
                                                             PhysicalDiskInfo *disks,
                                                             uint8_t *count) {
    if (count == nullptr || disks == nullptr || *count < kMaxRecords) {
        return 0;
    }
    std::memset(disks, 0, size_t{*count} * sizeof(PhysicalDiskInfo));
    // The command works on a local copy, so the caller's count changes only once the outcome is
    // known.
    uint8_t found = *count;
    if (TkbApGetAllPhysicalDiskInfo(handle, &found, disks) == 0) {
        *count = 0;
        return 0;
    }
    *count = found;
    return 1;
}

extern "C" TKRAID_API int TKRAID_CALL GetAllDiskArrayInfo(ControllerHandle handle,
                                                          DiskArrayInfo *arrays, uint8_t *count) {
    if (count == nullptr || arrays == nullptr || *count < kMaxRecords) {
        return 0;
    }
    std::memset(arrays, 0, size_t{*count} * sizeof(DiskArrayInfo));
    uint8_t found = *count;
    if (TkbApGetDiskArrayStatus(handle, &found, arrays) == 0) {
        *count = 0;
        return 0;
    }
    *count = found;
    return 1;
}

namespace tkraid {

// A failed fetch leaves the zero-filled records, and an index past the 14
// records reads as an all-zero record too.
PhysicalDiskInfo DiskRecordOrFetch(ControllerHandle handle, uint8_t index,
                                   const PhysicalDiskInfo *given) {
    if (given != nullptr) {
        return *given;
    }
    PhysicalDiskInfo disks[kMaxRecords] = {};
    uint8_t count = kMaxRecords;
    GetAllPhysicalDiskInfo(handle, disks, &count);
    // The index is tested against the room, not against the count found, so an index between the
    // two gives whatever the cleared array holds there.
    return index < kMaxRecords ? disks[index] : PhysicalDiskInfo{};
}

DiskArrayInfo ArrayRecordOrFetch(ControllerHandle handle, uint8_t index,
                                 const DiskArrayInfo *given) {
    if (given != nullptr) {
        return *given;
    }
    DiskArrayInfo arrays[kMaxRecords] = {};
    uint8_t count = kMaxRecords;
    GetAllDiskArrayInfo(handle, arrays, &count);
    return index < kMaxRecords ? arrays[index] : DiskArrayInfo{};
}

} // namespace tkraid
