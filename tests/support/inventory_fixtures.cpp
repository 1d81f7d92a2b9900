/*
 * Fills metadata blocks, disk records and array records from a few parameters, starting from
 * zeroed structs so that fields left alone read as 0. MakeMetadata seals its block as the last
 * step, because the seal depends on the other bytes; a test that edits a finished block must call
 * SealMetadata again.
 */
#include "support/inventory_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "inventory/records.h"

namespace tkraid::testing {

void SealMetadata(RaidMetadata &block) {
    // Cleared first, so that the checksum covers only the rest of the block. A sum of 0x1234 then
    // gives 0xEDCC, stored as CC ED; a sum of 0 wraps to 0.
    block.Reserved2[0] = 0;
    block.Reserved2[1] = 0;
    auto fix = static_cast<uint16_t>(0x10000u - RaidMetadataChecksum(block));
    block.Reserved2[0] = static_cast<uint8_t>(fix);
    block.Reserved2[1] = static_cast<uint8_t>(fix >> 8);
}

RaidMetadata MakeMetadata(uint8_t raidType, uint32_t diskTag, const std::string &name, int slot) {
    RaidMetadata block{};
    block.Signature[0] = 'T';
    block.Signature[1] = 'K';
    block.DiskTag = diskTag;
    std::memcpy(block.ArrayName, name.data(), std::min<size_t>(name.size(), 16));
    block.RaidType = raidType;
    block.MemberTags[slot] = diskTag;
    SealMetadata(block);
    return block;
}

void SetModelName(PhysicalDiskInfo &disk, const std::string &model) {
    char text[40];
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, model.data(), std::min<size_t>(model.size(), sizeof text));
    // Swaps the bytes of each pair, so "MODEL" is stored as "OMED L"; the padding space takes part
    // in the swap.
    for (size_t k = 0; k < sizeof text; k += 2) {
        disk.ModelName[k] = text[k + 1];
        disk.ModelName[k + 1] = text[k];
    }
}

PhysicalDiskInfo MakeDisk(uint8_t diskId, uint32_t capacity, const std::string &model,
                          uint8_t channel) {
    PhysicalDiskInfo disk{};
    disk.DiskId = diskId;
    disk.Channel = channel;
    disk.DeviceType = 1;
    disk.CapacitySectors = capacity;
    SetModelName(disk, model);
    return disk;
}

DiskArrayInfo MakeArray(uint8_t arrayId, uint8_t raidType, uint32_t sizeSectors,
                        std::initializer_list<uint8_t> members) {
    DiskArrayInfo array{};
    array.ArrayId = arrayId;
    array.RaidType = raidType;
    array.SizeSectors = sizeSectors;
    std::memset(array.MemberDiskIds, 0xFF, sizeof array.MemberDiskIds);
    for (uint8_t id : members) {
        // An id of 0xFF keeps its slot but is not counted as present: {0, 0xFF, 2} gives
        // MemberCount 3 and PresentMemberCount 2.
        array.MemberDiskIds[array.MemberCount++] = id;
        if (id != 0xFF) {
            ++array.PresentMemberCount;
        }
    }
    array.State = 1;
    array.BlockSizeCode = 6;
    std::snprintf(array.Name, sizeof array.Name, "array%u", arrayId);
    return array;
}

} // namespace tkraid::testing
