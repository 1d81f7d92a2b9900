// The create operations over a scripted driver: results, write-backs, slot
// order and what reaches the driver.
#include <gtest/gtest.h>

#include <cstring>

#include "channel/commands.h"
#include "create/create.h"
#include "support/create_fake_driver.h"

namespace tkraid::testing {
namespace {

using testing::MakeDisk;
using testing::MakeRequest;

// Reads back the first DiskCount entries of the request. Where a create function rewrites the
// request, this shows the slot order it chose; elsewhere it shows that the caller's order was left
// alone.
std::vector<uint32_t> Ids(const RaidRequest &r) {
    return std::vector<uint32_t>(r.DiskIds, r.DiskIds + r.DiskCount);
}

// The slot order of a sent definition, recovered from its tags.
std::vector<uint32_t> SentSlots(const ArrayDefinition &d) {
    // Walks the slots up to the first zero member tag and looks for the disk whose own tag equals
    // it once the low four bits are cleared: a disk tag 0x125 belongs to the slot that holds
    // 0x120.
    std::vector<uint32_t> slots;
    for (int slot = 0; slot < 14 && d.MemberTags[slot] != 0; ++slot) {
        for (uint32_t disk = 0; disk < 14; ++disk) {
            if (d.DiskTagsByDisk[disk] != 0 &&
                (d.DiskTagsByDisk[disk] & ~0xFu) == d.MemberTags[slot]) {
                // There is no break after a match. A slot value shared by two disks adds both and
                // one that no disk holds adds none, so bad tags show up as a list of the wrong
                // length.
                slots.push_back(disk);
            }
        }
    }
    return slots;
}

// The tests script the inventory and failures through `fake` and then read the recorded codes and
// definitions from it. `scope` must stay declared before `fake`, because members are initialised
// in declaration order and the reference binds to scope.driver.
class Create : public ::testing::Test {
protected:
    testing::FakeCreateDriverScope scope;
    testing::FakeCreateDriver &fake = scope.driver;

