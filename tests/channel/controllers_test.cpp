// Controller enumeration in both filter modes, handle closing and the status
// word's meanings.
#include <gtest/gtest.h>

#include <set>

#include "channel/commands.h"
#include "support/fake_device.h"

namespace tkraid::testing {
namespace {

using testing::FakeDevice;

std::set<int> AllPorts() {
    std::set<int> ports;
    for (int p = 0; p < 32; ++p) {
        ports.insert(p);
    }
    return ports;
}

// Answers the status command per port: ports in `noTool` have bit 0x10000 set.
void StatusPerPort(FakeDevice &fake, std::set<int> noTool) {
    // The handler runs long after this function has returned, so it holds its own copy of the port
    // set. The device is held by reference, as the handler belongs to it.
    fake.OnCommand(kCodeGetControllerStatus, [&fake, noTool](ControllerHandle h, uint8_t *b) {
        for (int p : noTool) {
            if (fake.PortHandle(p) == h) {
                // The status word is the first payload word, right behind the 28 header bytes. Bit
                // 0x4 is set as well, so the filter has to test the one bit and not compare the
                // whole word.
                PutU32(b + 28, kStatusNoRaidTool | 0x4);
            }
        }
        // The command succeeds for ports outside the set too; their reply is left as it was.
        return true;
    });
}

TEST(Enumeration, NoControllerGivesZeroInBothModes) {
    for (int filter : {0, 1}) {
        FakeDevice fake;
        fake.SetPorts({});
        ControllerHandle handles[32] = {};
        // A value the call could not produce, so 0 afterwards proves that it was stored.
        int count = 99;
        EXPECT_EQ(0, GetAllRaidDeviceHandle(handles, &count, filter));
        EXPECT_EQ(0, count);
    }
}

// Port 4 opens but refuses the probe. It must leave no gap in the array, so port 7 moves up to
// entry 1, and its handle must be closed again, which the set of open ports shows.
TEST(Enumeration, KeepsProbedPortsInOrderAndClosesRefusedOnes) {
    FakeDevice fake;
    fake.SetPorts({1, 4, 7, 30});
    fake.SetProbeRefused(4);
    ControllerHandle handles[32] = {};
    // Starts at 0 and three handles still come back: the count is not read as a capacity, so the
    // caller's array has to have room for every port that may answer.
    int count = 0;
    EXPECT_EQ(1, GetAllRaidDeviceHandle(handles, &count, 0));
    ASSERT_EQ(3, count);
    EXPECT_EQ(fake.PortHandle(1), handles[0]);
    EXPECT_EQ(fake.PortHandle(7), handles[1]);
    EXPECT_EQ(fake.PortHandle(30), handles[2]);
    EXPECT_EQ((std::set<int>{1, 7, 30}), fake.OpenPorts());
    EXPECT_EQ(1, CloseRaidHandle(handles, count));
    EXPECT_TRUE(fake.OpenPorts().empty());
}

TEST(Enumeration, WithoutAnArrayCountsAndLeavesNothingOpen) {
    for (int filter : {0, 1}) {
        FakeDevice fake;
        fake.SetPorts({0, 2, 5});
        fake.SetProbeRefused(2);
        // With a null array the call only counts: of ports 0, 2 and 5, port 2 refuses the probe,
        // which leaves 2. Nobody receives the handles, so the call has to close them itself.
        int count = 0;
        EXPECT_EQ(1, GetAllRaidDeviceHandle(nullptr, &count, filter));
        EXPECT_EQ(2, count);
        EXPECT_TRUE(fake.OpenPorts().empty());
    }
}

TEST(Enumeration, AllThirtyTwoPortsAnswer) {
    FakeDevice fake;
    fake.SetPorts(AllPorts());
    ControllerHandle handles[32] = {};
    int count = 0;
    EXPECT_EQ(1, GetAllRaidDeviceHandle(handles, &count, 1));
    EXPECT_EQ(32, count);
    EXPECT_EQ(fake.PortHandle(31), handles[31]);
    CloseRaidHandle(handles, count);
    EXPECT_TRUE(fake.OpenPorts().empty());
}

// The filter works on controllers that passed the probe. Port 1 is closed and left out, and port 2
// takes entry 1.
TEST(Enumeration, FilterDropsControllersWithoutTheRaidTool) {
    FakeDevice fake;
    fake.SetPorts({0, 1, 2});
    StatusPerPort(fake, {1});
    ControllerHandle handles[32] = {};
    int count = 0;
    EXPECT_EQ(1, GetAllRaidDeviceHandle(handles, &count, 1));
    ASSERT_EQ(2, count);
    EXPECT_EQ(fake.PortHandle(0), handles[0]);
    EXPECT_EQ(fake.PortHandle(2), handles[1]);
    EXPECT_EQ((std::set<int>{0, 2}), fake.OpenPorts());
    CloseRaidHandle(handles, count);
}

// The answer 1 says that controllers were found, not that any were kept, so callers must look at
// the count as well. With no controller at all the answer is 0.
TEST(Enumeration, FilterWithNoSupportingControllerStillAnswersOne) {
    FakeDevice fake;
    fake.SetPorts({3, 9});
    StatusPerPort(fake, {3, 9});
    ControllerHandle handles[32] = {};
    int count = 7;
    EXPECT_EQ(1, GetAllRaidDeviceHandle(handles, &count, 1));
    EXPECT_EQ(0, count);
    EXPECT_TRUE(fake.OpenPorts().empty());
}

TEST(CloseRaidHandle, SkipsNullEntriesAndAnswersTheLastClose) {
    FakeDevice fake;
    fake.SetPorts({0, 1});
    ControllerHandle handles[32] = {};
    int count = 0;
    GetAllRaidDeviceHandle(handles, &count, 0);
    // Null entries between and after the handles: the answer must come from the last handle really
    // closed, not from the null that ends the list.
    ControllerHandle list[4] = {handles[0], nullptr, handles[1], nullptr};
    EXPECT_EQ(1, CloseRaidHandle(list, 4));
    EXPECT_EQ(2, fake.CloseCalls());
    EXPECT_EQ(fake.PortHandle(0), list[0]) << "entries are not cleared";
    // Because the entries are not cleared, the second call passes the same two handles again and
    // both closes fail. That makes four close calls; the empty list and the list of nulls add
    // none.
    EXPECT_EQ(0, CloseRaidHandle(list, 4)) << "a second close fails";
    EXPECT_EQ(0, CloseRaidHandle(list, 0));
    ControllerHandle none[2] = {};
    EXPECT_EQ(0, CloseRaidHandle(none, 2));
    EXPECT_EQ(4, fake.CloseCalls());
}

TEST(StatusWord, WindowStatusAndRaidToolSupport) {
    struct Case {
        uint32_t status;
        int window;
        uint32_t value;
        int tool;
    };
    // Bit 0x4 gives the window answer 4, and bit 0x8 is passed on as the value only when 0x4 is
    // set too: 0x0C gives 4 and 8, but 0x08 alone gives 0 and 0. Bit 0x10000 means no RAID tool,
    // whatever the other bits are.
    const Case cases[] = {
        {0x0C, 4, 8, 1}, {0x08, 0, 0, 1}, {0x04, 4, 0, 1}, {0x10000, 0, 0, 0}, {0x1FFFF, 4, 8, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        FakeDevice fake;
        fake.AnswerStatus(c.status);
        uint32_t value = 0xDEAD;
        EXPECT_EQ(c.window, GetWindowStatus(fake.Handle(), &value));
        EXPECT_EQ(c.value, value);
        EXPECT_EQ(c.tool, IsSupportRaidTool(fake.Handle()));
        EXPECT_EQ(c.status, GetControllerStatus(fake.Handle()));
    }
}

// Support is the absence of a bit, so a status of zero after a failed command reads as a
// controller that supports the tool. IsSupportRaidTool alone cannot tell the two apart.
TEST(StatusWord, FailedStatusCommandReadsAsZero) {
    FakeDevice fake;
    fake.Answer(kCodeGetControllerStatus, false);
    uint32_t value = 0xDEAD;
    EXPECT_EQ(0, GetWindowStatus(fake.Handle(), &value));
    EXPECT_EQ(0u, value);
    EXPECT_EQ(1, IsSupportRaidTool(fake.Handle()));
}

} // namespace
} // namespace tkraid::testing
