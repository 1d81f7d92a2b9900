// The Linux stand-ins for the Windows services the channel and its users need.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/platform.h"

namespace tkraid::platform {
namespace {

TEST(Random, SameSequenceAsTheWindowsRuntime) {
    SeedRandom(1);
    const int expected[] = {41, 18467, 6334, 26500, 19169};
    for (int value : expected) {
        EXPECT_EQ(value, NextRandom());
    }
    SeedRandom(12345);
    int first = NextRandom();
    SeedRandom(12345);
    EXPECT_EQ(first, NextRandom()) << "a seed replays its sequence";
    for (int i = 0; i < 1000; ++i) {
        int v = NextRandom();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
}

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
    int notADevice = 0;
    uint8_t buffer[16] = {};
    uint32_t returned = 7;
    EXPECT_FALSE(DeviceControl(&notADevice, 0x4D008, buffer, 16, buffer, 16, &returned));
    EXPECT_EQ(0u, returned);
    EXPECT_EQ(0, CloseDevice(&notADevice));
    EXPECT_EQ(0, CloseDevice(kInvalidDevice));
}

} // namespace
} // namespace tkraid::platform
