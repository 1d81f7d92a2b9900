// Inventory fetches, the record-or-index rule and the queries over records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channel/commands.h"
#include "inventory/records.h"
#include "support/fake_device.h"
#include "support/inventory_fixtures.h"

namespace tkraid::testing {
namespace {

using testing::FakeDevice;
using testing::MakeArray;
using testing::MakeDisk;
using testing::MakeMetadata;

// GoogleTest builds a new fixture object for each test, so the answers set on the fake and its
// command log do not carry over to the next one.
class Inventory : public ::testing::Test {
protected:
    FakeDevice fake;
};

// Compares raw bytes rather than fields, so reserved areas and padding inside a record must be
// zero as well.
bool AllZero(const void *p, size_t n) {
    const auto *bytes = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// The count goes in as the buffer's capacity. At 13, one short of the fourteen required, the call
// has to give up before it sends a command, writes a record or changes the count.
TEST_F(Inventory, CapacityBelowFourteenTouchesNothing) {
    PhysicalDiskInfo disks[13];
    std::memset(disks, 0x77, sizeof disks);
    uint8_t count = 13;
    EXPECT_EQ(0, GetAllPhysicalDiskInfo(fake.Handle(), disks, &count));
    EXPECT_EQ(13, count);
    EXPECT_EQ(0x77, disks[0].DiskId);
    EXPECT_TRUE(fake.Commands().empty());
}

// The count comes back as the number found. The 0x77 filling stands for stale memory: 14 slots
// less 3 disks leaves 11 records that the fetch itself has to clear.
TEST_F(Inventory, FetchZeroFillsTheRecordsAfterTheDisksFound) {
    fake.AnswerDisks({MakeDisk(0, 100), MakeDisk(1, 200), MakeDisk(2, 300)});
    PhysicalDiskInfo disks[14];
    std::memset(disks, 0x77, sizeof disks);
    uint8_t count = 14;
    EXPECT_EQ(1, GetAllPhysicalDiskInfo(fake.Handle(), disks, &count));
    EXPECT_EQ(3, count);
    EXPECT_EQ(300u, disks[2].CapacitySectors);
    EXPECT_TRUE(AllZero(&disks[3], 11 * sizeof(PhysicalDiskInfo)));
}

// Two answers for two attempts: fifteen arrays, one more than the slots hold, and a failed
// command. Both must end alike, with result 0, count 0 and a cleared buffer, unlike a capacity
// that is too small, which leaves the count alone.
TEST_F(Inventory, FailedOrOversizedFetchSetsTheCountToZero) {
    std::vector<DiskArrayInfo> fifteen(15, MakeArray(0, 1, 10, {0, 1}));
    fake.AnswerArrays(fifteen);
    fake.Answer(kCodeGetDiskArrayStatus, false);
    for (int attempt = 0; attempt < 2; ++attempt) {
        DiskArrayInfo arrays[14];
        std::memset(arrays, 0x77, sizeof arrays);
        uint8_t count = 14;
        EXPECT_EQ(0, GetAllDiskArrayInfo(fake.Handle(), arrays, &count));
        EXPECT_EQ(0, count);
        EXPECT_TRUE(AllZero(arrays, sizeof arrays));
    }
}

TEST_F(Inventory, RecordOrIndexUsesTheIndexedRecordOrZeros) {
    fake.AnswerDisks({MakeDisk(0, 100), MakeDisk(1, 200)});
    EXPECT_EQ(200u, DiskRecordOrFetch(fake.Handle(), 1, nullptr).CapacitySectors);
    // 14 is the first index past the slots and 255 the largest byte value. Both must give a record
    // of zeros instead of a read beyond the table.
    PhysicalDiskInfo beyond = DiskRecordOrFetch(fake.Handle(), 14, nullptr);
    EXPECT_TRUE(AllZero(&beyond, sizeof beyond));
    beyond = DiskRecordOrFetch(fake.Handle(), 255, nullptr);
    EXPECT_TRUE(AllZero(&beyond, sizeof beyond));
    PhysicalDiskInfo given = MakeDisk(9, 999);
    // The number of commands is taken just before the call, so that equality afterwards proves
    // nothing was sent. Index 0 names a disk of 100 sectors, so getting 999 shows that a given
    // record wins over the index.
    size_t sent = fake.Commands().size();
    EXPECT_EQ(999u, DiskRecordOrFetch(fake.Handle(), 0, &given).CapacitySectors);
    EXPECT_EQ(sent, fake.Commands().size()) << "a given record needs no command";

    // A failed fetch comes back as a zero record too; the caller gets no separate error.
    fake.Answer(kCodeGetDiskArrayStatus, false);
    DiskArrayInfo failed = ArrayRecordOrFetch(fake.Handle(), 0, nullptr);
    EXPECT_TRUE(AllZero(&failed, sizeof failed));
}

TEST(Validity, PhysicalDisksAndArrays) {
    PhysicalDiskInfo disk = MakeDisk(0, 100);
    EXPECT_EQ(1, IsValidPhysicalDisk(disk));
    disk.CapacitySectors = 0;
    EXPECT_EQ(0, IsValidPhysicalDisk(disk));
    // The record is built afresh so that the empty model name is the only reason left to reject
    // it, not the zero capacity from the step before.
    disk = MakeDisk(0, 100);
    disk.ModelName[0] = 0;
    EXPECT_EQ(0, IsValidPhysicalDisk(disk));

    struct Case {
        uint8_t type;
        uint8_t present;
        int valid;
    };
    // The same present count can pass or fail by type: 3 is enough for type 4 but not for type 5,
    // and 1 is enough for type 3 but not for type 6. Type 1 fails here because no member is
    // present.
    for (Case c : {Case{0, 2, 1}, Case{3, 1, 1}, Case{4, 3, 1}, Case{5, 3, 0}, Case{6, 1, 0},
                   Case{1, 0, 0}}) {
        DiskArrayInfo array = MakeArray(0, c.type, 100, {0, 1});
        array.PresentMemberCount = c.present;
        EXPECT_EQ(c.valid, IsValidDiskArray(array)) << int{c.type};
        // The state is reported only for a valid array; an invalid one gives -1 whatever its State
        // field holds.
        EXPECT_EQ(c.valid ? 1 : -1, GetDiskArrayState(&array));
    }
    // A state of 0 in a valid array is passed on as 0, so callers must not treat it like the -1 of
    // an invalid array.
    DiskArrayInfo stateZero = MakeArray(0, 1, 100, {0, 1});
    stateZero.State = 0;
    EXPECT_EQ(0, GetDiskArrayState(&stateZero));
}

TEST(FreeSpace, DeviceChannelStatusAndMembership) {
    struct Case {
        const char *what;
        uint8_t deviceType;
        uint8_t channel;
        uint32_t status;
        bool member;
        int result;
        uint32_t free;
    };
    // Status 0x10 bars channel 2, while 0x0F, with all four lower bits set, leaves channel 3 open.
    // The multiplier case keeps 0x10 but sits on channel 5, which the bar does not touch.
    // 976773168 is 48 above a multiple of 1024, so rounding down to such a multiple would show.
    const Case cases[] = {
        {"ATAPI device", 2, 0, 0, false, 0, 0},
        {"channel 2 while barred", 1, 2, 0x10, false, 0, 0},
        {"channel 3 while allowed", 1, 3, 0x0F, false, 1, 976773168},
        {"array member", 1, 0, 0, true, 0, 0},
        {"disk behind a multiplier, not rounded", 4, 5, 0x10, false, 1, 976773168},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A device per case starts with an empty command log, which the count of status commands
        // at the end relies on.
        FakeDevice fake;
        fake.AnswerStatus(c.status);
        PhysicalDiskInfo disk = MakeDisk(0, 976773168, "M", c.channel);
        disk.DeviceType = c.deviceType;
        if (c.member) {
            disk.Metadata = MakeMetadata(1, 0x50);
        }
        FreeSpaceInfo info{};
        // Both outputs start at 5 so that the checks prove they are overwritten even when the disk
        // is refused.
        info.StartSector = 5;
        info.FreeSectors = 5;
        EXPECT_EQ(c.result, GetFreeSpaceInPhysicalDisk(fake.Handle(), &info, &disk));
        EXPECT_EQ(0u, info.StartSector);
        EXPECT_EQ(c.free, info.FreeSectors);
        // The controller status matters only to device types 1 and 4 on channels 2 and 3. For the
        // other cases the query must decide without sending that command.
        bool asksStatus = c.deviceType == 1 || c.deviceType == 4;
        asksStatus = asksStatus && (c.channel == 2 || c.channel == 3);
        EXPECT_EQ(asksStatus ? 1u : 0u, fake.Commands(kCodeGetControllerStatus).size());
    }
}

TEST_F(Inventory, FreeSpaceFetchesTheDiskByItsId) {
    fake.AnswerDisks({MakeDisk(0, 100), MakeDisk(1, 5000)});
    FreeSpaceInfo info{};
    // DiskId is an input when no record is passed: it selects the disk to fetch. Getting 5000
    // rather than 100 shows that it was used.
    info.DiskId = 1;
    EXPECT_EQ(1, GetFreeSpaceInPhysicalDisk(fake.Handle(), &info, nullptr));
    EXPECT_EQ(5000u, info.FreeSectors);
    info.DiskId = 2; // an empty record
    EXPECT_EQ(0, GetFreeSpaceInPhysicalDisk(fake.Handle(), &info, nullptr));
}

TEST(Membership, TagMustBeListedInAValidBlock) {
    PhysicalDiskInfo disk = MakeDisk(0, 100);
    disk.Metadata = MakeMetadata(2, 0x1234, "Mirror16charsXYZ", 13);
    EXPECT_EQ(1, IsDiskArrayMember(&disk));
    // Sixteen characters and a terminator. The name fills all sixteen, and the '#' filling would
    // run on in the comparison if the terminator were not written.
    char name[17];
    std::memset(name, '#', sizeof name);
    uint8_t type = 0;
    EXPECT_EQ(1, GetDiskArrayInfoFromSpecificDisk(&disk, name, &type));
    EXPECT_STREQ("Mirror16charsXYZ", name);
    EXPECT_EQ(2, type);

    // The tags still match here; one flipped bit in a reserved byte is enough to make the whole
    // block invalid, and with it the membership.
    disk.Metadata.Reserved120[0] ^= 1; // checksum off by one
    EXPECT_EQ(0, IsDiskArrayMember(&disk));
    // Filled again to show that a failed lookup leaves the caller's name buffer as it was.
    std::memset(name, '#', sizeof name);
    EXPECT_EQ(0, GetDiskArrayInfoFromSpecificDisk(&disk, name, &type));
    EXPECT_EQ('#', name[0]);

    disk.Metadata = MakeMetadata(1, 0x1234);
    // 0x1230 differs from 0x1234 only in its lowest four bits, so a comparison of part of the tag
    // would wrongly accept it.
    disk.Metadata.MemberTags[0] = 0x1230; // only the whole tag counts
    // The checksum is renewed after the edit; otherwise the block would be rejected as invalid and
    // the tag comparison would not be tested.
    testing::SealMetadata(disk.Metadata);
    EXPECT_EQ(0, IsDiskArrayMember(&disk));

    disk.Metadata = MakeMetadata(4, 0x77); // RAID 5 members are members
    EXPECT_EQ(1, IsDiskArrayMember(&disk));
}

TEST_F(Inventory, MemberDiskIds) {
    // 0xFF marks an empty slot. It is skipped and the ids after it move up, so slots 7, 0xFF, 2, 5
    // give 7, 2, 5 and a count of 3.
    DiskArrayInfo array = MakeArray(0, 0, 100, {7, 0xFF, 2, 5});
    uint8_t ids[14] = {};
    EXPECT_EQ(3, GetPhysicalDiskIDInDiskArray(fake.Handle(), 0, &array, ids));
    EXPECT_EQ(7, ids[0]);
    EXPECT_EQ(2, ids[1]);
    EXPECT_EQ(5, ids[2]);
    // Without an output buffer the call still returns the count.
    EXPECT_EQ(3, GetPhysicalDiskIDInDiskArray(fake.Handle(), 0, &array, nullptr));

    array.MemberCount = 200; // never more than the 14 slots
    // If the scan followed the count of 200 into these reserved bytes, the nines would pass for
    // disk ids and the result would exceed 3.
    std::memset(array.Reserved48, 9, sizeof array.Reserved48);
    // One byte more than the fourteen an output buffer needs; the last one must keep its 0xEE.
    uint8_t guarded[15];
    std::memset(guarded, 0xEE, sizeof guarded);
    EXPECT_EQ(3, GetPhysicalDiskIDInDiskArray(fake.Handle(), 0, &array, guarded));
    EXPECT_EQ(0xEE, guarded[14]);

    fake.AnswerArrays({MakeArray(0, 1, 10, {0, 1}), MakeArray(1, 3, 10, {2, 3, 4})});
    EXPECT_EQ(3, GetPhysicalDiskIDInDiskArray(fake.Handle(), 1, nullptr, ids));
    EXPECT_EQ(4, ids[2]);
}

TEST_F(Inventory, SizeAndBlockSize) {
    // 2097152 sectors of 512 bytes make one binary gigabyte, so three times that must give exactly
    // 3.0.
    DiskArrayInfo array = MakeArray(0, 0, 3 * 2097152u, {0, 1});
    EXPECT_DOUBLE_EQ(3.0, GetDiskArraySizeInGbytes(fake.Handle(), 0, &array));
    array.BlockSizeCode = 6;
    // Striped levels return the stored code, 6, without converting it; the others return -1, since
    // a block size means nothing for them.
    for (uint8_t type = 0; type <= 8; ++type) {
        array.RaidType = type;
        bool striped = type == 0 || type == 2 || type == 4;
        EXPECT_EQ(striped ? 6 : -1, GetDiskArrayBlockSizeInKB(fake.Handle(), 0, &array));
    }
    fake.Answer(kCodeGetDiskArrayStatus, false);
    EXPECT_EQ(0, GetDiskArrayBlockSizeInKB(fake.Handle(), 3, nullptr)) << "zero record: RAID 0";
    EXPECT_DOUBLE_EQ(0.0, GetDiskArraySizeInGbytes(fake.Handle(), 3, nullptr));
}

TEST_F(Inventory, ExtraSize) {
    struct Case {
        const char *what;
        uint8_t type;
        uint8_t members;
        uint32_t size;
        uint32_t sectors;
    };
    // The extra size is the volume less one member's share of the data. RAID 5 of 4 holds 3000 / 3
    // = 1000 on each, leaving 2000; 1001 over two data members leaves 500, rounded down. Doubling
    // 3900000000 already exceeds 32 bits. Counts too small for the level, including those that
    // would make a divisor zero, give 0.
    const Case cases[] = {
        {"RAID 0 of 3", 0, 3, 3000, 2000},
        {"RAID 1", 1, 2, 3000, 0},
        {"RAID 10 of 4, 64-bit product", 2, 4, 3900000000u, 1950000000u},
        {"RAID 5 of 4", 4, 4, 3000, 2000},
        {"RAID 5 of 3", 4, 3, 1001, 500},
        {"RAID 0 with no members", 0, 0, 3000, 0},
        {"RAID 10 of 1", 2, 1, 3000, 0},
        {"RAID 5 of 1", 4, 1, 3000, 0},
        {"RAID 5 of 2", 4, 2, 3000, 0},
        {"SINGLE", 6, 1, 3000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DiskArrayInfo array = MakeArray(0, c.type, c.size, {});
        // Set by hand because the array is made with an empty member list, which allows counts
        // such as 0 and 1 for any level.
        array.MemberCount = c.members;
        array.MemberDiskIds[0] = 0;
        EXPECT_DOUBLE_EQ(c.sectors / 2097152.0,
                         GetDiskArrayExtraSizeInGbytesAfterBuildRaid(fake.Handle(), 0, &array));
    }
}

TEST_F(Inventory, JbodExtraSizeUsesTheFirstMembersUsableSize) {
    fake.AnswerDisks({MakeDisk(0, 1000), MakeDisk(1, 1153)});
    // The first slot holds disk 1, so its 1153 sectors are what counts, taken as 1024 usable; disk
    // 0 comes first by number but not by slot.
    DiskArrayInfo array = MakeArray(0, 3, 3000, {1, 0});
    EXPECT_DOUBLE_EQ((3000 - 1024) / 2097152.0,
                     GetDiskArrayExtraSizeInGbytesAfterBuildRaid(fake.Handle(), 0, &array));
    // An empty slot, the first id past the table and one far beyond it: none leads to a disk
    // record, so the result is 0.
    for (uint8_t first : {uint8_t{0xFF}, uint8_t{14}, uint8_t{200}}) {
        array.MemberDiskIds[0] = first;
        EXPECT_DOUBLE_EQ(0.0,
                         GetDiskArrayExtraSizeInGbytesAfterBuildRaid(fake.Handle(), 0, &array));
    }
    array.MemberDiskIds[0] = 1;
    array.SizeSectors = 500; // smaller than the member: nothing added, no wrap-around
    EXPECT_DOUBLE_EQ(0.0, GetDiskArrayExtraSizeInGbytesAfterBuildRaid(fake.Handle(), 0, &array));
}

} // namespace
} // namespace tkraid::testing
