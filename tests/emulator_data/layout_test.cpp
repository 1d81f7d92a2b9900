/*
 * Checks the plain sector layout of an array, with no task or stale member involved, against
 * answers worked out independently. Shapes from one table are turned into geometries by Make and
 * walked sector by sector: logical to member and back, then member to logical and back, so the two
 * mappings must agree over the full range. That alone would also pass for a consistent but wrong
 * layout, so further tests compare chunk positions with a separate formula and with literal parity
 * tables. The rest pins sizes at their limits and the shapes that must be refused.
 */
#include "layout.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace tkraid::testing {

// The emulator's names, used unqualified as in its own code.
using namespace tkemu;

namespace {

// `sizes` needs an entry for each of `members`, because Make passes only its data pointer, without
// a length.
struct Shape {
    uint8_t type;
    uint8_t members;
    uint8_t code;
    std::vector<uint32_t> sizes;
};

std::ostream &operator<<(std::ostream &out, const Shape &s) {
    return out << "type " << int(s.type) << " n " << int(s.members) << " code " << int(s.code)
               << " size " << s.sizes[0];
}

ArrayGeometry Make(const Shape &s) {
    ArrayGeometry g;
    EXPECT_TRUE(MakeGeometry(s.type, s.members, s.code, s.sizes.data(), &g));
    return g;
}

const std::vector<Shape> kShapes = {
    {kRaid0, 2, 2, {64, 64}},
    {kRaid0, 3, 3, {100, 120, 100}}, // last row narrower than a chunk
    {kRaid1, 2, 0, {50, 51}},
    {kRaid10, 4, 2, {70, 70, 71, 70}},
    {kRaid10, 6, 3, {96, 96, 96, 96, 96, 96}},
    {kRaid5, 3, 2, {64, 64, 64}},
    {kRaid5, 4, 3, {100, 100, 100, 100}},
    {kRaid5, 5, 2, {37, 40, 41, 39, 38}},
    {kRaid5, 3, 4, {20, 20, 20}}, // member shorter than one chunk
    {kJbod, 3, 0, {10, 25, 7}},
};

class LayoutShapes : public ::testing::TestWithParam<Shape> {};

// Every logical sector maps to a distinct data sector of a member and back.
TEST_P(LayoutShapes, EveryLogicalSectorMapsForwardAndBack) {
    const ArrayGeometry g = Make(GetParam());
    // Holds the member sectors already handed out; a failed insert means two logical sectors share
    // one place and would overwrite each other.
    std::set<std::pair<int, uint64_t>> seen;
    for (uint64_t x = 0; x < VolumeSectors(g); ++x) {
        Extent e;
        ASSERT_TRUE(MapLogical(g, x, &e)) << x;
        ASSERT_LT(e.sector, MemberLength(g, e.slot)) << x;
        ASSERT_GE(e.length, 1u);
        ASSERT_LE(e.sector + e.length, MemberLength(g, e.slot));
        EXPECT_TRUE(seen.insert({e.slot, e.sector}).second) << x;
        uint64_t back = 0;
        ASSERT_TRUE(MapMember(g, e.slot, e.sector, &back));
        EXPECT_EQ(back, x);
        // A length above 1 promises that the following logical sector lies right behind this one
        // on the same slot. At length 1 the extent ends here, so the next sector may be anywhere.
        if (x + 1 < VolumeSectors(g) && e.length > 1) {
            Extent next;
            ASSERT_TRUE(MapLogical(g, x + 1, &next));
            EXPECT_EQ(next.slot, e.slot);
            EXPECT_EQ(next.sector, e.sector + 1);
        }
    }
    Extent e;
    EXPECT_FALSE(MapLogical(g, VolumeSectors(g), &e));
}

// Every member sector is data (with a logical address that maps back to the
// slot or one of its copies) or, on RAID 5, the parity of its row.
TEST_P(LayoutShapes, EveryMemberSectorMapsBackOrIsParity) {
    const ArrayGeometry g = Make(GetParam());
    uint64_t parity = 0;
    for (int slot = 0; slot < g.memberCount; ++slot) {
        for (uint64_t y = 0; y < MemberLength(g, slot); ++y) {
            uint64_t x = 0;
            if (!MapMember(g, slot, y, &x)) {
                // This must stay an ASSERT: it leaves the test before the division below, which
                // would divide by zero for RAID 1 and JBOD, whose stripe is 0.
                ASSERT_EQ(g.raidType, kRaid5);
                EXPECT_EQ(ParitySlot(g, y / g.stripeSectors), slot);
                ++parity;
                continue;
            }
            Extent e;
            ASSERT_TRUE(MapLogical(g, x, &e));
            // A mirrored sector may map forward to its partner, so only membership in the copy set
            // is required. In RAID 10, a sector of slot 1 comes back as slot 0.
            EXPECT_TRUE(CopySlots(g, slot) >> e.slot & 1u) << slot << " " << y;
            EXPECT_EQ(e.sector, y);
        }
        uint64_t x = 0;
        EXPECT_FALSE(MapMember(g, slot, MemberLength(g, slot), &x));
    }
    if (g.raidType == kRaid5) {
        // Each row gives up one chunk to parity, and a short last row gives up only its own width,
        // so the total is exactly one member's length.
        EXPECT_EQ(parity, g.memberLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LayoutShapes, ::testing::ValuesIn(kShapes));

// The chunk placement computed here from the level's definition, for whole
// chunks of full rows.
struct Placement {
    int slot;
    uint64_t offset;
};

// `c` is the logical chunk number. RAID 10 names the even slot of a pair. For RAID 5 with n = 4,
// chunk 4 is in row 1 with parity on slot 2, so its data goes to slot (2 + 1 + 1) % 4 = 0 at
// offset s.
Placement Expected(const ArrayGeometry &g, uint64_t c) {
    const uint64_t n = g.memberCount;
    const uint64_t s = g.stripeSectors;
    switch (g.raidType) {
    case kRaid0:
        return {int(c % n), (c / n) * s};
    case kRaid10:
        return {int(2 * (c % (n / 2))), (c / (n / 2)) * s};
    default: {
        const uint64_t r = c / (n - 1);
        const uint64_t p = (n - 1) - (r % n);
        return {int((p + 1 + c % (n - 1)) % n), r * s};
    }
    }
}

TEST(Layout, ChunksOfFullRowsSitWhereTheLevelPutsThem) {
    for (const Shape &shape : kShapes) {
        const ArrayGeometry g = Make(shape);
        if (g.stripeSectors == 0) {
            continue;
        }
        // Whole rows times data chunks per row. Three RAID 5 members of 64 with a stripe of 8 give
        // 8 * (128 / 64) = 16; a member shorter than a chunk gives 0 and the loop is skipped.
        const uint64_t fullChunks =
            (g.memberLength / g.stripeSectors) * (VolumeSectors(g) / g.memberLength);
        for (uint64_t c = 0; c < fullChunks; ++c) {
            Extent e;
            ASSERT_TRUE(MapLogical(g, c * g.stripeSectors, &e));
            const Placement want = Expected(g, c);
            EXPECT_EQ(e.slot, want.slot) << shape << " chunk " << c;
            EXPECT_EQ(e.sector, want.offset) << shape << " chunk " << c;
            EXPECT_EQ(e.length, g.stripeSectors);
        }
    }
}

TEST(Layout, GeometryAndReportedSize) {
    struct Case {
        Shape shape;
        uint32_t memberLength;
        uint32_t stripe;
        uint64_t size;
    };
    // Striped and mirrored sizes follow the smallest member, while JBOD adds the members up. The
    // last case exceeds 32 bits, so the volume size has to be computed in 64.
    const Case cases[] = {
        {{kRaid0, 3, 2, {1000, 900, 950}}, 900, 8, 2700},
        {{kRaid1, 2, 7, {500, 400}}, 400, 0, 400},
        {{kRaid10, 4, 7, {1001, 1001, 1001, 1001}}, 1000, 256, 2000}, // even length
        {{kJbod, 2, 0, {300, 200}}, 200, 0, 500},
        {{kRaid5, 4, 7, {400000, 400000, 400000, 400100}}, 400000, 256, 1200000},
        {{kRaid0, 2, 7, {0xFFFFFFFF, 0xFFFFFFFF}}, 0xFFFFFFFF, 256, 2ull * 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        const ArrayGeometry g = Make(c.shape);
        EXPECT_EQ(g.memberLength, c.memberLength) << c.shape;
        EXPECT_EQ(g.stripeSectors, c.stripe) << c.shape;
        EXPECT_EQ(VolumeSectors(g), c.size) << c.shape;
    }
    ArrayGeometry g = Make({kJbod, 2, 0, {300, 200}});
    EXPECT_EQ(MemberLength(g, 0), 300u);
    EXPECT_EQ(MemberLength(g, 1), 200u);
}

TEST(Layout, RefusesShapesTheLevelDoesNotAllow) {
    // Fifteen valid entries, so the 15-member case can only be refused for its count.
    const uint32_t sizes[15] = {100, 100, 100, 100, 100, 100, 100, 100,
                                100, 100, 100, 100, 100, 100, 100};
    const uint32_t withEmpty[3] = {100, 0, 100};
    struct Case {
        uint8_t type, members, code;
        const uint32_t *sizes;
    };
    const Case refused[] = {
        {kRaid0, 1, 2, sizes},  {kRaid1, 1, 0, sizes},     {kRaid10, 2, 2, sizes},
        {kRaid10, 5, 2, sizes}, {kRaid5, 2, 2, sizes},     {kJbod, 1, 0, sizes},
        {kRaid0, 15, 2, sizes}, {kRaid0, 2, 1, sizes},     {kRaid5, 3, 8, sizes},
        {5, 2, 2, sizes},       {kRaid5, 3, 2, withEmpty}, {kRaid0, 2, 2, nullptr},
    };
    for (const Case &c : refused) {
        ArrayGeometry g;
        EXPECT_FALSE(MakeGeometry(c.type, c.members, c.code, c.sizes, &g))
            << int(c.type) << " " << int(c.members) << " " << int(c.code);
    }
    ArrayGeometry g;
    // Together with the refusal of 15 above, this fixes 14 as the largest member count for RAID 0.
    EXPECT_TRUE(MakeGeometry(kRaid0, 14, 2, sizes, &g));
    EXPECT_TRUE(MakeGeometry(kRaid1, 2, 0, sizes, &g)); // no stripe, code not looked at
}

TEST(Layout, ParityRotatesLeftSymmetric) {
    const ArrayGeometry g = Make({kRaid5, 4, 2, {64, 64, 64, 64}});
    // Parity steps down one slot per row and wraps after four; the row's first data chunk sits on
    // the slot after it, so parity on 3 puts data on 0.
    const int parity[] = {3, 2, 1, 0, 3, 2};
    const int firstData[] = {0, 3, 2, 1, 0, 3};
    for (uint64_t r = 0; r < 6; ++r) {
        EXPECT_EQ(ParitySlot(g, r), parity[r]);
        EXPECT_EQ(DataSlot(g, r, 0), firstData[r]);
    }
    EXPECT_EQ(RowCount(g), 8u);
    const ArrayGeometry narrow = Make({kRaid5, 3, 2, {20, 20, 20}});
    // 20 sectors in stripes of 8 round up to three rows, of widths 8, 8 and 4; a row past the end
    // has width 0.
    EXPECT_EQ(RowCount(narrow), 3u);
    EXPECT_EQ(RowWidth(narrow, 1), 8u);
    EXPECT_EQ(RowWidth(narrow, 2), 4u);
    EXPECT_EQ(RowWidth(narrow, 3), 0u);
}

} // namespace
} // namespace tkraid::testing
