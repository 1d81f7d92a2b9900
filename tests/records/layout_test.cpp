#include <gtest/gtest.h>

#include <cstring>

#include "TKRaidAPI.h"

// Records are plain bytes: a copy keeps the reserved bytes it carries.
TEST(Records, CopyKeepsReservedBytes) {
    DiskArrayInfo a;
    std::memset(&a, 0xA7, sizeof a);
    DiskArrayInfo b = a;
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    EXPECT_EQ(0xA7, b.Reserved132[11]);
}
