// The copy engine against the recording fake: the exact commands in order.
#include "work_fixture.h"

namespace tkraid::testing {
namespace {

using Lines = std::vector<std::string>;

class CopyEngineTest : public WorkTest {};

TEST_F(CopyEngineTest, MirrorRebuildCopiesSurvivorInChunksThenCloses) {
    // Survivor disk 5 sits in slot 1; the new disk 7 in slot 0.
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID1, 80, {7, 5});
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), MakeRequest("work", 1, {5, 7}, 0), kOperationRebuild,
                               array, window.Title(), 0));
    // A copy line reads source slot > target slot, @ source sector > target sector, sector count,
    // then k with a number that goes with the operation: 3 for a rebuild, 4 for a resync, 1 for
    // creation from a disk. 80 sectors go as 32 + 32 + 16. After a rebuild or resync, finish
    // carries the source slot, here 1; after a creation it carries 255.
    EXPECT_EQ((Lines{"copy 1>0 @0>0 32 k3", "copy 1>0 @32>32 32 k3", "copy 1>0 @64>64 16 k3",
                     "state 9", "finish 1"}),
              Sent());
    EXPECT_EQ(3u, fake.Commands()[0].U8(28)); // ArrayId
}

TEST_F(CopyEngineTest, ResyncOpensWithSourceSlotUnlessResumed) {
    DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID10, 128, {1, 2, 3, 4});
    // Ignored by the first run, whose last argument is 0, and used as the starting sector by the
    // second, whose last argument is 1.
    array.TaskPosition = 32;
    const RaidRequest request = MakeRequest("work", 2, {4, 3}, 0);
    // The request lists the source disk first: disk 4 is in slot 3 and disk 3 in slot 2, hence
    // 3>2. 128 sectors over two pairs make 64 per member, or two ranges.
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), request, kOperationResync, array, nullptr, 0));
    EXPECT_EQ((Lines{"state 10 s3", "copy 3>2 @0>0 32 k4", "copy 3>2 @32>32 32 k4", "state 11",
                     "finish 3"}),
              Sent());
    fake.ClearCommands();
    // A resumed resync leaves out the opening state 10 and goes on at sector 32, so one range
    // remains.
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), request, kOperationResync, array, nullptr, 1));
    EXPECT_EQ((Lines{"copy 3>2 @32>32 32 k4", "state 11", "finish 3"}), Sent());
}

TEST_F(CopyEngineTest, MirrorResumedAtEndOnlyCloses) {
    DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID1, 80, {5, 7});
    // Equal to the array's size, so no range is left. The closing commands are still sent, and
    // without a copied range there is no progress message.
    array.TaskPosition = 80;
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), MakeRequest("work", 1, {5, 7}, 0),
                               kOperationCreateFromDisk, array, window.Title(), 1));
    EXPECT_EQ((Lines{"state 7", "finish 255"}), Sent());
    EXPECT_TRUE(window.messages.empty());
}

TEST_F(CopyEngineTest, FailedRangeStopsWithoutClosing) {
    // 100 sectors would take four ranges. The failing second command is still recorded, but
    // nothing follows it: the result is 0 and neither state nor finish is sent, so the task is not
    // marked as done.
    FailNth(kCodeCopyMemberBlocks, 2);
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID1, 100, {5, 7});
    EXPECT_EQ(0, CopyArrayData(fake.Handle(), MakeRequest("work", 1, {5, 7}, 0), kOperationRebuild,
                               array, nullptr, 0));
    EXPECT_EQ((Lines{"copy 0>1 @0>0 32 k3", "copy 0>1 @32>32 32 k3"}), Sent());
}

TEST_F(CopyEngineTest, FinishIsRetriedOnceAfterMirrorWork) {
    // Failing finish commands do not change the result: the copy returns 1, finish goes out twice
    // at most, and state 9 is not repeated.
    FailNth(kCodeFinishArrayTask, 1, true);
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID1, 32, {5, 7});
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), MakeRequest("work", 1, {5, 7}, 0), kOperationRebuild,
                               array, nullptr, 0));
    EXPECT_EQ((Lines{"copy 0>1 @0>0 32 k3", "state 9", "finish 0", "finish 0"}), Sent());
}

