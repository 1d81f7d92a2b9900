// The channel and the inventory against an emulated machine: controllers are
// found, disks are listed, and metadata written onto the disks is judged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "inventory/records.h"
#include "support/inventory_fixtures.h"
#include "support/machine_fixture.h"
#include "support/requests.h"

namespace tkraid::testing {
namespace {

using Disks = std::vector<tkraid::testing::FixtureDisk>;

// Leaves every other field at the fixture's default, so a disk made here carries no array metadata
// unless a test writes some.
tkraid::testing::FixtureDisk Disk(uint64_t sectors, uint8_t channel = 0) {
    tkraid::testing::FixtureDisk disk;
    disk.sectors = sectors;
    disk.channel = channel;
    return disk;
}

// Shared steps for tests that work on one controller. The controller lookup takes no machine
// argument, so a test must construct its MachineFixture before it calls OpenController, and must
// hand the handle to Close at the end.
class Machine : public ::testing::Test {
protected:
    // Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value; if
    // nothing is found the caller gets the zero-initialised first entry.
    ControllerHandle OpenController() {
        ControllerHandle handles[32] = {};
        int count = 0;
        EXPECT_EQ(1, GetAllRaidDeviceHandle(handles, &count, 0));
        EXPECT_EQ(1, count);
        return handles[0];
    }
    void Close(ControllerHandle handle) { CloseRaidHandle(&handle, 1); }

    // The count goes in as the capacity of the array and comes back as the number of disks, so
    // whatever the caller put there is overwritten. Standard output is captured because the call
    // prints a status line, whose exact text is part of the check.
    void FetchDisks(ControllerHandle handle, PhysicalDiskInfo (&disks)[14], uint8_t *count) {
        *count = 14;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(1, GetAllPhysicalDiskInfo(handle, disks, count));
        EXPECT_EQ("TkbApGetAllPhysicalDiskInfo: IssueRaidCommand return SUCCESS\n",
                  ::testing::internal::GetCapturedStdout());
    }
};

TEST_F(Machine, FindsTheControllerAndSkipsAForeignPort) {
    tkraid::testing::MachineFixture machine(Disks{Disk(4096)});
    tkemu::ControllerConfig foreign;
    foreign.port = 5;
    foreign.foreign = true;
    // The extra controller is added to the machine in memory, then saved before the lookup. A
    // count of 1 under both filter values shows that the foreign port is skipped regardless of the
    // filter.
    machine.Machine().controllers.push_back(foreign);
    machine.Save();
    for (int filter : {0, 1}) {
        ControllerHandle handles[32] = {};
        int count = 0;
        EXPECT_EQ(1, GetAllRaidDeviceHandle(handles, &count, filter));
        EXPECT_EQ(1, count);
        EXPECT_EQ(1, CloseRaidHandle(handles, count));
    }
}

TEST_F(Machine, RaidToolFilterFollowsTheStatusWord) {
    tkraid::testing::MachineFixture machine(Disks{Disk(4096)}, 0x10000);
    ControllerHandle handles[32] = {};
    // Starts at a wrong value so that the 0 expected below proves the call wrote it. The result is
    // still 1: a controller exists, though the filter drops it.
    int count = 5;
    EXPECT_EQ(1, GetAllRaidDeviceHandle(handles, &count, 1));
    EXPECT_EQ(0, count);
    // A null handle array asks for the count alone, so there is nothing to close afterwards.
    EXPECT_EQ(1, GetAllRaidDeviceHandle(nullptr, &count, 0));
    EXPECT_EQ(1, count);
}

TEST_F(Machine, NoMachineMeansNoController) {
    tkraid::testing::MachineFixture machine(Disks{});
    machine.Machine().controllers.clear();
    machine.Save();
    int count = 3;
    EXPECT_EQ(0, GetAllRaidDeviceHandle(nullptr, &count, 0));
    EXPECT_EQ(0, count);
}

TEST_F(Machine, ListsTheDisksInDiskIdOrder) {
    // The third disk has 2097152 sectors of 512 bytes, exactly 1 GiB, which gives the text
    // "1.0000GB" below.
    tkraid::testing::MachineFixture machine(Disks{Disk(4096), Disk(8192, 1), Disk(2097152, 3)});
    ControllerHandle handle = OpenController();
    PhysicalDiskInfo disks[14];
    uint8_t count = 0;
    FetchDisks(handle, disks, &count);
    ASSERT_EQ(3, count);
    for (uint8_t d = 0; d < 3; ++d) {
        EXPECT_EQ(d, disks[d].DiskId);
        EXPECT_EQ(1, IsValidPhysicalDisk(disks[d]));
        EXPECT_EQ(0, IsDiskArrayMember(&disks[d]));
    }
    EXPECT_EQ(8192u, disks[1].CapacitySectors);
    EXPECT_EQ(1, disks[1].Channel);
    char text[41];
    // The text calls return the length without the terminator: 11 for "TEST DISK 1", 8 for
    // "1.0000GB".
    EXPECT_EQ(11, GetDiskModelName(handle, 1, text, nullptr));
    EXPECT_STREQ("TEST DISK 1", text);
    EXPECT_EQ(8, GetDiskCapacityInGB(handle, 2, text, nullptr, nullptr));
    EXPECT_STREQ("1.0000GB", text);
    FreeSpaceInfo info{};
    info.DiskId = 2;
    EXPECT_EQ(1, GetFreeSpaceInPhysicalDisk(handle, &info, nullptr));
    EXPECT_EQ(2097152u, info.FreeSectors);
    Close(handle);
}

TEST_F(Machine, MetadataOnTheDisksIsJudged) {
    tkraid::testing::MachineFixture machine(Disks{Disk(4096), Disk(4096), Disk(4096), Disk(4096)});
    RaidMetadata valid = testing::MakeMetadata(1, 0x1230, "mirror");
    RaidMetadata badSum = valid;
    // One bit flipped without sealing again, so the contents no longer match the checksum while
    // the signature stays good.
    badSum.Reserved120[0] ^= 1;
    RaidMetadata badSignature = valid;
    badSignature.Signature[0] = 'X';
    // Sealed again after the change, so the checksum is right and the signature is the only reason
    // left to reject the block.
    testing::SealMetadata(badSignature);
    RaidMetadata raid5 = testing::MakeMetadata(4, 0x4560, "parity");
    const RaidMetadata *blocks[] = {&valid, &badSum, &badSignature, &raid5};
    for (int d = 0; d < 4; ++d) {
        machine.WriteMetadataBytes(d, blocks[d], sizeof(RaidMetadata));
    }

    ControllerHandle handle = OpenController();
    PhysicalDiskInfo disks[14];
    uint8_t count = 0;
    FetchDisks(handle, disks, &count);
    ASSERT_EQ(4, count);
    const int member[] = {1, 0, 0, 1};
    for (int d = 0; d < 4; ++d) {
        SCOPED_TRACE(d);
        // Holds for the rejected blocks too: the raw bytes are passed on and judged separately.
        EXPECT_EQ(0, std::memcmp(blocks[d], &disks[d].Metadata, sizeof(RaidMetadata)))
            << "the record carries the block from the disk";
        EXPECT_EQ(member[d], IsDiskArrayMember(&disks[d]));
        FreeSpaceInfo info{};
        info.DiskId = static_cast<uint8_t>(d);
        // Membership and free space are opposites here: a member (1) must give 0, and a disk whose
        // metadata is rejected (0) counts as plain and gives 1.
        EXPECT_EQ(1 - member[d], GetFreeSpaceInPhysicalDisk(handle, &info, nullptr));
    }
    char name[17];
    uint8_t type = 0;
    EXPECT_EQ(1, GetDiskArrayInfoFromSpecificDisk(&disks[3], name, &type));
    EXPECT_STREQ("parity", name);
    EXPECT_EQ(4, type);
    Close(handle);
}

} // namespace
} // namespace tkraid::testing

