// The long operations allocate their working memory once, not per command:
// every command sent through the public API to the emulated controller would
// otherwise take and give back a 64 KiB command buffer and the controller's
// block buffers, which makes the C library shrink and regrow its heap
// thousands of times in one rebuild. Counted by replacing the global
// allocation functions of this test program.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "channel/commands.h"
#include "support/reliability_machine.h"

namespace {

constexpr std::size_t kLarge = 16 * 1024;
std::atomic<bool> gCounting{false};
std::atomic<int> gLargeAllocations{0};

void *Allocate(std::size_t size) {
    if (size >= kLarge && gCounting.load()) {
        ++gLargeAllocations;
    }
    return std::malloc(size == 0 ? 1 : size);
}

// Out of line, so that the compiler does not pair this free with a new.
[[gnu::noinline]] void Release(void *p) {
    std::free(p);
}

} // namespace

void *operator new(std::size_t size) {
    if (void *p = Allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    return operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return Allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return Allocate(size);
}
void operator delete(void *p) noexcept {
    Release(p);
}
void operator delete[](void *p) noexcept {
    Release(p);
}
void operator delete(void *p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    Release(p);
}

namespace tkraid::testing {
namespace {

std::atomic<int> gCommands{0};

bool CountingTransport(ControllerHandle handle, uint8_t *buffer, uint32_t length) {
    ++gCommands;
    return tkraid::SendToDevice(handle, buffer, length);
}

class LongWorkAllocations : public ::testing::TestWithParam<std::string> {
protected:
    void TearDown() override {
        gCounting = false;
        tkraid::SetTransportForTesting(nullptr);
    }
};

TEST_P(LongWorkAllocations, StayFewWhateverTheNumberOfCommands) {
    const Operation op = *FindOperation(GetParam());
    MachineFixture machine{kDisks, kDiskSectors};
    Prepared prepared;
    std::string error;
    ASSERT_TRUE(Prepare(op, machine, &prepared, &error)) << error;
    tkraid::SetTransportForTesting(CountingTransport);
    gLargeAllocations = 0;
    gCommands = 0;
    gCounting = true;
    const int result = RunWork(op, prepared, nullptr, 0);
    gCounting = false;
    ASSERT_TRUE(Completed(op, result)) << DescribeArray();
    EXPECT_GT(gCommands.load(), 200) << "the work is long enough to show per-command churn";
    EXPECT_LE(gLargeAllocations.load(), 8) << "for " << gCommands.load() << " commands";
    EXPECT_EQ("", Verify(op, machine, prepared));
}

INSTANTIATE_TEST_SUITE_P(Operations, LongWorkAllocations,
                         ::testing::Values("create-raid0", "create-raid1", "create-raid10",
                                           "create-raid5", "rebuild-raid1", "rebuild-raid10",
                                           "rebuild-raid5", "resync-raid1", "init-raid5"),
                         [](const auto &test) {
                             std::string name = test.param;
                             for (char &c : name) {
                                 if (c == '-') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

} // namespace
} // namespace tkraid::testing
