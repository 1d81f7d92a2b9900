/*
 * Checks what the emulated controller reports about disks and arrays, and how machine files and
 * registry text are parsed. The inventory tests build a MachineFixture, open a port on it and
 * compare the records that Disks and Arrays fetch. The images and the machine file are the state
 * shared between controllers: a test may close its port, edit them and open another that has only
 * the stored data to go by. Edits to the fixture's machine description are followed by Save before
 * the next port is opened. The parser tests call the tkemu functions directly and look at the
 * error text or the parsed values.
 */
#include "emulator_support.h"
#include "files.h"
#include "machine.h"
#include "metadata.h"
#include "registry.h"

#include <gtest/gtest.h>

namespace tkraid::testing {
namespace {

// Adds the 64 little-endian words of the first 128 bytes, modulo 0x10000. Valid metadata sums to 0
// because its checksum cancels the rest: if the other words total 0x1234, the checksum is 0xEDCC.
uint16_t WordSum(const RaidMetadata &m) {
    const auto *b = reinterpret_cast<const uint8_t *>(&m);
    uint32_t sum = 0;
    for (int i = 0; i < 128; i += 2) {
        sum += b[i] | b[i + 1] << 8;
    }
    return static_cast<uint16_t>(sum);
}

TEST(EmulatorInventory, DiskRecordsFollowMachineFile) {
    std::vector<FixtureDisk> disks(2);
    disks[0].channel = 2;
    disks[0].model = "ABCD";
    disks[1].present = false;
    MachineFixture machine(disks, 0x10);
    auto port = machine.Open();
    ASSERT_TRUE(port);
    auto records = Disks(*port);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Channel, 2);
    EXPECT_EQ(records[0].CapacitySectors, 4096u);
    // The two bytes of each pair come back swapped and the rest is filled with spaces, so "ABCD"
    // reads "BADC  ".
    EXPECT_EQ(std::string(records[0].ModelName, 6), std::string("BADC  "));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(records[0].SerialNumber), 3), "SN0");
    // An absent disk keeps its place in the list as an all-zero record, so the index still equals
    // the disk number.
    PhysicalDiskInfo zero{};
    EXPECT_EQ(std::memcmp(&records[1], &zero, sizeof zero), 0);
    Buffer status;
    ASSERT_TRUE(Send(*port, 0x1B0562, status));
    EXPECT_EQ(status.Get32(0), 0x10u);
    // One plain disk: one SINGLE entry with a name.
    auto arrays = Arrays(*port);
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0].RaidType, 6);
    EXPECT_NE(arrays[0].Name[0], 0);
    EXPECT_EQ(arrays[0].MemberDiskIds[0], 0);
}

TEST(EmulatorInventory, RawMetadataIsReportedAndOnlyRealRecordsMakeArrays) {
    MachineFixture machine(3);
    RaidMetadata block{};
    block.Signature[0] = 'T';
    block.Signature[1] = 'K';
    block.RaidType = 4;
    block.Reserved120[7] = 0x12; // checksum deliberately wrong
    machine.WriteMetadataBytes(1, &block, sizeof block);
    auto port = machine.Open();
    auto disks = Disks(*port);
    // The block comes back byte for byte, wrong checksum included: what is reported does not
    // depend on whether it makes an array.
    EXPECT_EQ(std::memcmp(&disks[1].Metadata, &block, sizeof block), 0);
    // A block without the controller's record is a plain disk.
    EXPECT_EQ(Arrays(*port).size(), 3u);
}

TEST(EmulatorInventory, CreatedArraysCarryValidMetadata) {
    MachineFixture machine(4);
    auto port = machine.Open();
    ASSERT_TRUE(Create(*port, MakeDef(4, {0, 1, 2}, 3840, 3, 0, 3)));
    auto arrays = Arrays(*port);
    // The new array and the plain disk 3.
    ASSERT_EQ(arrays.size(), 2u);
    const DiskArrayInfo &a = arrays[0];
    EXPECT_EQ(a.RaidType, 4);
    // Parity takes one member's worth of the three, which leaves 2 * 3840 = 7680 sectors.
    EXPECT_EQ(a.SizeSectors, 2u * 3840);
    EXPECT_EQ(a.State, 6);
    EXPECT_EQ(a.TaskKind, 2);
    EXPECT_EQ(a.PresentMemberCount, 3);
    // The array entry shows the tag without its low four bits: slot 1 was given 0x205 and reads
    // 0x200.
    EXPECT_EQ(a.MemberTags[1], 0x200u);
    EXPECT_LT(a.ArrayId, 14);
    EXPECT_NE(arrays[1].ArrayId, a.ArrayId);
    auto disks = Disks(*port);
    for (int d = 0; d < 3; ++d) {
        const RaidMetadata &m = disks[d].Metadata;
        EXPECT_EQ(std::string(m.Signature, 2), "TK");
        EXPECT_EQ(WordSum(m), 0);
        EXPECT_EQ(m.RaidType, 4);
        EXPECT_EQ(m.DiskTag, 0x100u * (d + 1) + 5);
        // Slot and disk number are equal here, so d serves for both. Unlike the array entry, the
        // metadata on disk keeps the full tag, 0x205 for disk 1.
        EXPECT_EQ(m.MemberTags[d], m.DiskTag);
        EXPECT_EQ(m.MemberFlags, 4);
    }
}

