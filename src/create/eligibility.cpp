// Which disks may go into a new array and which RAID levels they allow.
#include <cstring>

#include "channel/commands.h"
#include "create/create.h"
#include "inventory/levels.h"
#include "inventory/records.h"
#include "status/osdisk.h"

namespace tkraid {
namespace {

// Narrows a disk list, given by the caller or read from the driver, to the disks that can join an
// array, and turns their number into the RAID levels on offer. Every query first copies the list
// into a local array of 14 records and then filters that copy. Results are packed from entry 0 of
// the output, and a null output only counts, which is how the level query uses the free-disk
// queries.
constexpr uint8_t kDeviceDisk = 1;
constexpr uint8_t kDeviceDiskBehindMultiplier = 4;

// The caller's disk list, or the driver's; at most 14 records either way.
int WorkingDiskList(ControllerHandle handle, const PhysicalDiskInfo *disks,
                    const uint8_t *diskCount, PhysicalDiskInfo *working) {
    // Clears all 14 records, so those beyond the returned count are zero and not stack leftovers.
    std::memset(working, 0, sizeof(PhysicalDiskInfo) * kMaxRecords);
    if (disks != nullptr) {
        // A list without a count is taken as empty; the driver is not asked in its place.
        int count = diskCount != nullptr ? *diskCount : 0;
        // A count of 20 is cut to 14, the size of `working`, before the copy.
        count = count < kMaxRecords ? count : kMaxRecords;
        std::memcpy(working, disks, sizeof(PhysicalDiskInfo) * static_cast<size_t>(count));
        return count;
    }
    uint8_t count = kMaxRecords;
    // A failed read gives 0, which callers cannot tell from a controller without disks.
    return GetAllPhysicalDiskInfo(handle, working, &count) != 0 ? count : 0;
}

// A hard disk the controller may use for RAID.
bool IsUsableHardDisk(ControllerHandle handle, const PhysicalDiskInfo &disk) {
    if (IsValidPhysicalDisk(disk) == 0) {
        return false;
    }
    if (disk.DeviceType != kDeviceDisk && disk.DeviceType != kDeviceDiskBehindMultiplier) {
        return false;
    }
    // The status word is fetched only for disks on these two channels, where one of its bits can
    // rule RAID out; other channels pass without a command.
    if (disk.Channel == 2 || disk.Channel == 3) {
        return (GetControllerStatus(handle) & kStatusNoRaidOnChannels2And3) == 0;
    }
    return true;
}

// A disk of no array, with its free extent in `info`.
bool HasFreeExtent(ControllerHandle handle, const PhysicalDiskInfo &disk, FreeSpaceInfo &info) {
    if (IsValidPhysicalDisk(disk) == 0) {
        return false;
    }
    info.DiskId = disk.DiskId;
    // An extent of zero sectors counts as none, so a full disk is dropped even when the lookup
    // succeeds.
    return GetFreeSpaceInPhysicalDisk(handle, &info, &disk) != 0 && info.FreeSectors != 0;
}

// Only the three named fields are written; the caller's other bytes stay.
void WriteExtent(FreeSpaceInfo *out, int index, const FreeSpaceInfo &info) {
    if (out != nullptr) {
        out[index].DiskId = info.DiskId;
        out[index].StartSector = info.StartSector;
        out[index].FreeSectors = info.FreeSectors;
    }
}

// `out` needs room for up to 14 entries. `diskCount` is only read, so the number of matches comes
// back as the result alone.
int CountFreeDisks(ControllerHandle handle, FreeSpaceInfo *out, const PhysicalDiskInfo *disks,
                   uint8_t *diskCount, const DiskArrayInfo *arrays, int arrayCount) {
    PhysicalDiskInfo working[kMaxRecords];
    int count = WorkingDiskList(handle, disks, diskCount, working);
    int found = 0;
    for (int i = 0; i < count; ++i) {
        FreeSpaceInfo info = {};
        if (!HasFreeExtent(handle, working[i], info)) {
            continue;
        }
        // A null `arrays` switches the system disk test off; a non-null one with a count of 0
        // still runs it.
        if (arrays != nullptr &&
            IsOSPhysicalDisk(handle, &working[i], arrays, static_cast<uint8_t>(arrayCount)) != 0) {
            continue;
        }
        // `found` moves on only for accepted disks: if disks 0 and 2 pass, they fill entries 0 and
        // 1.
        WriteExtent(out, found++, info);
    }
    return found;
}

} // namespace
} // namespace tkraid

