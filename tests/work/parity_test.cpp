// The RAID 5 loops: parity member regeneration, initialisation and migration.
#include "work_fixture.h"

namespace tkraid::testing {
namespace {

using Lines = std::vector<std::string>;

// Runs the RAID 5 loops against a fake controller and compares the exact sequence of commands they
// send, each written as a short text line. Regeneration of one member is checked first, then the
// conversion of a single disk and the initialisation of parity. In the expectations, L is the
// length used on each member, R the data sectors in a row, E the member offset where converted
// rows end and T the total work for progress. Successful runs close with a state and a finish
// command; failed ones stop at the failing range, and refused ones send nothing.
class ParityMemberTest : public WorkTest {
protected:
    // Three members, L = 80.
    DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID5, 160, {2, 6, 9});
};

// Disk 6 sits in slot 1 of {2, 6, 9}, so the commands name s1. L = 80 splits into 32 + 32 + 16,
// the last piece being cut to what is left.
TEST_F(ParityMemberTest, RebuildRegeneratesTheDisksSlot) {
    EXPECT_EQ(1,
              RebuildParityMember(fake.Handle(), array, 6, window.Title(), kOperationRebuild, 0));
    EXPECT_EQ((Lines{"parity s1 @0 32 k3", "parity s1 @32 32 k3", "parity s1 @64 16 k3", "state 9",
                     "finish 255"}),
              Sent());
}

// Unlike a rebuild, a resync first sends a state command carrying the slot, and its ranges use k4
// instead of k3. A resumed run leaves that opening command out.
TEST_F(ParityMemberTest, ResyncOpensWithTheSlotAndResumesFromFirstPosition) {
    EXPECT_EQ(1, RebuildParityMember(fake.Handle(), array, 9, nullptr, kOperationResync, 0));
    EXPECT_EQ((Lines{"state 10 s2", "parity s2 @0 32 k4", "parity s2 @32 32 k4",
                     "parity s2 @64 16 k4", "state 11", "finish 255"}),
              Sent());
    fake.ClearCommands();
    // With no range left to process, the run goes straight to the closing commands and still
    // succeeds.
    array.TaskPosition = 90; // past L
    EXPECT_EQ(1, RebuildParityMember(fake.Handle(), array, 9, nullptr, kOperationResync, 1));
    EXPECT_EQ((Lines{"state 11", "finish 255"}), Sent());
}

TEST_F(ParityMemberTest, DiskNoSlotHoldsIsRefusedBeforeAnyCommand) {
    EXPECT_EQ(0, RebuildParityMember(fake.Handle(), array, 7, nullptr, kOperationResync, 0));
    EXPECT_TRUE(fake.Commands().empty());
}

// The failing command is recorded too, so two ranges show up. The state and finish commands must
// not follow, since the slot is only partly regenerated.
TEST_F(ParityMemberTest, FailedRangeStopsWithoutClosing) {
    FailNth(kCodeRebuildParityBlocks, 2);
    EXPECT_EQ(0, RebuildParityMember(fake.Handle(), array, 2, nullptr, kOperationRebuild, 0));
    EXPECT_EQ((Lines{"parity s0 @0 32 k3", "parity s0 @32 32 k3"}), Sent());
}

TEST_F(ParityMemberTest, UseBigUnCacheGivesParityChunk) {
    SetUseBigUnCache("dword:00000001");
    // With the setting at 1, pieces grow to 128 sectors, so 300 becomes 128 + 128 + 44.
    array.SizeSectors = 600; // L = 300
    EXPECT_EQ(1, RebuildParityMember(fake.Handle(), array, 2, nullptr, kOperationRebuild, 0));
    EXPECT_EQ((Lines{"parity s0 @0 128 k3", "parity s0 @128 128 k3", "parity s0 @256 44 k3",
                     "state 9", "finish 255"}),
              Sent());
    EXPECT_EQ(kDefaultChunkSectors, CopyChunkSectors.load());
}

// A 4-member array of 1 200 000 sectors with 256-sector stripes: L = 400 000,
// R = 768, E = 133 376, T = 666 624.
class ParityArrayTest : public WorkTest {
protected:
    // L = 1200000 / 3 and R = 3 * 256. The 521 rows, the last one short, take 256 sectors each on
    // a member, which gives E = 521 * 256 = 133376. T adds the part still to be initialised:
    // 400000 + (400000 - 133376) = 666624.
    DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID5, 1200000, {0, 1, 2, 3}, 7);
};

