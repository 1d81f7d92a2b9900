// The create operations: check the request, order the members, send the
// definition and find the new array.
#include "create/create.h"
#include "work/engines.h"

namespace tkraid {
namespace {

constexpr int kRefused = -2;
constexpr int kFailed = -1;

// The disk with the data goes to slot 0; when it is not listed, entry 0 is
// taken as that disk.
void MoveSourceToSlot0(RaidRequest &request, uint32_t sourceDisk) {
    if (request.DiskIds[0] == sourceDisk) {
        return;
    }
    for (int32_t i = 0; i < request.DiskCount; ++i) {
        if (request.DiskIds[i] == sourceDisk) {
            request.DiskIds[i] = request.DiskIds[0];
            request.DiskIds[0] = sourceDisk;
            return;
        }
    }
}

// Steps shared by both creations from a disk: slot order, definition over
// the kept data, lookup. Returns the index or a result code.
int DefineOverSourceDisk(ControllerHandle handle, RaidRequest &copy, uint32_t sourceDisk,
                         DiskArrayInfo &found) {
    if (CheckRaidRequest(copy) == 0) {
        return kRefused;
    }
    MoveSourceToSlot0(copy, sourceDisk);
    if (copy.RaidType == TKRAID_TYPE_RAID10) {
        OrderRaid10Members(handle, copy, true);
    }
    if (SendArrayDefinition(handle, copy, 1, 0, 0, 1) == 0) {
        return kFailed;
    }
    return GetSpecificDiskArrayIDbyName(handle, &copy, &found);
}

} // namespace
} // namespace tkraid

using namespace tkraid;

// -2: refused request (nothing sent). -1: definition not sent (inventory
// unreadable, or no sound member size), or the new array was not found.
int TKRAID_CALL CreateNewRaid(ControllerHandle handle, RaidRequest *request, DiskArrayInfo *array) {
    if (request == nullptr || CheckRaidRequest(*request) == 0) {
        return kRefused;
    }
    RaidRequest copy = *request;
    if (copy.RaidType == TKRAID_TYPE_RAID10) {
        OrderRaid10Members(handle, copy, false);
    }
    if (SendArrayDefinition(handle, copy, 0, 0, 0, 0) == 0) {
        return kFailed;
    }
    DiskArrayInfo found = {};
    int index = GetSpecificDiskArrayIDbyName(handle, &copy, &found);
    *request = copy; // the slot order used, whatever the lookup found
    if (index != kFailed && array != nullptr) {
        *array = found;
    }
    return index;
}

int TKRAID_CALL CreateRaidFromExistingNonRaidDisk(ControllerHandle handle, RaidRequest *request,
                                                  uint32_t sourceDisk, DiskArrayInfo *array) {
    if (request == nullptr) {
        return kRefused;
    }
    RaidRequest copy = *request;
    DiskArrayInfo found = {};
    int index = DefineOverSourceDisk(handle, copy, sourceDisk, found);
    if (index < 0) {
        return index;
    }
    *request = copy;
    if (array != nullptr) {
        *array = found;
    }
    return index;
}

// Also -1 when carrying the data into the new layout failed; the array stays
// as the driver made it.
int TKRAID_CALL CreateRaidFromExistingNonRaidDiskEx(ControllerHandle handle,
                                                    const RaidRequest *request, uint32_t sourceDisk,
                                                    const char *windowTitle) {
    if (request == nullptr) {
        return kRefused;
    }
    RaidRequest copy = *request;
    DiskArrayInfo found = {};
    int index = DefineOverSourceDisk(handle, copy, sourceDisk, found);
    if (index < 0) {
        return index;
    }
    // A RAID 5 layout needs the migration; the mirror and stripe copy moves
    // none of its data. A concatenation keeps the data where it is, but the
    // copy engine still closes its creation task, as the two-step form does:
    // left open, the array would stay "being created" and, over the system
    // disk, would not be recognised as holding it.
    int done = copy.RaidType == TKRAID_TYPE_RAID5
                   ? MigrateDiskToParityArray(handle, found, windowTitle, 0)
                   : CopyArrayData(handle, copy, kOperationCreateFromDisk, found, windowTitle, 0);
    return done != 0 ? index : kFailed;
}

int TKRAID_CALL CreateNewRaid_FurtherWork(ControllerHandle handle, const DiskArrayInfo *array,
                                          const char *windowTitle, int resume) {
    if (array == nullptr || array->RaidType != TKRAID_TYPE_RAID5) {
        return 0;
    }
    return InitParityArray(handle, *array, windowTitle, resume);
}

int TKRAID_CALL CreateRaidFromExistingNonRaidDisk_FurtherWork(ControllerHandle handle,
                                                              const RaidRequest *request,
                                                              const DiskArrayInfo *array,
                                                              const char *windowTitle, int resume) {
    if (request == nullptr || array == nullptr) {
        return 0;
    }
    if (array->RaidType == TKRAID_TYPE_RAID5) {
        return MigrateDiskToParityArray(handle, *array, windowTitle, resume);
    }
    return CopyArrayData(handle, *request, kOperationCreateFromDisk, *array, windowTitle, resume);
}
