// The rebuild planner's message box, shown by MessageBoxA and dismissed by a
// watcher thread as a user would.
#include <gtest/gtest.h>

#include <cstring>

#include "TKRaidAPI.h"
#include "platform/platform.h"
#include "support/fake_device.h"
#include "windows_helpers.h"
#include "work/rebuild.h"

namespace tkraid::testing {
namespace {

using namespace tkraid::testing;

// Checks when a modal box appears and what it says. The watcher has to exist before the call that
// may open the box, because that call blocks its thread until the box is dismissed. The first test
// uses the platform wrapper directly; the other two reach it through RebuildRaid on a fake device
// and differ in the mirror's State.
TEST(MessageBox, ModalUntilOkIsPressed) {
    MessageBoxWatcher watcher("tkraid test box");
    EXPECT_EQ(IDOK,
              platform::ShowMessageBox("Some text", "tkraid test box", platform::kMessageBoxOk));
    EXPECT_TRUE(watcher.Finish());
    EXPECT_EQ("Some text", watcher.Text());
}

// A mirror whose members are not found in the disk inventory.
DiskArrayInfo UnrebuildableMirror(uint8_t state) {
    DiskArrayInfo array = {};
    std::memcpy(array.Name, "Mirror", 6);
    array.RaidType = TKRAID_TYPE_RAID1;
    array.MemberCount = 2;
    array.PresentMemberCount = 2;
    array.MemberDiskIds[0] = 0;
    array.MemberDiskIds[1] = 1;
    // Disks 0 and 1 do occur in the fake inventory, but PlainDisk fills in just the id and
    // capacity, so no disk there carries these tags.
    array.MemberTags[0] = 0x1230;
    array.MemberTags[1] = 0x4560;
    // The one field the two rebuild tests vary: 1 is refused with the box, 3 without it.
    array.State = state;
    return array;
}

PhysicalDiskInfo PlainDisk(uint8_t id) {
    PhysicalDiskInfo disk = {};
    disk.DiskId = id;
    disk.CapacitySectors = 1u << 20;
    return disk;
}

TEST(MessageBox, RebuildOfASynchronousMirrorIsRefusedWithTheBox) {
    testing::FakeDevice fake;
    fake.Answer(kCodeGetAllPhysicalDiskInfo, true,
                testing::DiskInventoryBytes({PlainDisk(0), PlainDisk(1), PlainDisk(2)}));
    DiskArrayInfo array = UnrebuildableMirror(1);
    RaidRequest request = {};

    MessageBoxWatcher watcher(kNoRebuildCaption);
    EXPECT_EQ(-2, RebuildRaid(fake.Handle(), &array, 2, &request));
    EXPECT_TRUE(watcher.Finish());
    EXPECT_EQ(kNoRebuildText, watcher.Text());
}

TEST(MessageBox, CriticalMirrorIsRefusedWithoutTheBox) {
    testing::FakeDevice fake;
    fake.Answer(kCodeGetAllPhysicalDiskInfo, true,
                testing::DiskInventoryBytes({PlainDisk(0), PlainDisk(1), PlainDisk(2)}));
    DiskArrayInfo array = UnrebuildableMirror(3);
    RaidRequest request = {};

    MessageBoxWatcher watcher(kNoRebuildCaption);
    EXPECT_EQ(-2, RebuildRaid(fake.Handle(), &array, 2, &request));
    // The return value is -2 in both rebuild tests, so only the watcher tells a silent refusal
    // from one with a box.
    EXPECT_FALSE(watcher.Finish(500));
}

} // namespace
} // namespace tkraid::testing
