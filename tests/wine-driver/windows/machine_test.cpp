// The DLL under Wine against an emulated machine: every command goes
// CreateFileA / DeviceIoControl -> the Wine test driver -> tkemu-host -> the
// emulated controller that the Linux build uses, on the machine's files.
//
// scripts/test-wine-driver.sh prepares the machine with tkraid-lab and runs
// one stage at a time (a gtest filter per suite), changing the hardware in
// between:
//   Fresh      two controllers of four disks; disk 3 of the first holds the
//              system; disk 0 holds an ext4 file system
//   Migrate    a mirror made over disk 0 and disk 1, its data carried over
//   Rebuild    after disk 1 was unplugged: rebuilt onto disk 2
//   Resync     after an unclean shutdown: resynchronised
//   Remove     after disk 1 (replaced in the rebuild) was plugged back: the
//              mirror removed, for good
//   Interrupt  a second mirror over disk 0 and disk 2, its process killed
//              (kill -9) while the data is carried over
//   Resume     the work resumed from where the controller's task stopped
//   SystemDisk a JBOD made in one call over the system disk (3) and disk 1
// The script checks the data with e2fsck between the stages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TKRaidAPI.h"
#include "support/requests.h"
#include "windows_helpers.h"

namespace tkraid::testing {
namespace {

constexpr char kMirrorName[] = "WINEFS";
constexpr char kResumedName[] = "WINEFS2";
constexpr char kSystemName[] = "WINESYS";
constexpr uint8_t kSystemDisk = 3;

uint32_t DiskSectors() {
    const char *text = std::getenv("TKRAID_WINE_DISK_SECTORS");
    return text == nullptr ? 0 : static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// Progress messages as the library posts them: wParam 1, lParam percent << 16
// | phase.
void ExpectProgressTo100(const std::vector<MSG> &messages, int phase) {
    ASSERT_FALSE(messages.empty()) << "no progress message reached the window";
    int64_t last = -1;
    for (MSG const &msg : messages) {
        const int64_t percent = static_cast<uint32_t>(msg.lParam) >> 16;
        EXPECT_EQ(1u, msg.wParam);
        EXPECT_EQ(phase, static_cast<int>(msg.lParam & 0xFFFF));
        EXPECT_GT(percent, last);
        last = percent;
    }
    EXPECT_EQ(100, last);
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(1, GetAllRaidDeviceHandle(handles, &count, 0));
        ASSERT_EQ(2, count);
        handle = handles[0];
    }
    void TearDown() override { CloseRaidHandle(handles, count); }

    std::vector<PhysicalDiskInfo> Disks(ControllerHandle h = nullptr) {
        PhysicalDiskInfo disks[TKRAID_MAX_RECORDS] = {};
        uint8_t n = TKRAID_MAX_RECORDS;
        EXPECT_EQ(1, GetAllPhysicalDiskInfo(h ? h : handle, disks, &n));
        return {disks, disks + n};
    }
    std::vector<DiskArrayInfo> Arrays() {
        DiskArrayInfo arrays[TKRAID_MAX_RECORDS] = {};
        uint8_t n = TKRAID_MAX_RECORDS;
        EXPECT_EQ(1, GetAllDiskArrayInfo(handle, arrays, &n));
        return {arrays, arrays + n};
    }
    // The valid array of that name and its index in the inventory, or -1.
    int Find(const char *name, DiskArrayInfo *found) {
        const std::vector<DiskArrayInfo> arrays = Arrays();
        for (size_t i = 0; i < arrays.size(); ++i) {
            if (IsValidDiskArray(arrays[i]) && std::strncmp(arrays[i].Name, name, 16) == 0) {
                *found = arrays[i];
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    // The index of the plain-disk entry that stands for `disk`, or -1.
    int PlainEntry(uint8_t disk) {
        const std::vector<DiskArrayInfo> arrays = Arrays();
        for (size_t i = 0; i < arrays.size(); ++i) {
            if (arrays[i].RaidType == TKRAID_TYPE_SINGLE && arrays[i].MemberDiskIds[0] == disk) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    int ValidArrays() {
        int valid = 0;
        for (const DiskArrayInfo &a : Arrays()) {
            valid += IsValidDiskArray(a);
        }
        return valid;
    }
    static bool HasMember(const DiskArrayInfo &array, uint8_t disk) {
        for (uint8_t i = 0; i < array.MemberCount && i < TKRAID_MAX_RECORDS; ++i) {
            if (array.MemberDiskIds[i] == disk) {
                return true;
            }
        }
        return false;
    }

    ControllerHandle handles[32] = {};
    int count = 0;
    ControllerHandle handle = nullptr;
};

using Fresh = MachineTest;

TEST_F(Fresh, ControllersAreTheMachinesPortsAndOtherPortsDoNotOpen) {
    int counted = 0;
    EXPECT_EQ(1, GetAllRaidDeviceHandle(nullptr, &counted, 1));
    EXPECT_EQ(2, counted);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(1, IsSupportRaidTool(handles[i]));
    }
    HANDLE const none =
        CreateFileA("\\\\.\\Scsi2:", GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, none);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

// The raw device: what the controller refuses fails, and a failed command
// leaves the caller's buffer as it was.
TEST_F(Fresh, RefusedRequestsFailAndLeaveTheBufferAlone) {
    constexpr DWORD kLength = 65820;
    constexpr DWORD kIoctl = 0x4D008;
    HANDLE const device =
        CreateFileA("\\\\.\\Scsi0:", GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    std::vector<uint8_t> buffer(kLength + 8, 0x77);
    const uint32_t header[7] = {28, 0x49534353, 0x4B534944, 30000, 0x1B0562, 0, kLength - 28};
    std::memcpy(buffer.data(), header, sizeof header);
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, kIoctl, buffer.data(), kLength, buffer.data(), kLength,
                                &returned, nullptr));
    EXPECT_EQ(kLength, returned);

    struct Case {
        const char *what;
        DWORD ioctl, in, out;
        size_t corrupt; // a header byte to change, or 0
    } const cases[] = {
        {"wrong signature", kIoctl, kLength, kLength, 4},
        {"wrong control request", kIoctl + 4, kLength, kLength, 0},
        {"buffer longer than a command", kIoctl, kLength + 8, kLength + 8, 0},
        {"buffer shorter than a command", kIoctl, kLength - 8, kLength - 8, 0},
        {"input longer than output", kIoctl, kLength, kLength - 8, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> request(kLength + 8, 0x77);
        std::memcpy(request.data(), header, sizeof header);
        if (c.corrupt != 0) {
            request[c.corrupt] ^= 0xFF;
        }
        const std::vector<uint8_t> before = request;
        EXPECT_FALSE(DeviceIoControl(device, c.ioctl, request.data(), c.in, request.data(), c.out,
                                     &returned, nullptr))
            << c.what;
        EXPECT_EQ(before, request) << c.what;
    }
    CloseHandle(device);
}

TEST_F(Fresh, DisksAreListedAsTheMachineHoldsThem) {
    ASSERT_NE(0u, DiskSectors()) << "TKRAID_WINE_DISK_SECTORS is not set";
    for (int c = 0; c < count; ++c) {
        const std::vector<PhysicalDiskInfo> disks = Disks(handles[c]);
        ASSERT_EQ(4u, disks.size()) << "controller " << c;
        for (size_t d = 0; d < disks.size(); ++d) {
            EXPECT_EQ(d, size_t{disks[d].DiskId});
            EXPECT_EQ(1, IsValidPhysicalDisk(disks[d]));
            EXPECT_EQ(DiskSectors(), disks[d].CapacitySectors);
            EXPECT_EQ(0, IsDiskArrayMember(&disks[d]));
        }
    }
    char model[64] = {};
    EXPECT_GT(GetDiskModelName(handle, 0, model, nullptr), 0);
    EXPECT_EQ(0, ValidArrays());
}

TEST_F(Fresh, SystemDiskIsFoundThroughTheRegistryAndLeftOut) {
    EXPECT_EQ(1, IsOSOnTalveskDisk());
    FreeSpaceInfo free[TKRAID_MAX_RECORDS] = {};
    uint8_t n = TKRAID_MAX_RECORDS;
    const int available =
        GetAvailableNonRaidDisksAndNonOSDisks(handle, free, nullptr, &n, nullptr, 0);
    ASSERT_EQ(3, available);
    for (int i = 0; i < available; ++i) {
        EXPECT_NE(3, int(free[i].DiskId));
    }
    // Without the system disk on it, the second controller offers all four.
    n = TKRAID_MAX_RECORDS;
    EXPECT_EQ(4, GetAvailableNonRaidDisksAndNonOSDisks(handles[1], free, nullptr, &n, nullptr, 0));
}

// The plain system disk's entry is no array: its removal is refused and its
// boot sector (with the signature the registry names) stays.
TEST_F(Fresh, ThePlainSystemDiskEntryIsNotRemoved) {
    const int entry = PlainEntry(kSystemDisk);
    ASSERT_GE(entry, 0);
    EXPECT_EQ(0, Removeraid(handle, static_cast<uint8_t>(entry), nullptr));
    const DiskArrayInfo record = Arrays()[static_cast<size_t>(entry)];
    EXPECT_EQ(0, Removeraid(handle, 0, &record));
    EXPECT_EQ(1, IsOSOnTalveskDisk());
    EXPECT_EQ(entry, PlainEntry(kSystemDisk));
}

TEST_F(Fresh, StripeIsCreatedListedAndRemoved) {
    RaidRequest request = MakeRequest("WINESTRIPE", TKRAID_TYPE_RAID0, {1, 2}, 2);
    DiskArrayInfo array = {};
    const int index = CreateNewRaid(handle, &request, &array);
    ASSERT_GE(index, 0);
    DiskArrayInfo listed = {};
    ASSERT_EQ(index, Find("WINESTRIPE", &listed));
    EXPECT_EQ(int(TKRAID_TYPE_RAID0), int(listed.RaidType));
    EXPECT_EQ(2, int(listed.MemberCount));
    EXPECT_TRUE(HasMember(listed, 1) && HasMember(listed, 2));

    EXPECT_EQ(1, Removeraid(handle, static_cast<uint8_t>(index), nullptr));
    EXPECT_EQ(-1, Find("WINESTRIPE", &listed));
    for (const PhysicalDiskInfo &disk : Disks()) {
        EXPECT_EQ(0, IsDiskArrayMember(&disk)) << int(disk.DiskId);
    }
}

using Migrate = MachineTest;

TEST_F(Migrate, MirrorOverTheDiskWithDataReportsProgressToAWindow) {
    RaidRequest request = MakeRequest(kMirrorName, TKRAID_TYPE_RAID1, {0, 1}, 2);
    DiskArrayInfo array = {};
    ASSERT_GE(CreateRaidFromExistingNonRaidDisk(handle, &request, 0, &array), 0);
    std::string const title = UniqueTitle("migrate");
    TestWindow window(title);
    ASSERT_EQ(1, CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array,
                                                               title.c_str(), 0));
    ExpectProgressTo100(window.Take(WM_RAID_PROGRESS), int(TKRAID_TASK_CREATE_FROM_DISK));
    DiskArrayInfo done = {};
    ASSERT_GE(Find(kMirrorName, &done), 0);
    EXPECT_EQ(1, GetDiskArrayState(&done));
    EXPECT_TRUE(HasMember(done, 0) && HasMember(done, 1));
}

using Rebuild = MachineTest;

TEST_F(Rebuild, MirrorMissingAMemberIsRebuiltOntoAFreeDisk) {
    DiskArrayInfo array = {};
    const int index = Find(kMirrorName, &array);
    ASSERT_GE(index, 0);
    EXPECT_EQ(1, IsDiskArrayNeedRebuild(handle, index, nullptr));
    RaidRequest request = {};
    ASSERT_GE(RebuildRaid(handle, &array, 2, &request), 0);
    std::string const title = UniqueTitle("rebuild");
    TestWindow window(title);
    ASSERT_EQ(1, RebuildRaid_FurtherWork(handle, &array, &request, title.c_str(), 0));
    ExpectProgressTo100(window.Take(WM_RAID_PROGRESS), int(TKRAID_TASK_REBUILD));
    DiskArrayInfo done = {};
    ASSERT_GE(Find(kMirrorName, &done), 0);
    EXPECT_EQ(1, GetDiskArrayState(&done));
    EXPECT_TRUE(HasMember(done, 0) && HasMember(done, 2));
    EXPECT_EQ(0, IsDiskArrayNeedRebuild(handle, index, nullptr));
}

using Resync = MachineTest;

TEST_F(Resync, MirrorAfterAnUncleanShutdownIsResynchronised) {
    DiskArrayInfo array = {};
    const int index = Find(kMirrorName, &array);
    ASSERT_GE(index, 0);
    int indexes[TKRAID_MAX_RECORDS] = {};
    int sources[TKRAID_MAX_RECORDS] = {};
    int targets[TKRAID_MAX_RECORDS] = {};
    uint8_t n = TKRAID_MAX_RECORDS;
    // Mode 1: mirrors whose members may differ after an unclean shutdown.
    ASSERT_EQ(1, CheckRaidResyncNeeded(handle, indexes, sources, targets, &n, 1));
    ASSERT_EQ(1, n);
    EXPECT_EQ(index, indexes[0]);

    std::string const title = UniqueTitle("resync");
    TestWindow window(title);
    EXPECT_EQ(int(array.ArrayId),
              ResynchronizeRaid(handle, &array, sources[0], targets[0], title.c_str(), 0));
    ExpectProgressTo100(window.Take(WM_RAID_PROGRESS), int(TKRAID_TASK_RESYNC));
    n = TKRAID_MAX_RECORDS;
    EXPECT_EQ(0, CheckRaidResyncNeeded(handle, indexes, sources, targets, &n, 1));
    DiskArrayInfo done = {};
    ASSERT_GE(Find(kMirrorName, &done), 0);
    EXPECT_EQ(1, GetDiskArrayState(&done));
}

using Remove = MachineTest;

// Disk 1, replaced by disk 2 in the rebuild, is plugged back: it is a plain
// disk, and after the removal the mirror does not come back from it.
TEST_F(Remove, MirrorIsRemovedAndItsMembersBecomePlainDisks) {
    DiskArrayInfo array = {};
    const int index = Find(kMirrorName, &array);
    ASSERT_GE(index, 0);
    EXPECT_GE(PlainEntry(1), 0) << "the replaced member is not shown as a plain disk";
    EXPECT_EQ(1, Removeraid(handle, static_cast<uint8_t>(index), nullptr));
    EXPECT_EQ(0, ValidArrays());
    for (const PhysicalDiskInfo &disk : Disks()) {
        EXPECT_EQ(0, IsDiskArrayMember(&disk)) << int(disk.DiskId);
        EXPECT_GE(PlainEntry(disk.DiskId), 0) << int(disk.DiskId);
    }
}

using Interrupt = MachineTest;

// Killed by the script while the work runs; when it is not, the resume stage
// fails and says so.
TEST_F(Interrupt, MirrorWorkStarts) {
    RaidRequest request = MakeRequest(kResumedName, TKRAID_TYPE_RAID1, {0, 2}, 2);
    DiskArrayInfo array = {};
    ASSERT_GE(CreateRaidFromExistingNonRaidDisk(handle, &request, 0, &array), 0);
    EXPECT_EQ(1,
              CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array, nullptr, 0));
}

using Resume = MachineTest;

TEST_F(Resume, InterruptedMigrationGoesOnFromWhereItStopped) {
    DiskArrayInfo array = {};
    ASSERT_GE(Find(kResumedName, &array), 0);
    DiskArrayInfo busy[TKRAID_MAX_RECORDS] = {};
    uint32_t percents[TKRAID_MAX_RECORDS] = {};
    ASSERT_EQ(1, GetRaidCreateFromExistingDiskInProgress(&array, 1, busy, percents))
        << "the interrupted work is not in progress: the kill came too late";
    ASSERT_LT(percents[0], 100u);

    RaidRequest request = MakeRequest(kResumedName, TKRAID_TYPE_RAID1, {0, 2}, 2);
    std::string const title = UniqueTitle("resume");
    TestWindow window(title);
    ASSERT_EQ(1, CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array,
                                                               title.c_str(), 1));
    const std::vector<MSG> messages = window.Take(WM_RAID_PROGRESS);
    ExpectProgressTo100(messages, int(TKRAID_TASK_CREATE_FROM_DISK));
    ASSERT_FALSE(messages.empty());
    // Resumed, not started again: the first percent is the one the task had.
    EXPECT_GE(static_cast<uint32_t>(messages.front().lParam) >> 16, percents[0]);
    DiskArrayInfo done = {};
    ASSERT_GE(Find(kResumedName, &done), 0);
    EXPECT_EQ(1, GetDiskArrayState(&done));
}

using SystemDisk = MachineTest;

// Made in one call, the JBOD over the system disk closes its creation task:
// it is known to hold the system and is not offered for removal.
TEST_F(SystemDisk, OneCallJbodOverTheSystemDiskIsKnownAndNotOffered) {
    RaidRequest request = MakeRequest(kSystemName, TKRAID_TYPE_JBOD, {1, kSystemDisk}, 2);
    const int index = CreateRaidFromExistingNonRaidDiskEx(handle, &request, kSystemDisk, nullptr);
    ASSERT_GE(index, 0);
    DiskArrayInfo made = {};
    ASSERT_EQ(index, Find(kSystemName, &made));
    EXPECT_EQ(int(TKRAID_STATE_NORMAL), GetDiskArrayState(&made));
    EXPECT_EQ(0, int(made.TaskKind));
    EXPECT_EQ(kSystemDisk, made.MemberDiskIds[0]);
    EXPECT_EQ(1, IsOSInstalledDisk(handle, &made));
    EXPECT_EQ(1, IsOSOnTalveskDisk());
    DiskArrayInfo offered[TKRAID_MAX_RECORDS] = {};
    const int n = GetAvailableDiskArraysForRemoval(handle, offered, nullptr, 0);
    for (int i = 0; i < n; ++i) {
        EXPECT_NE(made.ArrayId, offered[i].ArrayId) << "the system JBOD is offered for removal";
    }
    EXPECT_EQ(1, n) << "only the second mirror may be removed";
}

} // namespace

} // namespace tkraid::testing
