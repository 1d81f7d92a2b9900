// The logical volume on whole and degraded arrays, and the RAID 5 member
// rebuild, checked against a volume image kept apart from the members.
#include "blockops.h"
#include "layout.h"
#include "memory_members.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace tkraid::testing {

// The emulator's names, used unqualified as in its own code.
using namespace tkemu;

namespace {

struct Case {
    uint8_t type;
    uint8_t members;
    uint8_t code;
    // One entry for each member: MakeGeometry receives only the raw pointer, so a list shorter
    // than `members` would be read past its end.
    std::vector<uint32_t> sizes;
};

std::ostream &operator<<(std::ostream &out, const Case &c) {
    return out << "type " << int(c.type) << " n " << int(c.members) << " code " << int(c.code);
}

// EXPECT_TRUE rather than ASSERT_TRUE, because gtest's fatal assertions only compile in functions
// that return void. A refused case is recorded and the test carries on.
ArrayGeometry Geometry(const Case &c) {
    ArrayGeometry g;
    EXPECT_TRUE(MakeGeometry(c.type, c.members, c.code, c.sizes.data(), &g));
    return g;
}

// Members of a healthy array with `image` written as its volume in uneven
// pieces, so that writes start and end inside chunks.
struct Array {
    explicit Array(const Case &c)
        : g(Geometry(c)), io(g.memberCount, 1100, 17),
          image(RandomBytes(VolumeSectors(g) * kSector, 23)) {
        // The members start with seeded noise, so parity has to match it before the first write: a
        // write of part of a row derives the new parity from what is already on the disks.
        if (g.raidType == kRaid5) {
            EXPECT_TRUE(InitParityBlocks(io, g, 0, g.memberLength));
        }
        // `x` advances by the step just written before the next step is computed: 1, 6, 11 and so
        // on up to 41, then 41 % 37 + 5 = 9. The clamp below shortens the last piece so that `x`
        // lands exactly on the volume's end.
        for (uint64_t x = 0, step = 1; x < VolumeSectors(g); x += step, step = step % 37 + 5) {
            step = std::min<uint64_t>(step, VolumeSectors(g) - x);
            EXPECT_TRUE(WriteVolume(io, g, x, uint32_t(step), image.data() + x * kSector));
        }
    }
    std::vector<uint8_t> Read() {
        std::vector<uint8_t> data(image.size());
        EXPECT_TRUE(ReadVolume(io, g, 0, uint32_t(VolumeSectors(g)), data.data()));
        return data;
    }
    // Declared in this order because `io` and `image` are both sized from `g` during construction.
    ArrayGeometry g;
    MemoryMembers io;
    std::vector<uint8_t> image;
};

// Each array survives the loss of any one member. In the mirrored ones the last slot has its copy
// in the slot before it, which the rebuild test relies on.
const std::vector<Case> kRedundant = {
    {kRaid1, 2, 0, {1000, 1000}},
    {kRaid1, 3, 0, {900, 1000, 950}},
    {kRaid10, 4, 2, {1000, 1000, 1000, 1000}},
    {kRaid10, 6, 5, {999, 999, 999, 999, 999, 999}},
    {kRaid5, 3, 2, {1000, 1000, 1000}},
    {kRaid5, 4, 5, {1003, 1003, 1003, 1003}},
    {kRaid5, 6, 3, {640, 640, 640, 640, 640, 640}},
};

class Redundant : public ::testing::TestWithParam<Case> {};

TEST_P(Redundant, DegradedArrayServesItsVolume) {
    Array a(GetParam());
    ASSERT_EQ(a.Read(), a.image);
    for (int slot = 0; slot < a.g.memberCount; ++slot) {
        a.io.SetPresent(slot, false);
        EXPECT_EQ(a.Read(), a.image) << "without slot " << slot;
        a.io.SetPresent(slot, true);
    }
}

// Written while one member is gone, then that member replaced by a blank disk
// and brought back (RAID 5 rebuild, mirror copy), then read without another.
TEST_P(Redundant, WriteWhileDegradedThenRebuild) {
    Array a(GetParam());
    const ArrayGeometry &g = a.g;
    const int gone = g.memberCount - 1;
    const int other = 0;
    a.io.SetPresent(gone, false);
    const std::vector<uint8_t> next = RandomBytes(a.image.size(), 99);
    uint32_t missed = 0;
    ASSERT_TRUE(WriteVolume(a.io, g, 0, uint32_t(VolumeSectors(g)), next.data(), &missed));
    // The write succeeds without the member, but its bit must be set: slot 2 of three gives 1 << 2
    // = 4.
    EXPECT_EQ(missed, 1u << gone);
    a.image = next;
    EXPECT_EQ(a.Read(), a.image);

    a.io.SetPresent(gone, true);
    // A known filler replaces the old content, so matching data can only come from the rebuild.
    std::fill(a.io.Disk(gone).begin(), a.io.Disk(gone).end(), uint8_t{0x5A});
    // A member length of 1000 gives seven ranges of 128 sectors and a last one of 104.
    for (uint32_t p = 0; p < g.memberLength; p += 128) {
        const uint32_t count = std::min(128u, g.memberLength - p);
        const bool ok = g.raidType == kRaid5 ? RebuildParityBlocks(a.io, g, gone, p, count)
                                             : CopyBlocks(a.io, gone - 1, gone, p, p, count);
        ASSERT_TRUE(ok) << p;
    }
    // In RAID 5 this read has to use the rebuilt member, since slot 0 is now recomputed from all
    // the others.
    a.io.SetPresent(other, false);
    EXPECT_EQ(a.Read(), a.image);
}

INSTANTIATE_TEST_SUITE_P(Levels, Redundant, ::testing::ValuesIn(kRedundant));

TEST(Volume, RebuiltParityMemberEqualsWhatWasWiped) {
    Array a({kRaid5, 5, 3, {700, 700, 700, 700, 700}});
    // Only the array's part of each disk is wiped and compared; the disks themselves are larger,
    // at 1100 sectors.
    const size_t bytes = size_t{a.g.memberLength} * kSector;
    for (int slot = 0; slot < a.g.memberCount; ++slot) {
        auto &disk = a.io.Disk(slot);
        const std::vector<uint8_t> kept(disk.begin(), disk.begin() + bytes);
        std::fill(disk.begin(), disk.begin() + bytes, uint8_t{0});
        // 700 is the member length from the case above and must change with it. The last range is
        // 700 - 672 = 28 sectors.
        for (uint32_t p = 0; p < a.g.memberLength; p += 32) {
            ASSERT_TRUE(RebuildParityBlocks(a.io, a.g, slot, p, std::min(32u, 700 - p)));
        }
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), disk.begin())) << slot;
    }
}

