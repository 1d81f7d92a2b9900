// Redundant arrays made and initialised through the public API, filled
// through their logical volume, degraded by unplugging a member, rebuilt onto
// a spare, and read back whole; then read again with another member gone.
#include "TKRaidAPI.h"
#include "array_io.h"
#include "inventory.h"
#include "support/machine_fixture.h"
#include "support/requests.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace tkraid::testing {
namespace {

// Drives the public API through creation, loss and recovery of redundant arrays, and checks the
// contents by a second route. Volume opens the disk images from the current configuration and
// assembles the array itself, so data is compared without the API's help. Make leaves the array
// description and the expected bytes in the fixture for the later checks. After a change of disks
// or a rebuild, a test has to call Fresh before it relies on the state or the member ids in array.
constexpr uint64_t kDiskSectors = 8192;
constexpr uint32_t kPiece = 128; // sectors per volume access

// The logical volume of array `arrayId`, read or written as the controller
// assembles it from the disk images right now.
class Volume {
public:
    // Takes a snapshot of the configuration, so a new Volume is needed after a disk is plugged or
    // unplugged. An absent disk gets a null entry, which keeps the image positions equal to the
    // disk positions.
    Volume(const tkemu::ControllerConfig &config, uint8_t arrayId) {
        for (const tkemu::DiskConfig &disk : config.disks) {
            images_.push_back(disk.present ? tkemu::DiskImage::Open(disk, nullptr) : nullptr);
        }
        tkemu::Assemble(config, images_, &inventory_);
        array_ = inventory_.Find(arrayId);
    }
    // The range comes from the size of data, from sector 0 on; a buffer shorter than the volume
    // leaves the rest as it was.
    bool Write(const std::vector<uint8_t> &data) {
        return Each(data.size() / 512, [&](tkemu::ArrayIo &io, uint64_t at, uint32_t n) {
            return tkemu::WriteVolume(io, array_->geometry, at, n, data.data() + at * 512);
        });
    }
    bool Read(std::vector<uint8_t> *data) {
        data->assign(tkemu::VolumeSectors(array_->geometry) * 512, 0);
        return Each(data->size() / 512, [&](tkemu::ArrayIo &io, uint64_t at, uint32_t n) {
            return tkemu::ReadVolume(io, array_->geometry, at, n, data->data() + at * 512);
        });
    }
    // Gives 0 for an array that was not found, which Make then catches as empty data.
    uint64_t Sectors() const { return array_ ? tkemu::VolumeSectors(array_->geometry) : 0; }

private:
    // Calls f on pieces of up to 128 sectors, so 300 sectors become 128, 128 and 44. It stops at
    // the first failure, and pieces already written stay written.
    template <typename F> bool Each(uint64_t sectors, F f) {
        if (!array_ || !array_->geometryOk) {
            return false;
        }
        tkemu::ArrayIo io(inventory_, *array_);
        for (uint64_t at = 0; at < sectors; at += kPiece) {
            if (!f(io, at, static_cast<uint32_t>(std::min<uint64_t>(kPiece, sectors - at)))) {
                return false;
            }
        }
        return true;
    }
    std::vector<std::unique_ptr<tkemu::DiskImage>> images_;
    tkemu::Inventory inventory_;
    tkemu::Array *array_ = nullptr;
};

struct Case {
    const char *name;
    uint32_t raidType;
    int members;  // disks 0 .. members-1; the next disk is the spare
    int lost;     // slot unplugged before the rebuild
    int alsoLost; // slot unplugged after it
    uint8_t blockSizeCode;
};

class RebuildAfterUnplug : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        int count = 1;
        ASSERT_EQ(1, GetAllRaidDeviceHandle(&handle, &count, 0));
    }
    void TearDown() override { CloseRaidHandle(&handle, 1); }

    // Changes the configuration that Volume reads directly, then saves it; the controller handle
    // stays open across the change.
    void Unplug(int disk) {
        machine.Machine().controllers[0].disks[static_cast<size_t>(disk)].present = false;
        machine.Save();
    }
    void Plug(int disk) {
        machine.Machine().controllers[0].disks[static_cast<size_t>(disk)].present = true;
        machine.Save();
    }
    // Finds the array by name in a new listing. Comparing up to 16 characters includes the
    // terminator, so a longer name starting with KEEP does not match. If none is found the failure
    // is recorded and a zeroed result returned, whose State matches neither value the tests
    // expect.
    DiskArrayInfo Fresh() {
        DiskArrayInfo arrays[14] = {};
        uint8_t count = 14;
        EXPECT_EQ(1, GetAllDiskArrayInfo(handle, arrays, &count));
        for (uint8_t i = 0; i < count; ++i) {
            if (std::strncmp(arrays[i].Name, "KEEP", 16) == 0) {
                return arrays[i];
            }
        }
        ADD_FAILURE() << "array not listed";
        return {};
    }
    // The disk number indexes the listing directly, so the tests count on an unplugged disk
    // keeping its place there.
    RaidMetadata MetadataOf(int disk) {
        PhysicalDiskInfo disks[14] = {};
        uint8_t count = 14;
        EXPECT_EQ(1, GetAllPhysicalDiskInfo(handle, disks, &count));
        return disks[disk].Metadata;
    }
    // Creates and initialises the array, then fills its whole volume.
    void Make(const Case &c) {
        // A failed ASSERT only leaves Make, not the test, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        RaidRequest request = MakeRequest(
            "KEEP", c.raidType, FirstDisks(static_cast<size_t>(c.members)), c.blockSizeCode);
        ASSERT_GE(CreateNewRaid(handle, &request, &array), 0);
        // Only RAID 5 has an initialisation to run.
        ASSERT_EQ(c.raidType == TKRAID_TYPE_RAID5 ? 1 : 0,
                  CreateNewRaid_FurtherWork(handle, &array, nullptr, 0));
        array = Fresh();
        ASSERT_EQ(1, array.State);
        Volume volume(machine.Machine().controllers[0], array.ArrayId);
        data.resize(volume.Sectors() * 512);
        // The seed is fixed per RAID type and lost slot, so a failing case repeats with the same
        // bytes.
        std::mt19937 random(static_cast<unsigned>(c.raidType * 31 + c.lost));
        for (auto &b : data) {
            b = static_cast<uint8_t>(random());
        }
        ASSERT_FALSE(data.empty());
        ASSERT_TRUE(volume.Write(data));
    }
    void ExpectVolumeIntact(const char *when) {
        std::vector<uint8_t> read;
        Volume volume(machine.Machine().controllers[0], array.ArrayId);
        ASSERT_TRUE(volume.Read(&read)) << when;
        EXPECT_TRUE(read == data) << when;
    }

    // Six disks cover the largest case, four members and a spare, with one left over.
    tkraid::testing::MachineFixture machine{6, kDiskSectors};
    ControllerHandle handle = nullptr;
    DiskArrayInfo array{};
    std::vector<uint8_t> data;
};

