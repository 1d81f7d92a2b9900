/*
 * Sends controller commands to an emulated machine and checks the arrays, disk records and sectors
 * they leave behind. MachineFixture holds the machine; direct edits to it are saved before the
 * commands are expected to see them, and Open gives the port that commands go through. Create,
 * Block and SetState change arrays, while Arrays and Disks read the result back. A task begins
 * with a definition in mode 11, advances through Block calls that must suit its recorded position,
 * and is closed by SetState once the work is complete. The last test compares the command table
 * with the codes the library sends.
 */
#include "channel/commands.h"
#include "controller.h"
#include "emulator_support.h"
#include "state.h"

#include <gtest/gtest.h>

namespace tkraid::testing {
namespace {

// For the copy command, Block takes source slot, target slot, source sector, target sector, sector
// count and task kind, in that order after the array id.
constexpr uint32_t kCopy = 0x1B0563, kMigrate = 0x1B0568, kInit = 0x1B0569;

std::vector<std::vector<uint8_t>> Snapshot(const MachineFixture &machine, int disks) {
    std::vector<std::vector<uint8_t>> all;
    for (int d = 0; d < disks; ++d) {
        std::vector<uint8_t> bytes;
        // The bound is inclusive because LastSector is an index, not a count. The snapshot thus
        // covers metadata as well as data.
        for (uint64_t s = 0; s <= machine.LastSector(d); ++s) {
            auto sector = machine.ReadSector(d, s);
            bytes.insert(bytes.end(), sector.begin(), sector.end());
        }
        all.push_back(bytes);
    }
    return all;
}

TEST(EmulatorCreate, RefusedDefinitionsChangeNoByte) {
    MachineFixture machine(4, 2048);
    // Disk 3 is absent, so the snapshots below cover only disks 0 to 2.
    machine.Machine().controllers[0].disks[3].present = false;
    machine.Save();
    auto port = machine.Open();
    ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 1024)));
    // Taken after the valid mirror is made, so any later difference comes from a refused request.
    auto before = Snapshot(machine, 3);
    Def ambiguous = MakeDef(0, {2, 1}, 1024, 3, 0, 4);
    ambiguous.tags = {0x305, 0x30A};
    Def zeroSize = MakeDef(1, {2, 0}, 1024);
    zeroSize.sizes[0] = 0;
    const Def refused[] = {
        MakeDef(1, {2, 3}, 1024),          // disk absent
        MakeDef(1, {2, 1}, 1024),          // disk busy in another array
        MakeDef(1, {2, 0}, 2048),          // no room for the metadata sector
        zeroSize,                          // member size 0
        MakeDef(0, {2, 1}, 1024, 3, 0, 9), // bad block size
        MakeDef(2, {0, 1, 2}, 1024),       // RAID 10 needs an even count of 4 or more
        ambiguous,
        MakeDef(1, {2, 0}, 1024, 3, 1), // mode 3 with a data disk
        MakeDef(1, {2, 0}, 1024, 7),    // unknown mode
    };
    for (const Def &def : refused) {
        EXPECT_FALSE(Create(*port, def));
    }
    Buffer remove;
    // No array has this id, so removal must fail too.
    remove.Payload()[0] = 0x40;
    EXPECT_FALSE(Send(*port, 0x1B0558, remove));
    EXPECT_EQ(Snapshot(machine, 3), before);
    // The two entries are the mirror and the unused disk 2, since a disk outside any array is
    // listed as an entry of its own.
    EXPECT_EQ(Arrays(*port).size(), 2u);
}

TEST(EmulatorCreate, RemoveMakesMembersPlain) {
    MachineFixture machine(2, 2048);
    auto port = machine.Open();
    ASSERT_TRUE(Create(*port, MakeDef(0, {0, 1}, 1024, 3, 0, 3)));
    auto arrays = Arrays(*port);
    // A stripe adds up its members: 2 times 1024 sectors.
    ASSERT_EQ(arrays[0].SizeSectors, 2048u);
    Buffer remove;
    remove.Payload()[0] = arrays[0].ArrayId;
    ASSERT_TRUE(Send(*port, 0x1B0558, remove));
    arrays = Arrays(*port);
    // Each former member becomes a separate entry of type 6 with its own id, and its metadata
    // signature is cleared.
    ASSERT_EQ(arrays.size(), 2u);
    EXPECT_EQ(arrays[0].RaidType, 6);
    EXPECT_EQ(arrays[1].RaidType, 6);
    EXPECT_NE(arrays[0].ArrayId, arrays[1].ArrayId);
    EXPECT_EQ(Disks(*port)[0].Metadata.Signature[0], 0);
}

