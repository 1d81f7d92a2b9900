// The volumes of an emulated machine as a host reads and writes them: writes
// of bytes that cover sectors only in part, and plain disks that are only
// the same volume while the same image is in their place.
#include "emulator/emulator_support.h"
#include "live_volume.h"
#include "memory_members.h"
#include "support/machine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tkraid::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using tkemu::VolumeResult;

constexpr uint32_t kSpan = 32; // sectors a test writes and compares

class MachineVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        auto port = machine.Open();
        ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 2000))); // RAID 1; disk 2 stays plain
        std::string error;
        ASSERT_TRUE(live.Open(&error)) << error;
    }
    // The listed volume of the array, or of plain disk `disk`.
    tkemu::VolumeId Volume(int disk = -1) {
        std::vector<tkemu::VolumeEntry> all;
        EXPECT_TRUE(live.List(&all));
        for (const tkemu::VolumeEntry &e : all) {
            if (disk < 0 ? e.id.uid != 0 : e.id.uid == 0 && e.id.disk == disk) {
                return e.id;
            }
        }
        ADD_FAILURE() << "no such volume: " << disk;
        return {};
    }
    Bytes ReadSpan(const tkemu::VolumeId &id) {
        Bytes data(kSpan * tkemu::kSector);
        EXPECT_EQ(live.Read(id, 0, kSpan, data.data()), VolumeResult::kDone);
        return data;
    }

    MachineFixture machine{3, 4096};
    tkemu::LiveVolumes live{machine.Dir(), 0};
};

// Bytes written over part of a sector: the rest of that sector, and of the
// sectors around, read as they were.
TEST_F(MachineVolumes, PartialSectorWritesKeepTheRestOfTheirSectors) {
    struct Case {
        const char *what;
        uint64_t offset;
        size_t length;
    };
    const Case cases[] = {
        {"inside one sector", 512 * 3 + 100, 200},
        {"to the end of a sector", 512 * 5 + 312, 200},
        {"from the start of a sector", 512 * 7, 100},
        {"across one sector boundary", 512 * 9 + 500, 30},
        {"whole sectors between two parts", 512 * 11 + 1, 512 * 3},
        {"a part, then whole sectors to a boundary", 512 * 16 + 7, 512 * 2 - 7},
        {"whole sectors only", 512 * 20, 1024},
        {"one byte", 512 * 25 + 511, 1},
    };
    for (const int disk : {-1, 2}) {
        const tkemu::VolumeId id = Volume(disk);
        Bytes expected = RandomBytes(kSpan * tkemu::kSector, 7 + disk);
        ASSERT_EQ(live.Write(id, 0, kSpan, expected.data()), VolumeResult::kDone);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(disk < 0 ? "array: " : "plain disk: ") + c.what);
            const Bytes data = RandomBytes(c.length, c.offset);
            ASSERT_EQ(live.WriteBytes(id, c.offset, c.length, data.data()), VolumeResult::kDone);
            std::copy(data.begin(), data.end(), expected.begin() + static_cast<long>(c.offset));
            EXPECT_TRUE(ReadSpan(id) == expected);
        }
    }
}

// Another image put in a plain disk's place (the same bytes, even) is
// another volume: the old one is gone, and the listing names the new one.
TEST_F(MachineVolumes, APlainDisksVolumeEndsWhenAnotherImageTakesItsPlace) {
    const tkemu::VolumeId before = Volume(2);
    const Bytes data = RandomBytes(tkemu::kSector, 3);
    ASSERT_EQ(live.Write(before, 0, 1, data.data()), VolumeResult::kDone);
    ASSERT_EQ(live.Sync(before), VolumeResult::kDone);

    tkemu::DiskConfig &disk = machine.Machine().controllers[0].disks[2];
    std::filesystem::copy_file(disk.imagePath, machine.Inside("disks/other.img"));
    disk.image = "disks/other.img";
    disk.imagePath = machine.Inside(disk.image);
    machine.Save();

    Bytes read(tkemu::kSector);
    EXPECT_EQ(live.Read(before, 0, 1, read.data()), VolumeResult::kGone);
    EXPECT_EQ(live.Write(before, 0, 1, data.data()), VolumeResult::kGone);
    EXPECT_EQ(live.WriteBytes(before, 10, 5, data.data()), VolumeResult::kGone);
    const tkemu::VolumeId after = Volume(2);
    EXPECT_EQ(after.image, "disks/other.img");
    ASSERT_EQ(live.Read(after, 0, 1, read.data()), VolumeResult::kDone);
    EXPECT_TRUE(read == data);
}

} // namespace
} // namespace tkraid::testing
