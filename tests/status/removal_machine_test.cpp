// Removal on an emulated machine: the members' boot sectors on the disk
// images, the array gone from the next inventory and its disks plain again,
// also a replaced member plugged back; entries that are no array refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TKRaidAPI.h"
#include "support/machine_fixture.h"
#include "support/requests.h"

using tkraid::testing::MakeRequest;

namespace tkraid::testing {
namespace {

constexpr uint32_t kSystemSignature = 0x0BADF00D;

// The count goes in as the room in the buffer and comes back as the number of entries. The check
// is an EXPECT because an ASSERT returns without a value, which a function with a result can't do.
std::vector<DiskArrayInfo> Arrays(ControllerHandle h) {
    DiskArrayInfo arrays[14];
    uint8_t count = 14;
    EXPECT_EQ(1, GetAllDiskArrayInfo(h, arrays, &count));
    return std::vector<DiskArrayInfo>(arrays, arrays + count);
}

// The comparison stops at the size of the name field, since a name that fills it need not end in a
// zero. Entries for plain disks don't count, whatever their name.
bool Listed(const std::vector<DiskArrayInfo> &arrays, const char *name) {
    for (const DiskArrayInfo &a : arrays) {
        if (std::strncmp(a.Name, name, sizeof a.Name) == 0 && a.RaidType != TKRAID_TYPE_SINGLE) {
            return true;
        }
    }
    return false;
}

// The disk numbers serve twice: as members in the request and as the images whose boot sectors are
// written and read directly.
struct Case {
    const char *name;
    uint32_t type;
    std::vector<uint32_t> disks;
};

TEST(RemovalOnMachine, MembersComeBackAsPlainDisks) {
    const Case cases[] = {
        {"Stripe", TKRAID_TYPE_RAID0, {1, 2}},
        {"Mirror", TKRAID_TYPE_RAID1, {1, 2}},
        {"Pairs", TKRAID_TYPE_RAID10, {1, 2, 3, 4}},
        {"Parity", TKRAID_TYPE_RAID5, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tkraid::testing::MachineFixture machine(5, 8192);
        // The removal list stays empty while the system disk's signature is unknown, so the
        // machine needs a system disk even though the arrays use only disks 1 to 4.
        machine.MakeSystemDisk(0, kSystemSignature);
        ControllerHandle handles[32];
        int count = 0;
        ASSERT_EQ(1, GetAllRaidDeviceHandle(handles, &count, 0));
        const ControllerHandle h = handles[0];

        RaidRequest request = MakeRequest(c.name, c.type, c.disks, 2);
        DiskArrayInfo array = {};
        const int index = CreateNewRaid(h, &request, &array);
        ASSERT_GE(index, 0);
        // The pattern is written after the array is created, so that what is read back later shows
        // the effect of the removal alone.
        std::vector<uint8_t> old(512, 0xEE);
        for (uint32_t d : c.disks) {
            machine.WriteSector(static_cast<int>(d), 0, old.data());
        }

        DiskArrayInfo offered[14];
        // A null list with a count of 0 has the inventory read from the driver, so the new array
        // must appear there without help from the test.
        const int n = GetAvailableDiskArraysForRemoval(h, offered, nullptr, 0);
        ASSERT_EQ(1, n) << "only the new array may be removed";
        EXPECT_EQ(array.ArrayId, offered[0].ArrayId);

        EXPECT_EQ(1, Removeraid(h, static_cast<uint8_t>(index), nullptr));
        for (uint32_t d : c.disks) {
            const std::vector<uint8_t> sector = machine.ReadSector(static_cast<int>(d), 0);
            // Each mirror member holds a complete copy, so its sector must still be all 0xEE. The
            // other types spread their data over the members, and their boot sectors are cleared.
            if (c.type == TKRAID_TYPE_RAID1) {
                EXPECT_EQ(old, sector) << "a mirror member keeps its data";
                continue;
            }
            for (size_t b = 0; b < 512; ++b) {
                // These two bytes belong to the disk signature of a boot sector and may hold
                // anything here; the other 510 must be zero.
                if (b != 440 && b != 441) {
                    ASSERT_EQ(0, sector[b]) << "disk " << d << " byte " << b;
                }
            }
        }

        const std::vector<DiskArrayInfo> after = Arrays(h);
        EXPECT_FALSE(Listed(after, c.name));
        PhysicalDiskInfo disks[14];
        uint8_t diskCount = 14;
        ASSERT_EQ(1, GetAllPhysicalDiskInfo(h, disks, &diskCount));
        for (uint32_t d : c.disks) {
            // Disk numbers are used as indexes, which relies on the driver listing the disks in
            // order of their number.
            EXPECT_EQ(0, IsDiskArrayMember(&disks[d])) << "disk " << d;
            FreeSpaceInfo free = {};
            // Only the disk is named; the rest of the record goes in as zero.
            free.DiskId = static_cast<uint8_t>(d);
            EXPECT_EQ(1, GetFreeSpaceInPhysicalDisk(h, &free, nullptr)) << "disk " << d;
        }
        CloseRaidHandle(handles, count);
    }
}

// The inventory index of the entry whose slot 0 holds `disk` and whose type is
// `type`, or -1.
int EntryOf(const std::vector<DiskArrayInfo> &arrays, uint8_t disk, uint8_t type) {
    for (size_t i = 0; i < arrays.size(); ++i) {
        // Only slot 0 is compared, so an array is found by its first member and not by the others.
        if (arrays[i].RaidType == type && arrays[i].MemberDiskIds[0] == disk) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(RemovalOnMachine, ThePlainSystemDiskEntryIsRefusedAndKeepsItsBootSector) {
    tkraid::testing::MachineFixture machine(3, 8192);
    machine.MakeSystemDisk(0, kSystemSignature);
    ControllerHandle handles[32];
    int count = 0;
    ASSERT_EQ(1, GetAllRaidDeviceHandle(handles, &count, 0));
    const ControllerHandle h = handles[0];
    // Read before either attempt, to have the untouched sector to compare with.
    const std::vector<uint8_t> boot = machine.ReadSector(0, 0);
    // Has to hold beforehand, or the same check at the end would not show that the refusals left
    // the system disk recognised.
    ASSERT_EQ(1, IsOSOnTalveskDisk());

    const std::vector<DiskArrayInfo> arrays = Arrays(h);
    const int single = EntryOf(arrays, 0, TKRAID_TYPE_SINGLE);
    ASSERT_GE(single, 0);
    // The entry is named once by index alone and once by its record; both ways must be refused.
    EXPECT_EQ(0, Removeraid(h, static_cast<uint8_t>(single), nullptr));
    EXPECT_EQ(0, Removeraid(h, 0, &arrays[static_cast<size_t>(single)]));
    EXPECT_EQ(boot, machine.ReadSector(0, 0));
    EXPECT_EQ(1, IsOSOnTalveskDisk());
    CloseRaidHandle(handles, count);
}

// Mirror on disks 0 and 1; disk 1 unplugged and replaced by disk 2 in a
// rebuild; disk 1 plugged back (a plain disk); the mirror removed: it stays
// gone, and disks 0, 1 and 2 are all plain.
TEST(RemovalOnMachine, AReplacedMemberPluggedBackDoesNotBringTheArrayBack) {
    tkraid::testing::MachineFixture machine(3, 8192);
    ControllerHandle handles[32];
    int count = 0;
    ASSERT_EQ(1, GetAllRaidDeviceHandle(handles, &count, 0));
    const ControllerHandle h = handles[0];
    RaidRequest request = MakeRequest("Mirror", TKRAID_TYPE_RAID1, {0, 1}, 2);
    DiskArrayInfo array = {};
    ASSERT_GE(CreateNewRaid(h, &request, &array), 0);

    // With disk 1 away the mirror is short of a member, which gives the rebuild a place to fill
    // with disk 2.
    machine.SetPresent(1, false);
    std::vector<DiskArrayInfo> arrays = Arrays(h);
    int index = EntryOf(arrays, 0, TKRAID_TYPE_RAID1);
    ASSERT_GE(index, 0);
    // The record from creation predates the unplugging, so the rebuild starts from the current
    // one.
    array = arrays[static_cast<size_t>(index)];
    RaidRequest rebuild = {};
    ASSERT_GE(RebuildRaid(h, &array, 2, &rebuild), 0);
    // Both calls work on the same array record and request, so this one has to follow RebuildRaid.
    ASSERT_EQ(1, RebuildRaid_FurtherWork(h, &array, &rebuild, nullptr, 0));
    // Disk 1 returns only once disk 2 has taken its place, so it comes back as a former member.
    machine.SetPresent(1, true);

    arrays = Arrays(h);
    // Looked up again because the rebuild and the returned disk may have moved the entries, and
    // the removal below goes by index.
    index = EntryOf(arrays, 0, TKRAID_TYPE_RAID1);
    ASSERT_GE(index, 0);
    EXPECT_GE(EntryOf(arrays, 1, TKRAID_TYPE_SINGLE), 0) << "the replaced member is plain";
    EXPECT_EQ(1, Removeraid(h, static_cast<uint8_t>(index), nullptr));

    arrays = Arrays(h);
    EXPECT_FALSE(Listed(arrays, "Mirror"));
    PhysicalDiskInfo disks[14];
    uint8_t diskCount = 14;
    ASSERT_EQ(1, GetAllPhysicalDiskInfo(h, disks, &diskCount));
    // Each disk must pass both views: an entry of its own in the array list, and no membership in
    // the disk list.
    for (uint8_t d = 0; d < 3; ++d) {
        EXPECT_GE(EntryOf(arrays, d, TKRAID_TYPE_SINGLE), 0) << "disk " << int(d);
        EXPECT_EQ(0, IsDiskArrayMember(&disks[d])) << "disk " << int(d);
    }
    CloseRaidHandle(handles, count);
}

} // namespace

} // namespace tkraid::testing
