// Telling the operating-system disk: the registry's signature for the system
// drive against sector 0 of member disks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <unistd.h>

#include "channel/commands.h"
#include "status/osdisk.h"
#include "support/create_fake_driver.h"
#include "support/machine_fixture.h"

namespace tkraid::testing {
namespace {

namespace fs = std::filesystem;
using testing::MakeDisk;
using testing::MakeSingle;
using testing::SectorWithSignature;

// Four different bytes, so a mix-up in byte order shows: reversed, the value would be 0x4D3C2B1A.
constexpr uint32_t kSystemSignature = 0x1A2B3C4D;

// A machine directory holding only what the signature lookup reads.
class HostFiles {
public:
    // Starts with C: as the system drive but writes no registry value, so a test calls Mounted or
    // MbrValue before it expects a signature.
    HostFiles() { WindowsDirectory("C:\\WINDOWS"); }
    void WindowsDirectory(const std::string &directory) {
        // TOML takes a single-quoted string literally, so the backslash in C:\WINDOWS needs no
        // escaping here.
        files_.WriteFile("machine.toml", "windows_directory = '" + directory + "'\n");
    }
    void NoWindowsDirectory() { files_.WriteFile("machine.toml", "\n"); }
    // The MountedDevices value of drive `drive` with these bytes.
    void Mounted(const std::string &drive, const std::vector<uint8_t> &bytes) {
        std::ostringstream reg;
        // The registry text holds this one drive's value and no other. Export files double the
        // backslashes inside quotes, so the value name \DosDevices\C: is written
        // "\\DosDevices\\C:", and the C++ literal doubles them once more.
        reg << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n"
            << "\"\\\\DosDevices\\\\" << drive << "\"=hex:";
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Room for two hex digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            // The comma goes before each byte but the first, so an empty vector leaves a bare
            // "hex:", which is the empty value that the failure cases rely on.
            reg << (i ? "," : "") << hex;
        }
        reg << "\n";
        files_.WriteFile("registry.reg", reg.str());
    }
    // Builds the 12-byte value of an MBR partition: the disk signature, low byte first, then the
    // partition's byte offset in eight bytes. 0x1A2B3C4D on C: gives
    // 4d,3c,2b,1a,00,7e,00,00,00,00,00,00.
    void MbrValue(const std::string &drive, uint32_t signature) {
        std::vector<uint8_t> bytes = {0, 0x7E, 0, 0, 0, 0, 0, 0}; // offset 32256
        bytes.insert(bytes.begin(),
                     {static_cast<uint8_t>(signature), static_cast<uint8_t>(signature >> 8),
                      static_cast<uint8_t>(signature >> 16),
                      static_cast<uint8_t>(signature >> 24)});
        Mounted(drive, bytes);
    }

private:
    MachineFixture files_;
};

TEST(OSDiskSignature, ReadsTheSystemDrivesValue) {
    HostFiles host;
    host.MbrValue("C:", kSystemSignature);
    uint32_t signature = 0;
    EXPECT_EQ(GetOSDiskSignature(&signature), 1);
    EXPECT_EQ(signature, kSystemSignature);

    // The drive letter comes from the Windows directory.
    host.WindowsDirectory("D:\\WINNT");
    // The registry still holds a value for C: alone, so the lookup for D: finds nothing.
    EXPECT_EQ(GetOSDiskSignature(&signature), 0);
    host.MbrValue("D:", 0x99);
    EXPECT_EQ(GetOSDiskSignature(&signature), 1);
    EXPECT_EQ(signature, 0x99u);
}

TEST(OSDiskSignature, GptValueGivesItsFirstFourBytes) {
    HostFiles host;
    // The text has no zero byte, so the string keeps all 24 bytes: the eight of "DMIO:ID:" and a
    // 16-byte identifier.
    std::string text = "DMIO:ID:\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
    host.Mounted("C:", std::vector<uint8_t>(text.begin(), text.end()));
    uint32_t signature = 0;
    EXPECT_EQ(GetOSDiskSignature(&signature), 1);
    EXPECT_EQ(signature, 0x4F494D44u); // "DMIO" little-endian
}

TEST(OSDiskSignature, FailuresWriteNothing) {
    HostFiles host;
    struct Case {
        const char *what;
        std::function<void()> setUp;
    };
    const Case cases[] = {
        {"short value",
         [&] {
             // Three bytes, one short of a signature.
             host.Mounted("C:", {0x4D, 0x3C, 0x2B});
         }},
        {"empty value", [&] { host.Mounted("C:", {}); }},
        {"value over 256 bytes", [&] { host.Mounted("C:", std::vector<uint8_t>(257, 1)); }},
        {"no windows directory",
         [&] {
             // The registry value is valid here, so the missing directory alone makes the lookup
             // fail.
             host.MbrValue("C:", kSystemSignature);
             host.NoWindowsDirectory();
         }},
    };
    for (const Case &c : cases) {
        // Put back before each case, so that a case which removes the directory can't affect one
        // added after it.
        host.WindowsDirectory("C:\\WINDOWS");
        c.setUp();
        // A marker that none of the cases could yield; finding it unchanged shows that a failed
        // lookup leaves the caller's variable alone.
        uint32_t signature = 0xDEAD;
        EXPECT_EQ(GetOSDiskSignature(&signature), 0) << c.what;
        EXPECT_EQ(signature, 0xDEADu) << c.what;
    }
    host.WindowsDirectory("C:\\WINDOWS");
    host.Mounted("C:", std::vector<uint8_t>(256, 1)); // exactly the buffer
    uint32_t signature = 0;
    EXPECT_EQ(GetOSDiskSignature(&signature), 1);
    EXPECT_EQ(signature, 0x01010101u);
}

// Checks arrays against a signature held in memory, with the fake driver answering sector reads.
// Its sectors are keyed by array id and slot, not by disk id, and its log of reads shows which
// slots were tried and in what order.
class ArraySignature : public ::testing::Test {
protected:
    testing::FakeCreateDriverScope scope;
    // Bound to the driver inside scope, so it must stay declared after scope.
    testing::FakeCreateDriver &fake = scope.driver;
    uint32_t signature = kSystemSignature;