TEST_F(ParityArrayTest, MigrationMovesRowsThenInitialisesTheRest) {
    EXPECT_EQ(1, MigrateDiskToParityArray(fake.Handle(), array, window.Title(), 0));
    const Lines rows = Sent(kCodeMigrateParityBlocks);
    const Lines inits = Sent(kCodeInitParityBlocks);
    // 520 full rows cover 520 * 768 = 399360 sectors, and one row of 640 covers the rest.
    ASSERT_EQ(521u, rows.size());
    EXPECT_EQ("migrate s0 @0>0 768", rows[0]);
    // Source and target advance at different rates: 768 sectors read from the disk become one
    // 256-sector stripe on each member. The target therefore falls ever further behind the source,
    // and going upwards doesn't overwrite rows still to be read.
    EXPECT_EQ("migrate s0 @768>256 768", rows[1]);
    EXPECT_EQ("migrate s0 @399360>133120 640", rows.back());
    // The remaining 266624 sectors make 1041 full stripes and one of 128, which starts at 133376 +
    // 1041 * 256 = 399872.
    ASSERT_EQ(1042u, inits.size());
    EXPECT_EQ("init @133376 256", inits[0]);
    EXPECT_EQ("init @399872 128", inits.back());
    const Lines sent = Sent();
    EXPECT_EQ((Lines{"state 7", "finish 255"}), Lines(sent.end() - 2, sent.end()));
    // Phase 1 ends at 60 %, phase 2 at 100 %, all with phase code 1.
    const std::vector<uint32_t> p = window.Percents();
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    // The moves account for 400000 of 666624 sectors, which is 60 percent rounded down.
    EXPECT_NE(std::find(p.begin(), p.end(), 60u), p.end());
    EXPECT_EQ(100u, p.back());
    for (const auto &m : window.messages) {
        EXPECT_EQ(1, m.lParam & 0xFFFF);
    }
}

// A saved position inside a row restarts that row, not row 0: rows before it
// were already written over the start of the source disk.
TEST_F(ParityArrayTest, MigrationResumeRules) {
    array.TaskKind = TKRAID_TASK_CREATE_FROM_DISK;
    struct Case {
        uint32_t p1, p2;
        std::string first;
        size_t rows;
    };
    // Position 1000 rounds down to row 1 at 768, leaving 520 of the 521 rows; 1536 is exactly row
    // 2. At 400000 the moves are done: a second position of 0 starts initialisation at E, because
    // the sectors below it already hold converted rows, while 200000 is taken as it stands,
    // without rounding to a stripe.
    const Case cases[] = {
        {1000, 0, "migrate s0 @768>256 768", 520},
        {1536, 0, "migrate s0 @1536>512 768", 519},
        {400000, 0, "init @133376 256", 0},
        {400000, 200000, "init @200000 256", 0},
    };
    for (const Case &c : cases) {
        fake.ClearCommands();
        array.TaskPosition = c.p1;
        array.TaskPosition2 = c.p2;
        EXPECT_EQ(1, MigrateDiskToParityArray(fake.Handle(), array, nullptr, 1));
        EXPECT_EQ(c.first, Sent().front()) << c.p1 << "/" << c.p2;
        EXPECT_EQ(c.rows, fake.Commands(kCodeMigrateParityBlocks).size()) << c.p1;
    }
}

TEST_F(ParityArrayTest, InitialisationInStripes) {
    array.SizeSectors = 3 * 1000; // L = 1000
    EXPECT_EQ(1, InitParityArray(fake.Handle(), array, window.Title(), 0));
    EXPECT_EQ((Lines{"init @0 256", "init @256 256", "init @512 256", "init @768 232", "state 8",
                     "finish 255"}),
              Sent());
    // After 256, 512, 768 and 1000 of 1000 sectors; fractions are dropped, so 25.6 becomes 25.
    EXPECT_EQ((std::vector<uint32_t>{25, 51, 76, 100}), window.Percents());
    for (const auto &m : window.messages) {
        EXPECT_EQ(2, m.lParam & 0xFFFF);
    }
    fake.ClearCommands();
    // Initialisation resumes from the second position. At L nothing is left, so only the closing
    // commands are sent.
    array.TaskPosition2 = 1000;
    EXPECT_EQ(1, InitParityArray(fake.Handle(), array, nullptr, 1));
    EXPECT_EQ((Lines{"state 8", "finish 255"}), Sent());
}

