// Operating-system disk detection: the registry's record of the system drive
// against the MBR signature of member disks.
#include "status/osdisk.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "channel/commands.h"
#include "inventory/levels.h"
#include "inventory/records.h"
#include "platform/platform.h"

namespace tkraid {
namespace {

constexpr uint32_t kPathBufferSize = 260;
constexpr uint32_t kValueBufferSize = 256;
constexpr int kPortCount = 32;

uint32_t ReadLe32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Sector 0 of one member slot, compared at the signature offset. A failed
// read is a non-match.
bool SlotCarriesSignature(ControllerHandle handle, const DiskArrayInfo &array, uint8_t slot,
                          uint32_t signature) {
    uint8_t sector[kSectorSize] = {};
    if (TkbApReadMemberSectors(handle, array.ArrayId, slot, 0, 1, sector) == 0) {
        return false;
    }
    return ReadLe32(sector + kMbrSignatureOffset) == signature;
}

bool IsListedArray(const DiskArrayInfo &array) {
    return array.PresentMemberCount > 0 && array.Name[0] != 0;
}

// One port of the machine-wide search: probe it, read its arrays, test them.
bool PortHoldsSystem(ControllerHandle handle, uint32_t signature) {
    std::unique_ptr<CommandBuffer> probe = MakeCommandBuffer();
    if (probe == nullptr || !IssueRaidCommand(handle, *probe, kCodeProbeController)) {
        return false;
    }
    DiskArrayInfo arrays[kMaxRecords];
    uint8_t count = kMaxRecords;
    if (GetAllDiskArrayInfo(handle, arrays, &count) == 0) {
        return false;
    }
    for (uint8_t i = 0; i < count && i < kMaxRecords; ++i) {
        if (IsListedArray(arrays[i]) && IsOSSignatureOnDiskArray(handle, &arrays[i], &signature)) {
            return true;
        }
    }
    return false;
}

} // namespace

int GetOSDiskSignature(uint32_t *signature) {
    char directory[kPathBufferSize] = {};
    uint32_t length = platform::GetWindowsDirectory(directory, kPathBufferSize);
    if (length == 0 || length >= kPathBufferSize) {
        return 0;
    }
    // The drive letter and its colon, as returned, name the value.
    char valueName[kPathBufferSize] = "\\DosDevices\\";
    size_t end = std::strlen(valueName);
    for (size_t i = 0; i < 2 && directory[i] != 0; ++i) {
        valueName[end++] = directory[i];
    }

    platform::RegistryKey key = nullptr;
    if (platform::OpenLocalMachineKey("SYSTEM\\MountedDevices", platform::kKeyRead, &key) !=
        platform::kRegistrySuccess) {
        return 0;
    }
    uint8_t data[kValueBufferSize] = {};
    uint32_t size = kValueBufferSize;
    uint32_t type = 0;
    long status = platform::QueryRegistryValue(key, valueName, &type, data, &size);
    platform::CloseRegistryKey(key);
    // Data shorter than a signature gives none: bytes that were not read must
    // never make a match.
    if (status != platform::kRegistrySuccess || size < 4 || size > kValueBufferSize) {
        return 0;
    }
    if (signature != nullptr) {
        *signature = ReadLe32(data);
    }
    return 1;
}

int IsOSSignatureOnDiskArray(ControllerHandle handle, const DiskArrayInfo *array,
                             const uint32_t *signature) {
    if (array == nullptr || signature == nullptr) {
        return 0;
    }
    // One member, or a healthy array whose first member alone tells: slot 0
    // only, read even when it is marked empty.
    if (array->MemberCount == 1 ||
        (array->MemberCount > 1 && array->State == TKRAID_STATE_NORMAL)) {
        return SlotCarriesSignature(handle, *array, 0, *signature) ? 1 : 0;
    }
    const RaidLevel *level = FindRaidLevel(array->RaidType);
    if (level == nullptr || !level->mirrored) {
        return 0;
    }
    // Slots 0 and 1 mirror each other: either copy of the first stripe may be
    // present.
    for (uint8_t slot = 0; slot < 2; ++slot) {
        if (array->MemberDiskIds[slot] != kEmptySlot &&
            SlotCarriesSignature(handle, *array, slot, *signature)) {
            return 1;
        }
    }
    return 0;
}

int IsOSPhysicalDisk(ControllerHandle handle, const PhysicalDiskInfo *disk,
                     const DiskArrayInfo *arrays, uint8_t count) {
    if (disk == nullptr || arrays == nullptr) {
        return 0;
    }
    for (uint8_t i = 0; i < count; ++i) {
        const DiskArrayInfo &array = arrays[i];
        if (array.MemberCount != 1 || array.Name[0] == 0 ||
            array.MemberDiskIds[0] != disk->DiskId) {
            continue;
        }
        uint32_t signature = 0;
        if (GetOSDiskSignature(&signature) == 0) {
            return 0;
        }
        return IsOSSignatureOnDiskArray(handle, &array, &signature);
    }
    return 0;
}

} // namespace tkraid

using namespace tkraid;

int TKRAID_CALL IsOSInstalledDisk(ControllerHandle handle, const DiskArrayInfo *array) {
    uint32_t signature = 0;
    if (GetOSDiskSignature(&signature) == 0) {
        return 0;
    }
    return IsOSSignatureOnDiskArray(handle, array, &signature);
}

int TKRAID_CALL IsOSOnTalveskDisk(void) {
    uint32_t signature = 0;
    if (GetOSDiskSignature(&signature) == 0) {
        return 0;
    }
    for (int port = 0; port < kPortCount; ++port) {
        char name[32];
        std::snprintf(name, sizeof name, "\\\\.\\Scsi%d:", port);
        platform::DeviceHandle device = platform::OpenDevice(name);
        if (device == platform::kInvalidDevice || device == nullptr) {
            continue;
        }
        bool found = PortHoldsSystem(device, signature);
        platform::CloseDevice(device);
        if (found) {
            return 1;
        }
    }
    return 0;
}