TEST(EmulatorTasks, MirrorFromDiskAdvancesAndCloses) {
    MachineFixture machine(2, 2048);
    auto port = machine.Open();
    ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 1000, 11, 1)));
    DiskArrayInfo a = Arrays(*port)[0];
    EXPECT_EQ(a.State, 5);
    EXPECT_EQ(a.TaskKind, 1);
    // The target disk's member flags stay 0 while the copy is open and become 4 only when the task
    // is closed.
    EXPECT_EQ(Disks(*port)[1].Metadata.MemberFlags, 0);
    EXPECT_FALSE(SetState(*port, a.ArrayId, 7));                         // not copied yet
    EXPECT_FALSE(Block(*port, kCopy, a.ArrayId, 0, 1, 0, 0, 32, 3));     // wrong task
    // 990 + 32 is 1022, beyond the member size of 1000.
    EXPECT_FALSE(Block(*port, kCopy, a.ArrayId, 0, 1, 990, 990, 32, 1)); // past the member
    ASSERT_TRUE(Block(*port, kCopy, a.ArrayId, 0, 1, 0, 0, 32, 1));
    EXPECT_EQ(Arrays(*port)[0].TaskPosition, 32u);
    // 32 + 968 reaches exactly 1000, the whole member, which is what lets state 7 be accepted
    // next.
    ASSERT_TRUE(Block(*port, kCopy, a.ArrayId, 0, 1, 32, 32, 968, 1));
    EXPECT_EQ(Arrays(*port)[0].TaskPosition, 1000u);
    ASSERT_TRUE(SetState(*port, a.ArrayId, 7));
    a = Arrays(*port)[0];
    EXPECT_EQ(a.State, 1);
    EXPECT_EQ(a.TaskKind, 0);
    EXPECT_EQ(Disks(*port)[1].Metadata.MemberFlags, 4);
}

TEST(EmulatorTasks, StripeMigrationGoesInOrderToItsPlace) {
    MachineFixture machine(2, 2048);
    std::vector<uint8_t> sector(512);
    for (uint64_t s = 0; s < 64; ++s) {
        // The first byte of each sector holds its own number, so a moved sector can be recognised
        // at its new place.
        sector[0] = static_cast<uint8_t>(s);
        machine.WriteSector(0, s, sector.data());
    }
    auto port = machine.Open();
    // Stripe k goes to slot k % 2 at sector (k / 2) * 8. Stripe 1, sectors 8 to 15, therefore
    // belongs at sector 0 of slot 1.
    ASSERT_TRUE(Create(*port, MakeDef(0, {0, 1}, 1024, 11, 1, 2))); // stripe 8
    DiskArrayInfo a = Arrays(*port)[0];
    EXPECT_EQ(a.TaskPosition, 8u); // stripe 0 lies in place already
    EXPECT_FALSE(Block(*port, kCopy, a.ArrayId, 0, 1, 16, 8, 8, 1)); // skips stripe 1
    EXPECT_FALSE(Block(*port, kCopy, a.ArrayId, 0, 0, 8, 0, 8, 1));  // wrong slot
    ASSERT_TRUE(Block(*port, kCopy, a.ArrayId, 0, 1, 8, 0, 4, 1));   // first half of stripe 1
    // The position counts finished stripes only, so half a stripe is accepted without moving it.
    EXPECT_EQ(Arrays(*port)[0].TaskPosition, 8u);
    ASSERT_TRUE(Block(*port, kCopy, a.ArrayId, 0, 1, 12, 4, 4, 1));
    EXPECT_EQ(Arrays(*port)[0].TaskPosition, 16u);
    // This overwrites sectors 8 to 15 of slot 0, where stripe 1 used to lie. It is harmless only
    // because stripe 1 has already been copied, which is why skipping ahead is refused.
    ASSERT_TRUE(Block(*port, kCopy, a.ArrayId, 0, 0, 16, 8, 8, 1)); // stripe 2 to slot 0
    EXPECT_EQ(Arrays(*port)[0].TaskPosition, 24u);
    // Sector 5 of disk 1 is source sector 8 + 5, and sector 9 of disk 0 is source sector 16 + 1.
    EXPECT_EQ(machine.ReadSector(1, 5)[0], 13);
    EXPECT_EQ(machine.ReadSector(0, 9)[0], 17);
}

