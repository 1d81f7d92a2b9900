/*
 * Answers driver commands from the vectors and switches of a FakeCreateDriver. The scope object
 * publishes its driver through a file-level pointer and installs the transport, which logs each
 * command's code and timeout before it is answered. Inventory replies are built from the current
 * records, so an array made by an accepted definition appears in the next array inventory. The
 * remaining helpers build disks, array entries, metadata and sectors for tests to place in those
 * records.
 */
#include "support/create_fake_driver.h"

#include <algorithm>
#include <cstring>

#include "channel/commands.h"
#include "inventory/records.h"

namespace tkraid::testing {
namespace {

// The transport is a plain function with no context argument, so it finds its driver here. A
// second scope would replace the pointer, so scopes must not overlap.
FakeCreateDriver *current = nullptr;

uint32_t Le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The array the driver would make: slots in definition order, each slot's disk
// found through its tag.
void MakeArrayFrom(FakeCreateDriver &d, const ArrayDefinition &def) {
    DiskArrayInfo a = {};
    a.ArrayId = static_cast<uint8_t>(d.arrays.size() + 1);
    std::memcpy(a.Name, def.Name, 16);
    a.RaidType = def.RaidType;
    a.State = 1;
    a.BlockSizeCode = def.BlockSizeCode;
    std::memset(a.MemberDiskIds, 0xFF, sizeof a.MemberDiskIds);
    uint8_t n = 0;
    // The first zero tag ends the member list, so tags after a gap are ignored.
    while (n < 14 && def.MemberTags[n] != 0) {
        uint32_t slotTag = def.MemberTags[n];
        for (uint8_t disk = 0; disk < 14; ++disk) {
            uint32_t tag = def.DiskTagsByDisk[disk];
            // The low four bits of a disk's tag are not part of the match: disk tag 0x1232 belongs
            // to slot tag 0x1230. A slot tag with any of those bits set would match no disk.
            if (tag != 0 && (tag & ~0xFu) == slotTag) {
                a.MemberDiskIds[n] = disk;
                // The array keeps the disk id even when the test set up no such disk. Only an
                // existing record can take the tag.
                if (disk < d.disks.size()) {
                    d.disks[disk].Metadata.DiskTag = tag;
                }
            }
        }
        a.MemberTags[n] = slotTag;
        // Sums all members, which is already the final size for the types not adjusted below.
        a.SizeSectors += def.MemberSizeHigh[n] << 16 | def.MemberSizeLow[n];
        ++n;
    }
    a.MemberCount = n;
    a.PresentMemberCount = n;
    // With members of 1000 sectors, RAID 1 gives 1000, four disks in RAID 10 give 4000 / 2 = 2000,
    // and three in RAID 5 give 1000 * 2 = 2000.
    uint32_t member = n > 0 ? (def.MemberSizeHigh[0] << 16 | def.MemberSizeLow[0]) : 0;
    if (a.RaidType == TKRAID_TYPE_RAID1) {
        a.SizeSectors = member;
    } else if (a.RaidType == TKRAID_TYPE_RAID10) {
        a.SizeSectors /= 2;
    } else if (a.RaidType == TKRAID_TYPE_RAID5 && n > 1) {
        a.SizeSectors = member * (n - 1u);
    }
    d.arrays.push_back(a);
}

// An inventory payload is a count byte at 28 followed directly by the packed records at 29.
template <typename Record> bool ReplyList(uint8_t *buffer, const std::vector<Record> &records) {
    buffer[28] = static_cast<uint8_t>(records.size());
    if (!records.empty()) {
        std::memcpy(buffer + 29, records.data(), records.size() * sizeof(Record));
    }
    return true;
}

bool Answer(FakeCreateDriver &d, uint8_t *buffer, uint32_t code) {
    // Checked first, so a listed code fails before its case can record a definition or a sector
    // read.
    if (std::find(d.failingCodes.begin(), d.failingCodes.end(), code) != d.failingCodes.end()) {
        return false;
    }
    switch (code) {
    case kCodeGetAllPhysicalDiskInfo:
        return !d.failDiskInventory && ReplyList(buffer, d.disks);
    case kCodeGetDiskArrayStatus:
        return !d.failArrayInventory && ReplyList(buffer, d.arrays);
    case kCodeGetControllerStatus:
        std::memcpy(buffer + 28, &d.status, 4);
        return true;
    case kCodeCreateDiskArray: {
        ArrayDefinition def;
        std::memcpy(&def, buffer + 28, sizeof def);
        // Recorded before the failure switch is looked at, so tests can inspect a refused
        // definition too.
        d.definitions.push_back(def);
        if (d.failCreate) {
            return false;
        }
        if (d.createMakesArray) {
            MakeArrayFrom(d, def);
        }
        return true;
    }
    case kCodeReadMemberSectors: {
        auto key = std::make_pair(buffer[28], buffer[29]);
        // The attempt is logged even when no sector is stored for the slot and the read fails.
        d.reads.push_back(key);
        auto it = d.sectors.find(key);
        if (it == d.sectors.end()) {
            return false;
        }
        std::memcpy(buffer + 40, it->second.data(), 512);
        return true;
    }
    default:
        return true;
    }
}

bool Transport(ControllerHandle, uint8_t *buffer, uint32_t) {
    uint32_t code = Le32(buffer + 16);
    current->codes.push_back(code);
    current->timeouts.push_back(Le32(buffer + 12));
    return Answer(*current, buffer, code);
}

// Up to 16 characters; shorter names are zero-padded.
void CopyName(char (&to)[16], const char *name) {
    std::memset(to, 0, sizeof to);
    std::memcpy(to, name, std::min<size_t>(std::strlen(name), sizeof to));
}

} // namespace

int FakeCreateDriver::Count(uint32_t code) const {
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

FakeCreateDriverScope::FakeCreateDriverScope() : driver(*new FakeCreateDriver) {
    // The pointer must be set before the transport is installed, because the transport
    // dereferences it unchecked. The destructor undoes this in reverse order.
    current = &driver;
    SetTransportForTesting(&Transport);
}

FakeCreateDriverScope::~FakeCreateDriverScope() {
    SetTransportForTesting(nullptr);
    current = nullptr;
    delete &driver;
}

PhysicalDiskInfo MakeDisk(uint8_t id, uint32_t sectors, uint8_t channel, uint8_t deviceType) {
    PhysicalDiskInfo disk = {};
    disk.DiskId = id;
    disk.Channel = channel;
    disk.DeviceType = deviceType;
    std::memcpy(disk.ModelName, "iDks", 4);
    disk.CapacitySectors = sectors;
    return disk;
}

DiskArrayInfo MakeSingle(uint8_t arrayId, uint8_t diskId, const char *name) {
    DiskArrayInfo a = {};
    a.ArrayId = arrayId;
    CopyName(a.Name, name);
    a.RaidType = TKRAID_TYPE_SINGLE;
    a.MemberCount = 1;
    a.PresentMemberCount = 1;
    // Zero is a valid disk id, so unused slots need 0xFF.
    std::memset(a.MemberDiskIds, 0xFF, sizeof a.MemberDiskIds);
    a.MemberDiskIds[0] = diskId;
    a.State = 1;
    return a;
}

void MakeMember(PhysicalDiskInfo &disk, uint32_t tag) {
    RaidMetadata &m = disk.Metadata;
    std::memset(&m, 0, sizeof m);
    m.Signature[0] = 'T';
    m.Signature[1] = 'K';
    m.DiskTag = tag;
    m.MemberTags[0] = tag;
    m.RaidType = TKRAID_TYPE_RAID1;
    // Make the 64 words sum to 0 through a reserved word.
    uint16_t sum = RaidMetadataChecksum(m);
    // Reserved120 was still zero when the sum was taken, so storing the negated sum there brings
    // the total to 0 modulo 0x10000. A sum of 0x1234 gives 0xEDCC, and a sum of 0 gives 0.
    uint16_t fix = static_cast<uint16_t>(0x10000u - sum);
    std::memcpy(m.Reserved120, &fix, 2);
}

std::array<uint8_t, 512> SectorWithSignature(uint32_t signature) {
    std::array<uint8_t, 512> sector = {};
    std::memcpy(sector.data() + 440, &signature, 4);
    return sector;
}

uint32_t MemberSize(const ArrayDefinition &definition, int slot) {
    return definition.MemberSizeHigh[slot] << 16 | definition.MemberSizeLow[slot];
}

} // namespace tkraid::testing
