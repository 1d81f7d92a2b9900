// The Linux stand-ins for the Windows services the channel and its users need.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "channel/commands.h"
#include "platform/platform.h"
#include "support/machine_fixture.h"

namespace tkraid::testing {

// The names of what is tested, used unqualified as in its own code.
using namespace tkraid::platform;

namespace {

TEST(Random, SameSequenceAsTheWindowsRuntime) {
    SeedRandom(1);
    // The Windows runtime multiplies the state by 214013, adds 2531011 and returns bits 16 to 30.
    // Seed 1 gives 2745024, and 2745024 / 65536 is 41, the first value here.
    const int expected[] = {41, 18467, 6334, 26500, 19169};
    for (int value : expected) {
        EXPECT_EQ(value, NextRandom());
    }
    SeedRandom(12345);
    int first = NextRandom();
    SeedRandom(12345);
    EXPECT_EQ(first, NextRandom()) << "a seed replays its sequence";
    // The result has 15 bits, so 32767 is the highest value.
    for (int i = 0; i < 1000; ++i) {
        int v = NextRandom();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
}

// The generator's state belongs to the thread: the seed 99 set here does not reach the new thread,
// which begins with 41, the first value of seed 1. The join comes before the read of the result,
// so the two threads do not race.
TEST(Random, EachThreadStartsFromTheDefaultSeed) {
    SeedRandom(99);
    int other = 0;
    std::thread([&other] { other = NextRandom(); }).join();
    EXPECT_EQ(41, other);
}

TEST(MessageBox, OneLineOnStandardErrorAnsweredOk) {
    ::testing::internal::CaptureStderr();
    int button = ShowMessageBox("This disk array is synchronous and need not be rebuilt!", "Fail",
                                kMessageBoxOk);
    EXPECT_EQ("Fail: This disk array is synchronous and need not be rebuilt!\n",
              ::testing::internal::GetCapturedStderr());
    // 1 is the Windows answer for the OK button, given without waiting for anyone.
    EXPECT_EQ(1, button);
}

TEST(Devices, MalformedNamesDoNotOpen) {
    for (const char *name :
         {"", "\\\\.\\Scsi", "\\\\.\\Scsi:", "\\\\.\\Scsi32:", "\\\\.\\Scsi-1:", "\\\\.\\Scsi01:",
          "\\\\.\\Scsi1", "\\\\.\\Scsi1:x", "\\\\.\\scsi1:", "Scsi1:", "\\\\.\\Scsi100:"}) {
        EXPECT_EQ(kInvalidDevice, OpenDevice(name)) << name;
    }
    EXPECT_EQ(kInvalidDevice, OpenDevice(nullptr));
}

TEST(Devices, UnknownHandlesAreRefused) {
    // The address of a local variable stands for a handle that OpenDevice never gave out. It has
    // to be recognised as unknown before anything behind it is used.
    int notADevice = 0;
    uint8_t buffer[16] = {};
    // Preset to 7, because a refused request must still store a byte count of 0.
    uint32_t returned = 7;
    EXPECT_FALSE(DeviceControl(&notADevice, 0x4D008, buffer, 16, buffer, 16, &returned));
    EXPECT_EQ(0u, returned);
    EXPECT_EQ(0, CloseDevice(&notADevice));
    EXPECT_EQ(0, CloseDevice(kInvalidDevice));
}

std::vector<tkraid::testing::FixtureDisk> OneDisk() {
    return std::vector<tkraid::testing::FixtureDisk>(1);
}

TEST(Devices, PortsOfTheMachineOpenAndAnswer) {
    tkraid::testing::MachineFixture machine(OneDisk());
    DeviceHandle device = OpenDevice("\\\\.\\Scsi0:");
    ASSERT_NE(kInvalidDevice, device);
    EXPECT_EQ(kInvalidDevice, OpenDevice("\\\\.\\Scsi1:")) << "no controller on port 1";

    auto buffer = MakeCommandBuffer();
    uint32_t returned = 0;
    // Shows that the handle works, so the refusal that follows can only be due to the control
    // code.
    EXPECT_TRUE(IssueRaidCommand(device, *buffer, kCodeProbeController));
    EXPECT_FALSE(DeviceControl(device, 0x12345, buffer->bytes, kCommandBufferLength, buffer->bytes,
                               kCommandBufferLength, &returned))
        << "not the miniport request";
    EXPECT_EQ(1, CloseDevice(device));
    // The handle's value is unchanged after the close, so the refusal depends on a record of which
    // devices are open.
    EXPECT_EQ(0, CloseDevice(device)) << "a closed handle is refused";
    EXPECT_FALSE(DeviceControl(device, kIoctlScsiMiniport, buffer->bytes, kCommandBufferLength,
                               buffer->bytes, kCommandBufferLength, &returned));
}

// Each test gets a fixture of its own and so a fresh machine; values set by one test do not reach
// the next.
class Registry : public ::testing::Test {
protected:
    static constexpr const char *kKey = "SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private";
    tkraid::testing::MachineFixture machine{OneDisk()};
};

TEST_F(Registry, OutcomesLikeWindows) {
    machine.SetRegistryDword(kKey, "UseBigUnCache", 1);
    RegistryKey key = nullptr;
    EXPECT_EQ(kRegistryNotFound, OpenLocalMachineKey("SYSTEM\\NoSuchKey", kKeyRead, &key));
    ASSERT_EQ(kRegistrySuccess, OpenLocalMachineKey(kKey, kKeyQueryValue, &key));

    uint32_t value = 0;
    uint32_t type = 0;
    // The size goes both ways: the room in the buffer on the way in, the size of the value on the
    // way out. It is set again before each query, as the call before may have changed it.
    uint32_t size = sizeof value;
    EXPECT_EQ(kRegistrySuccess, QueryRegistryValue(key, "UseBigUnCache", &type, &value, &size));
    // 4 is REG_DWORD.
    EXPECT_EQ(4u, type);
    EXPECT_EQ(4u, size);
    EXPECT_EQ(1u, value);

    size = sizeof value;
    EXPECT_EQ(kRegistryNotFound,
              QueryRegistryValue(key, "DisableRemoveRaid", &type, &value, &size));

    // Two bytes of room for a four-byte value: the query fails but reports the 4 bytes needed, so
    // a caller can try again with a larger buffer. The type pointer may be null.
    uint16_t small = 0;
    size = sizeof small;
    EXPECT_EQ(kRegistryMoreData, QueryRegistryValue(key, "UseBigUnCache", nullptr, &small, &size));
    EXPECT_EQ(4u, size) << "the size needed";

    machine.SetRegistryDword(kKey, "UseBigUnCache", 7); // read again at each call
    size = sizeof value;
    // The key was opened before the value changed and still gives 7, so an open key holds no copy
    // of its values.
    EXPECT_EQ(kRegistrySuccess, QueryRegistryValue(key, "UseBigUnCache", nullptr, &value, &size));
    EXPECT_EQ(7u, value);
    CloseRegistryKey(key);
}

TEST_F(Registry, WindowsDirectoryFromTheMachine) {
    char buffer[64];
    machine.Machine().windowsDirectory.reset();
    // A change to the machine object counts only once it is saved.
    machine.Save();
    EXPECT_EQ(0u, GetWindowsDirectory(buffer, sizeof buffer)) << "absent: the call fails";
    machine.Machine().windowsDirectory = "C:\\WINNT";
    machine.Save();
    // The result has two meanings. On success it is the length without the terminator, 8 for
    // "C:\WINNT". A buffer of 8 has no room for the terminator, so the call answers 9, the size
    // needed. A caller must compare the result with its buffer size.
    EXPECT_EQ(8u, GetWindowsDirectory(buffer, sizeof buffer));
    EXPECT_STREQ("C:\\WINNT", buffer);
    EXPECT_EQ(9u, GetWindowsDirectory(buffer, 8)) << "too small: the size needed";
}

} // namespace
} // namespace tkraid::testing
