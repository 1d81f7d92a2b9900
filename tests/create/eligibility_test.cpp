// Which disks are offered for a new array and which RAID levels they allow.
#include <gtest/gtest.h>

#include <cstring>

#include "channel/commands.h"
#include "support/create_fake_driver.h"

namespace tkraid::testing {
namespace {

using testing::MakeDisk;

// Checks which disks the library offers for a new array, how a controller status bit or failing
// driver reads narrow that choice, and which RAID levels the number of candidates allows. The
// tests set disks, status and failure flags on the fake driver that the fixture's scope provides,
// then call the library with a null handle. A null output array asks for the count alone, so
// several calls are repeated that way. The fake also counts commands by code, which shows what a
// call had to read.
class Eligibility : public ::testing::Test {
protected:
    testing::FakeCreateDriverScope scope;
    testing::FakeCreateDriver &fake = scope.driver;
};

TEST_F(Eligibility, ListsOnlyUsableHardDisksAndFreeOnesApart) {
    PhysicalDiskInfo member = MakeDisk(1, 5000);
    testing::MakeMember(member, 0x120);
    // Disks 2, 3 and 4 drop out by device type and disk 6 by its zero size. That leaves 0, 1 and
    // 5, and the second list also drops disk 1 because it is an array member.
    fake.disks = {MakeDisk(0, 4000),       member,
                  MakeDisk(2, 3000, 0, 2), MakeDisk(3, 3000, 0, 3),
                  MakeDisk(4, 3000, 0, 5), MakeDisk(5, 7000, 1, 4),
                  MakeDisk(6, 0)};
    PhysicalDiskInfo all[14];
    EXPECT_EQ(GetAllAvailablePhysicalDisks(nullptr, all, nullptr, nullptr), 3);
    EXPECT_EQ(all[0].DiskId, 0);
    EXPECT_EQ(std::memcmp(&all[1], &member, sizeof member), 0); // copied whole
    EXPECT_EQ(all[2].DiskId, 5);
    EXPECT_EQ(GetAllAvailablePhysicalDisks(nullptr, nullptr, nullptr, nullptr), 3);

    FreeSpaceInfo free[14];
    // The fill shows which bytes the call writes: reserved fields of a used entry and the entry
    // after the last result must both still read 0x77.
    std::memset(free, 0x77, sizeof free);
    EXPECT_EQ(GetAvailableNonRaidDisks(nullptr, free, nullptr, nullptr), 2);
    EXPECT_EQ(free[0].DiskId, 0);
    EXPECT_EQ(free[0].StartSector, 0u);
    EXPECT_EQ(free[0].FreeSectors, 4000u);
    EXPECT_EQ(free[1].DiskId, 5);
    EXPECT_EQ(free[1].FreeSectors, 7000u);
    EXPECT_EQ(free[0].Reserved1[0], 0x77); // caller's bytes stay
    EXPECT_EQ(free[2].DiskId, 0x77);
    EXPECT_EQ(GetAvailableNonRaidDisks(nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(fake.Count(kCodeGetControllerStatus), 0);
}

TEST_F(Eligibility, StatusBitHidesChannels2And3) {
    fake.disks = {MakeDisk(0, 4000, 0), MakeDisk(1, 4000, 2), MakeDisk(2, 4000, 3),
                  MakeDisk(3, 4000, 4)};
    // Of channels 0, 2, 3 and 4 only 0 and 4 remain, so two disks are left.
    fake.status = kStatusNoRaidOnChannels2And3;
    EXPECT_EQ(GetAllAvailablePhysicalDisks(nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(GetAvailableNonRaidDisks(nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(GetAvailableNonRaidDisksAndNonOSDisks(nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              2);
    // With the bit cleared the same disks all return, so the status is looked at anew on each
    // call.
    fake.status = 0;
    EXPECT_EQ(GetAllAvailablePhysicalDisks(nullptr, nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(GetAvailableNonRaidDisks(nullptr, nullptr, nullptr, nullptr), 4);
}

TEST_F(Eligibility, CallerListIsUsedAsGiven) {
    PhysicalDiskInfo list[2] = {MakeDisk(7, 4000), MakeDisk(9, 4000)};
    uint8_t count = 2;
    FreeSpaceInfo free[2];
    EXPECT_EQ(GetAvailableNonRaidDisks(nullptr, free, list, &count), 2);
    EXPECT_EQ(free[1].DiskId, 9);
    // A list with count 0 is an empty list, not a request to read the disks from the driver.
    count = 0;
    EXPECT_EQ(GetAllAvailablePhysicalDisks(nullptr, nullptr, list, &count), 0);
    EXPECT_EQ(GetAvailableNonRaidDisksAndNonOSDisks(nullptr, nullptr, list, &count, nullptr, 0), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(fake.Count(kCodeGetAllPhysicalDiskInfo), 0);
    EXPECT_EQ(fake.Count(kCodeGetDiskArrayStatus), 1); // the array list is still read
}

TEST_F(Eligibility, UnreadableListsGiveNothing) {
    fake.disks = {MakeDisk(0, 4000), MakeDisk(1, 4000)};
    fake.failArrayInventory = true;
    EXPECT_EQ(GetAvailableNonRaidDisks(nullptr, nullptr, nullptr, nullptr), 2);
    // This call needs the array list as well, and offers no disk when that cannot be read.
    EXPECT_EQ(GetAvailableNonRaidDisksAndNonOSDisks(nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              0);
    // Only the first call reached the disk inventory; the second stopped at the failed array list.
    EXPECT_EQ(fake.Count(kCodeGetAllPhysicalDiskInfo), 1);
    fake.failDiskInventory = true;
    EXPECT_EQ(GetAvailableNonRaidDisks(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(GetAllAvailablePhysicalDisks(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(Eligibility, SupportedTypesFollowTheNumberOfCandidates) {
    struct Case {
        int disks;
        std::vector<uint8_t> types;
    };
    // Two disks allow types 0, 1 and 3; type 2 joins at four.
    const Case cases[] = {
        {0, {}}, {1, {}}, {2, {0, 1, 3}}, {3, {0, 1, 3}}, {4, {0, 1, 2, 3}}, {5, {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        fake.disks.clear();
        for (int i = 0; i < c.disks; ++i) {
            fake.disks.push_back(MakeDisk(static_cast<uint8_t>(i), 4000));
        }
        for (int mode : {1, 2}) {
            uint8_t types[4] = {0xEE, 0xEE, 0xEE, 0xEE};
            int n = GetSupportedRaidType(nullptr, mode, types, nullptr, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(types, types + n), c.types) << c.disks;
            EXPECT_EQ(GetSupportedRaidType(nullptr, mode, nullptr, nullptr, nullptr), n);
        }
    }
}

} // namespace
} // namespace tkraid::testing
