// The array definition: member sizes from the disks' free extents, random
// member tags, and the command that hands it to the driver.
#include <cstring>
#include <ctime>

#include "channel/commands.h"
#include "create/definition.h"
#include "inventory/levels.h"
#include "inventory/records.h"
#include "platform/platform.h"

namespace tkraid {
namespace {

// Smallest free extent the usable-size rounding can take.
constexpr uint32_t kSmallestExtent = 256;
constexpr uint32_t kNoMinimum = 0xFFFFFFFFu;

struct Extents {
    bool readable[kMaxRecords] = {};
    uint32_t start[kMaxRecords] = {};
    uint32_t usable[kMaxRecords] = {};
    int readableCount = 0;
    uint32_t minimum = kNoMinimum;
};

bool RequestFits(const RaidRequest &request) {
    if (request.DiskCount < 1 || request.DiskCount > kMaxRecords) {
        return false;
    }
    for (int32_t i = 0; i < request.DiskCount; ++i) {
        if (request.DiskIds[i] >= static_cast<uint32_t>(kMaxRecords)) {
            return false;
        }
    }
    return true;
}

// The free extent of every slot's disk, from the records already read. False
// when a disk reports an extent too small to be rounded.
bool ReadExtents(ControllerHandle handle, const RaidRequest &request, const PhysicalDiskInfo *disks,
                 Extents &extents) {
    for (int32_t i = 0; i < request.DiskCount; ++i) {
        uint32_t id = request.DiskIds[i];
        FreeSpaceInfo info = {};
        info.DiskId = static_cast<uint8_t>(id);
        if (GetFreeSpaceInPhysicalDisk(handle, &info, &disks[id]) == 0) {
            continue;
        }
        if (info.FreeSectors < kSmallestExtent) {
            return false;
        }
        extents.readable[i] = true;
        extents.start[i] = info.StartSector;
        extents.usable[i] = UsableSectors(info.FreeSectors);
        extents.readableCount++;
        if (extents.usable[i] < extents.minimum) {
            extents.minimum = extents.usable[i];
        }
    }
    return true;
}

// Slot values (tags with the low four bits cleared) that a new member's tag
// may not take: those of the arrays in the inventory, then those of the
// definition's earlier slots as they are drawn.
struct TakenSlotValues {
    uint32_t values[kMaxRecords * kMaxRecords + kMaxRecords] = {};
    int count = 0;