TEST_F(CopyEngineTest, LayoutsWithoutCopyingOnlyClose) {
    struct Case {
        uint8_t type;
        int operation;
        bool finishFails;
        Lines sent;
    };
    // RAID 0 has no redundancy to rebuild from, so nothing is sent, yet the result is 1. In the
    // last case the source disk 5 sits in slot 1 of {7, 5, 6}, which gives "finish 1", sent again
    // because the first one fails.
    const Case cases[] = {
        {TKRAID_TYPE_RAID0, kOperationRebuild, false, {}},
        {TKRAID_TYPE_JBOD, kOperationCreateFromDisk, false, {"finish 255"}},
        {TKRAID_TYPE_RAID5, kOperationCreateFromDisk, false, {"finish 255"}},
        {TKRAID_TYPE_JBOD, kOperationRebuild, true, {"finish 1", "finish 1"}},
    };
    for (const Case &c : cases) {
        fake.ClearCommands();
        FailNth(kCodeFinishArrayTask, 1, c.finishFails);
        if (!c.finishFails) {
            // The call above has armed a failure of the first finish even for cases that expect
            // success. Arming the 1000th instead puts it out of reach, since a case sends two at
            // most.
            FailNth(kCodeFinishArrayTask, 1000);
        }
        const DiskArrayInfo array = MakeArray(c.type, 6400, {7, 5, 6});
        EXPECT_EQ(1, CopyArrayData(fake.Handle(), MakeRequest("work", c.type, {5, 7}, 0),
                                   c.operation, array, nullptr, 0));
        // The cast to int prints the type as a number; a uint8_t would come out as a character.
        EXPECT_EQ(c.sent, Sent()) << int{c.type} << " operation " << c.operation;
    }
}

// RAID 0 over disks 4 (the data, slot 0) and 9: a 128-sector stripe, L = 512.
TEST_F(CopyEngineTest, Raid0MigrationCutsLongStripesIntoChunks) {
    // The last argument sets the stripe size: 6 gives 128 sectors here and 3 gives 16 in the RAID
    // 10 tests, both 2 shifted left by it.
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID0, 1024, {4, 9}, 6);
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), MakeRequest("work", 0, {4, 9}, 0),
                               kOperationCreateFromDisk, array, nullptr, 0));
    // Stripe n is read from slot 0 at n * 128 and goes to slot n % 2 at sector (n / 2) * 128.
    // Stripe 0 is already in place, and the other three make four chunks each. The ascending order
    // matters: stripe 2 lands on sector 128 of slot 0, where stripe 1 was, so stripe 1 must have
    // been copied by then. RAID 0 closes with the state alone, without a finish.
    EXPECT_EQ((Lines{"copy 0>1 @128>0 32 k1", "copy 0>1 @160>32 32 k1", "copy 0>1 @192>64 32 k1",
                     "copy 0>1 @224>96 32 k1", "copy 0>0 @256>128 32 k1", "copy 0>0 @288>160 32 k1",
                     "copy 0>0 @320>192 32 k1", "copy 0>0 @352>224 32 k1",
                     "copy 0>1 @384>128 32 k1", "copy 0>1 @416>160 32 k1",
                     "copy 0>1 @448>192 32 k1", "copy 0>1 @480>224 32 k1", "state 7"}),
              Sent());
}

// Only the low byte of DiskCount names the disks of the stripe list.
TEST_F(CopyEngineTest, StripeListTakesTheLowByteOfTheDiskCount) {
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID0, 1024, {4, 9}, 6);
    RaidRequest request = MakeRequest("work", 0, {4, 9}, 0);
    ASSERT_EQ(1,
              CopyArrayData(fake.Handle(), request, kOperationCreateFromDisk, array, nullptr, 0));
    const Lines expected = Sent();
    // Both values end in the byte 0x02: 0x102 is 258, and -254 is 0xFFFFFF02. The commands must
    // equal those of the plain two-disk request above.
    for (int32_t count : {0x102, -254}) {
        fake.ClearCommands();
        request.DiskCount = count;
        EXPECT_EQ(
            1, CopyArrayData(fake.Handle(), request, kOperationCreateFromDisk, array, nullptr, 0))
            << count;
        EXPECT_EQ(expected, Sent()) << count;
    }
}