TEST_P(RebuildAfterUnplug, RebuildsOntoASpareAndKeepsTheVolume) {
    const Case c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Make(c));
    // The disk number has to be taken now: once the disk is unplugged, its slot reads 0xFF.
    const int lostDisk = array.MemberDiskIds[c.lost];
    const int spare = c.members;
    Unplug(lostDisk);
    array = Fresh();
    ASSERT_EQ(3, array.State);
    ASSERT_EQ(0xFF, array.MemberDiskIds[c.lost]);
    // Picks a slot other than the lost one: slot 1 if slot 0 was lost, otherwise slot 0.
    const int survivor = array.MemberDiskIds[c.lost == 0 ? 1 : 0];
    // The mask is by slot, not by disk: losing slot 2 gives 4.
    EXPECT_EQ(1u << c.lost, MetadataOf(survivor).StaleMemberMask);
    EXPECT_EQ(4, MetadataOf(survivor).MemberFlags);

    RaidRequest rebuild{};
    // The same request object goes through both calls, so RebuildRaid has to come before the
    // further work.
    ASSERT_GE(RebuildRaid(handle, &array, spare, &rebuild), 0);
    ASSERT_EQ(1, RebuildRaid_FurtherWork(handle, &array, &rebuild, nullptr, 0));
    array = Fresh();
    EXPECT_EQ(1, array.State);
    // The spare takes over the lost slot itself, so the order of the members is unchanged.
    EXPECT_EQ(spare, array.MemberDiskIds[c.lost]);
    EXPECT_EQ(0, MetadataOf(spare).StaleMemberMask);
    EXPECT_EQ(4, MetadataOf(spare).MemberFlags);
    ExpectVolumeIntact("after the rebuild");

    // The replaced member, plugged back, is a plain disk now.
    Plug(lostDisk);
    array = Fresh();
    EXPECT_EQ(1, array.State);
    EXPECT_EQ(spare, array.MemberDiskIds[c.lost]);
    EXPECT_EQ(0, MetadataOf(lostDisk).ArrayName[0]);
    ExpectVolumeIntact("with the replaced member plugged back");

    // This slot is chosen so that the volume cannot be read without the rebuilt member.
    Unplug(array.MemberDiskIds[c.alsoLost]);
    array = Fresh();
    EXPECT_EQ(3, array.State);
    ExpectVolumeIntact("with another member unplugged after the rebuild");
}

