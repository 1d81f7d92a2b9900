// Which arrays may be removed: valid arrays that do not hold the system disk,
// and none at all while the system disk's signature is unknown.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TKRaidAPI.h"
#include "support/fake_device.h"
#include "support/machine_fixture.h"

namespace tkraid::testing {
namespace {

using tkraid::testing::FakeDevice;
using tkraid::testing::MachineFixture;

constexpr uint32_t kSystemSignature = 0x12345678;
constexpr uint8_t kSystemArray = 2;

// Each id gets two member disks of its own, 2 * id and 2 * id + 1, so array 2 holds disks 4 and 5
// and no two arrays share a disk. The record is zeroed first because the tests compare it whole
// with what comes back.
DiskArrayInfo Array(uint8_t id, uint8_t type, uint8_t present = 2) {
    DiskArrayInfo a;
    std::memset(&a, 0, sizeof a);
    a.ArrayId = id;
    std::memcpy(a.Name, "vol", 3);
    a.RaidType = type;
    a.MemberCount = 2;
    a.PresentMemberCount = present;
    a.MemberDiskIds[0] = static_cast<uint8_t>(2 * id);
    a.MemberDiskIds[1] = static_cast<uint8_t>(2 * id + 1);
    a.State = 1;
    a.Reserved132[0] = 0x5A; // copied whole
    return a;
}

// The value's first four bytes are kSystemSignature in little-endian order: 78,56,34,12 reads as
// 0x12345678. The two have to be changed together.
const std::string kRegistry =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\r\n"
    "\"\\\\DosDevices\\\\C:\"=hex:78,56,34,12,00,7e,00,00,00,00,00,00\r\n";
// The Windows folder is on C:, the drive whose entry in the registry text holds the signature.
const std::string kMachine = "windows_directory = 'C:\\WINDOWS'\n";

// The host's files: the registry (by default with the system disk's
// signature) and the Windows folder.
void WriteHostFiles(const MachineFixture &machine, const std::string &registry = kRegistry) {
    machine.WriteFile("registry.reg", registry);
    machine.WriteFile("machine.toml", kMachine);
}

// Sector 0 of every member: the system signature only on the system array.
void AnswerBootSectors(FakeDevice &fake) {
    // The one buffer carries both request and reply: byte 28 names the array, and the sector goes
    // in from byte 40, so the request byte is not overwritten.
    fake.OnCommand(tkraid::kCodeReadMemberSectors, [](ControllerHandle, uint8_t *buffer) {
        // The other arrays get a signature that is readable but different, so they are told apart
        // by comparison and not by a failed read.
        uint32_t const signature = buffer[28] == kSystemArray ? kSystemSignature : 0xCAFE;
        std::memset(buffer + 40, 0, 512);
        // A boot sector keeps its disk signature at offset 440.
        std::memcpy(buffer + 40 + 440, &signature, 4);
        return true;
    });
}

// Three of the six may be removed: 1, 4 and 6. Array 2 holds the system, 3 has a type that is no
// array, and 5 has no member present.
std::vector<DiskArrayInfo> Inventory() {
    return {Array(1, 0), Array(kSystemArray, 1), Array(3, 6),
            Array(4, 4), Array(5, 3, 0),         Array(6, 2)};
}

TEST(RemovableArrays, LeavesOutTheSystemArrayAndInvalidEntries) {
    MachineFixture machine;
    WriteHostFiles(machine);
    FakeDevice fake;
    AnswerBootSectors(fake);
    const std::vector<DiskArrayInfo> list = Inventory();
    DiskArrayInfo out[14];
    ASSERT_EQ(3, GetAvailableDiskArraysForRemoval(fake.Handle(), out, list.data(),
                                                  static_cast<uint8_t>(list.size())));
    EXPECT_EQ(0, std::memcmp(&out[0], &list[0], sizeof out[0]));
    EXPECT_EQ(0, std::memcmp(&out[1], &list[3], sizeof out[1])); // RAID 5 is an array here
    EXPECT_EQ(0, std::memcmp(&out[2], &list[5], sizeof out[2]));
    // A list given by the caller is used as it is, without asking the driver for another.
    EXPECT_TRUE(fake.Commands(tkraid::kCodeGetDiskArrayStatus).empty());
    // Without an output only the count is given.
    EXPECT_EQ(3, GetAvailableDiskArraysForRemoval(fake.Handle(), nullptr, list.data(),
                                                  static_cast<uint8_t>(list.size())));
}

TEST(RemovableArrays, ACountOfZeroReadsTheListFromTheDriver) {
    MachineFixture machine;
    WriteHostFiles(machine);
    FakeDevice fake;
    AnswerBootSectors(fake);
    fake.AnswerArrays(Inventory());
    // The count decides, not the pointer: this record is passed with a count of 0 and must not
    // show up in the result.
    const DiskArrayInfo ignored = Array(9, 0);
    DiskArrayInfo out[14];
    EXPECT_EQ(3, GetAvailableDiskArraysForRemoval(fake.Handle(), out, &ignored, 0));
    EXPECT_EQ(1, out[0].ArrayId);
    EXPECT_EQ(1u, fake.Commands(tkraid::kCodeGetDiskArrayStatus).size());

    // From here the inventory command fails, and with no list to go by the result is 0.
    fake.Answer(tkraid::kCodeGetDiskArrayStatus, false);
    EXPECT_EQ(0, GetAvailableDiskArraysForRemoval(fake.Handle(), out, nullptr, 0));
}

TEST(RemovableArrays, NoneWhileTheSystemSignatureIsUnknown) {
    // Only the file header, so no drive has a signature. The boot sectors are still answered, and
    // the same inventory would otherwise give 3.
    std::string const noMountedDevices = "Windows Registry Editor Version 5.00\r\n";
    MachineFixture machine;
    WriteHostFiles(machine, noMountedDevices);
    FakeDevice fake;
    AnswerBootSectors(fake);
    const std::vector<DiskArrayInfo> list = Inventory();
    EXPECT_EQ(0, GetAvailableDiskArraysForRemoval(fake.Handle(), nullptr, list.data(),
                                                  static_cast<uint8_t>(list.size())));
}

TEST(RemovableArrays, AFailedSectorReadCountsAsNoMatch) {
    MachineFixture machine;
    WriteHostFiles(machine);
    FakeDevice fake;
    // Every sector read fails, while the registry still supplies the signature to look for.
    fake.Answer(tkraid::kCodeReadMemberSectors, false);
    const DiskArrayInfo system = Array(kSystemArray, 1);
    EXPECT_EQ(1, GetAvailableDiskArraysForRemoval(fake.Handle(), nullptr, &system, 1));
}

} // namespace

} // namespace tkraid::testing
