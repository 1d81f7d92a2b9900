// A process that read the arrays, was stopped, and goes on after another
// process finished the work: its record update (the old "migrating at
// position p") must be refused and change nothing, or the controller would
// take its commands again and migrate over the finished array.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emulator_support.h"
#include "inventory.h"
#include "support/machine_fixture.h"

namespace tkraid::testing {
namespace {

constexpr uint32_t kCopy = 0x1B0563;

// What a second process sees: the machine's images opened on their own, and
// the arrays assembled from them as they stand now.
struct Picture {
    std::shared_ptr<const tkemu::Machine> machine;
    std::vector<std::unique_ptr<tkemu::DiskImage>> images;
    tkemu::Inventory inventory;

    explicit Picture(const std::string &dir) {
        std::string error;
        machine = tkemu::LoadMachine(dir, &error);
        EXPECT_TRUE(machine) << error;
        for (const tkemu::DiskConfig &disk : machine->controllers[0].disks) {
            images.push_back(tkemu::DiskImage::Open(disk, &error));
        }
        tkemu::Assemble(machine->controllers[0], images, &inventory);
    }
    tkemu::Array &Array() { return inventory.arrays.at(0); }
};

std::vector<std::vector<uint8_t>> LastSectors(const MachineFixture &machine, int disks) {
    std::vector<std::vector<uint8_t>> sectors;
    for (int d = 0; d < disks; ++d) {
        sectors.push_back(machine.ReadSector(d, machine.LastSector(d)));
    }
    return sectors;
}

TEST(StaleWriter, AnUpdateFromAPictureTakenBeforeAnotherProcessWroteIsRefused) {
    MachineFixture machine(2, 2048);
    auto port = machine.Open();
    ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 1000, 11, 1))); // RAID 1 from disk 0
    const uint8_t id = Arrays(*port)[0].ArrayId;
    ASSERT_TRUE(Block(*port, kCopy, id, 0, 1, 0, 0, 32, 1));

    Picture stale(machine.Dir()); // read at position 32, then stopped
    ASSERT_TRUE(Block(*port, kCopy, id, 0, 1, 32, 32, 968, 1));
    ASSERT_TRUE(SetState(*port, id, 7)); // the other process finished
    const auto finished = LastSectors(machine, 2);

    tkemu::ArrayRecord old = stale.Array().record;
    old.taskPosition = 64;
    EXPECT_FALSE(tkemu::StoreArray(stale.inventory, stale.Array(), old));
    EXPECT_EQ(finished, LastSectors(machine, 2));
    const DiskArrayInfo now = Arrays(*port)[0];
    EXPECT_EQ(now.State, 1);
    EXPECT_EQ(now.TaskKind, 0);
    EXPECT_FALSE(Block(*port, kCopy, id, 0, 1, 64, 64, 32, 1));

    // A picture taken now may write, also when the copy it is about to
    // overwrite holds a torn record that claims a newer generation.
    Picture fresh(machine.Dir());
    tkemu::DiskSlot &disk = fresh.inventory.disks[1];
    const size_t torn = tkemu::kRecordOffsets[1 - disk.recordCopy];
    uint8_t *sector = disk.image->MetadataSector();
    const uint64_t high = 1u << 30;
    std::memcpy(sector + torn + offsetof(tkemu::ArrayRecord, generation), &high, sizeof high);
    tkemu::ArrayRecord renamed = fresh.Array().record;
    std::memcpy(renamed.name, "NEW", 4);
    EXPECT_TRUE(tkemu::StoreArray(fresh.inventory, fresh.Array(), renamed));
    EXPECT_EQ(0, std::memcmp(Arrays(*port)[0].Name, "NEW", 4));
}

} // namespace
} // namespace tkraid::testing
