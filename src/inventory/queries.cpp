// Questions about disks and arrays: real or empty, free space, membership,
// members, state and sizes.
#include <cstring>

#include "channel/commands.h"
#include "inventory/levels.h"
#include "inventory/records.h"

using namespace tkraid;

namespace {

// Answers questions about one disk or one array, mostly from a record the caller passes or,
// failing that, one fetched by index. Whether a disk belongs to an array is judged from the disk's
// own metadata block, while an array's members are read from the slots of its record. Sizes are
// worked out in sectors and turned into gigabytes only on return.
constexpr uint8_t kDeviceHardDisk = 1;
constexpr uint8_t kDevicePmpHardDisk = 4;

bool RaidBarredOnChannel(ControllerHandle handle, uint8_t channel) {
    // The controller is asked for its status only for channels 2 and 3; other channels are
    // answered without a command.
    if (channel != 2 && channel != 3) {
        return false;
    }
    return (TkbApGetControllerStatus(handle) & kStatusNoRaidOnChannels2And3) != 0;
}

// The size the array adds over its first member, in sectors. Records whose
// member count or first slot leave it undefined add nothing.
uint32_t ExtraSectors(ControllerHandle handle, const DiskArrayInfo &array) {
    const RaidLevel *level = FindRaidLevel(array.RaidType);
    if (level == nullptr || !level->concatenated) {
        // Levels with members all alike need no disk read. A type that is no array also goes this
        // way and gets 0.
        return UniformExtraSectors(array);
    }
    // The first member is as long as its disk's usable room.
    uint8_t first = array.MemberDiskIds[0];
    if (first == kEmptySlot || first >= kMaxRecords) {
        return 0;
    }
    // With a first disk of 1000 sectors the usable room is 768, so a JBOD of 2000 sectors adds
    // 1232.
    uint32_t usable = UsableSectors(DiskRecordOrFetch(handle, first, nullptr).CapacitySectors);
    // The sizes are unsigned, so a first member longer than the array would wrap to a huge number
    // without this test.
    return usable <= array.SizeSectors ? array.SizeSectors - usable : 0;
}

} // namespace

extern "C" TKRAID_API int TKRAID_CALL IsValidPhysicalDisk(PhysicalDiskInfo disk) {
    // An all-zero record, which is what an empty place or a failed fetch leaves, fails both tests.
    return disk.ModelName[0] != 0 && disk.CapacitySectors != 0 ? 1 : 0;
}

extern "C" TKRAID_API int TKRAID_CALL IsValidDiskArray(DiskArrayInfo array) {
    // The present count matters as much as the type: an all-zero record is refused by it whatever
    // type has code 0.
    return IsArrayType(array.RaidType) && array.PresentMemberCount != 0 ? 1 : 0;
}

extern "C" TKRAID_API int TKRAID_CALL GetFreeSpaceInPhysicalDisk(ControllerHandle handle,
                                                                 FreeSpaceInfo *info,
                                                                 const PhysicalDiskInfo *disk) {
    if (info == nullptr) {
        return 0;
    }
    // Both results are cleared before the checks, so that each refusal below leaves zeros. DiskId
    // is input and stays as it is.
    info->StartSector = 0;
    info->FreeSectors = 0;
    PhysicalDiskInfo record = DiskRecordOrFetch(handle, info->DiskId, disk);
    if (record.DeviceType != kDeviceHardDisk && record.DeviceType != kDevicePmpHardDisk) {
        return 0;
    }
    // Space is counted by whole disks: one with a valid metadata block has none free, and one
    // without is free from sector 0 to its full capacity.
    if (RaidBarredOnChannel(handle, record.Channel) || IsValidRaidMetadata(record.Metadata) ||
        record.CapacitySectors == 0) {
        return 0;
    }
    info->FreeSectors = record.CapacitySectors;
    return 1;
}

