// Finding the arrays whose members must be brought back into agreement, and
// resynchronising one of them.
#include <algorithm>
#include <cstring>

#include "inventory/levels.h"
#include "inventory/records.h"
#include "work/engines.h"

namespace tkraid {
namespace {

// Tested as a bit mask: flags of 6 contain it, flags of 3 do not.
constexpr uint16_t kMemberCurrent = 4;

// The three parallel output lists and their running count.
struct ResyncOut {
    // The lists belong to the caller and Add does not check their length, so they must have room
    // for each entry found. A mirror or RAID 5 array adds at most one, a RAID 10 array up to one
    // per pair.
    int *arrays;
    int *sources;
    int *targets;
    int count = 0;

    void Add(int array, int source, int target) {
        arrays[count] = array;
        sources[count] = source;
        targets[count] = target;
        ++count;
    }
};

// The disks read, indexed by DiskId; ids past the list have no record.
struct DiskList {
    const PhysicalDiskInfo *disks;
    int count;

    bool Has(uint8_t id) const { return id < count; }
    // Indexes the list directly, so Has must have been true for the same id.
    bool Current(uint8_t id) const {
        return (disks[id].Metadata.MemberFlags & kMemberCurrent) != 0;
    }
};

uint8_t SlotCount(const DiskArrayInfo &array) {
    return std::min<uint8_t>(array.MemberCount, static_cast<uint8_t>(kMaxRecords));
}

// RAID 1 members up to the first empty slot: the first two current and the
// first two others.
void SortMirrorMembers(const DiskArrayInfo &array, const DiskList &disks, int *marked,
                       int &markedCount, int *unmarked, int &unmarkedCount) {
    for (uint8_t slot = 0; slot < SlotCount(array); ++slot) {
        const uint8_t id = array.MemberDiskIds[slot];
        // Ends the scan, so members behind an empty slot are not considered, whereas an id without
        // a disk record is merely skipped.
        if (id == kEmptySlot) {
            break;
        }
        if (!disks.Has(id)) {
            continue;
        }
        if (disks.Current(id)) {
            if (markedCount < 2) {
                marked[markedCount++] = id;
            }
        } else if (unmarkedCount < 2) {
            unmarked[unmarkedCount++] = id;
        }
    }
}

// Needs all members present. In mode 0 a current member becomes the source and one that is not
// current the target: with disks 3 and 5 where only 3 is current, the entry is 3 to 5. In other
// modes both must be current, and the one in the lower slot becomes the source.
void CheckMirror(int index, const DiskArrayInfo &array, const DiskList &disks, int mode,
                 ResyncOut &out) {
    if (array.PresentMemberCount != array.MemberCount) {
        return;
    }
    int marked[2] = {};
    int unmarked[2] = {};
    int markedCount = 0;
    int unmarkedCount = 0;
    SortMirrorMembers(array, disks, marked, markedCount, unmarked, unmarkedCount);
    if (mode == 0 && markedCount > 0 && unmarkedCount > 0) {
        out.Add(index, marked[0], unmarked[0]);
    } else if (mode != 0 && markedCount == 2) {
        out.Add(index, marked[0], marked[1]);
    }
}

void CheckStripedMirror(int index, const DiskArrayInfo &array, const DiskList &disks,
                        ResyncOut &out) {
    // More than half of the members must be present: three of four pass, two of four do not.
    if (array.MemberCount < 2 || array.PresentMemberCount <= array.MemberCount / 2) {
        return;
    }
    // Pair q occupies slots 2q and 2q + 1, so q = 1 compares slots 2 and 3. Halving the slot count
    // leaves out an unpaired last slot.
    for (uint8_t q = 0; q < SlotCount(array) / 2; ++q) {
        const uint8_t a = array.MemberDiskIds[2 * q];
        const uint8_t b = array.MemberDiskIds[2 * q + 1];
        if (a == kEmptySlot || b == kEmptySlot || !disks.Has(a) || !disks.Has(b)) {
            continue;
        }
        // Only a pair with exactly one current member shows a direction to copy in. Pairs that
        // agree, whether both are current or neither is, add nothing.
        if (disks.Current(a) != disks.Current(b)) {
            out.Add(index, disks.Current(a) ? a : b, disks.Current(a) ? b : a);
        }
    }
}

// A RAID 5 member that the others mark stale is regenerated in place.
void CheckParity(int index, const DiskArrayInfo &array, const PhysicalDiskInfo *disks,
                 ResyncOut &out) {
    if (array.PresentMemberCount != array.MemberCount) {
        return;
    }
    const uint8_t slot = FirstStaleMember(array, disks);
    if (slot != kEmptySlot && slot < kMaxRecords) {
        // The same disk is given as source and target, because its contents come from the other
        // members. ResynchronizeRaid regenerates the disk passed as its source for RAID 5.
        out.Add(index, array.MemberDiskIds[slot], array.MemberDiskIds[slot]);
    }
}

void CheckArray(int index, const DiskArrayInfo &array, const DiskList &disks, int mode,
                ResyncOut &out) {
    const std::optional<ArrayLevel> level = ArrayLevelOf(array.RaidType);
    if (IsValidDiskArray(array) == 0 || !level) {
        return;
    }
    // Mode 0 lists the critical arrays, any other mode the mirrors marked as
    // needing a resynchronisation.
    const uint8_t asked = mode == 0 ? TKRAID_STATE_CRITICAL : TKRAID_STATE_NEEDS_RESYNC;
    // The state must equal the one asked for, so an array is never listed under both modes.
    if (array.State != asked) {
        return;
    }
    switch (*level) {
    case ArrayLevel::Raid1:
        CheckMirror(index, array, disks, mode, out);
        return;
    case ArrayLevel::Raid10:
        if (mode == 0) {
            CheckStripedMirror(index, array, disks, out);
        }
        return;
    case ArrayLevel::Raid5:
        if (mode == 0) {
            CheckParity(index, array, disks.disks, out);
        }
        return;
    case ArrayLevel::Raid0:
    case ArrayLevel::Jbod:
        return; // no copies to bring into agreement
    }
}

} // namespace
} // namespace tkraid

