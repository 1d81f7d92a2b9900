// Two processes on one controller: a child runs a long operation while this
// process reads the inventories and the progress queries in a loop. Every
// reply must be one consistent snapshot, the task position and the
// percentage must never go backwards, and the work must complete intact.
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/reliability_child.h"
#include "support/reliability_machine.h"

namespace tkraid::testing {
namespace {

// Prepares a machine for one named operation, opens a handle in this process and then starts the
// child that does the work. Until the child exits, the test polls through that handle, and once
// more afterwards. A poll compares the array list, the disk list and the progress query with one
// another and with the furthest progress seen so far. At the end the contents of the disks are
// verified.
constexpr uint32_t kBigDisk = 32768; // long enough a run to poll many times

using ProgressQuery = int(TKRAID_CALL *)(const DiskArrayInfo *, uint32_t, DiskArrayInfo *,
                                         uint32_t *);

// Poll expects the chosen query to list the array exactly while its task shows, so the query has
// to fit the kind of work. Work without a case of its own gets the resynchronisation query.
ProgressQuery QueryOf(const Operation &op) {
    switch (op.work) {
    case Work::CreateFromDisk:
        return &GetRaidCreateFromExistingDiskInProgress;
    case Work::Rebuild:
        return &GetRaidRebuildingInProgress;
    case Work::Init:
        return &GetRaid5InitInProgress;
    default:
        return &GetRaidResynchingInProgress;
    }
}

// Carried from poll to poll. Position and percentage hold the latest values seen and start at
// zero, so the first poll has nothing to fall behind.
struct Seen {
    int snapshots = 0;
    int underWay = 0; // snapshots that showed the task
    // Pairs compare by their first number, then by the second: (1, 0) after (0, 900) is progress,
    // (0, 899) is not.
    std::pair<uint32_t, uint32_t> position{0, 0};
    uint32_t percent = 0;
};

class TwoProcesses : public ::testing::TestWithParam<const char *> {
protected:
    // One poll: both inventories and the progress query, checked.
    void Poll(ControllerHandle handle, Seen &seen) {
        DiskArrayInfo arrays[TKRAID_MAX_RECORDS] = {};
        PhysicalDiskInfo disks[TKRAID_MAX_RECORDS] = {};
        // The counts go in as the room in the arrays and come back as the number of records
        // filled.
        uint8_t arrayCount = TKRAID_MAX_RECORDS, diskCount = TKRAID_MAX_RECORDS;
        ASSERT_EQ(1, GetAllDiskArrayInfo(handle, arrays, &arrayCount));
        ASSERT_EQ(1, GetAllPhysicalDiskInfo(handle, disks, &diskCount));
        ASSERT_EQ(kDisks, diskCount);
        ++seen.snapshots;
        const DiskArrayInfo *a = nullptr;
        for (uint8_t i = 0; i < arrayCount; ++i) {
            a = std::strncmp(arrays[i].Name, kArrayName, 16) == 0 ? &arrays[i] : a;
        }
        ASSERT_NE(nullptr, a);
        int members = 0;
        for (int slot = 0; slot < a->MemberCount; ++slot) {
            const uint8_t d = a->MemberDiskIds[slot];
            // A slot without a disk. Members 0, 0xFF, 2 and 3 make four slots but three present
            // members, the number the array itself must report.
            if (d == 0xFF) {
                continue;
            }
            ++members;
            ASSERT_LT(d, diskCount);
            // The two lists come from separate calls and the child may write in between, yet they
            // must agree on who is a member.
            EXPECT_EQ(0, std::strncmp(disks[d].Metadata.ArrayName, kArrayName, 16))
                << "disk " << int{d} << " is not shown as a member";
            EXPECT_EQ(a->RaidType, disks[d].Metadata.RaidType);
        }
        EXPECT_EQ(a->PresentMemberCount, members);

        const bool underWay = a->TaskKind == TaskKindOf(op);
        const std::pair<uint32_t, uint32_t> position{a->TaskPosition, a->TaskPosition2};
        if (underWay) {
            ++seen.underWay;
            EXPECT_GE(position, seen.position) << "the task position went back";
            seen.position = position;
        } else {
            // Before the task starts and after it ends, the array must show no task at all.
            EXPECT_EQ(0, a->TaskKind) << "another task showed up";
        }
        DiskArrayInfo out[TKRAID_MAX_RECORDS] = {};
        uint32_t percents[TKRAID_MAX_RECORDS] = {};
        // The query is given the records read above, not the handle, so its answer must match them
        // exactly, however far the child has moved on.
        const int listed = QueryOf(op)(arrays, arrayCount, out, percents);
        ASSERT_EQ(underWay ? 1 : 0, listed);
        if (listed == 1) {
            EXPECT_GE(percents[0], seen.percent) << "the percentage went back";
            EXPECT_LE(percents[0], 100u);
            seen.percent = percents[0];
        }
    }

    Operation op{};
};

TEST_P(TwoProcesses, PollingWhileTheWorkRunsSeesConsistentSnapshots) {
    // Set before the first poll, which reads it to know the expected task and query.
    op = *FindOperation(GetParam());
    MachineFixture machine(kDisks, kBigDisk);
    Prepared prepared;
    std::string error;
    ASSERT_TRUE(Prepare(op, machine, &prepared, &error)) << error;

    ControllerHandle handle = nullptr;
    int count = 1;
    ASSERT_EQ(1, GetAllRaidDeviceHandle(&handle, &count, 0));
    Seen seen;
    {
        Child child(TKRAID_CRASH_CHILD, op, prepared, 0);
        ASSERT_TRUE(child.WaitReady());
        // A failed ASSERT inside Poll leaves only Poll, so the loop has to look for it, or it
        // would go on polling.
        while (child.Running() && !HasFatalFailure()) {
            Poll(handle, seen);
        }
        EXPECT_EQ(0, child.Wait());
    }
    // The handle was opened before the child started and must also show what the child wrote last.
    Poll(handle, seen);
    CloseRaidHandle(&handle, 1);
    // At least two snapshots during the work, so that the order checks compared something.
    EXPECT_GE(seen.underWay, 2) << "the polls hardly overlapped the work";
    std::printf("%s: %d snapshots, %d while under way, last %u%%\n", op.name, seen.snapshots,
                seen.underWay, seen.percent);
    EXPECT_EQ("", Verify(op, machine, prepared));
}

INSTANTIATE_TEST_SUITE_P(Work, TwoProcesses,
                         ::testing::Values("rebuild-raid1", "rebuild-raid10", "rebuild-raid5",
                                           "create-raid10", "create-raid5", "init-raid5"),
                         [](const auto &param) {
                             std::string name = param.param;
                             for (char &c : name) {
                                 // Test names may not contain dashes, so rebuild-raid1 is listed
                                 // as rebuild_raid1. The parameter itself keeps its dash for the
                                 // lookup.
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

} // namespace
} // namespace tkraid::testing
