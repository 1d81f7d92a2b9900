// Task percentages from the driver's saved positions, and the walk that lists
// the arrays with a task under way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "TKRaidAPI.h"
#include "status/progress.h"

namespace tkraid::testing {
namespace {

// Builds a record for one task: `p1` and `p2` are the saved positions the percentages are worked
// out from, and `code` is the block size code that sets the stripe length. Everything not set here
// is zero, so the tests can compare whole records byte by byte.
DiskArrayInfo Array(uint8_t type, uint8_t members, uint32_t size, uint8_t code, uint8_t task,
                    uint32_t p1, uint32_t p2 = 0) {
    DiskArrayInfo a;
    std::memset(&a, 0, sizeof a);
    a.ArrayId = 3;
    std::memcpy(a.Name, "vol", 3);
    a.RaidType = type;
    a.MemberCount = members;
    // A record without members still gets one present member. With none present it would be
    // dropped as invalid and never reach the percentage formulas, whose handling of zero members
    // is under test.
    a.PresentMemberCount = members == 0 ? 1 : members;
    a.SizeSectors = size;
    a.BlockSizeCode = code;
    a.TaskKind = task;
    a.TaskPosition = p1;
    a.TaskPosition2 = p2;
    return a;
}

using Query = int(TKRAID_CALL *)(const DiskArrayInfo *, uint32_t, DiskArrayInfo *, uint32_t *);

// One query on one record. The record's task has to be the one the query looks for, since every
// case must be listed, even those without a percentage.
struct Case {
    const char *what;
    Query query;
    DiskArrayInfo array;
    std::optional<uint32_t> percent; // empty: the place is left as it was
};

// No row expects this value as a percentage, so finding it means the place was not written.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// The total is divided by 100 first, then the work done by that, both rounding down: RAID 1 gives
// 1000000 / 100 = 10000 and 250000 / 10000 = 25. Positions are measured against one member's
// share, so RAID 5 with three members and 2000000 sectors has L = 2000000 / 2 = 1000000. In its
// second phase 1000000 + 600000 - 499968 = 1100032, and over 15000 that is 73. For RAID 10,
// 1000000 + 500000 - 128 = 1499872 over 29998 is 49; without taking off the 128 it would be 50.
const Case kCases[] = {
    {"RAID 1 rebuild", GetRaidRebuildingInProgress, Array(1, 2, 1000000, 0, 3, 250000), 25},
    {"RAID 10 resync", GetRaidResynchingInProgress, Array(2, 4, 2000000, 6, 4, 500000), 50},
    {"RAID 5 rebuild", GetRaidRebuildingInProgress, Array(4, 3, 2000000, 6, 3, 750000), 75},
    {"RAID 1 rebuild past the end, not capped", GetRaidRebuildingInProgress,
     Array(1, 2, 1000000, 0, 3, 2000000), 200},
    {"JBOD rebuild has no formula", GetRaidRebuildingInProgress, Array(3, 2, 1000, 0, 3, 5),
     std::nullopt},
    {"RAID 0 from disk", GetRaidCreateFromExistingDiskInProgress,
     Array(0, 2, 2000000, 7, 1, 500128), 50},
    // The task starts at S (stripe 0 lies in place): S 256, L 25600, T 25344,
    // T / 100 = 253. At the start 0, not 1; near the end 99, where a total
    // of L would give 98.
    {"RAID 0 from disk at its start", GetRaidCreateFromExistingDiskInProgress,
     Array(0, 2, 51200, 7, 1, 256), 0},
    {"RAID 0 from disk near its end", GetRaidCreateFromExistingDiskInProgress,
     Array(0, 2, 51200, 7, 1, 25344), 99},
    {"RAID 1 from disk", GetRaidCreateFromExistingDiskInProgress,
     Array(1, 2, 1000000, 0, 1, 999999), 99},
    {"RAID 10 from disk, first phase", GetRaidCreateFromExistingDiskInProgress,
     Array(2, 4, 2000000, 6, 1, 400128), 13},
    {"RAID 10 from disk, second phase", GetRaidCreateFromExistingDiskInProgress,
     Array(2, 4, 2000000, 6, 1, 1000000, 500000), 49},
    // L 1.5e9: T = 3L - 128 and P1 + P2 pass 2^32, as in the loop, which posts 66.
    {"RAID 10 from disk, work past 2^32 sectors", GetRaidCreateFromExistingDiskInProgress,
     Array(2, 4, 3000000000u, 6, 1, 1500000000u, 1500000000u), 66},
    // n 3, S 128: L 1000000, 7812 rows, E 499968, T 1500032.
    {"RAID 5 from disk, first phase", GetRaidCreateFromExistingDiskInProgress,
     Array(4, 3, 2000000, 6, 1, 300000), 20},
    {"RAID 5 from disk, second phase", GetRaidCreateFromExistingDiskInProgress,
     Array(4, 3, 2000000, 6, 1, 1000000, 600000), 73},
    // n 4, S 64: 15625 rows, not a multiple of 3, so E = 64 * 5208 + 64 = 333376.
    {"RAID 5 from disk, partial last row", GetRaidCreateFromExistingDiskInProgress,
     Array(4, 4, 3000000, 5, 1, 1000000, 400000), 64},
    {"RAID 5 from disk, P2 not past E", GetRaidCreateFromExistingDiskInProgress,
     Array(4, 4, 3000000, 5, 1, 1000000, 333376), 60},
    {"JBOD from disk listed without a percentage", GetRaidCreateFromExistingDiskInProgress,
     Array(3, 2, 1000000, 0, 1, 1000), std::nullopt},
    {"RAID 5 initialisation", GetRaid5InitInProgress, Array(4, 3, 2000000, 6, 2, 0, 250000), 25},
    // Records no running task produces: never a division by zero, 0 reported.
    {"RAID 1 of 50 sectors", GetRaidRebuildingInProgress, Array(1, 2, 50, 0, 3, 10), 0},
    {"RAID 10 without members", GetRaidResynchingInProgress, Array(2, 0, 2000000, 6, 4, 10), 0},
    {"RAID 5 of one member, rebuild", GetRaidRebuildingInProgress, Array(4, 1, 2000000, 6, 3, 10),
     0},
    {"RAID 5 of one member, init", GetRaid5InitInProgress, Array(4, 1, 2000000, 6, 2, 0, 10), 0},
    {"RAID 5 of one member, from disk", GetRaidCreateFromExistingDiskInProgress,
     Array(4, 1, 2000000, 6, 1, 10), 0},
    {"RAID 0 without members", GetRaidCreateFromExistingDiskInProgress,
     Array(0, 0, 2000000, 7, 1, 500128), 0},
    {"RAID 0 before its first stripe", GetRaidCreateFromExistingDiskInProgress,
     Array(0, 2, 2000000, 7, 1, 100), 0},
    {"RAID 0 members shorter than a stripe", GetRaidCreateFromExistingDiskInProgress,
     Array(0, 2, 300, 7, 1, 200), 0},
    {"RAID 10 before its first stripe", GetRaidCreateFromExistingDiskInProgress,
     Array(2, 4, 2000000, 6, 1, 100), 0},
    {"RAID 1 from disk of 99 sectors", GetRaidCreateFromExistingDiskInProgress,
     Array(1, 2, 99, 0, 1, 50), 0},
};

TEST(TaskProgress, WorkedPercentages) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        DiskArrayInfo out[2];
        std::memset(out, 0, sizeof out);
        // The second place lies beyond the one listed array and must stay untouched.
        uint32_t percents[2] = {kUntouched, kUntouched};
        ASSERT_EQ(1, c.query(&c.array, 1, out, percents));
        // The listed record is a full copy, reserved bytes included.
        EXPECT_EQ(0, std::memcmp(&out[0], &c.array, sizeof c.array));
        // An empty expectation turns into the marker, so a formula that wrote even 0 for JBOD
        // would fail here.
        EXPECT_EQ(c.percent.value_or(kUntouched), percents[0]);
        EXPECT_EQ(kUntouched, percents[1]);
    }
}