extern "C" TKRAID_API int TKRAID_CALL IsDiskArrayMember(const PhysicalDiskInfo *disk) {
    if (disk == nullptr || !IsValidRaidMetadata(disk->Metadata)) {
        return 0;
    }
    // A valid block is not enough; the disk's own tag must also stand in the member list of that
    // same block.
    for (uint32_t tag : disk->Metadata.MemberTags) {
        if (tag == disk->Metadata.DiskTag) {
            return 1;
        }
    }
    return 0;
}

extern "C" TKRAID_API int TKRAID_CALL GetDiskArrayInfoFromSpecificDisk(const PhysicalDiskInfo *disk,
                                                                       char *name,
                                                                       uint8_t *raidType) {
    // This also catches a null disk, so the reads below need no test of their own.
    if (IsDiskArrayMember(disk) == 0) {
        return 0;
    }
    if (name != nullptr) {
        size_t length = NameLength(disk->Metadata.ArrayName);
        std::memcpy(name, disk->Metadata.ArrayName, length);
        // The stored name can fill its 16 bytes without a zero, so the caller's buffer needs 17.
        name[length] = '\0';
    }
    if (raidType != nullptr) {
        *raidType = disk->Metadata.RaidType;
    }
    return 1;
}

extern "C" TKRAID_API int TKRAID_CALL GetPhysicalDiskIDInDiskArray(ControllerHandle handle,
                                                                   uint8_t arrayIndex,
                                                                   const DiskArrayInfo *array,
                                                                   uint8_t *ids) {
    DiskArrayInfo record = ArrayRecordOrFetch(handle, arrayIndex, array);
    // The cap keeps a record with a larger member count from leading the loop past kMaxRecords
    // slots.
    int slots = record.MemberCount < kMaxRecords ? record.MemberCount : kMaxRecords;
    int found = 0;
    for (int i = 0; i < slots; ++i) {
        if (record.MemberDiskIds[i] == kEmptySlot) {
            continue;
        }
        if (ids != nullptr) {
            // Ids are packed together, so their position is not the slot number: slots holding 3,
            // empty, 5 give ids 3, 5 and the result 2. The caller needs room for up to kMaxRecords
            // ids.
            ids[found] = record.MemberDiskIds[i];
        }
        ++found;
    }
    return found;
}

extern "C" TKRAID_API int TKRAID_CALL GetDiskArrayState(const DiskArrayInfo *array) {
    // -1 stands for no usable array, so a caller must test for it before reading the result as a
    // state.
    if (array == nullptr || IsValidDiskArray(*array) == 0) {
        return -1;
    }
    return array->State;
}

extern "C" TKRAID_API double TKRAID_CALL GetDiskArraySizeInGbytes(ControllerHandle handle,
                                                                  uint8_t arrayIndex,
                                                                  const DiskArrayInfo *array) {
    return ArrayRecordOrFetch(handle, arrayIndex, array).SizeSectors / kSectorsPerGigabyte;
}

extern "C" TKRAID_API int TKRAID_CALL GetDiskArrayBlockSizeInKB(ControllerHandle handle,
                                                                uint8_t arrayIndex,
                                                                const DiskArrayInfo *array) {
    DiskArrayInfo record = ArrayRecordOrFetch(handle, arrayIndex, array);
    const RaidLevel *level = FindRaidLevel(record.RaidType);
    // GetBlockSizeTypeString turns this code into a text, for example 4 into "16 KB". Levels that
    // do not stripe, and types that are no array, give -1.
    return level != nullptr && level->striped ? record.BlockSizeCode // the code, not kilobytes
                                              : -1;
}

extern "C" TKRAID_API double TKRAID_CALL GetDiskArrayExtraSizeInGbytesAfterBuildRaid(
    ControllerHandle handle, uint8_t arrayIndex, const DiskArrayInfo *array) {
    DiskArrayInfo record = ArrayRecordOrFetch(handle, arrayIndex, array);
    // For a RAID 0 of three members and 3000 sectors the extra is 2000 sectors, everything beyond
    // the first member's 1000.
    return ExtraSectors(handle, record) / kSectorsPerGigabyte;
}
