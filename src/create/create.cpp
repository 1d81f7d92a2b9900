// The create operations: check the request, order the members, send the
// definition and find the new array.
#include "create/create.h"
#include "inventory/levels.h"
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

// Puts the disks in the slot order of the level; keepSlot0 leaves the disk
// with the data in slot 0.
void OrderMembers(ControllerHandle handle, RaidRequest &request, bool keepSlot0) {
    const std::optional<ArrayLevel> level = ArrayLevelOf(request.RaidType);
    if (!level) {
        return;
    }
    switch (*level) {
    case ArrayLevel::Raid10:
        OrderRaid10Members(handle, request, keepSlot0);
        return;
    case ArrayLevel::Raid0:
    case ArrayLevel::Raid1:
    case ArrayLevel::Jbod:
    case ArrayLevel::Raid5:
        return; // the request's order is the slot order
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
    OrderMembers(handle, copy, true);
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
    OrderMembers(handle, copy, false);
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
    // A parity layout needs the migration; the mirror and stripe copy moves
    // none of its data. A concatenation keeps the data where it is, but the
    // copy engine still closes its creation task, as the two-step form does:
    // left open, the array would stay "being created" and, over the system
    // disk, would not be recognised as holding it.
    int done = UsesParity(copy.RaidType)
                   ? MigrateDiskToParityArray(handle, found, windowTitle, 0)
                   : CopyArrayData(handle, copy, kOperationCreateFromDisk, found, windowTitle, 0);
    return done != 0 ? index : kFailed;
}

int TKRAID_CALL CreateNewRaid_FurtherWork(ControllerHandle handle, const DiskArrayInfo *array,
                                          const char *windowTitle, int resume) {
    if (array == nullptr || !UsesParity(array->RaidType)) {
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
    if (UsesParity(array->RaidType)) {
        return MigrateDiskToParityArray(handle, *array, windowTitle, resume);
    }
    return CopyArrayData(handle, *request, kOperationCreateFromDisk, *array, windowTitle, resume);
}
