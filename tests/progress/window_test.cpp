// Progress windows on Linux: finding a window by title and posting to it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "TKRaidAPI.h"
#include "TKRaidProgressWindow.h"
#include "platform/platform.h"

namespace tkraid::testing {
namespace {

using tkraid::platform::FindWindowByTitle;
using tkraid::platform::PostWindowMessage;

// The process id keeps test processes that run side by side from opening each other's windows, and
// `what` keeps the tests of one process apart. Within a process the same word gives the same
// title, which the path test relies on when it builds the title twice.
std::string Title(const char *what) {
    return std::string("progress test ") + what + " " + std::to_string(getpid());
}

TEST(ProgressWindow, FoundOnlyWhileSomebodyListens) {
    std::string const title = Title("listen");
    EXPECT_EQ(nullptr, FindWindowByTitle(title.c_str()));
    TKRaidProgressWindow window{};
    ASSERT_EQ(0, TKRaidOpenProgressWindow(&window, title.c_str()));
    // Kept past the close below, so that the last post goes to a handle whose window is gone.
    void *const found = FindWindowByTitle(title.c_str());
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(found, FindWindowByTitle(title.c_str())); // one handle per title
    // The lParam packs two numbers, 42 in the high 16 bits and 3 in the low ones; the reader must
    // hand it back unsplit.
    EXPECT_TRUE(PostWindowMessage(found, WM_RAID_PROGRESS, 1, (42 << 16) | 3));
    TKRaidProgressMessage m{};
    ASSERT_EQ(1, TKRaidReadProgressMessage(&window, &m, 1000));
    EXPECT_EQ(WM_RAID_PROGRESS, m.message);
    EXPECT_EQ(1u, m.wParam);
    EXPECT_EQ((42 << 16) | 3, m.lParam);
    EXPECT_EQ(0, TKRaidReadProgressMessage(&window, &m, 10)); // timeout
    TKRaidCloseProgressWindow(&window);
    EXPECT_FALSE(PostWindowMessage(found, WM_RAID_PROGRESS, 1, 0)); // quietly
    EXPECT_EQ(nullptr, FindWindowByTitle(title.c_str()));
}

TEST(ProgressWindow, TitlesAreNamesNotPaths) {
    // Used as a file path, this title could climb out of a directory two levels deep and leave a
    // file in /tmp, which the access check below looks for.
    std::string const traversal = "../../tmp/" + Title("path");
    std::string const overlong(2000, 'x');
    TKRaidProgressWindow window{};
    ASSERT_EQ(0, TKRaidOpenProgressWindow(&window, traversal.c_str()));
    EXPECT_NE(nullptr, FindWindowByTitle(traversal.c_str()));
    EXPECT_NE(0, access(("/tmp/" + Title("path")).c_str(), F_OK)); // no file made
    TKRaidCloseProgressWindow(&window);

    TKRaidProgressWindow other{};
    // A refused open leaves nothing to close, so `other` goes straight into the next attempt.
    EXPECT_EQ(-1, TKRaidOpenProgressWindow(&other, overlong.c_str()));
    EXPECT_EQ(-1, TKRaidOpenProgressWindow(&other, ""));
    EXPECT_EQ(nullptr, FindWindowByTitle(overlong.c_str()));
    EXPECT_EQ(nullptr, FindWindowByTitle(nullptr));
    // The null that a failed find returns can be passed on to a post, which then reports false.
    EXPECT_FALSE(PostWindowMessage(nullptr, WM_RAID_PROGRESS, 1, 0));
}

TEST(ProgressWindow, SecondWindowOfATitleIsRefused) {
    std::string const title = Title("twice");
    TKRaidProgressWindow first{};
    TKRaidProgressWindow second{};
    ASSERT_EQ(0, TKRaidOpenProgressWindow(&first, title.c_str()));
    EXPECT_EQ(-1, TKRaidOpenProgressWindow(&second, title.c_str()));
    // errno is read directly after the refused open, before the close can change it.
    EXPECT_EQ(EADDRINUSE, errno);
    TKRaidCloseProgressWindow(&first);
}

// A datagram for another title that reached this endpoint (a hash collision,
// or a stray sender) is skipped, as is one not in the format.
TEST(ProgressWindow, ReaderKeepsOnlyItsOwnTitle) {
    std::string const title = Title("mine");
    TKRaidProgressWindow window{};
    ASSERT_EQ(0, TKRaidOpenProgressWindow(&window, title.c_str()));
    sockaddr_un address{};
    socklen_t length = 0;
    // With the raw address the test can send bytes of its own making, which PostWindowMessage
    // gives no way to do.
    ASSERT_EQ(0, TKRaidProgressWindowAddress(title.c_str(), &address, &length));
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    // The encoder is not told the buffer's size, so the buffer has to have room for the longest
    // datagram.
    uint8_t datagram[TKRAID_PROGRESS_DATAGRAM_MAX];
    const TKRaidProgressMessage foreign{WM_RAID_PROGRESS, 1, 7};
    size_t size = TKRaidEncodeProgressMessage(datagram, "another title", &foreign);
    const auto *to = reinterpret_cast<const sockaddr *>(&address);
    ASSERT_EQ(static_cast<ssize_t>(size), sendto(fd, datagram, size, 0, to, length));
    ASSERT_EQ(3, sendto(fd, "bad", 3, 0, to, length));
    const TKRaidProgressMessage own{WM_RAID_PROGRESS, 1, 9};
    size = TKRaidEncodeProgressMessage(datagram, title.c_str(), &own);
    ASSERT_EQ(static_cast<ssize_t>(size), sendto(fd, datagram, size, 0, to, length));
    // Datagrams already queued at the window outlive the socket that sent them.
    close(fd);
    TKRaidProgressMessage m{};
    // A single read has to pass over both unwanted datagrams and return the third; lParam 7 would
    // mean the foreign one got through.
    ASSERT_EQ(1, TKRaidReadProgressMessage(&window, &m, 1000));
    EXPECT_EQ(9, m.lParam);
    // With no wait allowed, 0 shows the skipped datagrams were taken off the queue too.
    EXPECT_EQ(0, TKRaidReadProgressMessage(&window, &m, 0));
    TKRaidCloseProgressWindow(&window);
}

TEST(ProgressWindow, PostingToAWindowNobodyReadsNeverBlocks) {
    std::string const title = Title("full");
    TKRaidProgressWindow window{};
    ASSERT_EQ(0, TKRaidOpenProgressWindow(&window, title.c_str()));
    void *const found = FindWindowByTitle(title.c_str());
    ASSERT_NE(nullptr, found);
    const auto start = std::chrono::steady_clock::now();
    int delivered = 0;
    // Nothing reads during the loop, so a post that waited for room would hang here. The index
    // travels as lParam to show later which messages survived.
    for (int i = 0; i < 2000; ++i) {
        delivered += PostWindowMessage(found, WM_RAID_PROGRESS, 1, i) ? 1 : 0;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_GT(delivered, 0);
    EXPECT_LT(delivered, 2000); // the queue filled and the rest were dropped
    TKRaidProgressMessage m{};
    // The first message posted is still at the head, so a full queue turns new messages away and
    // keeps the old ones.
    ASSERT_EQ(1, TKRaidReadProgressMessage(&window, &m, 0));
    EXPECT_EQ(0, m.lParam); // in order
    TKRaidCloseProgressWindow(&window);
}

} // namespace

} // namespace tkraid::testing
