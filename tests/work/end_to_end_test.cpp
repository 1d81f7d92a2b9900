// Arrays made over a disk with data, rebuilt and resynchronised on an emulated
// machine, through the public API. Member contents are checked against the
// layouts worked out here from the original data.
#include <cstring>

#include <gtest/gtest.h>

#include "channel/commands.h"
#include "inventory/records.h"
#include "platform/platform.h"
#include "support/machine_fixture.h"
#include "support/requests.h"
#include "work/engines.h"

namespace tkraid::testing {
namespace {

constexpr uint32_t kDiskSectors = 8192; // member size 8192 - 256 = 7936
constexpr uint32_t kMember = 7936;

// Interrupts a run: the block-range commands after the first `allowed` fail
// without reaching the controller, as when the process stops.
std::atomic<int> gAllowedRanges{1 << 30};

bool InterruptingTransport(ControllerHandle handle, uint8_t *buffer, uint32_t length) {
    const uint32_t code = GetU32(buffer + 16);
    const bool range = code == kCodeCopyMemberBlocks || code == kCodeMigrateParityBlocks ||
                       code == kCodeInitParityBlocks || code == kCodeRebuildParityBlocks;
    if (range && gAllowedRanges.fetch_sub(1) <= 0) {
        return false;
    }
    uint32_t returned = 0;
    return platform::DeviceControl(handle, kIoctlScsiMiniport, buffer, length, buffer, length,
                                   &returned);
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        CopyChunkSectors.store(kDefaultChunkSectors);
        ParityChunkSectors.store(kDefaultChunkSectors);
    }
    void TearDown() override {
        SetTransportForTesting(nullptr);
        if (handle != nullptr) {
            CloseRaidHandle(&handle, 1);
        }
    }
    void Open() {
        int count = 1;
        ASSERT_EQ(1, GetAllRaidDeviceHandle(&handle, &count, 0));
        ASSERT_EQ(1, count);
    }
    void InterruptAfter(int ranges) {
        gAllowedRanges = ranges;
        SetTransportForTesting(&InterruptingTransport);
    }
    void Uninterrupted() { SetTransportForTesting(nullptr); }
    // Creates the array over disk 0; `array` receives its record.
    void Create(RaidRequest &request) {
        ASSERT_GE(CreateRaidFromExistingNonRaidDisk(handle, &request, 0, &array), 0);
    }
    DiskArrayInfo Fresh() const {
        DiskArrayInfo arrays[kMaxRecords] = {};
        uint8_t count = kMaxRecords;
        EXPECT_EQ(1, GetAllDiskArrayInfo(handle, arrays, &count));
        for (uint8_t i = 0; i < count; ++i) {
            if (std::memcmp(arrays[i].Name, "E2E", 4) == 0) {
                return arrays[i];
            }
        }
        ADD_FAILURE() << "array not listed";
        return {};
    }
    // The member bytes of slot `slot` at chunk offset `sector`.
    std::vector<uint8_t> Member(int slot, uint64_t sector, uint64_t count) {
        return machine.Read(array.MemberDiskIds[slot], sector, count);
    }
    std::vector<uint8_t> Chunk(const std::vector<uint8_t> &data, uint64_t c, uint32_t s) {
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(c * s * 512);
        return {from, from + static_cast<std::ptrdiff_t>(s) * 512};
    }
    // RAID 0 over n members: chunk c on slot c mod n at (c / n) * s. The disk
    // brought its first member length of data.
    void ExpectStriped(const std::vector<uint8_t> &data, uint32_t s, uint8_t n) {
        for (uint64_t c = 0; c < kMember / s; ++c) {
            ASSERT_EQ(Chunk(data, c, s), Member(static_cast<int>(c % n), c / n * s, s))
                << "chunk " << c;
        }
    }

    MachineFixture machine{MachineFixture::Disks(4, kDiskSectors, 1)};
    ControllerHandle handle = nullptr;
    DiskArrayInfo array{};
};

TEST_F(EndToEndTest, MirrorFromDiskThenRebuildOntoASpare) {
    const std::vector<uint8_t> data = machine.Fill(0, kMember, 1);
    Open();
    RaidRequest request = MakeRequest("E2E", TKRAID_TYPE_RAID1, {0, 1}, 5);
    Create(request);
    ASSERT_EQ(kMember, array.SizeSectors);
    ASSERT_EQ(1,
              CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array, nullptr, 0));
    EXPECT_EQ(data, machine.Read(1, 0, kMember));
    EXPECT_EQ(1, Fresh().State);

    machine.SetPresent(0, false);
    array = Fresh();
    ASSERT_EQ(3, array.State);
    EXPECT_EQ(1, IsDiskArrayNeedRebuild(handle, 0, &array));
    RaidRequest rebuild{};
    ASSERT_GE(RebuildRaid(handle, &array, 2, &rebuild), 0);
    ASSERT_EQ(1, RebuildRaid_FurtherWork(handle, &array, &rebuild, nullptr, 0));
    EXPECT_EQ(data, machine.Read(2, 0, kMember));
    EXPECT_EQ(1, Fresh().State);
}

