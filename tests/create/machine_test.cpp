// A management program's road over an emulated machine with a system disk and
// three free disks: candidates, offered levels, each create function, and the
// arrays as the inventory then lists them.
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

constexpr uint32_t kSystemSignature = 0x5EED0C0D;
constexpr int kPatternSectors = 64;

std::vector<uint8_t> PatternSector(int sector) {
    std::vector<uint8_t> bytes(512, static_cast<uint8_t>(sector + 1));
    std::memcpy(bytes.data(), "DATA", 4);
    return bytes;
}

std::vector<int> Candidates(ControllerHandle handle) {
    FreeSpaceInfo free[14];
    int n = GetAvailableNonRaidDisksAndNonOSDisks(handle, free, nullptr, nullptr, nullptr, 0);
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
        ids.push_back(free[i].DiskId);
    }
    return ids;
}

std::vector<uint8_t> Types(ControllerHandle handle, int mode) {
    uint8_t types[4];
    int n = GetSupportedRaidType(handle, mode, types, nullptr, nullptr);
    return std::vector<uint8_t>(types, types + n);
}

std::vector<uint8_t> Members(ControllerHandle handle, int index) {
    uint8_t ids[14];
    int n = GetPhysicalDiskIDInDiskArray(handle, static_cast<uint8_t>(index), nullptr, ids);
    return std::vector<uint8_t>(ids, ids + n);
}