    // Makes array 5 with the given disks in slot order; 0xFF stands for an empty slot. The list
    // must not be empty, as its first entry is read before the count is set.
    DiskArrayInfo Array(uint8_t type, std::vector<uint8_t> members, uint8_t state) {
        DiskArrayInfo a = MakeSingle(5, members[0], "A");
        a.RaidType = type;
        a.State = state;
        a.MemberCount = static_cast<uint8_t>(members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            a.MemberDiskIds[i] = members[i];
        }
        return a;
    }
    // Array id 5 matches what Array() builds; an array with another id would not see this sector.
    void SystemOn(uint8_t slot) { fake.sectors[{5, slot}] = SectorWithSignature(signature); }
    void OtherOn(uint8_t slot) { fake.sectors[{5, slot}] = SectorWithSignature(0x1234); }
    using Reads = std::vector<std::pair<uint8_t, uint8_t>>;
};

TEST_F(ArraySignature, OneMemberAndHealthyArraysAreReadThroughSlot0Only) {
    SystemOn(0);
    SystemOn(1);
    DiskArrayInfo single = Array(TKRAID_TYPE_SINGLE, {3}, 0);
    EXPECT_EQ(IsOSSignatureOnDiskArray(nullptr, &single, &signature), 1);
    DiskArrayInfo stripe = Array(TKRAID_TYPE_RAID0, {3, 4}, 1);
    EXPECT_EQ(IsOSSignatureOnDiskArray(nullptr, &stripe, &signature), 1);
    // One read for each of the two calls: slot 1 carries the signature too, but is never asked.
    EXPECT_EQ(fake.reads, (Reads{{5, 0}, {5, 0}}));

    // Slot 0 of a one-member array is read even when marked empty.
    fake.reads.clear();
    OtherOn(0);
    single.MemberDiskIds[0] = 0xFF;
    EXPECT_EQ(IsOSSignatureOnDiskArray(nullptr, &single, &signature), 0);
    // Slot 1 still holds the system's signature from above, so the answer 0 shows that a healthy
    // mirror is judged by slot 0 alone.
    DiskArrayInfo healthyMirror = Array(TKRAID_TYPE_RAID1, {3, 4}, 1);
    EXPECT_EQ(IsOSSignatureOnDiskArray(nullptr, &healthyMirror, &signature), 0);
    EXPECT_EQ(fake.reads, (Reads{{5, 0}, {5, 0}}));

    // The read sends one sector from sector 0 of that slot.
    EXPECT_EQ(fake.timeouts.back(), kCommandTimeout);
}

TEST_F(ArraySignature, StripesAndConcatenationsNotHealthyAreNeverReported) {
    // A read of slot 0 would match, so the answer 0 and the empty log together show that type and
    // state decide before any I/O.
    SystemOn(0);
    for (uint8_t type : {uint8_t{0}, uint8_t{3}, uint8_t{4}}) {
        DiskArrayInfo a = Array(type, {3, 4, 6}, 3);
        EXPECT_EQ(IsOSSignatureOnDiskArray(nullptr, &a, &signature), 0);
    }
    EXPECT_TRUE(fake.reads.empty());
}

TEST_F(ArraySignature, MirrorTriesSlots0And1Only) {
    SystemOn(1);
    SystemOn(2);
    // Slot 0 is marked empty and is passed over without a read, unlike slot 0 of a one-member
    // array.
    DiskArrayInfo mirror = Array(TKRAID_TYPE_RAID1, {0xFF, 4}, 3);
    EXPECT_EQ(IsOSSignatureOnDiskArray(nullptr, &mirror, &signature), 1);
    EXPECT_EQ(fake.reads, (Reads{{5, 1}}));

    // A failed read of slot 0 still lets slot 1 answer.
    fake.reads.clear();
    // Slot 0 names disk 3 here, so it is read, but the fake has no sector for it and the search
    // moves on to slot 1.
    DiskArrayInfo ten = Array(TKRAID_TYPE_RAID10, {3, 4, 6, 7}, 4);
    EXPECT_EQ(IsOSSignatureOnDiskArray(nullptr, &ten, &signature), 1);
    EXPECT_EQ(fake.reads, (Reads{{5, 0}, {5, 1}}));

    // The system on slot 2 of a RAID 10 is not looked for.
    fake.sectors.erase({5, 1});
    fake.reads.clear();
    EXPECT_EQ(IsOSSignatureOnDiskArray(nullptr, &ten, &signature), 0);
    EXPECT_EQ(fake.reads, (Reads{{5, 0}, {5, 1}}));
}

TEST_F(ArraySignature, PhysicalDiskIsTestedThroughItsOneMemberEntry) {
    HostFiles host;
    host.MbrValue("C:", kSystemSignature);
    SystemOn(0);
    PhysicalDiskInfo disk = MakeDisk(3, 9000);
    // All three arrays have id 5 and so share the sector set by SystemOn(0); what tells them apart
    // is the name and the number of members.
    DiskArrayInfo unnamed = MakeSingle(5, 3, "");
    DiskArrayInfo pair = Array(TKRAID_TYPE_RAID1, {3, 4}, 1);
    DiskArrayInfo single = MakeSingle(5, 3);
    DiskArrayInfo lists[] = {unnamed, pair, single};
    // With a count of 2 the search sees the unnamed array and the pair, neither of which
    // qualifies, so nothing is read. The count of 3 below brings in the named single array.
    EXPECT_EQ(IsOSPhysicalDisk(nullptr, &disk, lists, 2), 0);
    EXPECT_TRUE(fake.reads.empty());
    EXPECT_EQ(IsOSPhysicalDisk(nullptr, &disk, lists, 3), 1);
    // Disk 4 appears in the pair alone and has no one-member entry to be tested through.
    disk.DiskId = 4;
    EXPECT_EQ(IsOSPhysicalDisk(nullptr, &disk, lists, 3), 0);

    // The exported form checks whatever array it is given, named or not.
    EXPECT_EQ(IsOSInstalledDisk(nullptr, &unnamed), 1);
    // Two bytes are too few for a signature. IsOSInstalledDisk is given none by its caller, so it
    // depends on this lookup.
    host.Mounted("C:", {1, 2});
    EXPECT_EQ(IsOSInstalledDisk(nullptr, &unnamed), 0);
    EXPECT_EQ(IsOSPhysicalDisk(nullptr, &disk, lists, 3), 0);
}

TEST_F(ArraySignature, SystemDiskIsLeftOutOfTheCandidatesUnlessAskedFor) {
    HostFiles host;
    host.MbrValue("C:", kSystemSignature);
    fake.disks = {MakeDisk(0, 9000), MakeDisk(1, 9000)};
    // Disk 0 is behind array 5, which gets the system's signature, and disk 1 behind array 6,
    // which gets a different one.
    fake.arrays = {MakeSingle(5, 0), MakeSingle(6, 1)};
    SystemOn(0);
    fake.sectors[{6, 0}] = SectorWithSignature(0x4444);
    uint8_t types[4] = {};
    EXPECT_EQ(GetSupportedRaidType(nullptr, 2, types, nullptr, nullptr), 3);
    EXPECT_EQ(types[2], TKRAID_TYPE_JBOD);
    EXPECT_EQ(GetSupportedRaidType(nullptr, 1, nullptr, nullptr, nullptr), 0);
    FreeSpaceInfo free[2];
    EXPECT_EQ(GetAvailableNonRaidDisksAndNonOSDisks(nullptr, free, nullptr, nullptr, nullptr, 0),
              1);
    EXPECT_EQ(free[0].DiskId, 1);

    // Without a signature no disk counts as the system's.
    host.Mounted("C:", {});
    // With no output array passed, the returned count is all there is to check: both disks are now
    // offered.
    EXPECT_EQ(GetAvailableNonRaidDisksAndNonOSDisks(nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              2);
}

} // namespace
} // namespace tkraid::testing