    // Replaces the whole disk inventory: entry i becomes disk number i with 9000 sectors on
    // channels[i]. The arrays already in the fake are left as they are.
    void Disks(std::vector<uint8_t> channels) {
        fake.disks.clear();
        for (size_t i = 0; i < channels.size(); ++i) {
            fake.disks.push_back(MakeDisk(static_cast<uint8_t>(i), 9000, channels[i]));
        }
    }
};

// One array is already in the inventory at index 0, so the new one must come back as 1. A result
// of 0 would mean that the lookup stopped at the wrong array.
TEST_F(Create, NewMirrorReturnsItsIndexAndRecord) {
    Disks({0, 1, 2});
    fake.arrays = {testing::MakeSingle(1, 2)};
    RaidRequest r = MakeRequest("Mirror", 1, {0, 1});
    DiskArrayInfo array = {};
    EXPECT_EQ(CreateNewRaid(nullptr, &r, &array), 1);
    EXPECT_EQ(std::string(array.Name), "Mirror");
    EXPECT_EQ(array.MemberCount, 2);
    ASSERT_EQ(fake.definitions.size(), 1u);
    // The unary plus hands the macro a promoted copy, so no reference is bound to the field of the
    // definition itself.
    EXPECT_EQ(+fake.definitions[0].Mode, kModeNewArray);
    EXPECT_EQ(fake.definitions[0].FromDisk, 0);
    EXPECT_EQ(Ids(r), (std::vector<uint32_t>{0, 1}));
}

// Three ways to fail the request check: a mirror of three disks, disk number 14 and a count of 15.
// Each request goes through the three create functions, which must answer -2, the code kept apart
// from the -1 of later failures.
TEST_F(Create, RefusedRequestsSendNothingFromAnyCreateFunction) {
    Disks({0, 1, 2});
    const RaidRequest refused[] = {
        MakeRequest("M", 1, {0, 1, 2}),
        MakeRequest("S", 0, {0, 14}),
        [] {
            RaidRequest r = MakeRequest("S", 0, {0, 1});
            // The count is overwritten after the request is built from two ids, so it no longer
            // agrees with the list.
            r.DiskCount = 15;
            return r;
        }(),
    };
    for (const RaidRequest &original : refused) {
        RaidRequest r = original;
        DiskArrayInfo array;
        // A non-zero fill makes any write to the output visible, even one that only clears it.
        std::memset(&array, 0x33, sizeof array);
        DiskArrayInfo before = array;
        EXPECT_EQ(CreateNewRaid(nullptr, &r, &array), -2);
        EXPECT_EQ(CreateRaidFromExistingNonRaidDisk(nullptr, &r, 1, &array), -2);
        EXPECT_EQ(CreateRaidFromExistingNonRaidDiskEx(nullptr, &r, 1, "w"), -2);
        EXPECT_EQ(std::memcmp(&r, &original, sizeof r), 0);
        EXPECT_EQ(std::memcmp(&array, &before, sizeof array), 0);
    }
    // The list is empty, not merely free of create commands: the check comes before the inventory
    // is read.
    EXPECT_TRUE(fake.codes.empty());
}

// The request itself is valid, two disks for a stripe, so the check lets it pass and the failure
// only appears when sizes are worked out. That gives -1 instead of -2.
TEST_F(Create, BuilderRefusalIsAFailureAfterTheRequestWasAccepted) {
    Disks({0, 1});
    fake.disks[1].CapacitySectors = 100; // too small to round
    RaidRequest r = MakeRequest("S", 0, {1, 0});
    RaidRequest before = r;
    EXPECT_EQ(CreateNewRaid(nullptr, &r, nullptr), -1);
    EXPECT_EQ(CreateRaidFromExistingNonRaidDisk(nullptr, &r, 0, nullptr), -1);
    // The second call names disk 0 as the source, which would move it ahead of disk 1. The order
    // must still read 1, 0, as nothing was created.
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    EXPECT_EQ(fake.Count(kCodeCreateDiskArray), 0);
}

// With channels 0, 1, 0, 1 the result 0, 2, 1, 3 puts both channel 0 disks in slots 0 and 1 and
// both channel 1 disks in slots 2 and 3. With 2, 3, 2, 3 the slots 2, 0, 3, 1 group the channels
// the same way, but disk 2 comes before disk 0.
TEST_F(Create, Raid10SlotOrderPairsStripeAndMirrorChannels) {
    struct Case {
        std::vector<uint8_t> channels; // of disks 0..3, requested in that order
        std::vector<uint32_t> slots;
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, {0, 2, 1, 3}},
        {{0, 1, 0, 1}, {0, 2, 1, 3}},
        {{2, 3, 2, 3}, {2, 0, 3, 1}},
    };
    for (const Case &c : cases) {
        Disks(c.channels);
        // Arrays are cleared so that each case gets index 0 again, and definitions so that exactly
        // one is there to inspect.
        fake.arrays.clear();
        fake.definitions.clear();
        RaidRequest r = MakeRequest("Ten", 2, {0, 1, 2, 3});
        EXPECT_EQ(CreateNewRaid(nullptr, &r, nullptr), 0);
        EXPECT_EQ(Ids(r), c.slots);
        ASSERT_EQ(fake.definitions.size(), 1u);
        // The order written back to the caller and the order sent to the driver are checked apart,
        // since a difference would make the caller address the wrong member.
        EXPECT_EQ(SentSlots(fake.definitions[0]), c.slots);
    }
}

// The source, disk 1, is second in the request but must end in slot 0, where its data is kept.
// Disk 3 shares its channel 2 and takes slot 1; disks 0 and 2 follow in slots 2 and 3.
TEST_F(Create, FromDiskRaid10KeepsTheSourceInSlot0) {
    Disks({0, 2, 1, 2});                                 // disks 0..3; s = disk 1 on channel 2
    RaidRequest r = MakeRequest("Ten", 2, {0, 1, 3, 2}); // x:0, s:2, y:2, z:1
    DiskArrayInfo array = {};
    EXPECT_EQ(CreateRaidFromExistingNonRaidDisk(nullptr, &r, 1, &array), 0);
    EXPECT_EQ(Ids(r), (std::vector<uint32_t>{1, 3, 0, 2})); // s, y, x, z
    EXPECT_EQ(SentSlots(fake.definitions[0]), Ids(r));
    EXPECT_EQ(array.MemberDiskIds[0], 1);
}

// Source disk 5 is listed second, so the request 2, 5 turns into 5, 2 both in the caller's copy
// and in the definition. The reference slot is then 0, the place of the source.
TEST_F(Create, FromDiskPutsTheSourceFirstAndSendsKeepDataMode) {
    Disks({0, 0, 0, 0, 0, 0});
    RaidRequest r = MakeRequest("M", 1, {2, 5});
    DiskArrayInfo array = {};
    EXPECT_EQ(CreateRaidFromExistingNonRaidDisk(nullptr, &r, 5, &array), 0);
    EXPECT_EQ(Ids(r), (std::vector<uint32_t>{5, 2}));
    const ArrayDefinition &d = fake.definitions.at(0);
    EXPECT_EQ(SentSlots(d), (std::vector<uint32_t>{5, 2}));
    EXPECT_EQ(+d.Mode, kModeKeepData);
    EXPECT_EQ(d.FromDisk, 1);
    EXPECT_EQ(+d.ReferenceSlot, 0u);
    EXPECT_EQ(array.MemberDiskIds[0], 5);

    // A source that is not listed leaves the order as it is.
    r = MakeRequest("N", 1, {2, 4});
    // The first array is still in the inventory, so this one is found at index 1.
    EXPECT_EQ(CreateRaidFromExistingNonRaidDisk(nullptr, &r, 3, nullptr), 1);
    EXPECT_EQ(Ids(r), (std::vector<uint32_t>{2, 4}));
}

// The driver accepts the command but no array appears, so the lookup that follows finds nothing.
// By then CreateNewRaid has already written the slot order 0, 2, 1, 3 to the request, while the
// array output stays untouched.
TEST_F(Create, LookupFailureWritesOnlyTheRequestOfANewArray) {
    Disks({0, 1, 2, 3});
    fake.createMakesArray = false;
    RaidRequest r = MakeRequest("Ten", 2, {0, 1, 2, 3});
    DiskArrayInfo array;
    std::memset(&array, 0x44, sizeof array);
    DiskArrayInfo before = array;
    EXPECT_EQ(CreateNewRaid(nullptr, &r, &array), -1);
    EXPECT_EQ(Ids(r), (std::vector<uint32_t>{0, 2, 1, 3}));
    EXPECT_EQ(std::memcmp(&array, &before, sizeof array), 0);

    RaidRequest m = MakeRequest("M", 1, {1, 0});
    RaidRequest mBefore = m;
    // With disk 0 as the source the sent order would be 0, 1. Unlike CreateNewRaid, this function
    // leaves the request at 1, 0 when the lookup fails.
    EXPECT_EQ(CreateRaidFromExistingNonRaidDisk(nullptr, &m, 0, &array), -1);
    EXPECT_EQ(std::memcmp(&m, &mBefore, sizeof m), 0);
    EXPECT_EQ(CreateRaidFromExistingNonRaidDiskEx(nullptr, &m, 0, "w"), -1);
}

TEST_F(Create, Raid5CreationFindsTheNewArray) {
    Disks({0, 0, 0});
    RaidRequest r = MakeRequest("Parity", 4, {0, 1, 2});
    DiskArrayInfo array = {};
    EXPECT_EQ(CreateNewRaid(nullptr, &r, &array), 0);
    EXPECT_EQ(array.RaidType, TKRAID_TYPE_RAID5);
}

// Follow-up work depends on the layout and on whether a disk's data is kept. A new mirror returns
// 0 without any command, a new RAID 5 initialises its parity, and a RAID 5 made from a disk
// migrates its blocks instead.
TEST_F(Create, FollowUpsHandEachLayoutToItsLoop) {
    DiskArrayInfo mirror = testing::MakeSingle(3, 0, "M");
    mirror.RaidType = TKRAID_TYPE_RAID1;
    EXPECT_EQ(CreateNewRaid_FurtherWork(nullptr, &mirror, "w", 0), 0);
    EXPECT_TRUE(fake.codes.empty());

    DiskArrayInfo parity = mirror;
    parity.RaidType = TKRAID_TYPE_RAID5;
    parity.MemberCount = 3;
    parity.SizeSectors = 4096;
    parity.BlockSizeCode = 2;
    EXPECT_EQ(CreateNewRaid_FurtherWork(nullptr, &parity, "w", 0), 1);
    EXPECT_GT(fake.Count(kCodeInitParityBlocks), 0);
    EXPECT_EQ(fake.Count(kCodeMigrateParityBlocks), 0);

    // Forgets the parity run above, so that the counts below belong to this call alone.
    fake.codes.clear();
    RaidRequest r = MakeRequest("P", 4, {0, 1, 2});
    EXPECT_EQ(CreateRaidFromExistingNonRaidDisk_FurtherWork(nullptr, &r, &parity, "w", 0), 1);
    EXPECT_GT(fake.Count(kCodeMigrateParityBlocks), 0);
    EXPECT_EQ(fake.Count(kCodeCopyMemberBlocks), 0);

    // A concatenation copies nothing and only closes its task.
    fake.codes.clear();
    DiskArrayInfo jbod = mirror;
    jbod.RaidType = TKRAID_TYPE_JBOD;
    r = MakeRequest("J", 3, {0, 1});
    EXPECT_EQ(CreateRaidFromExistingNonRaidDisk_FurtherWork(nullptr, &r, &jbod, "w", 0), 1);
    EXPECT_EQ(fake.Count(kCodeCopyMemberBlocks), 0);
    EXPECT_EQ(fake.Count(kCodeFinishArrayTask), 1);
}

// The one-call form returns the index of the new array once the data move is done. Arrays pile up
// in the fake from step to step, hence the results 0, 1 and 2.
TEST_F(Create, OneCallFormRunsTheRightLoopOrNone) {
    Disks({0, 0, 0, 0});
    RaidRequest jbod = MakeRequest("J", 3, {0, 1});
    EXPECT_EQ(CreateRaidFromExistingNonRaidDiskEx(nullptr, &jbod, 0, "w"), 0);
    EXPECT_EQ(fake.Count(kCodeCreateDiskArray), 1);
    // A concatenation copies nothing but closes its creation task, as the
    // two-step form does.
    EXPECT_EQ(fake.Count(kCodeCopyMemberBlocks), 0);
    EXPECT_EQ(fake.Count(kCodeFinishArrayTask), 1);
    // Closing the task has to be the last command, after the array was created.
    EXPECT_EQ(fake.codes.back(), kCodeFinishArrayTask);

    fake.codes.clear();
    RaidRequest mirror = MakeRequest("M", 1, {3, 2});
    EXPECT_EQ(CreateRaidFromExistingNonRaidDiskEx(nullptr, &mirror, 2, "w"), 1);
    EXPECT_GT(fake.Count(kCodeCopyMemberBlocks), 0);
    // The source, disk 2, takes the first slot, yet the caller's request keeps 3, 2.
    EXPECT_EQ(Ids(mirror), (std::vector<uint32_t>{3, 2})); // read only

    // A RAID 5 layout is migrated, not copied.
    fake.codes.clear();
    // Fresh records replace the disks that the earlier steps used. The arrays are not cleared, so
    // the next index is 2.
    fake.disks = {MakeDisk(0, 9000), MakeDisk(1, 9000), MakeDisk(2, 9000), MakeDisk(3, 9000)};
    RaidRequest parity = MakeRequest("P", 4, {0, 1, 2}, 2);
    EXPECT_EQ(CreateRaidFromExistingNonRaidDiskEx(nullptr, &parity, 1, "w"), 2);
    EXPECT_GT(fake.Count(kCodeMigrateParityBlocks), 0);
    EXPECT_EQ(fake.Count(kCodeCopyMemberBlocks), 0);

    // A failed data move is reported.
    fake.failingCodes = {kCodeCopyMemberBlocks};
    RaidRequest stripe = MakeRequest("S", 0, {0, 1});
    fake.disks = {MakeDisk(0, 9000), MakeDisk(1, 9000)};
    // Only the copy command is set to fail, so the -1 comes from the data move and not from the
    // creation.
    EXPECT_EQ(CreateRaidFromExistingNonRaidDiskEx(nullptr, &stripe, 0, "w"), -1);
}

} // namespace
} // namespace tkraid::testing
