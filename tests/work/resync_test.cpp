// The resync check and resynchronisation.
#include "work_fixture.h"

namespace tkraid::testing {
namespace {

using Lines = std::vector<std::string>;

class ResyncTest : public WorkTest {
protected:
    void SetUp() override {
        WorkTest::SetUp();
        for (uint8_t id = 0; id < 8; ++id) {
            disks.push_back(MakeDisk(id, 100000));
        }
    }
    void Mark(uint8_t id) { disks[id].Metadata.MemberFlags = 4; }
    struct Entry {
        // The array is an index into the list passed to Check; source and target are disk ids, not
        // slots.
        int array, source, target;
        bool operator==(const Entry &) const = default;
    };
    // Runs the check on `arrays`; the result and the entries written.
    std::pair<int, std::vector<Entry>> Check(const std::vector<DiskArrayInfo> &arrays, int mode) {
        fake.AnswerArrays(arrays);
        fake.AnswerDisks(disks);
        // The outputs start with values the check must overwrite: an index left at 7 fails the
        // test for -1 below, and a count left at 99 yields 14 entries rather than none.
        int indexes[14] = {7, 7};
        int sources[14] = {};
        int targets[14] = {};
        uint8_t count = 99;
        const int result =
            CheckRaidResyncNeeded(fake.Handle(), indexes, sources, targets, &count, mode);
        std::vector<Entry> entries;
        for (int i = 0; i < count && i < 14; ++i) {
            entries.push_back({indexes[i], sources[i], targets[i]});
        }
        if (count == 0) {
            EXPECT_EQ(-1, indexes[0]);
        }
        return {result, entries};
    }
    DiskArrayInfo Array(uint8_t type, std::vector<uint8_t> members, uint8_t state) {
        DiskArrayInfo a = MakeArray(type, 20000, members);
        a.State = state;
        // MakeArray would count lost slots as present: {4, 0xFF} has two members but only one
        // present, and the tests for missing members depend on that difference.
        a.PresentMemberCount = static_cast<uint8_t>(
            std::count_if(members.begin(), members.end(), [](uint8_t m) { return m != 0xFF; }));
        return a;
    }
    std::vector<PhysicalDiskInfo> disks;
};

TEST_F(ResyncTest, CriticalMirrorsGiveMarkedSourceAndUnmarkedTarget) {
    Mark(2);
    Mark(3);
    Mark(6);
    const std::vector<DiskArrayInfo> arrays = {
        Array(TKRAID_TYPE_RAID1, {1, 2}, 3),              // 2 marked: 2 -> 1
        Array(TKRAID_TYPE_RAID1, {2, 3}, 3),              // both marked: nothing
        Array(TKRAID_TYPE_RAID1, {4, 0xFF}, 3),           // member missing: a rebuild
        Array(TKRAID_TYPE_RAID10, {3, 4, 5, 6}, 3),       // one marked in each pair
        Array(TKRAID_TYPE_RAID10, {1, 0xFF, 3, 0xFF}, 3), // two of four: not examined
        Array(TKRAID_TYPE_RAID1, {1, 2}, 2),              // wrong state for mode 0
    };
    const auto [result, entries] = Check(arrays, 0);
    EXPECT_EQ(1, result);
    // Array 3 gives one entry per pair, 3 over 4 and 6 over 5, since the direction follows the
    // mark and not the slot order. The result is 1 although three entries are listed.
    EXPECT_EQ((std::vector<Entry>{{0, 2, 1}, {3, 3, 4}, {3, 6, 5}}), entries);
}

// A RAID 10 that lost a whole mirror pair: with half its members it is not
// examined although its surviving pair has one marked member; with more than
// half (one pair of three lost) the surviving pairs are, the empty one skipped.
TEST_F(ResyncTest, Raid10ThatLostAWholePairIsExaminedOnlyWithMoreThanHalf) {
    Mark(2);
    Mark(3);
    const std::vector<DiskArrayInfo> arrays = {
        Array(TKRAID_TYPE_RAID10, {1, 2, 0xFF, 0xFF}, 3),
        Array(TKRAID_TYPE_RAID10, {1, 2, 0xFF, 0xFF, 3, 4}, 3),
    };
    const auto [result, entries] = Check(arrays, 0);
    EXPECT_EQ(1, result);
    EXPECT_EQ((std::vector<Entry>{{1, 2, 1}, {1, 3, 4}}), entries);
}

TEST_F(ResyncTest, ModeTwoListsMirrorsWithBothMembersMarked) {
    Mark(1);
    Mark(2);
    Mark(4);
    const std::vector<DiskArrayInfo> arrays = {
        Array(TKRAID_TYPE_RAID1, {4, 3}, 2),
        Array(TKRAID_TYPE_RAID1, {2, 1}, 2),
        Array(TKRAID_TYPE_RAID10, {1, 2, 3, 4}, 2),
    };
    const auto [result, entries] = Check(arrays, 1);
    EXPECT_EQ(1, result);
    // The source is the disk in the first slot, so {2, 1} gives 2 over 1. {4, 3} has only one
    // marked member, and the RAID 10 array is left out although both disks of its first pair are
    // marked.
    EXPECT_EQ((std::vector<Entry>{{1, 2, 1}}), entries);
}

TEST_F(ResyncTest, StaleRaid5MemberIsRegeneratedInPlace) {
    disks[1].Metadata.StaleMemberMask = 0x4; // slot 2 is out of date
    const auto [result, entries] = Check({Array(TKRAID_TYPE_RAID5, {1, 2, 3}, 3)}, 0);
    EXPECT_EQ(1, result);
    // Mask 0x4 is bit 2, so slot 2, which holds disk 3. Regeneration has no single source disk,
    // and the entry names disk 3 as both source and target.
    EXPECT_EQ((std::vector<Entry>{{0, 3, 3}}), entries);
}

TEST_F(ResyncTest, MembersPastTheDiskListAreSkipped) {
    Mark(1);
    // Leaves disks 0 to 2, so members 9 and 12 have no record. The mirror then gives nothing, but
    // the RAID 10 array still gives its second pair, 1 over 2.
    disks.resize(3);
    const auto [result, entries] = Check(
        {Array(TKRAID_TYPE_RAID1, {1, 9}, 3), Array(TKRAID_TYPE_RAID10, {1, 12, 1, 2}, 3)}, 0);
    EXPECT_EQ(1, result);
    EXPECT_EQ((std::vector<Entry>{{1, 1, 2}}), entries);
}

TEST_F(ResyncTest, NothingToDoAndUnreadableInventories) {
    const auto [result, entries] = Check({Array(TKRAID_TYPE_RAID1, {1, 2}, 1)}, 0);
    EXPECT_EQ(0, result);
    EXPECT_TRUE(entries.empty());

    fake.Answer(kCodeGetDiskArrayStatus, false);
    int indexes[1] = {5};
    int sources[1] = {};
    int targets[1] = {};
    uint8_t count = 9;
    EXPECT_EQ(0, CheckRaidResyncNeeded(fake.Handle(), indexes, sources, targets, &count, 0));
    // A failed read also returns 0, but unlike an empty result it writes nothing: the index stays
    // 5 rather than -1 and the count stays 9.
    EXPECT_EQ(5, indexes[0]);
    EXPECT_EQ(9, count);
}

TEST_F(ResyncTest, ResynchronizeCopiesSourceOverTarget) {
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID1, 64, {1, 2});
    EXPECT_EQ(3, ResynchronizeRaid(fake.Handle(), &array, 2, 1, window.Title(), 0));
    // Disks 2 and 1 sit in slots 1 and 0, so the commands read 1>0; 64 sectors take two copies of
    // 32.
    EXPECT_EQ((Lines{"state 10 s1", "copy 1>0 @0>0 32 k4", "copy 1>0 @32>32 32 k4", "state 11",
                     "finish 1"}),
              Sent());
    fake.ClearCommands();
    FailNth(kCodeCopyMemberBlocks, 1);
    EXPECT_EQ(-1, ResynchronizeRaid(fake.Handle(), &array, 2, 1, nullptr, 0));
}

TEST_F(ResyncTest, ResynchronizeRaid5IgnoresTheTarget) {
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID5, 128, {1, 2, 3});
    EXPECT_EQ(3, ResynchronizeRaid(fake.Handle(), &array, 3, 200, nullptr, 0));
    // Disk 200 is not a member, yet the call succeeds. Each member holds 128 / 2 = 64 sectors, so
    // slot 2 is regenerated in two steps of 32, and the finish command carries 255 where the
    // mirror's carried 1.
    EXPECT_EQ((Lines{"state 10 s2", "parity s2 @0 32 k4", "parity s2 @32 32 k4", "state 11",
                     "finish 255"}),
              Sent());
}

} // namespace
} // namespace tkraid::testing
