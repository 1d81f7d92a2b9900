// The machine-wide search for the system disk over emulated controllers.
#include <gtest/gtest.h>

#include "TKRaidAPI.h"
#include "support/machine_fixture.h"

namespace tkraid::testing {
namespace {

constexpr uint32_t kSystemSignature = 0x0BADCAFE;

TEST(OSOnMachine, SearchSkipsForeignPortsAndFindsTheSystemBehindALaterOne) {
    tkraid::testing::MachineFixture machine(2, 4096);
    machine.MakeSystemDisk(1, kSystemSignature);
    tkemu::ControllerConfig foreign;
    foreign.port = 2;
    foreign.foreign = true;
    machine.Machine().controllers[0].port = 7;
    machine.Machine().controllers.insert(machine.Machine().controllers.begin(), foreign);
    machine.Save();
    EXPECT_EQ(IsOSOnTalveskDisk(), 1);

    // With the system disk taken out of the machine nothing matches.
    machine.Machine().controllers.back().disks.pop_back();
    machine.Save();
    EXPECT_EQ(IsOSOnTalveskDisk(), 0);
}

TEST(OSOnMachine, NoWindowsDirectoryMeansNoSystemDisk) {
    tkraid::testing::MachineFixture machine(2, 4096);
    machine.MakeSystemDisk(0, kSystemSignature);
    EXPECT_EQ(IsOSOnTalveskDisk(), 1);
    machine.Machine().windowsDirectory.reset();
    machine.Save();
    EXPECT_EQ(IsOSOnTalveskDisk(), 0);
}

} // namespace

} // namespace tkraid::testing