TEST(EmulatorInventory, MissingMemberShowsAsEmptySlot) {
    MachineFixture machine(2);
    {
        // This port is gone at the end of the block, so the array below is assembled by a
        // controller that did not create it.
        auto port = machine.Open();
        ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 2048)));
    }
    machine.Machine().controllers[0].disks[1].present = false;
    machine.Save();
    auto port = machine.Open();
    auto arrays = Arrays(*port);
    // The mirror is the only entry: the absent disk is not listed as a plain one.
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0].PresentMemberCount, 1);
    // 0xFF stands for a slot without a disk.
    EXPECT_EQ(arrays[0].MemberDiskIds[1], 0xFF);
    EXPECT_EQ(arrays[0].State, 3);
}

// Rewrites the array number in the records of the disks' metadata, as if the
// disks had been brought from a controller that numbered the array so.
void RenumberOnDisk(MachineFixture &machine, std::vector<int> disks, uint8_t id) {
    for (int d : disks) {
        // The array record lives in the disk's last sector, beside the rest of the metadata, so
        // the whole sector is read, changed and written back.
        std::vector<uint8_t> sector = machine.ReadSector(d, machine.LastSector(d));
        tkemu::ArrayRecord record{};
        ASSERT_TRUE(tkemu::ReadRecord(sector.data(), &record));
        record.arrayId = id;
        // The sector holds two copies of the record and the newest valid one is read. The higher
        // generation makes the changed copy win over the one that still has the old number.
        record.generation = record.generation + 1;
        tkemu::WriteRecord(sector.data(), record);
        machine.WriteSector(d, machine.LastSector(d), sector.data());
    }
}

// Array numbers read from disk that are a plain disk's (0x80 + d), out of
// range or another array's are replaced by free ones from 0 to 13, which then
// stay; removing such an array leaves the plain disk that shared its number
// alone.
TEST(EmulatorInventory, ArraysGetNumbersOfTheirOwnWhateverTheirRecordsSay) {
    // Disks 0 and 1 form a stripe, 2 to 5 two mirrors, and 6 stays plain: four entries in all.
    MachineFixture machine(7);
    {
        auto port = machine.Open();
        ASSERT_TRUE(Create(*port, MakeDef(0, {0, 1}, 2048, 3, 0, 2)));
        ASSERT_TRUE(Create(*port, MakeDef(1, {2, 3}, 2048)));
        ASSERT_TRUE(Create(*port, MakeDef(1, {4, 5}, 2048)));
    }
    // 0x86 is 0x80 + 6, the number of plain disk 6, and 20 is past 13. The 0 below is in range,
    // but must not end up shared with an array that gets a new number.
    RenumberOnDisk(machine, {0, 1}, 0x86); // disk 6 stays plain
    RenumberOnDisk(machine, {2, 3}, 20);
    RenumberOnDisk(machine, {4, 5}, 0);
    // A pattern in the plain disk's first sector shows later whether the removal touched that
    // disk.
    const std::vector<uint8_t> boot(512, 0xB0);
    machine.WriteSector(6, 0, boot.data());

    std::vector<uint8_t> numbers;
    {
        auto port = machine.Open();
        for (const DiskArrayInfo &a : Arrays(*port)) {
            // Compares each entry with all those before it, which covers every pair once.
            for (uint8_t n : numbers) {
                EXPECT_NE(n, a.ArrayId) << "two entries share a number";
            }
            if (a.RaidType != TKRAID_TYPE_SINGLE) {
                EXPECT_LT(a.ArrayId, 14);
            }
            numbers.push_back(a.ArrayId);
        }
        ASSERT_EQ(numbers.size(), 4u);
    }
    // A second controller must list the same numbers in the same order, or a number noted by a
    // caller would come to mean another array.
    auto port = machine.Open();
    std::vector<DiskArrayInfo> arrays = Arrays(*port);
    ASSERT_EQ(arrays.size(), numbers.size());
    for (size_t i = 0; i < arrays.size(); ++i) {
        EXPECT_EQ(numbers[i], arrays[i].ArrayId) << "numbers change between commands";
    }

    ControllerHandle handle = nullptr;
    int count = 1;
    ASSERT_EQ(1, GetAllRaidDeviceHandle(&handle, &count, 0));
    // Removeraid is given the position in the list, not the ArrayId, so the stripe is searched for
    // by type. The -1 stays if none is found and stops the test before the removal.
    int stripe = -1;
    for (size_t i = 0; i < arrays.size(); ++i) {
        stripe = arrays[i].RaidType == TKRAID_TYPE_RAID0 ? static_cast<int>(i) : stripe;
    }
    ASSERT_GE(stripe, 0);
    EXPECT_EQ(1, Removeraid(handle, static_cast<uint8_t>(stripe), nullptr));
    CloseRaidHandle(&handle, 1);
    EXPECT_EQ(boot, machine.ReadSector(6, 0));
    EXPECT_NE(boot, machine.ReadSector(0, 0));
    // The port was opened before the removal went through another handle, and still has to show
    // its result.
    EXPECT_EQ(Arrays(*port).size(), 5u); // two mirrors and three plain disks
}

