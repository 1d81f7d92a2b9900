// Finding the array that a request describes in a fresh inventory.
#include "create/create.h"
#include "inventory/records.h"

namespace tkraid {
namespace {

// Turns a request into the index of the matching array in a freshly read inventory, or -1. The
// entry point checks the request's disk ids first, because they later index a local table of
// kMaxRecords disk records, then fetches arrays and disks and tries the arrays in index order. An
// array matches on name, type and the tags its requested disks carry in their metadata.
bool ListsTag(const DiskArrayInfo &array, uint32_t slotTag) {
    for (int slot = 0; slot < array.MemberCount && slot < kMaxRecords; ++slot) {
        if (array.MemberTags[slot] == slotTag) {
            return true;
        }
    }
    return false;
}

bool MatchesRequest(const DiskArrayInfo &array, const RaidRequest &request,
                    const PhysicalDiskInfo *disks) {
    if (IsValidDiskArray(array) == 0 || !SameName(array.Name, request.Name) ||
        array.RaidType != request.RaidType || request.DiskCount <= 0) {
        return false;
    }
    for (int32_t j = 0; j < request.DiskCount; ++j) {
        uint32_t tag = disks[request.DiskIds[j]].Metadata.DiskTag;
        // Only the kTagSlotMask bits of the disk's tag take part, so what this is compared with
        // must be a bare slot tag.
        if (!ListsTag(array, tag & kTagSlotMask)) {
            return false;
        }
    }
    return true;
}

// A count of zero or less passes, as the loop then reads nothing; MatchesRequest turns such a
// request down.
bool DisksInRange(const RaidRequest &request) {
    if (request.DiskCount > kMaxRecords) {
        return false;
    }
    for (int32_t j = 0; j < request.DiskCount; ++j) {
        if (request.DiskIds[j] >= static_cast<uint32_t>(kMaxRecords)) {
            return false;
        }
    }
    return true;
}

} // namespace
} // namespace tkraid

using namespace tkraid;

int TKRAID_CALL GetSpecificDiskArrayIDbyName(ControllerHandle handle, const RaidRequest *request,
                                             DiskArrayInfo *array) {
    // A request the inventory has no room for matches no array.
    if (request == nullptr || !DisksInRange(*request)) {
        return -1;
    }
    DiskArrayInfo arrays[kMaxRecords];
    uint8_t arrayCount = kMaxRecords;
    if (GetAllDiskArrayInfo(handle, arrays, &arrayCount) == 0) {
        return -1;
    }
    PhysicalDiskInfo disks[kMaxRecords];
    uint8_t diskCount = kMaxRecords;
    if (GetAllPhysicalDiskInfo(handle, disks, &diskCount) == 0) {
        return -1;
    }
    for (int k = 0; k < arrayCount && k < kMaxRecords; ++k) {
        if (MatchesRequest(arrays[k], *request, disks)) {
            if (array != nullptr) {
                *array = arrays[k];
            }
            return k;
        }
    }
    return -1;
}
