// The reboot and bus-change questions: one command each, answered from its reply.
#include <gtest/gtest.h>

#include "TKRaidAPI.h"
#include "support/fake_device.h"

namespace tkraid::testing {
namespace {

using tkraid::testing::FakeDevice;

TEST(RebootRequired, FollowsTheReplyFlagAndAssumesARestartOnFailure) {
    struct Row {
        bool success;
        uint8_t flag;
        // Any nonzero flag counts, not just bit 0, hence 0x80 gives 1. The failed row carries flag
        // 0, so its 1 can come only from the failure.
        int expected;
    } const rows[] = {{true, 0, 0}, {true, 1, 1}, {true, 0x80, 1}, {false, 0, 1}};
    for (const Row &row : rows) {
        // A new device for each row keeps the command count at one.
        FakeDevice fake;
        fake.Answer(tkraid::kCodeGetRebootRequired, row.success, {row.flag}, 29);
        EXPECT_EQ(row.expected, IsRebootRequiredAfterRaidRebuilding(fake.Handle(), 0x1205));
        ASSERT_EQ(1u, fake.Commands().size());
        EXPECT_EQ(tkraid::kCodeGetRebootRequired, fake.Commands()[0].ControlCode());
        // Of the argument 0x1205 the byte 0x05 is sent; the 0x12 must not turn up in the bytes
        // after it.
        EXPECT_EQ(0x05, fake.Commands()[0].U8(28)); // only the low byte is sent
        EXPECT_TRUE(fake.Commands()[0].ZeroFrom(29));
    }
}

TEST(DiskBusChange, HandsTheReportThroughOrZeroOnFailure) {
    {
        FakeDevice fake;
        fake.Answer(tkraid::kCodeCheckDiskBusChange, true, {0x07});
        // A start value that is not in the reply proves the function wrote the place.
        uint8_t changed = 0xAA;
        EXPECT_EQ(1, CheckDiskBusChange(fake.Handle(), &changed));
        EXPECT_EQ(0x07, changed);
        ASSERT_EQ(1u, fake.Commands().size());
        EXPECT_TRUE(fake.Commands()[0].ZeroFrom(28));
    }
    {
        FakeDevice fake;
        fake.Answer(tkraid::kCodeCheckDiskBusChange, false);
        // Here too 0xAA must be overwritten: on failure the caller gets 0, not its old value.
        uint8_t changed = 0xAA;
        EXPECT_EQ(0, CheckDiskBusChange(fake.Handle(), &changed));
        EXPECT_EQ(0, changed);
    }
}

} // namespace

} // namespace tkraid::testing
