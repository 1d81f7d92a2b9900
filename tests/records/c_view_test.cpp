// The records as a C99 caller compiles them.
#include <gtest/gtest.h>

#include <cstddef>

#include "TKRaidAPI.h"

// Both functions are defined in a C file, so without C linkage the linker would look for mangled
// C++ names and not find them.
extern "C" size_t TkraidCRecordLayout(int which);
extern "C" int TkraidCSeesExports(void);

namespace tkraid::testing {
namespace {

TEST(CView, RecordsHaveTheSameLayoutInC) {
    EXPECT_EQ(128u, TkraidCRecordLayout(0));
    EXPECT_EQ(360u, TkraidCRecordLayout(1));
    EXPECT_EQ(144u, TkraidCRecordLayout(2));
    EXPECT_EQ(12u, TkraidCRecordLayout(3));
    EXPECT_EQ(88u, TkraidCRecordLayout(4));
    // Offsets are compared with this compiler's own, so the C and C++ views must agree.
    EXPECT_EQ(offsetof(PhysicalDiskInfo, Metadata), TkraidCRecordLayout(5));
    EXPECT_EQ(offsetof(DiskArrayInfo, TaskPosition2), TkraidCRecordLayout(6));
    EXPECT_EQ(offsetof(RaidRequest, DiskCount), TkraidCRecordLayout(7));
    EXPECT_EQ(1, TkraidCSeesExports());
}

} // namespace
} // namespace tkraid::testing
