// The controller's refusals that are the last guard against lost data, each at
// its edge: the exact boundary is accepted, one past it is refused, and the
// refused command changes no byte of any image.
#include "emulator_support.h"
#include "support/tool_process.h"

#include <gtest/gtest.h>

namespace tkraid::testing {
namespace {

constexpr uint32_t kCopy = 0x1B0563, kMigrate = 0x1B0568, kFinish = 0x1B0560;

std::vector<std::string> Images(const MachineFixture &machine, int disks) {
    std::vector<std::string> all;
    for (int d = 0; d < disks; ++d) {
        all.push_back(tkraid::testing::ReadFile(machine.ImagePath(d)));
    }
    return all;
}

bool Finish(tkemu::Port &port, uint8_t array) {
    Buffer buffer;
    buffer.Payload()[0] = array;
    return Send(port, kFinish, buffer);
}

// A mirror over the whole disk but its metadata sector: a copy may end at
// the member's last sector, not one further (into the metadata sector); the
// task may be closed only once the copy reached the member's end.
TEST(EmulatorRefusalEdges, MirrorCopyEndsAtTheMemberAndClosesOnlyWhenDone) {
    MachineFixture machine(2, 2048);
    auto port = machine.Open();
    ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 2047, 11, 1))); // from disk 0
    const uint8_t id = Arrays(*port)[0].ArrayId;
    ASSERT_TRUE(Block(*port, kCopy, id, 0, 1, 0, 0, 2046, 1));

    const auto before = Images(machine, 2);
    EXPECT_FALSE(SetState(*port, id, 7)) << "closed one sector short";
    EXPECT_FALSE(Finish(*port, id)) << "finished one sector short";
    EXPECT_FALSE(Block(*port, kCopy, id, 0, 1, 2046, 2046, 2, 1)) << "into the metadata sector";
    EXPECT_EQ(before, Images(machine, 2));
    EXPECT_EQ(Arrays(*port)[0].TaskPosition, 2046u);

    ASSERT_TRUE(Block(*port, kCopy, id, 0, 1, 2046, 2046, 1, 1));
    EXPECT_EQ(Arrays(*port)[0].TaskPosition, 2047u);
    ASSERT_TRUE(SetState(*port, id, 7));
    EXPECT_EQ(Arrays(*port)[0].State, 1);
}

// In-place migrations run in order: a stripe copy behind the stored position,
// or a RAID 5 row already done, would read source sectors already overwritten.
TEST(EmulatorRefusalEdges, MigrationsRefuseRangesBehindTheStoredPosition) {
    {
        MachineFixture machine(2, 2048);
        auto port = machine.Open();
        ASSERT_TRUE(Create(*port, MakeDef(0, {0, 1}, 1024, 11, 1, 2))); // RAID 0, stripe 8
        const uint8_t id = Arrays(*port)[0].ArrayId;
        ASSERT_TRUE(Block(*port, kCopy, id, 0, 1, 8, 0, 8, 1)); // stripe 1, position 16
        const auto before = Images(machine, 2);
        EXPECT_FALSE(Block(*port, kCopy, id, 0, 1, 15, 7, 1, 1)) << "one sector behind";
        EXPECT_EQ(before, Images(machine, 2));
        EXPECT_EQ(Arrays(*port)[0].TaskPosition, 16u);
        EXPECT_TRUE(Block(*port, kCopy, id, 0, 0, 16, 8, 8, 1)); // stripe 2 at the position
        EXPECT_EQ(Arrays(*port)[0].TaskPosition, 24u);
    }
    {
        MachineFixture machine(3, 1100);
        auto port = machine.Open();
        ASSERT_TRUE(Create(*port, MakeDef(4, {0, 1, 2}, 1024, 11, 1, 2))); // RAID 5, stripe 8
        const uint8_t id = Arrays(*port)[0].ArrayId;
        ASSERT_TRUE(Block(*port, kMigrate, id, 0, 0, 0, 0, 16, 1)); // row 0
        const auto before = Images(machine, 3);
        EXPECT_FALSE(Block(*port, kMigrate, id, 0, 0, 0, 0, 16, 1)) << "row 0 again";
        EXPECT_EQ(before, Images(machine, 3));
        EXPECT_EQ(Arrays(*port)[0].TaskPosition, 16u);
        EXPECT_TRUE(Block(*port, kMigrate, id, 0, 0, 16, 8, 16, 1)); // row 1 at the position
        EXPECT_EQ(Arrays(*port)[0].TaskPosition, 32u);
    }
}