namespace tkraid::testing {
namespace {

// A plain disk is read through the driver, up to the sector before the
// controller's record; members of arrays, absent disks and ranges that leave
// the disk are refused with the buffer untouched.
TEST(PlainDiskSectors, ReadsWhatThePlainDiskHoldsAndRefusesTheRest) {
    MachineFixture machine(4, 4096);
    std::vector<uint8_t> image(4096 * 512);
    for (size_t i = 0; i < image.size(); ++i) {
        // Since 7 * 512 is a multiple of 256, the first term alone would make all sectors
        // identical. Adding the sector number shifts each one, so byte 0 is 0 but byte 512 is 1,
        // and a read from a neighbouring sector shows.
        image[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    {
        // Opened for update so the image keeps its length; 4095 sectors are written, leaving the
        // last one alone. Closing the file flushes the data before the driver reads it.
        std::FILE *f = std::fopen(machine.ImagePath(1).c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(image.data(), 1, 4095 * 512, f), 4095u * 512);
        std::fclose(f);
    }
    ControllerHandle handles[32] = {};
    int count = 0;
    ASSERT_EQ(1, GetAllRaidDeviceHandle(handles, &count, 0));
    ::testing::internal::CaptureStdout();
    // Disks 2 and 3 become the mirror, which makes disk 2 the member to be refused below while
    // disk 1 stays plain.
    RaidRequest request = MakeRequest("m", TKRAID_TYPE_RAID1, {2, 3});
    DiskArrayInfo made{};
    ASSERT_GE(CreateNewRaid(handles[0], &request, &made), 0);

    std::vector<uint8_t> got(128 * 512);
    EXPECT_EQ(1, ReadPhysicalDiskSectors(handles[0], 1, 0, 128, got.data()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin()));
    // Sector 4094 is the last one that may be read on a disk of 4096.
    EXPECT_EQ(1, ReadPhysicalDiskSectors(handles[0], 1, 4094, 1, got.data()));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 512, image.begin() + 4094 * 512));

    // In order: the record's own sector; a range ending on it (4000 + 96 = 4096); a sum that wraps
    // to 1 in 32 bits; no sectors; one more than the 128 read above; an array member; an absent
    // disk.
    const struct {
        uint8_t disk;
        uint32_t first, count;
    } refused[] = {
        {1, 4095, 1}, {1, 4000, 96}, {1, 0xFFFFFFFF, 2}, {1, 0, 0},
        {1, 0, 129},  {2, 0, 1},     {9, 0, 1},
    };
    for (const auto &r : refused) {
        // Refilled for each case, so a stray write is pinned to the request that caused it.
        std::fill(got.begin(), got.end(), 0x5A);
        EXPECT_EQ(0, ReadPhysicalDiskSectors(handles[0], r.disk, r.first, r.count, got.data()))
            << int(r.disk) << " " << r.first << " " << r.count;
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0x5A; }));
    }
    // The range is valid, so the null buffer alone must cause the refusal.
    EXPECT_EQ(0, ReadPhysicalDiskSectors(handles[0], 1, 0, 1, nullptr));
    ::testing::internal::GetCapturedStdout();
    CloseRaidHandle(handles, count);
}

} // namespace
} // namespace tkraid::testing
