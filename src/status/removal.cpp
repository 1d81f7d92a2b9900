#include "status/removal.h"

#include <cstring>
#include <ctime>

#include "channel/commands.h"
#include "inventory/levels.h"
#include "inventory/records.h"
#include "platform/platform.h"
#include "status/osdisk.h"
#include "status/settings.h"

namespace tkraid {

void MakeBlankBootSector(uint8_t (&sector)[512], uint32_t signature) {
    std::memset(sector, 0, sizeof sector);
    for (uint32_t i = 0; i < 4; ++i) {
        sector[kBootSignatureOffset + i] = static_cast<uint8_t>(signature >> (8 * i));
    }
}

bool RemovalTarget(ControllerHandle handle, uint8_t index, const DiskArrayInfo *given,
                   DiskArrayInfo *target) {
    if (given != nullptr) {
        std::memcpy(target, given, sizeof *target);
        return true;
    }
    if (index >= kMaxRecords) {
        return false;
    }
    DiskArrayInfo arrays[kMaxRecords];
    uint8_t count = kMaxRecords;
    if (GetAllDiskArrayInfo(handle, arrays, &count) == 0 || index >= count) {
        return false;
    }
    std::memcpy(target, &arrays[index], sizeof *target);
    return true;
}

namespace {

// Every present member of a non-mirror array gets a blank boot sector with a
// fresh signature, so that it comes back as a new, empty disk. Write failures
// do not stop the removal.
void BlankMemberBootSectors(ControllerHandle handle, const DiskArrayInfo &array) {
    platform::SeedRandom(static_cast<uint32_t>(std::time(nullptr)));
    const uint8_t slots = array.MemberCount < kMaxRecords ? array.MemberCount : kMaxRecords;
    for (uint8_t slot = 0; slot < slots; ++slot) {
        if (array.MemberDiskIds[slot] == kEmptySlot) {
            continue;
        }
        uint8_t sector[512];
        MakeBlankBootSector(sector, static_cast<uint32_t>(platform::NextRandom()));
        TkbApWriteMemberSectors(handle, array.ArrayId, slot, 0, 1, sector);
    }
}

bool MayBeRemoved(ControllerHandle handle, const DiskArrayInfo &array, uint32_t osSignature) {
    return IsValidDiskArray(array) != 0 &&
           IsOSSignatureOnDiskArray(handle, &array, &osSignature) == 0;
}

} // namespace
} // namespace tkraid

extern "C" {

TKRAID_API int TKRAID_CALL SupportRemoveRaid(void) {
    return tkraid::ReadSetting("DisableRemoveRaid") == tkraid::SettingState::Set ? 0 : 1;
}

TKRAID_API int TKRAID_CALL GetAvailableDiskArraysForRemoval(ControllerHandle handle,
                                                            DiskArrayInfo *out,
                                                            const DiskArrayInfo *arrays,
                                                            uint8_t arrayCount) {
    DiskArrayInfo read[tkraid::kMaxRecords];
    const DiskArrayInfo *list = arrays;
    uint8_t count = arrayCount < tkraid::kMaxRecords ? arrayCount : tkraid::kMaxRecords;
    if (arrays == nullptr || arrayCount == 0) {
        count = tkraid::kMaxRecords;
        if (GetAllDiskArrayInfo(handle, read, &count) == 0) {
            return 0;
        }
        list = read;
    }
    // Without the system disk's signature no array is known to be safe.
    uint32_t signature = 0;
    if (tkraid::GetOSDiskSignature(&signature) == 0) {
        return 0;
    }
    int offered = 0;
    for (uint8_t i = 0; i < count; ++i) {
        if (!tkraid::MayBeRemoved(handle, list[i], signature)) {
            continue;
        }
        if (out != nullptr) {
            std::memcpy(&out[offered], &list[i], sizeof list[i]);
        }
        ++offered;
    }
    return offered;
}

// 1 when the driver took the removal command; 0 when it refused it, or when
// there was no array record to act on or the record is no valid array (then
// nothing is written or sent).
TKRAID_API int TKRAID_CALL Removeraid(ControllerHandle handle, uint8_t arrayIndex,
                                      const DiskArrayInfo *array) {
    DiskArrayInfo target;
    if (!tkraid::RemovalTarget(handle, arrayIndex, array, &target)) {
        return 0;
    }
    // An entry that is no array (a plain disk's SINGLE entry, a spare, an
    // empty record) has nothing to remove: blanking its boot sector would
    // wipe a disk, possibly the system disk, that no array holds.
    if (IsValidDiskArray(target) == 0) {
        return 0;
    }
    // Members that each hold the whole array keep their data and their boot
    // sectors.
    const tkraid::RaidLevel *level = tkraid::FindRaidLevel(target.RaidType);
    if (level == nullptr || !level->wholeCopies) {
        tkraid::BlankMemberBootSectors(handle, target);
    }
    return tkraid::TkbApRemoveDiskArray(handle, target.ArrayId) != 0 ? 1 : 0;
}

} // extern "C"
