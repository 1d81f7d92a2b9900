// A controller kept open between commands sees every change made behind its
// back: metadata sectors written by another process, and machine.toml
// replaced, rewritten in place or removed.
#include "emulator_support.h"
#include "files.h"
#include "port.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tkraid::testing {
namespace {

uint32_t Status(tkemu::Port &port) {
    Buffer buffer;
    return Send(port, 0x1B0562, buffer) ? buffer.Get32(0) : 0xFFFFFFFFu;
}

TEST(EmulatorFreshness, MetadataWrittenElsewhereIsSeenByTheNextCommand) {
    MachineFixture machine(3);
    auto port = machine.Open();
    ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 2048)));
    ASSERT_EQ(Arrays(*port).size(), 2u); // the mirror and disk 2
    ASSERT_TRUE(SetState(*port, 0, 10)); // a resync task: block commands are taken
    ASSERT_TRUE(Block(*port, 0x1B0563, 0, 0, 1, 0, 0, 32, 4));

    // Another process turns both members into plain disks.
    const uint8_t zero[512] = {};
    machine.WriteMetadataBytes(0, zero, sizeof zero);
    machine.WriteMetadataBytes(1, zero, sizeof zero);
    EXPECT_FALSE(Block(*port, 0x1B0563, 0, 0, 1, 32, 32, 32, 4));
    auto arrays = Arrays(*port);
    ASSERT_EQ(arrays.size(), 3u);
    for (const DiskArrayInfo &a : arrays) {
        EXPECT_EQ(a.RaidType, 6);
    }

    // A second controller object of this process makes an array again.
    auto other = machine.Open();
    ASSERT_TRUE(Create(*other, MakeDef(1, {1, 2}, 2048)));
    arrays = Arrays(*port);
    ASSERT_EQ(arrays.size(), 2u);
    EXPECT_EQ(arrays[0].RaidType, 1);
    EXPECT_EQ(arrays[0].MemberDiskIds[0], 1);
}

TEST(EmulatorFreshness, MachineFileChangesAreSeenByTheNextCommand) {
    MachineFixture machine(2);
    auto port = machine.Open();
    ASSERT_EQ(Status(*port), 0u);

    machine.Machine().controllers[0].status = 7; // replaced by a rename
    machine.Save();
    EXPECT_EQ(Status(*port), 7u);

    std::string text;
    ASSERT_TRUE(tkemu::ReadWholeFile(machine.Dir() + "/machine.toml", &text, nullptr));
    const std::string from = "status = 7", to = "status = 12345";
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), to);
    std::ofstream(machine.Dir() + "/machine.toml", std::ios::trunc) << text; // in place
    EXPECT_EQ(Status(*port), 12345u);

    machine.Machine().controllers[0].disks[1].present = false;
    machine.Save();
    EXPECT_EQ(Disks(*port)[1].CapacitySectors, 0u);

    std::remove((machine.Dir() + "/machine.toml").c_str());
    Buffer buffer;
    EXPECT_FALSE(Send(*port, 0x1B0562, buffer));
    EXPECT_FALSE(Send(*port, 0x1B0550, buffer));
}

// registry.reg is read from a cache while it stays the same: a rewrite in
// place (same size, likely within one tick of the file clock), a replacement
// and a removal are each seen by the next query.
TEST(EmulatorFreshness, RegistryChangesAreSeenByTheNextQuery) {
    MachineFixture machine(1);
    const std::string key = "SYSTEM\\Settings";
    const auto file = [](int value) {
        return "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Settings]"
               "\r\n\"Value\"=dword:0000000" +
               std::to_string(value) + "\r\n";
    };
    const auto value = [&]() -> int {
        tkemu::RegistryValue read;
        if (tkemu::ReadRegistryValue(machine.Dir(), key, "Value", &read) != 0 ||
            read.data.size() != 4) {
            return -1;
        }
        return read.data[0];
    };
    machine.WriteFile("registry.reg", file(1));
    ASSERT_EQ(value(), 1);
    machine.WriteFile("registry.reg", file(2)); // in place
    EXPECT_EQ(value(), 2);
    std::string error;
    ASSERT_TRUE(tkemu::ReplaceFile(machine.Dir() + "/registry.reg", file(3), &error)) << error;
    EXPECT_EQ(value(), 3);
    std::remove((machine.Dir() + "/registry.reg").c_str());
    EXPECT_EQ(value(), -1);
}

// A forked child shares nothing of the parent's watch: a change that the
// child makes and sees is still seen by the parent afterwards.
TEST(EmulatorFreshness, ChangesAreSeenByAParentAndItsForkedChild) {
    MachineFixture machine(2);
    auto port = machine.Open();
    ASSERT_EQ(Status(*port), 0u);
    const pid_t child = ::fork();
    if (child == 0) {
        bool ok = Status(*port) == 0;
        machine.Machine().controllers[0].status = 7;
        machine.Save();
        ok = ok && Status(*port) == 7;
        ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw a stale status";
    EXPECT_EQ(Status(*port), 7u);
}

// The machine directory moved away and another put at its path: commands go
// by the path.
TEST(EmulatorFreshness, DirectoryPutInPlaceOfTheMachineIsSeen) {
    MachineFixture machine(2);
    auto port = machine.Open();
    ASSERT_EQ(Status(*port), 0u);
    const std::string moved = machine.Dir() + ".moved";
    std::filesystem::rename(machine.Dir(), moved);
    std::filesystem::copy(moved, machine.Dir(), std::filesystem::copy_options::recursive);
    machine.Machine().controllers[0].status = 9;
    machine.Save();
    EXPECT_EQ(Status(*port), 9u);
    std::filesystem::remove_all(moved);
}

} // namespace

} // namespace tkraid::testing