TEST(EmulatorTasks, Raid5MigrationRowsThenParity) {
    MachineFixture machine(3, 1100);
    auto port = machine.Open();
    // s = 8, d = 2, L = 96: rows of 16 source sectors, E = 48.
    ASSERT_TRUE(Create(*port, MakeDef(4, {0, 1, 2}, 96, 11, 1, 2)));
    DiskArrayInfo a = Arrays(*port)[0];
    EXPECT_EQ(a.State, 5);
    EXPECT_FALSE(Block(*port, kInit, a.ArrayId, 0, 0, 48, 0, 8, 2)); // rows not moved yet
    // This is the second row, and it is refused while the first has not been moved.
    EXPECT_FALSE(Block(*port, kMigrate, a.ArrayId, 0, 0, 16, 8, 16, 1));
    // Each row takes 16 source sectors but only 8 on each member: the last one, from sector 80,
    // lands at 40. Six rows fill 48 sectors per member, which is where the parity work then
    // starts.
    for (uint32_t p = 0; p < 96; p += 16) {
        ASSERT_TRUE(Block(*port, kMigrate, a.ArrayId, 0, 0, p, (p / 16) * 8, 16, 1)) << p;
    }
    EXPECT_EQ(Arrays(*port)[0].TaskPosition, 96u);
    EXPECT_FALSE(Block(*port, kMigrate, a.ArrayId, 0, 0, 0, 0, 16, 1)); // done rows stay done
    ASSERT_TRUE(Block(*port, kInit, a.ArrayId, 0, 0, 48, 0, 8, 2));
    a = Arrays(*port)[0];
    // Parity now reaches 48 + 8 = 56 of 96 sectors, so the task remains open.
    EXPECT_EQ(a.TaskKind, 1);
    EXPECT_EQ(a.TaskPosition2, 56u);
}

TEST(EmulatorTasks, Raid10MirrorPhaseAdvancesSecondPosition) {
    MachineFixture machine(4, 2048);
    auto port = machine.Open();
    ASSERT_TRUE(Create(*port, MakeDef(2, {0, 1, 2, 3}, 64, 11, 1, 2)));
    DiskArrayInfo a = Arrays(*port)[0];
    // Stripes 1..15 of slot 0 go to slots 2, 0, 2 ... (pairs of two).
    for (uint32_t k = 1; k < 8; ++k) {
        // Even stripes go to slot 0 and odd ones to slot 2, the first disk of each pair. Stripe 3,
        // for example, moves from sector 24 to sector 8 of slot 2. Stripe 0 is in place already,
        // so the loop starts at 1.
        ASSERT_TRUE(Block(*port, kCopy, a.ArrayId, 0, static_cast<uint8_t>(2 * (k % 2)), k * 8,
                          (k / 2) * 8, 8, 1))
            << k;
    }
    EXPECT_EQ(Arrays(*port)[0].TaskPosition, 64u);
    // The mirror phase fills the second disk of each pair, one pair after the other. The second
    // position runs on across pairs: 64 sectors for the first, then 32 of the next, make 96.
    ASSERT_TRUE(Block(*port, kCopy, a.ArrayId, 0, 1, 0, 0, 64, 1));
    EXPECT_EQ(Arrays(*port)[0].TaskPosition2, 64u);
    ASSERT_TRUE(Block(*port, kCopy, a.ArrayId, 2, 3, 0, 0, 32, 1));
    EXPECT_EQ(Arrays(*port)[0].TaskPosition2, 96u);
}

TEST(EmulatorTasks, RebuildRedefinitionKeepsIdentity) {
    MachineFixture machine(3, 2048);
    machine.MakeSystemDisk(0, 0xCAFEF00D);
    {
        auto port = machine.Open();
        ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 1024)));
    }
    machine.Machine().controllers[0].disks[1].present = false;
    machine.Save();
    auto port = machine.Open();
    DiskArrayInfo before = Arrays(*port)[0];
    // With one mirror member missing the array is in state 3, the starting point for a rebuild.
    ASSERT_EQ(before.State, 3);
    // Mode 11 names the surviving disk 0 and a replacement, disk 2, but no data disk. It is taken
    // as a new definition of the existing array, so the id and the tag of slot 0 must stay the
    // same.
    Def rebuild = MakeDef(1, {0, 2}, 1024, 11);
    rebuild.tags = {0x705, 0x805};
    ASSERT_TRUE(Create(*port, rebuild));
    DiskArrayInfo a = Arrays(*port)[0];
    EXPECT_EQ(a.ArrayId, before.ArrayId);
    EXPECT_EQ(a.State, 4);
    EXPECT_EQ(a.TaskKind, 3);
    EXPECT_EQ(a.MemberDiskIds[1], 2);
    EXPECT_EQ(a.MemberTags[0], before.MemberTags[0]);
    ASSERT_TRUE(Block(*port, kCopy, a.ArrayId, 0, 1, 0, 0, 1024, 3));
    // A rebuild, task kind 3, is closed with state 9, whereas the mirror made from a disk is
    // closed with 7.
    ASSERT_TRUE(SetState(*port, a.ArrayId, 9));
    EXPECT_EQ(Arrays(*port)[0].State, 1);
    Buffer reboot;
    reboot.Payload()[0] = a.ArrayId;
    ASSERT_TRUE(Send(*port, 0x1B0566, reboot));
    // The request carries the array id in byte 0 and the answer comes back in byte 1.
    EXPECT_EQ(reboot.Payload()[1], 1);
}

