// Arrays made through the public API over sparse disks near the 32-bit sector
// limit: members span the disks' whole usable size, the last sectors of a
// source disk's data lie in the new array's volume, and a layout whose volume
// would not fit 32 bits is refused with the disk left as it was.
#include "TKRaidAPI.h"
#include "array_io.h"
#include "inventory.h"
#include "support/machine_fixture.h"
#include "support/requests.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tkraid::testing {
namespace {

// A block that names the sector it was written to.
std::vector<uint8_t> Marker(uint64_t sector) {
    std::vector<uint8_t> bytes(512, 0x5A);
    std::memcpy(bytes.data(), &sector, sizeof sector);
    return bytes;
}

// Sector `logical` of the volume of array `arrayId`, as the controller
// assembles it from the images now; empty when it cannot be read.
std::vector<uint8_t> VolumeSector(const tkemu::ControllerConfig &config, uint8_t arrayId,
                                  uint64_t logical) {
    std::vector<std::unique_ptr<tkemu::DiskImage>> images;
    for (const tkemu::DiskConfig &disk : config.disks) {
        images.push_back(tkemu::DiskImage::Open(disk, nullptr));
    }
    tkemu::Inventory inventory;
    tkemu::Assemble(config, images, &inventory);
    tkemu::Array *array = inventory.Find(arrayId);
    std::vector<uint8_t> sector(512);
    if (array == nullptr || !array->geometryOk) {
        return {};
    }
    tkemu::ArrayIo io(inventory, *array);
    if (!tkemu::ReadVolume(io, array->geometry, logical, 1, sector.data())) {
        return {};
    }
    return sector;
}

struct Case {
    const char *what;
    uint32_t type;
    std::vector<uint64_t> sectors; // one disk each; disk 0 holds the data
    bool fromDisk;
    uint32_t volume;   // expected SizeSectors; 0: the creation is refused
    uint64_t lastData; // last sector of disk 0's data that the array keeps
};

TEST(BigDisks, ArraysSpanTheirMembersNearThe32BitLimit) {
    const Case cases[] = {
        {"mirror of two disks of 0xFFFFFFFF sectors",
         TKRAID_TYPE_RAID1,
         {0xFFFFFFFFu, 0xFFFFFFFFu},
         true,
         4294967040u,
         4294967039u},
        {"mirror over a 1.5 TB disk",
         TKRAID_TYPE_RAID1,
         {3000000000u, 3000000000u},
         true,
         2999999744u,
         2999999743u},
        {"new mirror", TKRAID_TYPE_RAID1, {0xFFFFFFFFu, 3000000000u}, false, 2999999744u, 0},
        {"JBOD over a 1.5 TB disk",
         TKRAID_TYPE_JBOD,
         {3000000000u, 1000000000u},
         true,
         3999999488u,
         2999999743u},
        {"new stripe just within 32 bits",
         TKRAID_TYPE_RAID0,
         {0x80000000u, 0x80000000u},
         false,
         4294966784u,
         0},
        {"new JBOD", TKRAID_TYPE_JBOD, {3000000000u, 1000000000u}, false, 3999999488u, 0},
        {"stripe from a disk just within 32 bits",
         TKRAID_TYPE_RAID0,
         {0x80000000u, 0x80000000u},
         true,
         4294966784u,
         0},
        {"RAID 10 from a disk just within 32 bits",
         TKRAID_TYPE_RAID10,
         {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u},
         true,
         4294966784u,
         0},
        {"new RAID 5 just within 32 bits",
         TKRAID_TYPE_RAID5,
         {0x80000000u, 0x80000000u, 0x80000000u},
         false,
         4294966784u,
         0},
        {"stripe over a 1.5 TB disk", TKRAID_TYPE_RAID0, {3000000000u, 3000000000u}, true, 0, 0},
        {"new RAID 10 past 32 bits",
         TKRAID_TYPE_RAID10,
         {2147483904u, 2147483904u, 2147483904u, 2147483904u},
         false,
         0,
         0},
        {"RAID 5 over a 1.5 TB disk",
         TKRAID_TYPE_RAID5,
         {3000000000u, 3000000000u, 3000000000u},
         true,
         0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<tkraid::testing::FixtureDisk> disks;
        for (uint64_t sectors : c.sectors) {
            tkraid::testing::FixtureDisk disk;
            disk.sectors = sectors;
            disks.push_back(disk);
        }
        tkraid::testing::MachineFixture machine(disks);
        if (c.lastData != 0) {
            machine.WriteSector(0, c.lastData, Marker(c.lastData).data());
        }
        ControllerHandle handle = nullptr;
        int count = 1;
        ASSERT_EQ(1, GetAllRaidDeviceHandle(&handle, &count, 0));

        RaidRequest request = MakeRequest("BIG", c.type, FirstDisks(c.sectors.size()), 7);
        DiskArrayInfo array = {};
        const int index = c.fromDisk
                              ? CreateRaidFromExistingNonRaidDisk(handle, &request, 0, &array)
                              : CreateNewRaid(handle, &request, &array);
        if (c.volume == 0) {
            EXPECT_EQ(-1, index);
            DiskArrayInfo arrays[14];
            uint8_t n = 14;
            ASSERT_EQ(1, GetAllDiskArrayInfo(handle, arrays, &n));
            for (uint8_t i = 0; i < n; ++i) {
                EXPECT_EQ(TKRAID_TYPE_SINGLE, arrays[i].RaidType) << "an array was made";
            }
        } else {
            ASSERT_GE(index, 0);
            EXPECT_EQ(c.volume, array.SizeSectors);
            if (c.lastData != 0) {
                EXPECT_EQ(Marker(c.lastData), VolumeSector(machine.Machine().controllers[0],
                                                           array.ArrayId, c.lastData));
            }
        }
        CloseRaidHandle(&handle, 1);
    }
}

} // namespace

} // namespace tkraid::testing