TEST(CreateOnMachine, ManagementRoadOverAMachineWithASystemDisk) {
    tkraid::testing::MachineFixture machine(4, 8192);
    machine.MakeSystemDisk(0, kSystemSignature);
    ControllerHandle handles[32];
    int count = 0;
    ASSERT_EQ(GetAllRaidDeviceHandle(handles, &count, 0), 1);
    ASSERT_EQ(count, 1);
    ControllerHandle h = handles[0];

    // The system disk is never a candidate, but counts when asked to.
    EXPECT_EQ(Candidates(h), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(GetAvailableNonRaidDisks(h, nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(Types(h, 1), (std::vector<uint8_t>{0, 1, 3}));
    EXPECT_EQ(Types(h, 2), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(IsOSOnTalveskDisk(), 1);

    // A new stripe over the three free disks, listed in slot order.
    RaidRequest stripe = MakeRequest("Stripe", 0, {3, 1, 2}, 2);
    DiskArrayInfo array = {};
    int index = CreateNewRaid(h, &stripe, &array);
    ASSERT_GE(index, 0);
    EXPECT_EQ(std::string(array.Name), "Stripe");
    EXPECT_EQ(Members(h, index), (std::vector<uint8_t>{3, 1, 2}));
    EXPECT_EQ(IsOSInstalledDisk(h, &array), 0);
    EXPECT_TRUE(Candidates(h).empty());
    EXPECT_TRUE(Types(h, 1).empty());
    ASSERT_EQ(Removeraid(h, static_cast<uint8_t>(index), nullptr), 1);
    ASSERT_EQ(Candidates(h), (std::vector<int>{1, 2, 3}));

    // A mirror over disk 2's data in one call: disk 3 then holds the same data.
    for (int s = 0; s < kPatternSectors; ++s) {
        machine.WriteSector(2, static_cast<uint64_t>(s), PatternSector(s).data());
    }
    RaidRequest mirror = MakeRequest("Mirror", 1, {3, 2}, 2);
    index = CreateRaidFromExistingNonRaidDiskEx(h, &mirror, 2, "road");
    ASSERT_GE(index, 0);
    EXPECT_EQ(Members(h, index), (std::vector<uint8_t>{2, 3}));
    for (int s = 0; s < kPatternSectors; ++s) {
        ASSERT_EQ(machine.ReadSector(3, static_cast<uint64_t>(s)), PatternSector(s)) << s;
    }
    EXPECT_EQ(Candidates(h), (std::vector<int>{1}));
    ASSERT_EQ(Removeraid(h, static_cast<uint8_t>(index), nullptr), 1);

    // A stripe over disk 3's data in two steps: the data is spread in stripes
    // of 8 sectors, the second stripe on the second slot's disk.
    RaidRequest spread = MakeRequest("Spread", 0, {1, 3}, 2);
    index = CreateRaidFromExistingNonRaidDisk(h, &spread, 3, &array);
    ASSERT_GE(index, 0);
    EXPECT_EQ(spread.DiskIds[0], 3u);
    EXPECT_EQ(spread.DiskIds[1], 1u);
    EXPECT_EQ(Members(h, index), (std::vector<uint8_t>{3, 1}));
    EXPECT_EQ(CreateRaidFromExistingNonRaidDisk_FurtherWork(h, &spread, &array, "road", 0), 1);
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(machine.ReadSector(1, static_cast<uint64_t>(s)), PatternSector(8 + s)) << s;
        EXPECT_EQ(machine.ReadSector(3, static_cast<uint64_t>(8 + s)), PatternSector(16 + s)) << s;
    }
    EXPECT_EQ(Candidates(h), (std::vector<int>{2}));
    EXPECT_EQ(CreateNewRaid_FurtherWork(h, &array, "road", 0), 0);
    ASSERT_EQ(Removeraid(h, static_cast<uint8_t>(index), nullptr), 1);

    // RAID 5 over disk 1's data in one call: migrated into rows of two data
    // stripes, parity on slot 2 then slot 1.
    for (int s = 0; s < kPatternSectors; ++s) {
        machine.WriteSector(1, static_cast<uint64_t>(s), PatternSector(s).data());
    }
    RaidRequest parity = MakeRequest("Parity", 4, {2, 1, 3}, 2);
    index = CreateRaidFromExistingNonRaidDiskEx(h, &parity, 1, "road");
    ASSERT_GE(index, 0);
    EXPECT_EQ(Members(h, index), (std::vector<uint8_t>{1, 2, 3}));
    for (int s = 0; s < 8; ++s) {
        auto at = [&](int disk, int sector) {
            return machine.ReadSector(disk, static_cast<uint64_t>(sector));
        };
        EXPECT_EQ(at(1, s), PatternSector(s)) << s;
        EXPECT_EQ(at(2, s), PatternSector(8 + s)) << s;
        EXPECT_EQ(at(3, 8 + s), PatternSector(16 + s)) << s;
        EXPECT_EQ(at(1, 8 + s), PatternSector(24 + s)) << s;
    }
    ASSERT_EQ(Removeraid(h, static_cast<uint8_t>(index), nullptr), 1);

    // A new RAID 5 array is found and initialised.
    RaidRequest fresh = MakeRequest("Fresh5", 4, {1, 2, 3}, 2);
    index = CreateNewRaid(h, &fresh, &array);
    ASSERT_GE(index, 0);
    EXPECT_EQ(array.RaidType, TKRAID_TYPE_RAID5);
    EXPECT_EQ(CreateNewRaid_FurtherWork(h, &array, "road", 0), 1);

    // A request the rules refuse changes nothing.
    RaidRequest three = MakeRequest("Three", 1, {0, 2, 1}, 2);
    EXPECT_EQ(CreateNewRaid(h, &three, nullptr), -2);
    CloseRaidHandle(handles, count);
}

// Every creation over the system disk, in one call and in two steps, ends with
// no task open and the array in state 1, so that it is known to hold the
// system and is not offered for removal.
TEST(CreateOnMachine, CreationsOverTheSystemDiskLeaveNoTaskOpen) {
    struct Case {
        const char *name;
        uint32_t type;
        std::vector<uint32_t> disks;
    } const cases[] = {
        {"Jbod", TKRAID_TYPE_JBOD, {0, 1}},       {"Mirror", TKRAID_TYPE_RAID1, {0, 1}},
        {"Stripe", TKRAID_TYPE_RAID0, {0, 1}},    {"Pairs", TKRAID_TYPE_RAID10, {0, 1, 2, 3}},
        {"Parity", TKRAID_TYPE_RAID5, {0, 1, 2}},
    };
    for (const Case &c : cases) {
        for (bool oneCall : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (oneCall ? " in one call" : " in two steps"));
            tkraid::testing::MachineFixture machine(4, 8192);
            machine.MakeSystemDisk(0, kSystemSignature);
            ControllerHandle handles[32];
            int count = 0;
            ASSERT_EQ(GetAllRaidDeviceHandle(handles, &count, 0), 1);
            ControllerHandle h = handles[0];
            RaidRequest request = MakeRequest(c.name, c.type, c.disks, 2);
            DiskArrayInfo array = {};
            int index = -1;
            if (oneCall) {
                index = CreateRaidFromExistingNonRaidDiskEx(h, &request, 0, nullptr);
            } else {
                index = CreateRaidFromExistingNonRaidDisk(h, &request, 0, &array);
                ASSERT_GE(index, 0);
                EXPECT_EQ(
                    CreateRaidFromExistingNonRaidDisk_FurtherWork(h, &request, &array, nullptr, 0),
                    1);
            }
            ASSERT_GE(index, 0);
            DiskArrayInfo arrays[14];
            uint8_t n = 14;
            ASSERT_EQ(GetAllDiskArrayInfo(h, arrays, &n), 1);
            const DiskArrayInfo &made = arrays[index];
            EXPECT_EQ(std::string(made.Name), c.name);
            EXPECT_EQ(made.State, TKRAID_STATE_NORMAL);
            EXPECT_EQ(made.TaskKind, 0);
            EXPECT_EQ(IsOSInstalledDisk(h, &made), 1);
            EXPECT_EQ(IsOSOnTalveskDisk(), 1);
            EXPECT_EQ(GetAvailableDiskArraysForRemoval(h, nullptr, nullptr, 0), 0);
            CloseRaidHandle(handles, count);
        }
    }
}

// Two stripes of one name made from disks one right after the other: each
// creation works on and returns the array it made.
TEST(CreateOnMachine, TwoArraysOfOneNameMadeInTheSameSecondAreEachFound) {
    tkraid::testing::MachineFixture machine(4, 8192);
    ControllerHandle handles[32];
    int count = 0;
    ASSERT_EQ(GetAllRaidDeviceHandle(handles, &count, 0), 1);
    ControllerHandle h = handles[0];
    RaidRequest first = MakeRequest("Data", TKRAID_TYPE_RAID0, {0, 1}, 2);
    RaidRequest second = MakeRequest("Data", TKRAID_TYPE_RAID0, {2, 3}, 2);
    const int a = CreateRaidFromExistingNonRaidDiskEx(h, &first, 0, nullptr);
    const int b = CreateRaidFromExistingNonRaidDiskEx(h, &second, 2, nullptr);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(Members(h, a), (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(Members(h, b), (std::vector<uint8_t>{2, 3}));
    DiskArrayInfo arrays[14];
    uint8_t n = 14;
    ASSERT_EQ(GetAllDiskArrayInfo(h, arrays, &n), 1);
    for (int index : {a, b}) {
        EXPECT_EQ(arrays[index].State, TKRAID_STATE_NORMAL) << index;
        EXPECT_EQ(arrays[index].TaskKind, 0) << index;
    }
    CloseRaidHandle(handles, count);
}

} // namespace

} // namespace tkraid::testing