TEST(TaskProgress, ListsOnlyValidArraysOfTheKindInOrder) {
    DiskArrayInfo in[6] = {
        Array(1, 2, 1000000, 0, 3, 100000), // listed, 10
        Array(1, 2, 1000000, 0, 4, 500000), // another task
        Array(3, 2, 1000000, 0, 3, 1000),   // listed, no formula
        Array(9, 2, 1000000, 0, 3, 1000),   // not a valid array
        Array(2, 4, 2000000, 6, 3, 300000), // listed, 30
        Array(1, 2, 1000000, 0, 3, 900000), // listed, 90
    };
    in[3].RaidType = 9;
    // Replaces the 2 the helper set. The task still matches, so only the missing members keep this
    // entry out and the result at 3 instead of 4.
    in[5].PresentMemberCount = 0; // no member present: not valid either
    DiskArrayInfo out[6];
    uint32_t percents[6];
    std::fill(std::begin(percents), std::end(percents), kUntouched);
    // The results are packed: inputs 0, 2 and 4 land in places 0, 1 and 2, in input order.
    ASSERT_EQ(3, GetRaidRebuildingInProgress(in, 6, out, percents));
    EXPECT_EQ(0, std::memcmp(&out[0], &in[0], sizeof in[0]));
    EXPECT_EQ(0, std::memcmp(&out[1], &in[2], sizeof in[2]));
    EXPECT_EQ(0, std::memcmp(&out[2], &in[4], sizeof in[4]));
    EXPECT_EQ(10u, percents[0]);
    EXPECT_EQ(kUntouched, percents[1]); // used up all the same
    // Records and percentages share an index. Were the JBOD's place not used up, 30 would sit at
    // index 1, beside the wrong record.
    EXPECT_EQ(30u, percents[2]);
    EXPECT_EQ(kUntouched, percents[3]);
}

