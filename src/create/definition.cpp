// The array definition: member sizes from the disks' free extents, random
// member tags, and the command that hands it to the driver.
#include <cstring>
#include <ctime>

#include "channel/commands.h"
#include "create/definition.h"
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

// A tag of 16 to 32767 whose slot value (low four bits cleared) differs from
// every earlier slot's, so each member of the definition can be told apart.
uint32_t DrawTag(const uint32_t *earlierSlotTags, int earlier) {
    for (;;) {
        int drawn = platform::NextRandom();
        if (drawn < kLowestTag) {
            continue;
        }
        uint32_t tag = static_cast<uint32_t>(drawn);
        bool taken = false;
        for (int j = 0; j < earlier; ++j) {
            taken = taken || earlierSlotTags[j] == (tag & kTagSlotMask);
        }
        if (!taken) {
            return tag;
        }
    }
}

void DrawTags(const RaidRequest &request, ArrayDefinition &definition) {
    platform::SeedRandom(static_cast<uint32_t>(std::time(nullptr)));
    uint32_t tags[kMaxRecords] = {};
    DrawMemberTags(request.DiskCount, tags);
    for (int32_t i = 0; i < request.DiskCount; ++i) {
        definition.DiskTagsByDisk[request.DiskIds[i]] = tags[i];
        definition.MemberTags[i] = tags[i] & kTagSlotMask;
    }
}

uint32_t MemberSize(const RaidRequest &request, const Extents &extents, int slot,
                    uint32_t givenSize) {
    uint32_t n = static_cast<uint32_t>(request.DiskCount);
    switch (request.RaidType) {
    case TKRAID_TYPE_JBOD:
        return extents.readable[slot] ? extents.usable[slot] : 0;
    case TKRAID_TYPE_RAID10:
        return givenSize != 0 ? givenSize / (n / 2) : extents.minimum;
    case TKRAID_TYPE_RAID5:
        return givenSize != 0 ? givenSize / (n - 1) : extents.minimum;
    case TKRAID_TYPE_RAID0:
        // A given stripe size spreads over all members.
        return givenSize != 0 ? givenSize / n : extents.minimum;
    default:
        return givenSize != 0 ? givenSize : extents.minimum;
    }
}

// A given size is split over the member pairs of RAID 10 and the data
// members of RAID 5; a count that leaves none of them cannot be split.
bool SplitsGivenSize(const RaidRequest &request) {
    switch (request.RaidType) {
    case TKRAID_TYPE_RAID10:
    case TKRAID_TYPE_RAID5:
        return request.DiskCount >= 2;
    default:
        return true;
    }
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
    return raidType == TKRAID_TYPE_RAID0 || raidType == TKRAID_TYPE_RAID10 ||
           raidType == TKRAID_TYPE_RAID5;
}

} // namespace

void DrawMemberTags(int count, uint32_t *tags) {
    uint32_t slotTags[kMaxRecords] = {};
    for (int i = 0; i < count && i < kMaxRecords; ++i) {
        tags[i] = DrawTag(slotTags, i);
        slotTags[i] = tags[i] & kTagSlotMask;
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
    if (given == 0 && request.RaidType != TKRAID_TYPE_JBOD && extents.readableCount == 0) {
        return 0; // no member tells the size: never send a made-up one
    }
    if (given != 0 && !SplitsGivenSize(request)) {
        return 0;
    }

    ArrayDefinition definition = {};
    definition.RaidType = static_cast<uint8_t>(request.RaidType);
    std::memcpy(definition.Name, request.Name, sizeof definition.Name);
    DrawTags(request, definition);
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