TEST_F(CopyEngineTest, Raid0MigrationWithBigChunkSendsOneCommandPerStripe) {
    // Raises the chunk to 256 sectors, more than a 128-sector stripe, so the stripe becomes the
    // limit of a command. The last one has 500 - 384 = 116 sectors.
    SetUseBigUnCache("dword:00000001");
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID0, 1000, {4, 9}, 6);
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), MakeRequest("work", 0, {4, 9}, 0),
                               kOperationCreateFromDisk, array, nullptr, 0));
    // L = 500: the last stripe is short.
    EXPECT_EQ((Lines{"copy 0>1 @128>0 128 k1", "copy 0>0 @256>128 128 k1",
                     "copy 0>1 @384>128 116 k1", "state 7"}),
              Sent());
}

// A position inside a stripe that went in pieces: the stripe starts again at
// its first sector and its first target sector, never at the target's start
// with the source's middle.
TEST_F(CopyEngineTest, Raid0ResumeInsideAStripeRestartsThatStripe) {
    DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID0, 1024, {4, 9}, 6);
    // Without this kind the saved position would be ignored, as the next test shows.
    array.TaskKind = TKRAID_TASK_CREATE_FROM_DISK;
    struct Case {
        uint32_t p1;
        std::string first;
        size_t copies;
    };
    // The position is rounded down to a stripe: 320 / 128 is 2, so copying restarts at 256 and
    // stripes 2 and 3 take 8 chunks. 64 falls into stripe 0, and the work begins with stripe 1 and
    // its full 12 chunks.
    const Case cases[] = {
        {320, "copy 0>0 @256>128 32 k1", 8}, // stripe 2, 64 sectors in
        {384, "copy 0>1 @384>128 32 k1", 4}, // on a stripe boundary
        {64, "copy 0>1 @128>0 32 k1", 12},   // inside stripe 0, which is never copied
        {512, "state 7", 0},                 // done
    };
    for (const Case &c : cases) {
        fake.ClearCommands();
        array.TaskPosition = c.p1;
        EXPECT_EQ(1, CopyArrayData(fake.Handle(), MakeRequest("work", 0, {4, 9}, 0),
                                   kOperationCreateFromDisk, array, nullptr, 1));
        EXPECT_EQ(c.first, Sent().front()) << c.p1;
        EXPECT_EQ(c.copies, fake.Commands(kCodeCopyMemberBlocks).size()) << c.p1;
    }
}

TEST_F(CopyEngineTest, Raid0ResumeNeedsCreationTaskKind) {
    DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID0, 1024, {4, 9}, 6);
    // The position belongs to another kind of task. Although the last argument asks to resume, 384
    // is ignored and the migration begins with stripe 1.
    array.TaskKind = TKRAID_TASK_REBUILD;
    array.TaskPosition = 384;
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), MakeRequest("work", 0, {4, 9}, 0),
                               kOperationCreateFromDisk, array, nullptr, 1));
    EXPECT_EQ("copy 0>1 @128>0 32 k1", Sent().front());
}

// RAID 10 over disks 1..4 in slots 0..3: stripes on slots 0 and 2, partners 1
// and 3; s = 16, L = 64.
class Raid10MigrationTest : public WorkTest {
protected:
    // Built afresh for each test, because the resume tests change the array's task fields.
    DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID10, 128, {1, 2, 3, 4}, 3);
    RaidRequest request = MakeRequest("work", 2, {1, 2, 3, 4}, 0);
};

TEST_F(Raid10MigrationTest, StripesThenMirrorsEveryPair) {
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), request, kOperationCreateFromDisk, array,
                               window.Title(), 0));
    // Three stripes of 16 are spread over slots 0 and 2 first, then both members are mirrored in
    // full, two ranges of 32 each. Mirroring earlier would give the partners contents that the
    // striping still changes.
    EXPECT_EQ((Lines{"copy 0>2 @16>0 16 k1", "copy 0>0 @32>16 16 k1", "copy 0>2 @48>16 16 k1",
                     "copy 0>1 @0>0 32 k1", "copy 0>1 @32>32 32 k1", "copy 2>3 @0>0 32 k1",
                     "copy 2>3 @32>32 32 k1", "state 7", "finish 255"}),
              Sent());
    // Total L - s + 2L = 176 sectors, one per percent: the last message says 176.
    ASSERT_FALSE(window.messages.empty());
    EXPECT_EQ(176u, window.Percents().back());
}

