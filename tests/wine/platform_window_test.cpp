// Progress messages: a real window found by title receives WM_RAID_PROGRESS
// with the exact wParam and lParam.
#include <gtest/gtest.h>

#include "TKRaidAPI.h"
#include "platform/platform.h"
#include "support/fake_device.h"
#include "support/requests.h"
#include "windows_helpers.h"
#include "work/engines.h"

namespace tkraid::testing {
namespace {

using namespace tkraid::testing;

TEST(Window, FoundByTitleAndPostedMessagesArriveExactly) {
    std::string const title = UniqueTitle("post");
    TestWindow window(title);
    ASSERT_NE(nullptr, window.Handle());
    EXPECT_EQ(window.Handle(), platform::FindWindowByTitle(title.c_str()));
    // A longer title that merely begins with the window's own must not match: the whole title
    // counts.
    EXPECT_EQ(nullptr, platform::FindWindowByTitle((title + " not there").c_str()));

    // 0x00640003 packs 100 (0x64) into the high word and 3 into the low word, the layout of
    // percent and phase that the notifier tests below expect.
    EXPECT_TRUE(platform::PostWindowMessage(window.Handle(), WM_RAID_PROGRESS, 1, 0x00640003));
    const std::vector<MSG> messages = window.Take(WM_RAID_PROGRESS);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(1u, messages[0].wParam);
    EXPECT_EQ(0x00640003, messages[0].lParam);
}

TEST(Window, PostingToAWindowThatIsGoneFails) {
    HWND gone = nullptr;
    {
        // The inner scope destroys the window before the post, leaving a handle that no longer
        // names a window.
        TestWindow window(UniqueTitle("gone"));
        gone = window.Handle();
    }
    EXPECT_FALSE(platform::PostWindowMessage(gone, WM_RAID_PROGRESS, 1, 0));
}

// Percentages a notifier posts for `steps` equal steps up to `total`.
std::vector<MSG> RunNotifier(const std::string &title, uint64_t total, uint64_t step, int phase) {
    TestWindow window(title);
    // The window has to exist first, because the notifier looks it up by title when it is
    // constructed.
    ProgressNotifier notifier(title.c_str());
    // `step` must not be 0 or the loop never ends, and `total` itself is reached only when it is a
    // multiple of `step`.
    for (uint64_t p = step; p <= total; p += step) {
        notifier.Notify(p, total, phase);
    }
    return window.Take(WM_RAID_PROGRESS);
}

TEST(Window, NotifierPostsEachNewPercentWithItsPhase) {
    const std::vector<MSG> messages = RunNotifier(UniqueTitle("notify"), 1000, 10, 3);
    // The last percent starts at 1, so the first message is 2 %.
    ASSERT_EQ(99u, messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        // 100 calls advance 1 % each and 1 % itself is not posted, which leaves 99 messages: index
        // 0 is 2 %, index 98 is 100 %.
        const uint32_t percent = static_cast<uint32_t>(i + 2);
        EXPECT_EQ(1u, messages[i].wParam);
        EXPECT_EQ(static_cast<LPARAM>(percent << 16 | 3u), messages[i].lParam) << i;
    }
}

TEST(Window, NotifierPercentIsNotCappedAtOneHundred) {
    // 250 sectors count 2 sectors a percent.
    const std::vector<MSG> messages = RunNotifier(UniqueTitle("uncapped"), 250, 50, 1);
    ASSERT_FALSE(messages.empty());
    // 250 / 100 is cut to 2 sectors a percent, so the end gives 250 / 2 = 125.
    EXPECT_EQ(static_cast<LPARAM>(125u << 16 | 1u), messages.back().lParam);
}

TEST(Window, NotifierLooksTheWindowUpOnceWhenMade) {
    std::string const title = UniqueTitle("late");
    ProgressNotifier notifier(title.c_str());
    TestWindow window(title); // appears after the lookup
    notifier.Notify(50, 100, 4);
    EXPECT_TRUE(window.Take(WM_RAID_PROGRESS).empty());
}

// Slot and disk id coincide here, 0 and 1, and 6400 sectors make 64 sectors a percent. Fields not
// set stay 0.
DiskArrayInfo DegradedMirror() {
    DiskArrayInfo array = {};
    array.ArrayId = 2;
    array.RaidType = TKRAID_TYPE_RAID1;
    array.MemberCount = 2;
    array.MemberDiskIds[0] = 0;
    array.MemberDiskIds[1] = 1;
    array.SizeSectors = 6400;
    return array;
}

TEST(Window, MirrorRebuildPostsItsProgressToTheCallersWindow) {
    testing::FakeDevice fake; // every driver command succeeds
    std::string const title = UniqueTitle("rebuild");
    TestWindow window(title);
    RaidRequest request = MakeRequest("", 0, {0, 1}, 0);

    EXPECT_EQ(1, CopyArrayData(fake.Handle(), request, kOperationRebuild, DegradedMirror(),
                               title.c_str(), 0));
    const std::vector<MSG> messages = window.Take(WM_RAID_PROGRESS);
    ASSERT_FALSE(messages.empty());
    // 32-sector ranges are half a percent of 6400: the first range posts 0 %.
    int64_t last = -1;
    for (MSG const &msg : messages) {
        // Cast to 32 bits before the shift, so a wider LPARAM adds no sign bits above the percent.
        const int64_t percent = static_cast<uint32_t>(msg.lParam) >> 16;
        EXPECT_EQ(1u, msg.wParam);
        EXPECT_EQ(static_cast<LPARAM>(kOperationRebuild), msg.lParam & 0xFFFF);
        // Strictly greater means no percent is posted twice; `last` starts at -1 to let the first
        // 0 % through.
        EXPECT_GT(percent, last);
        last = percent;
    }
    EXPECT_EQ(100, last);
}

TEST(Window, WorkRunsOnWhenNoWindowHasTheTitle) {
    testing::FakeDevice fake;
    RaidRequest request = MakeRequest("", 0, {0, 1}, 0);
    // The progress window is optional: the copy still returns 1 without one.
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), request, kOperationRebuild, DegradedMirror(),
                               UniqueTitle("nobody").c_str(), 0));
}

} // namespace
} // namespace tkraid::testing
