// tkraid-lab on the emulated hardware: the machine it makes and the changes
// of disks, status word and registry, as the files and the controller show.
#include "emulator/emulator_support.h"
#include "lab_fixture.h"
#include "port.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

namespace tkraid::testing {
namespace {

// The same machine is looked at three ways, and all must agree: the description that LoadMachine
// reads, the image and registry files on disk, and the disk list that the driver port reports.
TEST_F(LabTest, InitMakesTheMachineThatShowDescribes) {
    auto machine = Machine();
    ASSERT_EQ(machine->controllers.size(), 1u);
    const auto &controller = machine->controllers[0];
    ASSERT_EQ(controller.disks.size(), 4u);
    for (int d = 0; d < 4; ++d) {
        // The fixture asks for "1M" per disk, which is 1 << 20 = 1048576 bytes. In sectors of 512
        // bytes that makes the 2048 that show prints below.
        EXPECT_EQ(std::filesystem::file_size(Image(d)), 1u << 20) << d;
        EXPECT_TRUE(controller.disks[d].present);
        EXPECT_FALSE(controller.disks[d].serial.empty());
    }
    EXPECT_TRUE(std::filesystem::exists(dir + "/registry.reg"));
    EXPECT_EQ(tkraid::testing::Disks(Port()).size(), 4u);

    auto shown = Lab({"show"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("controller 0 status 0x0"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("disk 3"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("2048 sectors"), std::string::npos) << shown.out;

    // Two controllers of two disks each.
    const std::string other = Scratch("two");
    // The last argument keeps --machine out, because init takes the new directory as its own
    // argument. The fixture's machine plays no part in this step.
    auto made = Lab({"init", other, "--controllers", "2", "--disks", "2", "--size", "64K"}, false);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::string error;
    auto two = tkemu::LoadMachine(other, &error);
    ASSERT_TRUE(two) << error;
    ASSERT_EQ(two->controllers.size(), 2u);
    EXPECT_EQ(two->controllers[1].port, 1);
    EXPECT_EQ(two->controllers[1].disks.size(), 2u);

    // Eight disks: a master and a slave on each of the four channels, never
    // two disks at one position.
    const std::string eight = Scratch("eight");
    ASSERT_EQ(Lab({"init", eight, "--disks", "8", "--size", "64K"}, false).exitCode, 0);
    auto full = tkemu::LoadMachine(eight, &error);
    ASSERT_TRUE(full) << error;
    // A set drops duplicates, so eight insertions leave eight entries only if no two disks share a
    // channel and priority. With priorities 0 and 1 alone, that takes at least four channels.
    std::set<std::pair<int, int>> positions;
    for (const auto &disk : full->controllers[0].disks) {
        EXPECT_LE(disk.priority, 1) << disk.image;
        positions.insert({disk.channel, disk.priority});
    }
    EXPECT_EQ(positions.size(), 8u);
}

TEST_F(LabTest, UnplugPlugAndFailChangeWhatTheControllerSees) {
    ASSERT_EQ(Lab({"unplug", "2"}).exitCode, 0);
    EXPECT_FALSE(Machine()->controllers[0].disks[2].present);
    // An unplugged disk keeps its place in the list, so index 2 stays valid and only the capacity
    // drops to 0. Port() opens the port here and keeps it, so the later reads show that an open
    // port notices changes made by separate tkraid-lab runs.
    EXPECT_EQ(tkraid::testing::Disks(Port())[2].CapacitySectors, 0u);
    EXPECT_NE(Lab({"show"}).out.find("unplugged"), std::string::npos);

    ASSERT_EQ(Lab({"plug", "2"}).exitCode, 0);
    EXPECT_TRUE(Machine()->controllers[0].disks[2].present);
    EXPECT_EQ(tkraid::testing::Disks(Port())[2].CapacitySectors, 2048u);

    // A failed disk is still listed, but no sector of it can be read.
    ASSERT_EQ(Lab({"fail", "1"}).exitCode, 0);
    EXPECT_TRUE(Machine()->controllers[0].disks[1].failed);
    EXPECT_NE(Lab({"show"}).out.find("failed"), std::string::npos);
    tkraid::testing::Buffer read;
    // The first payload byte is 0x80 plus the disk number: 0x81 reads from the failed disk 1. The
    // same request goes to disk 0 afterwards and must succeed, which shows that the failure came
    // from the disk and not from a malformed request.
    read.Payload()[0] = 0x80 + 1;
    read.Put32(4, 0);
    read.Put32(8, 1);
    EXPECT_FALSE(tkraid::testing::Send(Port(), 0x1B055D, read));
    read.Payload()[0] = 0x80 + 0;
    EXPECT_TRUE(tkraid::testing::Send(Port(), 0x1B055D, read));
}

TEST_F(LabTest, SetStatusIsTheControllersStatusWord) {
    ASSERT_EQ(Lab({"set-status", "0x24"}).exitCode, 0);
    // The word is checked in the stored machine and again as the controller answers it, since
    // either could be right without the other.
    EXPECT_EQ(Machine()->controllers[0].status, 0x24u);
    tkraid::testing::Buffer status;
    ASSERT_TRUE(tkraid::testing::Send(Port(), 0x1B0562, status));
    EXPECT_EQ(status.Get32(0), 0x24u);
}

TEST_F(LabTest, RegistrySetWritesDwordsAndText) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private";
    ASSERT_EQ(Lab({"registry", "set", key + "\\UseBigUnCache", "dword:1"}).exitCode, 0);
    ASSERT_EQ(Lab({"registry", "set", "SOFTWARE\\Test\\Label", "hello"}).exitCode, 0);
    tkemu::RegistryValue value;
    ASSERT_EQ(tkemu::ReadRegistryValue(dir, key, "UseBigUnCache", &value), 0);
    EXPECT_EQ(value.type, 4u);
    // A dword is kept as four bytes, lowest first, so 1 becomes 01 00 00 00.
    EXPECT_EQ(value.data, (std::vector<uint8_t>{1, 0, 0, 0}));
    ASSERT_EQ(tkemu::ReadRegistryValue(dir, "SOFTWARE\\Test", "Label", &value), 0);
    EXPECT_EQ(value.type, 1u);
    // The length 6 takes in the closing NUL of the literal, which the registry stores with the
    // text. Comparing with a plain "hello" of five characters would fail.
    EXPECT_EQ(std::string(value.data.begin(), value.data.end()), std::string("hello", 6));
}

TEST_F(LabTest, OsDiskPutsTheSignatureOnTheDiskAndInTheRegistry) {
    ASSERT_EQ(Lab({"os-disk", "1"}).exitCode, 0);
    const std::string image = tkraid::testing::ReadFile(Image(1));
    ASSERT_GE(image.size(), 512u);
    EXPECT_EQ(static_cast<uint8_t>(image[510]), 0x55);
    EXPECT_EQ(static_cast<uint8_t>(image[511]), 0xAA);
    tkemu::RegistryValue value;
    ASSERT_EQ(tkemu::ReadRegistryValue(dir, "SYSTEM\\MountedDevices", "\\DosDevices\\C:", &value),
              0);
    ASSERT_EQ(value.data.size(), 12u);
    // The first four bytes of the drive's registry value must equal the disk signature, which sits
    // at offset 440 of the first sector.
    EXPECT_EQ(std::string(value.data.begin(), value.data.begin() + 4), image.substr(440, 4));
    // Without this check a signature of zeros in both places would pass the comparison above.
    EXPECT_NE(image.substr(440, 4), std::string(4, '\0'));
    EXPECT_EQ(Machine()->windowsDirectory.value_or(""), "C:\\WINDOWS");
}

TEST_F(LabTest, MachineComesFromTheEnvironmentWithoutMachineOption) {
    tkraid::testing::ProcessOptions options;
    options.env = {{"TKRAID_MACHINE", dir}};
    // Lab() cannot pass an environment, so the process is started directly and TKRAID_MACHINE
    // alone names the machine.
    auto run =
        tkraid::testing::RunProcess(tkraid::testing::TkraidLabBinary(), {"unplug", "3"}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(Machine()->controllers[0].disks[3].present);
}

} // namespace
} // namespace tkraid::testing