// A member that comes back after it was found missing holds old data (the
// volume was written without it): it stays marked until a rebuild (RAID 5)
// or a resynchronisation (mirrors) makes it current again.
TEST_P(RebuildAfterUnplug, MemberPluggedBackStaysStaleUntilMadeCurrent) {
    const Case c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Make(c));
    const int lostDisk = array.MemberDiskIds[c.lost];
    Unplug(lostDisk);
    array = Fresh();
    ASSERT_EQ(3, array.State);
    // Alters the first byte of every eighth sector. Adding 1 changes any value, 255 becoming 0, so
    // the absent member misses real changes.
    for (size_t i = 0; i < data.size(); i += 4096) {
        data[i] = static_cast<uint8_t>(data[i] + 1);
    }
    {
        // The inner block closes the images before the disk is plugged back and the API is used
        // again.
        Volume volume(machine.Machine().controllers[0], array.ArrayId);
        ASSERT_TRUE(volume.Write(data));
    }
    Plug(lostDisk);
    array = Fresh();
    // All members are present again, yet the state stays 3, because presence alone does not make
    // the old data current.
    EXPECT_EQ(3, array.State);
    EXPECT_EQ(c.members, array.PresentMemberCount);
    EXPECT_EQ(lostDisk, array.MemberDiskIds[c.lost]);
    EXPECT_EQ(0, MetadataOf(lostDisk).MemberFlags);
    for (int slot = 0; slot < c.members; ++slot) {
        EXPECT_EQ(1u << c.lost, MetadataOf(array.MemberDiskIds[slot]).StaleMemberMask) << slot;
    }
    if (c.raidType == TKRAID_TYPE_RAID5) {
        RaidRequest rebuild{};
        // The target passed is the spare, not the disk that came back.
        ASSERT_GE(RebuildRaid(handle, &array, c.members, &rebuild), 0);
        ASSERT_EQ(1, RebuildRaid_FurtherWork(handle, &array, &rebuild, nullptr, 0));
    } else {
        int indexes[8] = {}, sources[8] = {}, targets[8] = {};
        uint8_t count = 0;
        // Yields source and target disks in matching positions; the first pair is handed to the
        // resynchronisation, which returns the array id on success instead of 1.
        ASSERT_EQ(1, CheckRaidResyncNeeded(handle, indexes, sources, targets, &count, 0));
        ASSERT_EQ(1, count);
        EXPECT_EQ(lostDisk, targets[0]);
        EXPECT_EQ(array.ArrayId,
                  ResynchronizeRaid(handle, &array, sources[0], targets[0], nullptr, 0));
    }
    array = Fresh();
    EXPECT_EQ(1, array.State);
    ExpectVolumeIntact("once made current");
    // The refreshed member alone serves its part of the volume.
    Unplug(array.MemberDiskIds[c.alsoLost]);
    ExpectVolumeIntact("with the member it was made from unplugged");
}

// In the mirrored cases the two lost slots must be partners, 0 and 1 or 2 and 3, or the second
// loss would not force reads onto the restored member. In the three-disk RAID 5 any two different
// slots do.
const Case kCases[] = {
    {"raid5_slot1_then_slot0", TKRAID_TYPE_RAID5, 3, 1, 0, 4},
    {"raid5_slot2_then_slot1", TKRAID_TYPE_RAID5, 3, 2, 1, 5},
    {"raid1_slot0_then_slot1", TKRAID_TYPE_RAID1, 2, 0, 1, 0},
    {"raid10_slot1_then_slot0", TKRAID_TYPE_RAID10, 4, 1, 0, 4},
    {"raid10_slot2_then_slot3", TKRAID_TYPE_RAID10, 4, 2, 3, 4},
};

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Arrays, RebuildAfterUnplug, ::testing::ValuesIn(kCases),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace

} // namespace tkraid::testing