TEST_F(Raid10MigrationTest, FailingPairLeavesItAndCopiesTheOthers) {
    // Three stripe copies come first, so the fourth copy is the one that starts the mirroring.
    FailNth(kCodeCopyMemberBlocks, 4); // first range of pair 0
    EXPECT_EQ(0,
              CopyArrayData(fake.Handle(), request, kOperationCreateFromDisk, array, nullptr, 0));
    // Pair 0 loses its second range, pair 1 is still copied in full. The result is 0, and state 7
    // and finish are left out.
    EXPECT_EQ((Lines{"copy 0>2 @16>0 16 k1", "copy 0>0 @32>16 16 k1", "copy 0>2 @48>16 16 k1",
                     "copy 0>1 @0>0 32 k1", "copy 2>3 @0>0 32 k1", "copy 2>3 @32>32 32 k1"}),
              Sent());
}

TEST_F(Raid10MigrationTest, ResumesMirrorPhaseFromSecondPosition) {
    array.TaskKind = TKRAID_TASK_CREATE_FROM_DISK;
    // Equals the member length L, so the striping counts as complete and is skipped.
    array.TaskPosition = 64;
    // This position runs through the pairs one after another, 64 sectors each: 96 = 64 + 32 means
    // slot 2 to slot 3 at sector 32.
    array.TaskPosition2 = 96; // pair 1, 32 sectors in
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), request, kOperationCreateFromDisk, array,
                               window.Title(), 1));
    EXPECT_EQ((Lines{"copy 2>3 @32>32 32 k1", "state 7", "finish 255"}), Sent());
    // done starts at P2 - s + L = 144 and ends at 176.
    EXPECT_EQ(std::vector<uint32_t>{176}, window.Percents());
}

TEST_F(Raid10MigrationTest, StripingDoneWithoutSecondPositionRunsWholeMirrorPhase) {
    array.TaskKind = TKRAID_TASK_CREATE_FROM_DISK;
    // TaskPosition2 is left unset, so mirroring starts at sector 0 of pair 0: two pairs of two
    // ranges make the four copies below.
    array.TaskPosition = 64;
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), request, kOperationCreateFromDisk, array,
                               window.Title(), 1));
    EXPECT_EQ(4u, fake.Commands(kCodeCopyMemberBlocks).size());
    EXPECT_EQ("copy 0>1 @0>0 32 k1", Sent().front());
    // Progress starts from L - s = 48: the first range reaches 80.
    EXPECT_EQ(80u, window.Percents().front());
}

TEST_F(Raid10MigrationTest, RequestWithoutStripeListSendsNothing) {
    // The array has four members but the request names two disks. That is refused before the first
    // command, so not even a state change goes out.
    EXPECT_EQ(0, CopyArrayData(fake.Handle(), MakeRequest("work", 2, {1, 2}, 0),
                               kOperationCreateFromDisk, array, nullptr, 0));
    EXPECT_TRUE(fake.Commands().empty());
}

TEST_F(CopyEngineTest, UseBigUnCacheRaisesTheChunkForGood) {
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID1, 600, {5, 7});
    const RaidRequest request = MakeRequest("work", 1, {5, 7}, 0);
    // The order of the cases is part of the test: the first three must leave the chunk at 32, the
    // fourth raises it, and the last two show that removing the value or setting it to 0 does not
    // lower it. Of the values tried, 1 alone raises it; 2 does not.
    struct Case {
        const char *value;
        size_t copies;
    };
    // 600 sectors: 19 ranges of 32, or 3 of 256. Once raised, it stays.
    const Case cases[] = {{"dword:00000000", 19}, {"absent-key", 19}, {"dword:00000002", 19},
                          {"dword:00000001", 3},  {nullptr, 3},       {"dword:00000000", 3}};
    for (const Case &c : cases) {
        fake.ClearCommands();
        SetUseBigUnCache(c.value);
        EXPECT_EQ(1, CopyArrayData(fake.Handle(), request, kOperationRebuild, array, nullptr, 0));
        EXPECT_EQ(c.copies, fake.Commands(kCodeCopyMemberBlocks).size())
            << (c.value != nullptr ? c.value : "no value");
    }
    // The setting affects the copy chunk and leaves the parity chunk at its default.
    EXPECT_EQ(kDefaultChunkSectors, ParityChunkSectors.load());
}

} // namespace
} // namespace tkraid::testing
