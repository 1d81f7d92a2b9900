// The rebuild exports: redefine a degraded array with a new disk, copy the
// data onto it, and the two questions a caller asks beforehand.
#include <cstring>

#include "create/definition.h"
#include "inventory/levels.h"
#include "inventory/records.h"
#include "platform/platform.h"
#include "work/engines.h"
#include "work/rebuild.h"

namespace tkraid {
namespace {

// Both result codes are negative, which keeps them apart from the array index, 0 or higher, that a
// successful rebuild call returns.
constexpr int kNoPlan = -2;
constexpr int kFailed = -1;
// Waited by RebuildRaidEx between sending the definition and looking the array up.
constexpr uint32_t kLookupDelayMs = 1000;

// Carries over what the redefined array keeps: name, level and block size. The disk list and its
// count stay zero until the caller fills them in.
RaidRequest RequestFor(const DiskArrayInfo &array) {
    RaidRequest request{};
    std::memcpy(request.Name, array.Name, sizeof request.Name);
    request.RaidType = array.RaidType;
    request.BlockSizeCode = array.BlockSizeCode;
    return request;
}

// The source and the new disk, as the engines take them.
RaidRequest CopyRequest(const DiskArrayInfo &array, uint8_t source, int newDiskId, int count) {
    RaidRequest request = RequestFor(array);
    // Order matters: the copy reads from entry 0 and writes to entry 1, and RunRebuild hands entry
    // 0 to the parity engine as the disk to regenerate. For RAID 5 the plan's source is the new
    // disk itself, so both entries then name it.
    request.DiskIds[0] = source;
    request.DiskIds[1] = static_cast<uint32_t>(newDiskId);
    request.DiskCount = count;
    return request;
}

// Plans and sends the redefinition. Returns 0 when sent, else the result to
// give the caller; `definition` is the request that was sent.
int Redefine(ControllerHandle handle, const DiskArrayInfo &array, int newDiskId, RebuildPlan &plan,
             RaidRequest &definition) {
    if (!PlanRebuild(handle, array, newDiskId, plan)) {
        return kNoPlan;
    }
    definition = RequestFor(array);
    // Copies as many bytes as the request's own list holds, so the plan's list must not be the
    // shorter of the two. Entries past memberCount are zero from the plan's reset.
    std::memcpy(definition.DiskIds, plan.members, sizeof definition.DiskIds);
    definition.DiskCount = plan.memberCount;
    // Finds the slot of the plan's source in the new list, which the definition command takes as
    // its reference. For a mirror whose survivor sits in slot 1 the list is new disk, survivor,
    // and the result is 1. For RAID 5 it is the slot given to the new disk.
    int referenceSlot = -1;
    for (int i = 0; i < plan.memberCount && referenceSlot < 0; ++i) {
        if (definition.DiskIds[i] == plan.source) {
            referenceSlot = i;
        }
    }
    // The slot is tested first, so a value of -1 never reaches the cast to unsigned.
    if (referenceSlot < 0 ||
        SendArrayDefinition(handle, definition, 1, static_cast<uint32_t>(referenceSlot),
                            array.SizeSectors, 0) == 0) {
        return kFailed;
    }
    return 0;
}

// Rebuilds onto the new disk with the engine of the array's level.
int RunRebuild(ControllerHandle handle, const DiskArrayInfo &array, const RaidRequest &request,
               const char *windowTitle, int resume) {
    // The parity engine searches `array` for the disk's slot. The record passed here must
    // therefore be the one read after the redefinition, which lists the new disk; with the old
    // record the search would find no slot and the run would return 0.
    if (UsesParity(array.RaidType)) {
        return RebuildParityMember(handle, array, static_cast<uint8_t>(request.DiskIds[0]),
                                   windowTitle, kOperationRebuild, resume);
    }
    return CopyArrayData(handle, request, kOperationRebuild, array, windowTitle, resume);
}

} // namespace
} // namespace tkraid

using namespace tkraid;

// First half of a rebuild in two steps: redefines the array, finds it again by name and hands back
// the record and request that RebuildRaid_FurtherWork needs to move the data. Returns the array's
// index, -2 when no plan could be made, or -1 when the definition or the lookup failed. The
// caller's record is replaced only after the lookup succeeds, and `request` may be null.
extern "C" TKRAID_API int TKRAID_CALL RebuildRaid(ControllerHandle handle, DiskArrayInfo *array,
                                                  int newDiskId, RaidRequest *request) {
    if (array == nullptr) {
        return kNoPlan;
    }
    RebuildPlan plan;
    RaidRequest definition{};
    if (const int refused = Redefine(handle, *array, newDiskId, plan, definition); refused != 0) {
        return refused;
    }
    DiskArrayInfo found{};
    const int index = GetSpecificDiskArrayIDbyName(handle, &definition, &found);
    if (index < 0) {
        return kFailed;
    }
    *array = found;
    if (request != nullptr) {
        // The parity loop regenerates from all members, the copy from one.
        const int count = UsesParity(found.RaidType) ? found.MemberCount : 2;
        *request = CopyRequest(found, plan.source, newDiskId, count);
    }
    return index;
}