TEST_F(ParityArrayTest, FailedRangeStopsWithoutClosing) {
    // The two successful moves and the failing third make three commands; neither initialisation
    // nor the closing commands follow.
    FailNth(kCodeMigrateParityBlocks, 3);
    EXPECT_EQ(0, MigrateDiskToParityArray(fake.Handle(), array, nullptr, 0));
    EXPECT_EQ(3u, fake.Commands().size());
    fake.ClearCommands();
    FailNth(kCodeInitParityBlocks, 1);
    EXPECT_EQ(0, InitParityArray(fake.Handle(), array, nullptr, 0));
    EXPECT_EQ((Lines{"init @0 256"}), Sent());
}

TEST_F(ParityArrayTest, UseBigUnCacheGatesBothLoops) {
    array.SizeSectors = 3 * 512;
    struct Case {
        const char *value;
        bool runs;
    };
    // Both 0 and 2 stop the loops, so a number given here has to be exactly 1. The last two cases
    // let them run as well.
    const Case cases[] = {{"dword:00000000", false},
                          {"dword:00000002", false},
                          {"dword:00000001", true},
                          {nullptr, true},
                          {"absent-key", true}};
    for (const Case &c : cases) {
        SetUseBigUnCache(c.value);
        fake.ClearCommands();
        EXPECT_EQ(c.runs ? 1 : 0, InitParityArray(fake.Handle(), array, nullptr, 0));
        EXPECT_EQ(c.runs ? 1 : 0, MigrateDiskToParityArray(fake.Handle(), array, nullptr, 0));
        // A refused run returns 0 before sending anything, so the array's state is left alone.
        EXPECT_EQ(c.runs, !fake.Commands().empty());
    }
    // The gate never touches the chunk lengths.
    EXPECT_EQ(kDefaultChunkSectors, CopyChunkSectors.load());
    EXPECT_EQ(kDefaultChunkSectors, ParityChunkSectors.load());
}

TEST_F(ParityArrayTest, TooFewMembersIsRefused) {
    // With one member, members - 1 is 0, and both L and the row length depend on it.
    const DiskArrayInfo lone = MakeArray(TKRAID_TYPE_RAID5, 1000, {0}, 7);
    EXPECT_EQ(0, InitParityArray(fake.Handle(), lone, nullptr, 0));
    EXPECT_EQ(0, MigrateDiskToParityArray(fake.Handle(), lone, nullptr, 0));
    EXPECT_EQ(0, RebuildParityMember(fake.Handle(), lone, 0, nullptr, kOperationRebuild, 0));
    EXPECT_TRUE(fake.Commands().empty());
}

// A stripe code whose row length (members - 1) x stripe passes 32 bits: the
// rows cannot be addressed, so nothing is sent (rather than rows of length 0
// for ever, or rows that wrap over each other).
TEST_F(ParityArrayTest, RowLongerThan32BitsIsRefused) {
    FailNth(kCodeMigrateParityBlocks, 20, true); // ends a run that would not stop
    struct Case {
        uint8_t members, blockCode;
    };
    // Code 30 is a stripe of 2^31 sectors, and two of them make 2^32, which is 0 in 32 bits. Code
    // 29 is 2^30, and five of them wrap round to 2^30, a believable but wrong row length.
    const Case cases[] = {{3, 30}, {6, 29}};
    for (const Case &c : cases) {
        std::vector<uint8_t> members(c.members);
        for (uint8_t i = 0; i < c.members; ++i) {
            members[i] = i;
        }
        DiskArrayInfo odd = MakeArray(TKRAID_TYPE_RAID5, 4000000000u, members, c.blockCode);
        odd.TaskKind = TKRAID_TASK_CREATE_FROM_DISK;
        odd.TaskPosition = 1000;
        // Resuming has to be refused as well, because finding the row of position 1000 would
        // divide by the wrapped length.
        for (int resume : {0, 1}) {
            fake.ClearCommands();
            EXPECT_EQ(0, MigrateDiskToParityArray(fake.Handle(), odd, nullptr, resume))
                << int{c.members} << " " << resume;
            EXPECT_TRUE(fake.Commands().empty()) << int{c.members} << " " << resume;
        }
    }
}

} // namespace
} // namespace tkraid::testing