// A mirror rebuild copies from its reference slot: a member that is not
// current there would spread stale data; the current one is accepted.
TEST(EmulatorRefusalEdges, MirrorRebuildOnlyFromACurrentMember) {
    MachineFixture machine(2, 2048);
    auto port = machine.Open();
    ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 1000)));
    machine.Machine().controllers[0].disks[1].present = false;
    machine.Save();
    ASSERT_EQ(Arrays(*port)[0].State, 3); // slot 1 marked stale in slot 0's record
    machine.Machine().controllers[0].disks[1].present = true;
    machine.Save();
    ASSERT_EQ(Disks(*port)[1].Metadata.MemberFlags, 0); // back, not current

    Def rebuild = MakeDef(1, {0, 1}, 1000, 11);
    rebuild.referenceSlot = 1;
    const auto before = Images(machine, 2);
    EXPECT_FALSE(Create(*port, rebuild)) << "rebuilt from the stale member";
    EXPECT_EQ(before, Images(machine, 2));
    rebuild.referenceSlot = 0;
    EXPECT_TRUE(Create(*port, rebuild));
    EXPECT_EQ(Arrays(*port)[0].State, 4);
}

// One sector command: `count` sectors of `slot` of `array` from `first`;
// a write sends `data`, a read fills it.
bool MoveSectors(tkemu::Port &port, bool write, uint8_t array, uint8_t slot, uint32_t first,
                 uint32_t count, std::vector<uint8_t> &data) {
    constexpr size_t kRequest = 12; // array, slot, 2 reserved, first sector, count
    Buffer buffer;
    buffer.Payload()[0] = array;
    buffer.Payload()[1] = slot;
    buffer.Put32(4, first);
    buffer.Put32(8, count);
    data.resize(size_t{count} * 512);
    if (write) {
        std::memcpy(buffer.Payload() + kRequest, data.data(), data.size());
    }
    const bool done = Send(port, write ? 0x1B055C : 0x1B055D, buffer);
    if (done && !write) {
        std::memcpy(data.data(), buffer.Payload() + kRequest, data.size());
    }
    return done;
}

// The sector commands reach a member's last sector and no further, and a
// plain disk's all but its last (its metadata block); a refused write
// changes no byte.
TEST(EmulatorRefusalEdges, SectorCommandsEndAtTheMember) {
    MachineFixture machine(3, 2048);
    auto port = machine.Open();
    ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 1000))); // members of 1000 sectors
    const uint8_t id = Arrays(*port)[0].ArrayId;
    const uint8_t plain = 0x80 + 2; // disk 2, in no array
    struct Case {
        uint8_t array;
        uint8_t slot;
        uint32_t first;
        uint32_t count;
        bool inside;
    };
    const Case cases[] = {
        {id, 1, 999, 1, true},      {id, 1, 1000, 1, false},    {id, 1, 999, 2, false},
        {id, 0, 872, 128, true},    {id, 0, 873, 128, false},   {plain, 0, 2046, 1, true},
        {plain, 0, 2047, 1, false}, {plain, 0, 2046, 2, false}, {id, 2, 0, 1, false},
        {id, 1, 1500, 1, false},    {plain, 1, 0, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "array " << int(c.array) << " slot " << int(c.slot)
                                          << " sectors " << c.first << "+" << c.count);
        std::vector<uint8_t> data(size_t{c.count} * 512, 0xA5);
        const auto before = Images(machine, 3);
        EXPECT_EQ(c.inside, MoveSectors(*port, true, c.array, c.slot, c.first, c.count, data));
        if (!c.inside) {
            EXPECT_EQ(before, Images(machine, 3)) << "a refused write changed the disks";
        }
        std::vector<uint8_t> back;
        EXPECT_EQ(c.inside, MoveSectors(*port, false, c.array, c.slot, c.first, c.count, back));
        if (c.inside) {
            EXPECT_EQ(data, back);
        }
    }
}

} // namespace

} // namespace tkraid::testing