// Second half of the two-step rebuild. It expects the record and request as RebuildRaid filled
// them in, and runs on the calling thread until the engine ends. Returns 1 on success and 0 on
// failure or a null argument.
extern "C" TKRAID_API int TKRAID_CALL RebuildRaid_FurtherWork(ControllerHandle handle,
                                                              const DiskArrayInfo *array,
                                                              const RaidRequest *request,
                                                              const char *windowTitle, int resume) {
    if (array == nullptr || request == nullptr) {
        return 0;
    }
    return RunRebuild(handle, *array, *request, windowTitle, resume) != 0 ? 1 : 0;
}

// Does both steps in one call and returns only when the data has been rebuilt. The caller's record
// is left as it was; the new one is used internally. Unlike RebuildRaid, a failure of the engine
// also gives -1, after the array has already been redefined.
extern "C" TKRAID_API int TKRAID_CALL RebuildRaidEx(ControllerHandle handle,
                                                    const DiskArrayInfo *array, int newDiskId,
                                                    const char *windowTitle) {
    if (array == nullptr) {
        return kNoPlan;
    }
    RebuildPlan plan;
    RaidRequest definition{};
    if (const int refused = Redefine(handle, *array, newDiskId, plan, definition); refused != 0) {
        return refused;
    }
    platform::SleepMilliseconds(kLookupDelayMs);
    DiskArrayInfo found{};
    const int index = GetSpecificDiskArrayIDbyName(handle, &definition, &found);
    if (index < 0) {
        return kFailed;
    }
    // Built from the caller's record, while the engine gets the fresh one. The count of 2 suits
    // the mirror copy; the parity engine is given only entry 0 and never sees the count.
    const RaidRequest copy = CopyRequest(*array, plan.source, newDiskId, 2);
    if (RunRebuild(handle, found, copy, windowTitle, 0) == 0) {
        return kFailed;
    }
    return index;
}

// Answers 1 only when every condition holds: a redundant level, at least one available disk,
// exactly one member missing and the critical state.
extern "C" TKRAID_API int TKRAID_CALL IsDiskArrayNeedRebuild(ControllerHandle handle,
                                                             int arrayIndex,
                                                             const DiskArrayInfo *array) {
    // Only the low byte of the index is used.
    const uint8_t index = static_cast<uint8_t>(arrayIndex & 0xFF);
    // The index matters only when no record is passed in. An index of -1 becomes 255 after
    // masking.
    if (array == nullptr && index >= kMaxRecords) {
        return 0;
    }
    const DiskArrayInfo record = ArrayRecordOrFetch(handle, index, array);
    const RaidLevel *level = FindRaidLevel(record.RaidType);
    if (level == nullptr || !level->redundant) {
        return 0;
    }
    if (GetAvailableNonRaidDisksAndNonOSDisks(handle, nullptr, nullptr, nullptr, nullptr, 0) < 1) {
        return 0;
    }
    // The subtraction is done in int, so more present members than slots gives a negative number
    // and not a wrapped one. Four members with three present gives 1 and passes; two missing
    // members do not.
    if (record.MemberCount - record.PresentMemberCount != 1) {
        return 0;
    }
    return record.State == TKRAID_STATE_CRITICAL ? 1 : 0;
}

// Tells whether the free extent of `disk` can hold one member of `array`. Null arguments, an
// invalid disk, a failed query and no free space all give 0.
extern "C" TKRAID_API int TKRAID_CALL IsDiskSpaceMatchForRebuild(ControllerHandle handle,
                                                                 const PhysicalDiskInfo *disk,
                                                                 const DiskArrayInfo *array) {
    if (disk == nullptr || array == nullptr || IsValidPhysicalDisk(*disk) == 0) {
        return 0;
    }
    FreeSpaceInfo info{};
    info.DiskId = disk->DiskId;
    if (GetFreeSpaceInPhysicalDisk(handle, &info, disk) == 0 || info.FreeSectors == 0) {
        return 0;
    }
    const uint32_t free = info.FreeSectors;
    const uint32_t needed = RebuildMemberSectors(*array);
    // An extent below 256 sectors has no usable size.
    if (needed == 0 || free < 256) {
        return 0;
    }
    // A member size that is not a multiple of 128 is compared with the raw extent less one sector:
    // 1000 sectors need at least 1001 free. A multiple such as 1024 is compared with the usable
    // size instead. The check for 256 above keeps the subtraction from wrapping.
    if (needed % 128 != 0) {
        return free - 1 >= needed ? 1 : 0;
    }
    return UsableSectors(free) >= needed ? 1 : 0;
}