using namespace tkraid;

// Reads all arrays and disks once, then lists each copy to be made as parallel entries: array
// index, source disk id, target disk id. Returns 1 when at least one entry was written. A null
// list or a failed read returns 0 with the outputs untouched; finding nothing also returns 0, but
// sets the count to 0.
extern "C" TKRAID_API int TKRAID_CALL CheckRaidResyncNeeded(ControllerHandle handle,
                                                            int *arrayIndexes, int *sourceDisks,
                                                            int *targetDisks, uint8_t *count,
                                                            int mode) {
    DiskArrayInfo arrays[kMaxRecords] = {};
    PhysicalDiskInfo disks[kMaxRecords] = {};
    uint8_t arrayCount = kMaxRecords;
    uint8_t diskCount = kMaxRecords;
    if (arrayIndexes == nullptr || sourceDisks == nullptr || targetDisks == nullptr ||
        count == nullptr || GetAllDiskArrayInfo(handle, arrays, &arrayCount) == 0 ||
        GetAllPhysicalDiskInfo(handle, disks, &diskCount) == 0) {
        return 0;
    }
    // Marks the list as empty for callers that look at the first entry only; the first Add
    // overwrites it. The list needs room for this one entry even when nothing is found.
    arrayIndexes[0] = -1;
    ResyncOut out{arrayIndexes, sourceDisks, targetDisks};
    // Both counts are clamped to the size of the local arrays before they bound an index.
    const DiskList list{disks, std::min<int>(diskCount, kMaxRecords)};
    for (int i = 0; i < std::min<int>(arrayCount, kMaxRecords); ++i) {
        CheckArray(i, arrays[i], list, mode, out);
    }
    *count = static_cast<uint8_t>(out.count);
    return out.count > 0 ? 1 : 0;
}

// True when `disk` holds one of the array's slots.
static bool HoldsSlot(const DiskArrayInfo &array, int disk) {
    for (int slot = 0; slot < std::min<int>(array.MemberCount, kMaxRecords); ++slot) {
        // An empty slot holds 0xFF, so without the first test a disk number of 255 would match it.
        // The comparison uses the full int: 259 does not match disk 3, although its low byte is 3.
        if (array.MemberDiskIds[slot] != 0xFF && array.MemberDiskIds[slot] == disk) {
            return true;
        }
    }
    return false;
}

// Checks the disks against the record, then runs the engine for the array's level on the calling
// thread. Returns the record's ArrayId on success, which is not the list index that
// CheckRaidResyncNeeded reports, and -1 on refusal or failure.
extern "C" TKRAID_API int TKRAID_CALL ResynchronizeRaid(ControllerHandle handle,
                                                        const DiskArrayInfo *array, int sourceDisk,
                                                        int targetDisk, const char *windowTitle,
                                                        int resume) {
    if (array == nullptr) {
        return -1;
    }
    // The controller would refuse a disk that holds no slot only at the first
    // copy, after it was told that a resynchronisation began; refuse it first.
    const bool parity = UsesParity(array->RaidType);
    // For RAID 5 only the source disk is checked, since targetDisk is not used there. Otherwise
    // both must hold slots and differ, or the copy would have a disk as its own source.
    if (!HoldsSlot(*array, sourceDisk) ||
        (!parity && (!HoldsSlot(*array, targetDisk) || targetDisk == sourceDisk))) {
        return -1;
    }
    int result = 0;
    if (parity) {
        result = RebuildParityMember(handle, *array, static_cast<uint8_t>(sourceDisk), windowTitle,
                                     kOperationResync, resume);
    } else {
        RaidRequest request{};
        std::memcpy(request.Name, array->Name, sizeof request.Name);
        request.RaidType = array->RaidType;
        request.BlockSizeCode = array->BlockSizeCode;
        // Entry 0 is the disk copied from and entry 1 the disk written over; swapping them would
        // put the outdated data over the current copy.
        request.DiskIds[0] = static_cast<uint32_t>(sourceDisk);
        request.DiskIds[1] = static_cast<uint32_t>(targetDisk);
        request.DiskCount = 2;
        result = CopyArrayData(handle, request, kOperationResync, *array, windowTitle, resume);
    }
    // The engines return 0 for failure, which could also be an ArrayId, so failure is turned into
    // -1 here.
    return result != 0 ? array->ArrayId : -1;
}