TEST(EmulatorCommands, BusChangeAndFaults) {
    MachineFixture machine(2);
    auto port = machine.Open();
    Buffer bus;
    ASSERT_TRUE(Send(*port, 0x1B055F, bus));
    EXPECT_EQ(bus.Payload()[0], 0);
    machine.Machine().controllers[0].disks[1].present = false;
    machine.Save();
    Buffer again;
    ASSERT_TRUE(Send(*port, 0x1B055F, again));
    EXPECT_EQ(again.Payload()[0], 1);
    Buffer third;
    // A change is reported once: asking again without another change gives 0.
    ASSERT_TRUE(Send(*port, 0x1B055F, third));
    EXPECT_EQ(third.Payload()[0], 0);
    std::string error;
    // The armed fault lets one command pass, fails the next and is then used up. The count is
    // shared between ports, so a send on one port brings on the failure on the other.
    ASSERT_TRUE(tkemu::ArmFault(machine.Dir(), {0}, 0x1B0562, 1, &error));
    auto other = machine.Open(); // faults are seen by every opener
    Buffer s1, s2, s3;
    EXPECT_TRUE(Send(*other, 0x1B0562, s1));
    EXPECT_FALSE(Send(*port, 0x1B0562, s2));
    EXPECT_TRUE(Send(*port, 0x1B0562, s3));
    Buffer bad;
    EXPECT_FALSE(port->Control(0x4D008, bad.bytes.data(), 65820)); // no header
}

} // namespace

// The library's wrappers and the emulator's command table name the same
// sixteen commands by the same codes; tkraid-lab finds them by name.
TEST(CommandTable, KnowsEveryCommandTheLibrarySends) {
    const std::pair<uint32_t, const char *> sent[] = {
        {tkraid::kCodeGetAllPhysicalDiskInfo, "GetAllPhysicalDiskInfo"},
        {tkraid::kCodeGetDiskArrayStatus, "GetDiskArrayStatus"},
        {tkraid::kCodeCreateDiskArray, "CreateDiskArray"},
        {tkraid::kCodeRemoveDiskArray, "RemoveDiskArray"},
        {tkraid::kCodeProbeController, "ProbeController"},
        {tkraid::kCodeWriteMemberSectors, "WriteMemberSectors"},
        {tkraid::kCodeReadMemberSectors, "ReadMemberSectors"},
        {tkraid::kCodeCheckDiskBusChange, "CheckDiskBusChange"},
        {tkraid::kCodeFinishArrayTask, "FinishArrayTask"},
        {tkraid::kCodeGetControllerStatus, "GetControllerStatus"},
        {tkraid::kCodeCopyMemberBlocks, "CopyMemberBlocks"},
        {tkraid::kCodeSetArrayTaskState, "SetArrayTaskState"},
        {tkraid::kCodeGetRebootRequired, "GetRebootRequired"},
        {tkraid::kCodeRebuildParityBlocks, "RebuildParityBlocks"},
        {tkraid::kCodeMigrateParityBlocks, "MigrateParityBlocks"},
        {tkraid::kCodeInitParityBlocks, "InitParityBlocks"},
    };
    for (const auto &[code, name] : sent) {
        const tkemu::CommandInfo *byCode = tkemu::FindCommand(code);
        // The entry is dereferenced below, so a missing one must end the test here.
        ASSERT_NE(byCode, nullptr) << name;
        EXPECT_STREQ(byCode->name, name);
        // Comparing pointers proves that code and name lead to the same entry, not just to equal
        // ones.
        EXPECT_EQ(tkemu::FindCommand(std::string_view(name)), byCode);
        EXPECT_NE(byCode->handler, nullptr);
    }
    // Unknown codes and names must both give null, so callers can tell them from a real command.
    EXPECT_EQ(tkemu::FindCommand(0x1B0551u), nullptr);
    EXPECT_EQ(tkemu::FindCommand(std::string_view("NoSuchCommand")), nullptr);
}

} // namespace tkraid::testing
