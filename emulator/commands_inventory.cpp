// The inventory, sector and report commands.
#include "array_io.h"
#include "controller.h"
#include "registry.h"
#include "volume.h"

#include <vector>

namespace tkemu {

// Probe and status answer from machine.toml alone.
bool HandleProbeController(Command &) {
    return true;
}

bool HandleGetControllerStatus(Command &c) {
    Put32(c.payload, c.config.status);
    return true;
}

// The reply is a count byte, then one record per disk slot, usable or not, so record d describes
// disk d.
bool HandleGetAllPhysicalDiskInfo(Command &c) {
    size_t n = c.inventory.disks.size();
    c.payload[0] = static_cast<uint8_t>(n);
    for (size_t d = 0; d < n; ++d) {
        PhysicalDiskInfo info = DiskRecord(c.inventory, static_cast<int>(d));
        std::memcpy(c.payload + 1 + d * sizeof info, &info, sizeof info);
    }
    return true;
}

bool HandleGetDiskArrayStatus(Command &c) {
    std::vector<DiskArrayInfo> list;
    for (const Array &array : c.inventory.arrays) {
        list.push_back(ArrayInfoRecord(array));
    }
    // Plain disks are listed after the arrays, each as an entry of its own. A one-sector disk is
    // left out, because its only sector is the metadata block.
    for (size_t d = 0; d < c.inventory.disks.size(); ++d) {
        if (c.inventory.IsPlain(static_cast<int>(d)) && c.inventory.disks[d].image->Sectors() > 1) {
            list.push_back(SingleRecord(c.inventory, static_cast<int>(d)));
        }
    }
    // Cutting from the end drops plain disks before it drops an array.
    if (list.size() > kMaxDisks) {
        list.resize(kMaxDisks);
    }
    c.payload[0] = static_cast<uint8_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        std::memcpy(c.payload + 1 + i * sizeof(DiskArrayInfo), &list[i], sizeof(DiskArrayInfo));
    }
    return true;
}

// A plain disk through the sector commands: every sector but its last, which
// holds the disk's metadata block.
static bool MovePlainSectors(Command &c, uint8_t slot, int disk, const SectorRequest &request,
                             uint8_t *data, bool write) {
    if (slot != 0 || !c.inventory.IsPlain(disk)) {
        return false;
    }
    DiskImage *image = c.inventory.disks[disk].image;
    // The extent ends one sector early to protect the metadata block: on a 1000-sector image,
    // sector 998 can be reached and 999 is refused.
    if (!InsideExtent(image->Sectors() - 1, request.firstSector, request.sectorCount)) {
        return false;
    }
    return write ? image->Write(request.firstSector, request.sectorCount, data)
                 : image->Read(request.firstSector, request.sectorCount, data);
}

// The sectors of one member of an array (within the member's extent, which
// ArrayIo checks), or of a plain disk.
static bool MoveSectors(Command &c, bool write) {
    const SectorRequest request = ReadRequest<SectorRequest>(c.payload);
    // The data sits in the payload right after the request, so the count is bounded before
    // anything is moved.
    if (request.sectorCount == 0 || request.sectorCount > 128) {
        return false;
    }
    uint8_t *data = c.payload + sizeof request;
    // Ids from kSingleIdBase up name plain disks by index: kSingleIdBase + 2 is disk 2. Lower ids
    // are looked up as arrays.
    if (request.arrayId >= kSingleIdBase) {
        return MovePlainSectors(c, request.slot, request.arrayId - kSingleIdBase, request, data,
                                write);
    }
    const Array *array = c.inventory.Find(request.arrayId);
    if (!array) {
        return false;
    }
    ArrayIo io(c.inventory, *array);
    return write ? io.Write(request.slot, request.firstSector, request.sectorCount, data)
                 : io.Read(request.slot, request.firstSector, request.sectorCount, data);
}

bool HandleReadMemberSectors(Command &c) {
    return MoveSectors(c, false);
}

bool HandleWriteMemberSectors(Command &c) {
    return MoveSectors(c, true);
}

// A report of 1 when the set of plugged disks (or what is plugged where)
// differs from the set the last report saw.
bool HandleCheckDiskBusChange(Command &c) {
    uint32_t mask = 0;
    uint64_t identity = 1469598103934665603ull;
    for (size_t d = 0; d < c.inventory.disks.size(); ++d) {
        const DiskSlot &disk = c.inventory.disks[d];
        if (!disk.image || !disk.config->present) {
            continue;
        }
        mask |= 1u << d;
        // The mask shows which slots are filled, the running hash what fills them. The hash
        // depends on order, so swapping two different disks changes it though the mask stays the
        // same. The newline keeps image "ab" with serial "c" apart from "a" with "bc".
        for (char ch : disk.config->image + "\n" + disk.config->serial) {
            identity = (identity ^ static_cast<uint8_t>(ch)) * 1099511628211ull;
        }
    }
    ControllerState &s = c.state;
    // The first call has nothing to compare with and reports 0. The new set is stored afterwards,
    // so a change is reported once: unplugging disk 1 of disks 0 and 1 takes the mask from 3 to 1
    // and gives 1, and the next call gives 0.
    c.payload[0] = (s.busSeen && (s.busMask != mask || s.busIdentity != identity)) ? 1 : 0;
    s.busMask = mask;
    s.busIdentity = identity;
    s.busSeen = 1;
    return true;
}

// Matches the array's volume to the Windows drive through the MBR disk signature: the four bytes
// at offset 440 of volume sector 0 must equal the first four of the drive's MountedDevices value.
// A missing or short value, bad geometry or a failed read counts as no match.
bool HoldsSystemDisk(const Machine &machine, Inventory &inventory, const Array &array) {
    std::string drive = "C:";
    // "D:\Windows" gives "D:"; without a usable directory the drive stays "C:".
    if (machine.windowsDirectory && machine.windowsDirectory->size() >= 2) {
        drive = machine.windowsDirectory->substr(0, 2);
    }
    RegistryValue value;
    if (ReadRegistryValue(machine.dir, "SYSTEM\\MountedDevices", "\\DosDevices\\" + drive,
                          &value) != 0 ||
        value.data.size() < 4 || !array.geometryOk) {
        return false;
    }
    uint8_t sector[kSector];
    ArrayIo io(inventory, array);
    if (!ReadVolume(io, array.geometry, TaskOf(array), 0, 1, sector)) {
        return false;
    }
    return Get32(sector + 440) == Get32(value.data.data());
}

bool HandleGetRebootRequired(Command &c) {
    Array *array = c.inventory.Find(c.payload[0]);
    if (!array) {
        return false;
    }
    // The flag is tested first, so the registry and the disks are read only for an array that was
    // redefined for a rebuild. The id stays in byte 0 and the answer goes to byte 1.
    c.payload[1] =
        (array->record.flags & kRecordRebuilt) && HoldsSystemDisk(c.machine, c.inventory, *array)
            ? 1
            : 0;
    return true;
}

} // namespace tkemu