using namespace tkraid;

// Looks at device type and channel, not at free space, so disks that already belong to an array
// can be listed too.
int TKRAID_CALL GetAllAvailablePhysicalDisks(ControllerHandle handle, PhysicalDiskInfo *out,
                                             const PhysicalDiskInfo *disks, uint8_t *diskCount) {
    PhysicalDiskInfo working[kMaxRecords];
    int count = WorkingDiskList(handle, disks, diskCount, working);
    int found = 0;
    for (int i = 0; i < count; ++i) {
        if (IsUsableHardDisk(handle, working[i])) {
            if (out != nullptr) {
                out[found] = working[i];
            }
            ++found;
        }
    }
    return found;
}

// Passing no arrays keeps the system disk in the result.
int TKRAID_CALL GetAvailableNonRaidDisks(ControllerHandle handle, FreeSpaceInfo *out,
                                         const PhysicalDiskInfo *disks, uint8_t *diskCount) {
    return CountFreeDisks(handle, out, disks, diskCount, nullptr, 0);
}

int TKRAID_CALL GetAvailableNonRaidDisksAndNonOSDisks(ControllerHandle handle, FreeSpaceInfo *out,
                                                      const PhysicalDiskInfo *disks,
                                                      uint8_t *diskCount,
                                                      const DiskArrayInfo *arrays,
                                                      uint8_t arrayCount) {
    // The arrays are copied or read into a local list that is never null, so the system disk test
    // in CountFreeDisks takes place even when there are no arrays.
    DiskArrayInfo working[kMaxRecords] = {};
    int count = 0;
    // An array pointer with a count of 0 is treated like no list, and the driver is asked.
    if (arrays != nullptr && arrayCount > 0) {
        count = arrayCount < kMaxRecords ? arrayCount : kMaxRecords;
        std::memcpy(working, arrays, sizeof(DiskArrayInfo) * static_cast<size_t>(count));
    } else {
        uint8_t read = kMaxRecords;
        if (GetAllDiskArrayInfo(handle, working, &read) == 0) {
            return 0; // without the arrays the system disk cannot be told
        }
        count = read;
    }
    return CountFreeDisks(handle, out, disks, diskCount, working, count);
}

// `types` needs room for every offered level, as no capacity is passed; null only counts them. In
// modes other than 2 an unreadable array inventory gives 0 candidates, so no level that needs a
// disk is written.
int TKRAID_CALL GetSupportedRaidType(ControllerHandle handle, int mode, uint8_t *types,
                                     const PhysicalDiskInfo *disks, uint8_t *diskCount) {
    // Mode 2 counts the system disk among the candidates.
    int candidates = mode == 2 ? GetAvailableNonRaidDisks(handle, nullptr, disks, diskCount)
                               : GetAvailableNonRaidDisksAndNonOSDisks(handle, nullptr, disks,
                                                                       diskCount, nullptr, 0);
    int written = 0;
    for (const ArrayLevel level : kArrayLevels) {
        const RaidLevel &row = RowOf(level);
        // With 3 candidates, a row asking for 3 members is listed and one asking for 4 is not.
        // Only the minimum is tested, and the output follows the order of kArrayLevels.
        if (row.offered && candidates >= row.minMembers) {
            if (types != nullptr) {
                types[written] = static_cast<uint8_t>(level);
            }
            ++written;
        }
    }
    return written;
}