TEST(EmulatorMachineFile, BadFieldNamesFileLineAndField) {
    MachineFixture machine(1);
    // The image path stands on the fourth line and climbs out of the machine's folder; the error
    // must give that line and the field.
    std::string text = "[[controller]]\nport = 0\n[[controller.disk]]\nimage = \"../x.img\"\n";
    tkemu::Machine parsed;
    std::string error;
    EXPECT_FALSE(tkemu::ParseMachine(machine.Dir(), "machine.toml", text, &parsed, &error));
    EXPECT_NE(error.find("machine.toml:4: field image"), std::string::npos) << error;
    text = "[[controller]]\nport = 40\n";
    EXPECT_FALSE(tkemu::ParseMachine(machine.Dir(), "machine.toml", text, &parsed, &error));
    EXPECT_NE(error.find(":2: field port"), std::string::npos) << error;
}

TEST(EmulatorMachineFile, ImageOfPartialSectorIsRefused) {
    MachineFixture machine(1);
    // 1000 bytes are one sector and 488 bytes over.
    ASSERT_EQ(::truncate(machine.ImagePath(0).c_str(), 1000), 0);
    std::string error;
    EXPECT_EQ(tkemu::OpenPort(machine.Dir(), 0, &error), nullptr);
    EXPECT_NE(error.find("multiple of 512"), std::string::npos) << error;
    EXPECT_EQ(tkemu::OpenPort(machine.Dir(), 3, &error), nullptr);
}

TEST(EmulatorRegistry, ReadsTheEditorFormat) {
    // Covers a hex value continued on a second line, a dword, and escaped backslashes and quotes.
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\r\n"
        "\"\\\\DosDevices\\\\C:\"=hex:78,56,34,12,\\\r\n  00,7e,00,00,00,00,00,00\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private]\r\n"
        "\"UseBigUnCache\"=dword:00000001\r\n\"Text\"=\"a\\\"b\"\r\n";
    tkemu::Registry registry;
    std::string error;
    ASSERT_TRUE(tkemu::ParseRegistry("r.reg", text, &registry, &error)) << error;
    // Lookup ignores case and takes the key without its HKEY_LOCAL_MACHINE root.
    auto *mounted = registry.Find("system\\mounteddevices", "\\dosdevices\\c:");
    ASSERT_NE(mounted, nullptr);
    // Four bytes before the line break and eight after it.
    EXPECT_EQ(mounted->value.data.size(), 12u);
    EXPECT_EQ(mounted->value.data[0], 0x78);
    auto *big =
        registry.Find("SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private", "usebiguncache");
    ASSERT_NE(big, nullptr);
    // Type 4 is REG_DWORD; its data is little-endian, so the 1 is in the first byte.
    EXPECT_EQ(big->value.type, 4u);
    EXPECT_EQ(big->value.data[0], 1);
    // Formatting and parsing again must keep the bytes of the value.
    tkemu::Registry again;
    ASSERT_TRUE(tkemu::ParseRegistry("r.reg", tkemu::FormatRegistry(registry), &again, &error));
    EXPECT_EQ(again.Find("SYSTEM\\MountedDevices", "\\DosDevices\\C:")->value.data,
              mounted->value.data);
    EXPECT_FALSE(tkemu::ParseRegistry("r.reg", "REGEDIT5\n", &again, &error));
}

} // namespace

} // namespace tkraid::testing
