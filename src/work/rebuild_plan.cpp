/*
 * Works out the member list of a degraded array after a new disk joins it, and the disk that the
 * rebuild starts from. PlanRebuild reads the disk inventory, resets the plan and picks a planner
 * by RAID level. The mirror planners rely on FindMembers, which matches disks to slots through the
 * metadata stored on them, while the RAID 5 planner asks for the stale slot directly. Surviving
 * members keep their slots and the new disk fills the gap. The plan is meaningful only when the
 * result is true, since a planner may give up after writing part of it.
 */
#include <algorithm>

#include "inventory/levels.h"
#include "inventory/records.h"
#include "platform/platform.h"
#include "work/rebuild.h"

namespace tkraid {
namespace {

// A present member of the array found in the disk inventory.
struct FoundMember {
    uint8_t disk;
    uint8_t slot;
};

uint8_t SlotCount(const DiskArrayInfo &array) {
    return std::min<uint8_t>(array.MemberCount, static_cast<uint8_t>(kMaxRecords));
}

// Fills `found` with one entry per matching disk, in inventory order and not in slot order.
// `found` must have room for kMaxRecords entries, the limit the loop keeps to.
int FindMembers(const DiskArrayInfo &array, const PhysicalDiskInfo *disks, int diskCount,
                FoundMember *found) {
    int count = 0;
    for (int i = 0; i < diskCount && count < kMaxRecords; ++i) {
        const PhysicalDiskInfo &disk = disks[i];
        const RaidMetadata &meta = disk.Metadata;
        if (IsValidPhysicalDisk(disk) == 0 || !SameName(meta.ArrayName, array.Name) ||
            meta.RaidType != array.RaidType) {
            continue;
        }
        // The low four bits of the disk's tag take no part in the match: 0x1237 is compared as
        // 0x1230.
        const uint32_t tag = meta.DiskTag & ~0xFu;
        for (uint8_t k = 0; k < SlotCount(array); ++k) {
            if (array.MemberTags[k] == tag) {
                found[count++] = {disk.DiskId, k};
                break;
            }
        }
    }
    return count;
}

bool PlanParity(const DiskArrayInfo &array, const PhysicalDiskInfo *disks, int newDiskId,
                RebuildPlan &plan) {
    const uint8_t stale = FirstStaleMember(array, disks);
    if (stale == kEmptySlot) {
        return false;
    }
    for (uint8_t i = 0; i < SlotCount(array); ++i) {
        // With members 0, 1, 2, slot 1 stale and new disk 5, the list becomes 0, 5, 2.
        plan.members[i] = i == stale ? static_cast<uint32_t>(newDiskId) : array.MemberDiskIds[i];
    }
    plan.memberCount = SlotCount(array);
    plan.source = static_cast<uint8_t>(newDiskId);
    return true;
}

bool PlanMirror(const DiskArrayInfo &array, const FoundMember *found, int count, int newDiskId,
                RebuildPlan &plan) {
    // Exactly one survivor is needed to know which disk to copy from. The message is held back for
    // a critical array, where its claim that nothing needs rebuilding would be wrong.
    if (count != 1) {
        if (array.State != TKRAID_STATE_CRITICAL) {
            platform::ShowMessageBox(kNoRebuildText, kNoRebuildCaption, platform::kMessageBoxOk);
        }
        return false;
    }
    const uint32_t survivor = found[0].disk;
    const uint32_t newDisk = static_cast<uint32_t>(newDiskId);
    plan.source = found[0].disk;
    // The survivor keeps its side. Survivor 3 in slot 1 with new disk 5 gives 5, 3.
    plan.members[0] = found[0].slot == 0 ? survivor : newDisk;
    plan.members[1] = found[0].slot == 0 ? newDisk : survivor;
    plan.memberCount = 2;
    return true;
}

bool PlanStripedMirror(const DiskArrayInfo &array, const FoundMember *found, int count,
                       int newDiskId, RebuildPlan &plan) {
    const int n = SlotCount(array);
    // Only a single missing member can be planned, as there is one new disk to place.
    if (count != n - 1) {
        platform::ShowMessageBox(kNoRebuildText, kNoRebuildCaption, platform::kMessageBoxOk);
        return false;
    }
    int missing = -1;
    for (int i = 0; i < n; ++i) {
        const auto hit =
            std::find_if(found, found + count, [i](const FoundMember &f) { return f.slot == i; });
        plan.members[i] = hit != found + count ? hit->disk : static_cast<uint32_t>(newDiskId);
        if (hit == found + count) {
            missing = i;
        }
    }
    // Slots pair up as 0 with 1, 2 with 3 and so on, so a missing slot 2 is copied from slot 3,
    // and a missing 3 from 2. An odd member count can leave the last slot without a partner, which
    // the next test refuses.
    const int partner = missing % 2 == 0 ? missing + 1 : missing - 1;
    if (missing < 0 || partner >= n) {
        return false; // no pair to copy from
    }
    plan.source = static_cast<uint8_t>(plan.members[partner]);
    plan.memberCount = static_cast<uint8_t>(n);
    return true;
}

} // namespace

bool PlanRebuild(ControllerHandle handle, const DiskArrayInfo &array, int newDiskId,
                 RebuildPlan &plan) {
    PhysicalDiskInfo disks[kMaxRecords] = {};
    uint8_t diskCount = kMaxRecords;
    if (GetAllPhysicalDiskInfo(handle, disks, &diskCount) == 0 || diskCount == 0) {
        return false;
    }
    plan = RebuildPlan{};
    const std::optional<ArrayLevel> level = ArrayLevelOf(array.RaidType);
    if (!level) {
        return false;
    }
    FoundMember found[kMaxRecords] = {};
    switch (*level) {
    case ArrayLevel::Raid5:
        return PlanParity(array, disks, newDiskId, plan);
    case ArrayLevel::Raid1:
        // FindMembers runs while the arguments are evaluated, so `found` is filled before the
        // planner reads it.
        return PlanMirror(array, found, FindMembers(array, disks, diskCount, found), newDiskId,
                          plan);
    case ArrayLevel::Raid10:
        return PlanStripedMirror(array, found, FindMembers(array, disks, diskCount, found),
                                 newDiskId, plan);
    case ArrayLevel::Raid0:
    case ArrayLevel::Jbod:
        return false; // nothing to rebuild from
    }
    return false;
}

} // namespace tkraid