TEST(TaskProgress, OnlyTheLowByteOfTheCountIsUsed) {
    // Both entries match the query, so the result tells how many of them were looked at.
    DiskArrayInfo in[2] = {Array(1, 2, 1000000, 0, 3, 1), Array(1, 2, 1000000, 0, 3, 1)};
    DiskArrayInfo out[2];
    uint32_t percents[2];
    // 256 is 0x100, whose low byte is 0, so nothing is walked. 257 is 0x101, so only the first
    // entry is.
    EXPECT_EQ(0, GetRaidRebuildingInProgress(in, 256, out, percents));
    EXPECT_EQ(1, GetRaidRebuildingInProgress(in, 257, out, percents));
    EXPECT_EQ(0, GetRaidResynchingInProgress(in, 0, out, percents));
}

TEST(TaskProgress, Raid5InitNeedsRaid5AndTrackArrayTaskTakesTheKind) {
    // Both entries have task 2, but the first is RAID 1. Matching on the task alone would list
    // two.
    DiskArrayInfo in[2] = {Array(1, 2, 1000000, 0, 2, 0, 5000), Array(4, 3, 2000000, 6, 2, 0, 1)};
    DiskArrayInfo out[2];
    uint32_t percents[2] = {};
    EXPECT_EQ(1, GetRaid5InitInProgress(in, 2, out, percents));
    EXPECT_EQ(4, out[0].RaidType);

    DiskArrayInfo resync = Array(1, 2, 1000000, 0, 4, 420000);
    // The first argument picks the task: the same record is passed over for 3 and listed for 4,
    // with 420000 / 10000 = 42.
    EXPECT_EQ(0, tkraid::TrackArrayTask(3, &resync, 1, out, percents));
    EXPECT_EQ(1, tkraid::TrackArrayTask(4, &resync, 1, out, percents));
    EXPECT_EQ(42u, percents[0]);
}

} // namespace

} // namespace tkraid::testing