TEST(Volume, LostDataIsReportedNotPretended) {
    struct Lost {
        Case c;
        std::vector<int> gone;
    };
    // Each case loses more than its level can replace: any member without redundancy, both halves
    // of a mirror, or two members of RAID 5.
    const Lost cases[] = {
        {{kRaid0, 3, 2, {500, 500, 500}}, {1}},
        {{kJbod, 3, 0, {100, 300, 200}}, {2}},
        {{kRaid1, 2, 0, {500, 500}}, {0, 1}},
        {{kRaid10, 4, 2, {500, 500, 500, 500}}, {2, 3}},
        {{kRaid5, 4, 2, {500, 500, 500, 500}}, {0, 2}},
    };
    for (const Lost &lost : cases) {
        Array a(lost.c);
        for (int slot : lost.gone) {
            a.io.SetPresent(slot, false);
        }
        const uint32_t all = uint32_t(VolumeSectors(a.g));
        std::vector<uint8_t> data(a.image.size());
        EXPECT_FALSE(ReadVolume(a.io, a.g, 0, all, data.data())) << lost.c;
        uint32_t missed = 0;
        EXPECT_FALSE(WriteVolume(a.io, a.g, 0, all, a.image.data(), &missed)) << lost.c;
        uint32_t goneMask = 0;
        for (int slot : lost.gone) {
            goneMask |= 1u << slot;
        }
        // One of the missing members in the mask is enough. For slots 0 and 2 the mask is 1 | 4 =
        // 5.
        EXPECT_NE(missed & goneMask, 0u) << lost.c;
    }
}

TEST(Volume, FailedMirrorWriteIsReportedAndThePartnerServes) {
    Array a({kRaid10, 4, 2, {400, 400, 400, 400}});
    // Set only after the array is filled, so slot 1 stays present but keeps the old image. The
    // final read matches only if slot 0 serves that pair.
    a.io.FailSlotWrites(1);
    const std::vector<uint8_t> next = RandomBytes(a.image.size(), 5);
    uint32_t missed = 0;
    ASSERT_TRUE(WriteVolume(a.io, a.g, 0, 800, next.data(), &missed));
    EXPECT_EQ(missed, 1u << 1);
    a.image = next;
    EXPECT_EQ(a.Read(), a.image);
}

TEST(Volume, RangesPastTheVolumeAreRefused) {
    Array a({kRaid5, 3, 2, {100, 100, 100}});
    std::vector<uint8_t> data(2 * kSector);
    // Two data members' worth of 100 sectors make 200, so 199 is the last valid sector. An empty
    // range at 200 is still accepted.
    EXPECT_FALSE(ReadVolume(a.io, a.g, 199, 2, data.data()));
    EXPECT_FALSE(WriteVolume(a.io, a.g, 200, 1, data.data()));
    EXPECT_TRUE(ReadVolume(a.io, a.g, 199, 1, data.data()));
    EXPECT_TRUE(ReadVolume(a.io, a.g, 200, 0, data.data()));
    // One that runs past the end changes nothing, not even the part inside.
    const std::vector<uint8_t> before = a.Read();
    const std::vector<uint8_t> next = RandomBytes(2 * kSector, 9);
    EXPECT_FALSE(WriteVolume(a.io, a.g, 199, 2, next.data()));
    EXPECT_EQ(a.Read(), before);
}

} // namespace
} // namespace tkraid::testing