TEST_F(EndToEndTest, InterruptedMirrorRebuildResumes) {
    const std::vector<uint8_t> data = machine.Fill(0, kMember, 2);
    Open();
    RaidRequest request = MakeRequest("E2E", TKRAID_TYPE_RAID1, {0, 1}, 5);
    Create(request);
    ASSERT_EQ(1,
              CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array, nullptr, 0));
    machine.SetPresent(1, false);
    array = Fresh();
    RaidRequest rebuild{};
    ASSERT_GE(RebuildRaid(handle, &array, 3, &rebuild), 0);
    InterruptAfter(100);
    EXPECT_EQ(0, RebuildRaid_FurtherWork(handle, &array, &rebuild, nullptr, 0));
    Uninterrupted();
    array = Fresh();
    EXPECT_EQ(TKRAID_TASK_REBUILD, array.TaskKind);
    EXPECT_EQ(100u * 32, array.TaskPosition);
    ASSERT_EQ(1, RebuildRaid_FurtherWork(handle, &array, &rebuild, nullptr, 1));
    EXPECT_EQ(data, machine.Read(3, 0, kMember));
}

// A 128-sector stripe goes in 32-sector pieces; the run stops two pieces into
// a stripe and is resumed from the position the controller kept.
TEST_F(EndToEndTest, StripeMigrationResumedInsideAStripeKeepsTheData) {
    const std::vector<uint8_t> data = machine.Fill(0, kMember, 3);
    Open();
    RaidRequest request = MakeRequest("E2E", TKRAID_TYPE_RAID0, {0, 1}, 6);
    Create(request);
    ASSERT_EQ(2 * kMember, array.SizeSectors);
    InterruptAfter(4 * 5 + 2);
    EXPECT_EQ(0,
              CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array, nullptr, 0));
    Uninterrupted();
    array = Fresh();
    ASSERT_EQ(TKRAID_TASK_CREATE_FROM_DISK, array.TaskKind);
    // The controller keeps whole stripes; one that counts pieces would say
    // 64 sectors into stripe 6. Either position resumes without loss.
    ASSERT_EQ(6u * 128, array.TaskPosition);
    array.TaskPosition += 64;
    ASSERT_EQ(1,
              CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array, nullptr, 1));
    ExpectStriped(data, 128, 2);
}

TEST_F(EndToEndTest, StripedMirrorFromDiskThenRebuild) {
    const std::vector<uint8_t> data = machine.Fill(0, kMember, 4);
    Open();
    RaidRequest request = MakeRequest("E2E", TKRAID_TYPE_RAID10, {0, 1, 2, 3}, 4);
    Create(request);
    ASSERT_EQ(1,
              CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array, nullptr, 0));
    const uint32_t s = 32;
    for (uint64_t c = 0; c < kMember / s; ++c) {
        const int q = static_cast<int>(c % 2);
        ASSERT_EQ(Chunk(data, c, s), Member(2 * q, c / 2 * s, s)) << "chunk " << c;
        ASSERT_EQ(Chunk(data, c, s), Member(2 * q + 1, c / 2 * s, s)) << "copy of " << c;
    }
    const int lost = array.MemberDiskIds[3];
    machine.SetPresent(lost, false);
    array = Fresh();
    EXPECT_EQ(0, IsDiskArrayNeedRebuild(handle, 0, &array)); // no spare disk left
}

TEST_F(EndToEndTest, Raid5FromDiskInterruptedAndResumed) {
    machine.SetPrivateSettings("\"UseBigUnCache\"=dword:00000001\r\n");
    const std::vector<uint8_t> data = machine.Fill(0, kMember, 5);
    Open();
    RaidRequest request = MakeRequest("E2E", TKRAID_TYPE_RAID5, {0, 1, 2}, 4);
    Create(request);
    ASSERT_EQ(2 * kMember, array.SizeSectors);
    InterruptAfter(40);
    EXPECT_EQ(0,
              CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array, nullptr, 0));
    Uninterrupted();
    array = Fresh();
    // The controller keeps whole rows (R = 64); one that counted less would
    // stop inside a row. The row starts again; going back to row 0 would read
    // source sectors already overwritten.
    ASSERT_GT(array.TaskPosition, 0u);
    ASSERT_EQ(0u, array.TaskPosition % 64);
    array.TaskPosition += 32;
    ASSERT_EQ(1,
              CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array, nullptr, 1));
    // Left-symmetric rows: parity on slot 2 - r mod 3, data chunk j on the
    // slot after it.
    const uint32_t s = 32;
    for (uint32_t r = 0; r < kMember / s / 2; ++r) {
        const uint32_t parity = 2 - r % 3;
        std::vector<uint8_t> xored(s * 512, 0);
        for (uint32_t j = 0; j < 2; ++j) {
            const std::vector<uint8_t> chunk =
                Member(static_cast<int>((parity + 1 + j) % 3), uint64_t{r} * s, s);
            ASSERT_EQ(Chunk(data, uint64_t{r} * 2 + j, s), chunk) << "row " << r;
            for (size_t i = 0; i < xored.size(); ++i) {
                xored[i] ^= chunk[i];
            }
        }
        ASSERT_EQ(xored, Member(static_cast<int>(parity), uint64_t{r} * s, s)) << "row " << r;
    }
}

TEST_F(EndToEndTest, ResynchroniseCopiesSourceOverTarget) {
    const std::vector<uint8_t> data = machine.Fill(0, kMember, 6);
    Open();
    RaidRequest request = MakeRequest("E2E", TKRAID_TYPE_RAID1, {0, 1}, 5);
    Create(request);
    ASSERT_EQ(1,
              CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &request, &array, nullptr, 0));
    machine.Write(1, 100, std::vector<uint8_t>(512 * 8, 0xEE)); // the copies differ
    array = Fresh();
    EXPECT_EQ(array.ArrayId, ResynchronizeRaid(handle, &array, 0, 1, nullptr, 0));
    EXPECT_EQ(data, machine.Read(1, 0, kMember));
    EXPECT_EQ(1, Fresh().State);
}

} // namespace
} // namespace tkraid::testing