    bool Holds(uint32_t slotValue) const {
        for (int i = 0; i < count; ++i) {
            if (values[i] == slotValue) {
                return true;
            }
        }
        return false;
    }
    void Add(uint32_t slotValue) {
        if (count < static_cast<int>(sizeof values / sizeof values[0])) {
            values[count++] = slotValue;
        }
    }
};

// A tag of 16 to 32767 whose slot value no taken one has, so that each member
// of the definition can be told apart, and the new array from every array
// already there: two definitions of one name and type drawn in the same
// second would otherwise get the same tags, and the lookup would find the
// older array.
uint32_t DrawTag(const TakenSlotValues &taken) {
    for (;;) {
        int drawn = platform::NextRandom();
        if (drawn < kLowestTag) {
            continue;
        }
        uint32_t tag = static_cast<uint32_t>(drawn);
        if (!taken.Holds(tag & kTagSlotMask)) {
            return tag;
        }
    }
}

// The slot values of every array the driver lists. An unreadable inventory
// adds none; the lookup after the definition then fails on its own.
void AddInventoryTags(ControllerHandle handle, TakenSlotValues &taken) {
    DiskArrayInfo arrays[kMaxRecords] = {};
    uint8_t count = kMaxRecords;
    if (GetAllDiskArrayInfo(handle, arrays, &count) == 0) {
        return;
    }
    for (int k = 0; k < count && k < kMaxRecords; ++k) {
        for (int slot = 0; slot < arrays[k].MemberCount && slot < kMaxRecords; ++slot) {
            if (arrays[k].MemberTags[slot] != 0) {
                taken.Add(arrays[k].MemberTags[slot] & kTagSlotMask);
            }
        }
    }
}

void DrawTags(ControllerHandle handle, const RaidRequest &request, ArrayDefinition &definition) {
    TakenSlotValues inventory;
    AddInventoryTags(handle, inventory);
    platform::SeedRandom(static_cast<uint32_t>(std::time(nullptr)));
    uint32_t tags[kMaxRecords] = {};
    DrawMemberTags(request.DiskCount, inventory.values, inventory.count, tags);
    for (int32_t i = 0; i < request.DiskCount; ++i) {
        definition.DiskTagsByDisk[request.DiskIds[i]] = tags[i];
        definition.MemberTags[i] = tags[i] & kTagSlotMask;
    }
}

// A given size spreads over the members that hold data; a type that is no
// array takes it whole.
uint32_t GivenSizeDivisor(const RaidRequest &request) {
    const RaidLevel *level = FindRaidLevel(request.RaidType);
    return level == nullptr ? 1 : level->dataMembers(static_cast<uint32_t>(request.DiskCount));
}

// Members of their own lengths: each takes its disk's free extent.
bool Concatenated(uint32_t raidType) {
    const RaidLevel *level = FindRaidLevel(raidType);
    return level != nullptr && level->concatenated;
}

uint32_t MemberSize(const RaidRequest &request, const Extents &extents, int slot,
                    uint32_t givenSize) {
    if (Concatenated(request.RaidType)) {
        return extents.readable[slot] ? extents.usable[slot] : 0;
    }
    return givenSize != 0 ? givenSize / GivenSizeDivisor(request) : extents.minimum;
}

// A count that leaves no member holding data cannot split a given size.
bool SplitsGivenSize(const RaidRequest &request) {
    return GivenSizeDivisor(request) != 0;
}

void FillSizes(const RaidRequest &request, const Extents &extents, uint32_t givenSize,
               ArrayDefinition &definition) {
    for (int32_t i = 0; i < request.DiskCount; ++i) {
        definition.MemberStartHigh[i] = givenSize != 0 ? 0 : extents.start[i] >> 16;
        uint32_t size = MemberSize(request, extents, i, givenSize);
        definition.MemberSizeHigh[i] = size >> 16;
        definition.MemberSizeLow[i] = size & 0xFFFFu;
    }
}

bool UsesBlockSize(uint32_t raidType) {
    const RaidLevel *level = FindRaidLevel(raidType);
    return level != nullptr && level->striped;
}

} // namespace

void DrawMemberTags(int count, const uint32_t *takenSlotValues, int takenCount, uint32_t *tags) {
    TakenSlotValues taken;
    for (int i = 0; i < takenCount; ++i) {
        taken.Add(takenSlotValues[i] & kTagSlotMask);
    }
    for (int i = 0; i < count && i < kMaxRecords; ++i) {
        tags[i] = DrawTag(taken);
        taken.Add(tags[i] & kTagSlotMask);
    }
}

uint8_t SendArrayDefinition(ControllerHandle handle, RaidRequest request, int existing,
                            uint32_t referenceSlot, uint32_t givenSize, uint8_t fromDisk) {
    if (!RequestFits(request)) {
        return 0;
    }
    PhysicalDiskInfo disks[kMaxRecords] = {};
    uint8_t count = kMaxRecords;
    if (GetAllPhysicalDiskInfo(handle, disks, &count) == 0) {
        return 0;
    }
    // Every refusal comes before anything is drawn or sent; it answers 0,
    // which the create functions report as -1.
    Extents extents;
    if (!ReadExtents(handle, request, disks, extents)) {
        return 0;
    }
    uint32_t given = existing != 0 ? givenSize : 0;
    if (given == 0 && !Concatenated(request.RaidType) && extents.readableCount == 0) {
        return 0; // no member tells the size: never send a made-up one
    }
    if (given != 0 && !SplitsGivenSize(request)) {
        return 0;
    }

    ArrayDefinition definition = {};
    definition.RaidType = static_cast<uint8_t>(request.RaidType);
    std::memcpy(definition.Name, request.Name, sizeof definition.Name);
    DrawTags(handle, request, definition);
    FillSizes(request, extents, given, definition);
    if (UsesBlockSize(definition.RaidType)) {
        definition.BlockSizeCode = static_cast<uint8_t>(request.BlockSizeCode);
    }
    definition.Mode = existing != 0 ? kModeKeepData : kModeNewArray;
    definition.ReferenceSlot = existing != 0 ? referenceSlot : 0;
    definition.FromDisk = fromDisk;
    return TkbApCreateDiskArray(handle, reinterpret_cast<const uint8_t *>(&definition));
}

} // namespace tkraid
