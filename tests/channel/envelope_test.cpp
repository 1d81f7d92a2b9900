// The request envelope: header bytes, the zero-filled rest and the probe's timeout.
#include <gtest/gtest.h>

#include <cstring>

#include "channel/commands.h"
#include "support/fake_device.h"

namespace tkraid::testing {
namespace {

using testing::FakeDevice;
using testing::RecordedCommand;

// The layout is that of the Windows SCSI miniport request: header length, eight signature bytes,
// timeout, control code, return code, payload length, and the payload from byte 28. The ASSERT on
// the size leaves only this helper; the calling test goes on.
void ExpectHeader(const RecordedCommand &c, uint32_t code, uint32_t timeout) {
    ASSERT_EQ(kCommandBufferLength, c.bytes.size());
    EXPECT_EQ(28u, c.U32(0));
    EXPECT_EQ(0, std::memcmp(c.bytes.data() + 4, "SCSIDISK", 8));
    EXPECT_EQ(timeout, c.Timeout());
    EXPECT_EQ(code, c.ControlCode());
    EXPECT_EQ(0u, c.U32(20)) << "ReturnCode stays zero";
    EXPECT_EQ(65792u, c.U32(24));
}

TEST(Envelope, IssueRaidCommandFillsTheHeaderAndLeavesTheCallersPayload) {
    FakeDevice fake;
    auto buffer = MakeCommandBuffer();
    ASSERT_NE(nullptr, buffer);
    // Marks the first and the last payload byte, so that a header written too far or a payload cut
    // short would show.
    buffer->bytes[28] = 0x5A;
    buffer->bytes[kCommandBufferLength - 1] = 0x77;
    EXPECT_TRUE(IssueRaidCommand(fake.Handle(), *buffer, 0x1B0562));
    ASSERT_EQ(1u, fake.Commands().size());
    const RecordedCommand &c = fake.Commands()[0];
    ExpectHeader(c, 0x1B0562, 30000);
    EXPECT_EQ(fake.Handle(), c.handle);
    EXPECT_EQ(0x5A, c.U8(28));
    EXPECT_EQ(0x77, c.U8(kCommandBufferLength - 1));
}

TEST(Envelope, ResultIsTheTransportsAnswer) {
    FakeDevice fake;
    // Only this code is told to fail; the other command below goes through with the device's
    // default answer.
    fake.Answer(0x1B0562, false);
    auto buffer = MakeCommandBuffer();
    EXPECT_FALSE(IssueRaidCommand(fake.Handle(), *buffer, 0x1B0562));
    EXPECT_TRUE(IssueRaidCommandWithTimeout(fake.Handle(), *buffer, 0x1B0550, 1234));
    ExpectHeader(fake.Commands()[1], 0x1B0550, 1234);
}

TEST(Envelope, FreshBuffersAreZeroEverywhereAlsoWhenRecycled) {
    auto buffer = MakeCommandBuffer();
    ASSERT_NE(nullptr, buffer);
    for (uint8_t byte : buffer->bytes) {
        ASSERT_EQ(0, byte);
    }
    // A released buffer is handed out again: what its last command left in
    // it must not reach the next one.
    std::memset(buffer->bytes, 0xAB, sizeof buffer->bytes);
    // Kept for its address alone. Unless the same buffer comes back, the zero check that follows
    // would not show that a used buffer is cleared.
    const CommandBuffer *released = buffer.get();
    buffer.reset();
    auto next = MakeCommandBuffer();
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(released, next.get()) << "the spare buffer is reused";
    for (uint8_t byte : next->bytes) {
        ASSERT_EQ(0, byte);
    }
}

TEST(Envelope, EnumerationProbesWithTheShortTimeoutAndAnEmptyPayload) {
    FakeDevice fake;
    fake.SetPorts({3});
    int count = 0;
    EXPECT_EQ(1, GetAllRaidDeviceHandle(nullptr, &count, 0));
    // One command in all: without the filter, enumeration probes a port and does not ask for its
    // status.
    ASSERT_EQ(1u, fake.Commands().size());
    const RecordedCommand &probe = fake.Commands()[0];
    // Enumeration allows 10000 for the probe, a third of the 30000 that the wrapper below sends
    // with the same code.
    ExpectHeader(probe, kCodeProbeController, 10000);
    EXPECT_EQ(fake.PortHandle(3), probe.handle);
    EXPECT_TRUE(probe.ZeroFrom(28));
}

TEST(Envelope, ProbeWrapperUsesTheNormalTimeout) {
    FakeDevice fake;
    EXPECT_TRUE(TkbApProbeController(fake.Handle()));
    ExpectHeader(fake.Commands()[0], kCodeProbeController, 30000);
    EXPECT_TRUE(fake.Commands()[0].ZeroFrom(28));
}

} // namespace
} // namespace tkraid::testing
