// Progress messages: when a percentage is posted and what it carries.
#include "work_fixture.h"

namespace tkraid::testing {
namespace {

// Checks the percentages posted to a window while work runs, first on the notifier alone and then
// through a whole copy run. The notifier remembers the last percentage and posts only when it
// changes; the window's messages are drained before they are examined. Missing windows and very
// small arrays silence the messages but must not stop the copying.
class ProgressTest : public WorkTest {};

TEST_F(ProgressTest, NotifierPostsOnlyChangesStartingFromOne) {
    struct Case {
        uint32_t total;
        std::vector<uint32_t> progress;
        std::vector<uint32_t> posted;
    };
    // The percentage is progress / (total / 100) in whole numbers, compared with a remembered
    // value that starts at 1. For 10000 sectors, 32 gives 0 and is posted, 64 gives 0 again and is
    // not, 128 gives 1. For 250 the divisor is 2 rather than 2.5, so the end comes out as 125.
    // Below 100 sectors the divisor would be 0, so nothing is computed.
    const Case cases[] = {
        {10000, {32, 64, 128, 160, 250}, {0, 1, 2}}, // a first 0 is posted
        {3200, {32, 64, 96}, {2, 3}},                // a first 1 is not
        {250, {100, 200, 250}, {50, 100, 125}},      // not capped past 100
        {99, {10, 50, 99}, {}},                      // no percentage below 100 sectors
        {0, {0, 10}, {}},
    };
    for (const Case &c : cases) {
        window.messages.clear();
        // A new notifier for each case, so that no remembered percentage carries over.
        ProgressNotifier notifier(window.Title());
        for (uint32_t p : c.progress) {
            notifier.Notify(p, c.total, 3);
        }
        window.Drain();
        EXPECT_EQ(c.posted, window.Percents()) << "total " << c.total;
    }
}

TEST_F(ProgressTest, MessageCarriesNumberOneAndPhaseLowWord) {
    ProgressNotifier notifier(window.Title());
    notifier.Notify(50, 100, 4);
    window.Drain();
    ASSERT_EQ(1u, window.messages.size());
    EXPECT_EQ(WM_RAID_PROGRESS, window.messages[0].message);
    EXPECT_EQ(1u, window.messages[0].wParam);
    EXPECT_EQ((50 << 16) | 4, window.messages[0].lParam);
    // Both halves are cut to 16 bits, so an oversized phase can't spill into the percentage.
    EXPECT_EQ(ProgressLParam(0x1FFFF, 0x10003), ProgressLParam(0xFFFF, 3));
}

TEST_F(ProgressTest, NoWindowPostsNothingAndTheWorkGoesOn) {
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID1, 3200, {5, 7});
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), MakeRequest("work", 1, {5, 7}, 0), kOperationRebuild,
                               array, "tkraid no such window", 0));
    // 3200 sectors in pieces of 32: the full copy, although nobody is listening.
    EXPECT_EQ(100u, fake.Commands(kCodeCopyMemberBlocks).size());
    EXPECT_TRUE(window.messages.empty());
}

TEST_F(ProgressTest, EngineRunRisesMonotonicallyToTheEnd) {
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID1, 5000, {5, 7});
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), MakeRequest("work", 1, {5, 7}, 0), kOperationResync,
                               array, window.Title(), 0));
    const std::vector<uint32_t> p = window.Percents();
    ASSERT_FALSE(p.empty());
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_EQ(std::adjacent_find(p.begin(), p.end()), p.end()); // one message per change
    EXPECT_EQ(0u, p.front());                                   // 32 / 50
    EXPECT_EQ(100u, p.back());
    for (const auto &m : window.messages) {
        EXPECT_EQ(4, m.lParam & 0xFFFF);
    }
}

TEST_F(ProgressTest, TinyArrayIsCopiedWithoutMessages) {
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID1, 90, {5, 7});
    EXPECT_EQ(1, CopyArrayData(fake.Handle(), MakeRequest("work", 1, {5, 7}, 0), kOperationRebuild,
                               array, window.Title(), 0));
    // 90 sectors go as 32 + 32 + 26.
    EXPECT_EQ(3u, fake.Commands(kCodeCopyMemberBlocks).size());
    EXPECT_TRUE(window.messages.empty());
}

} // namespace
} // namespace tkraid::testing
