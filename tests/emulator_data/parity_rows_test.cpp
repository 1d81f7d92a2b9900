// RAID 5 writes that cover whole rows take no reads: their parity comes from
// the new data alone. Checked through the members: with any one of them gone
// the volume still reads back what was written, whole rows and the partial
// rows at either end alike.
#include "blockops.h"
#include "layout.h"
#include "memory_members.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace tkraid::testing {

using namespace tkemu;

namespace {

struct Rows {
    uint8_t members;
    uint8_t code;
    uint32_t memberSectors; // not a multiple of the stripe: a narrow last row
};

std::ostream &operator<<(std::ostream &out, const Rows &r) {
    return out << "n " << int(r.members) << " code " << int(r.code) << " L " << r.memberSectors;
}

class WholeRows : public ::testing::TestWithParam<Rows> {
protected:
    void SetUp() override {
        const Rows &r = GetParam();
        const std::vector<uint32_t> sizes(r.members, r.memberSectors);
        ASSERT_TRUE(MakeGeometry(kRaid5, r.members, r.code, sizes.data(), &g));
        ASSERT_TRUE(InitParityBlocks(io, g, 0, g.memberLength));
        image.resize(VolumeSectors(g) * kSector);
        ASSERT_TRUE(ReadVolume(io, g, 0, Sectors(), image.data()));
    }
    uint32_t Sectors() const { return uint32_t(VolumeSectors(g)); }
    void Write(uint64_t at, uint32_t count, uint64_t seed, uint32_t *missed) {
        const std::vector<uint8_t> data = RandomBytes(size_t{count} * kSector, seed);
        ASSERT_TRUE(WriteVolume(io, g, at, count, data.data(), missed));
        std::copy(data.begin(), data.end(), image.begin() + at * kSector);
    }
    // The volume as read with each member in turn taken away.
    void ExpectEveryMemberRecoverable() {
        std::vector<uint8_t> data(image.size());
        for (int slot = 0; slot < g.memberCount; ++slot) {
            io.SetPresent(slot, false);
            ASSERT_TRUE(ReadVolume(io, g, 0, Sectors(), data.data())) << "without " << slot;
            EXPECT_EQ(data, image) << "without slot " << slot;
            io.SetPresent(slot, true);
        }
    }
    ArrayGeometry g;
    MemoryMembers io{14, 1200, 7};
    std::vector<uint8_t> image;
};

TEST_P(WholeRows, ParityFollowsWritesOfWholeAndPartialRows) {
    uint32_t missed = 0;
    Write(0, Sectors(), 1, &missed); // every row whole, the narrow last one too
    ExpectEveryMemberRecoverable();
    const uint32_t row = (g.memberCount - 1u) * g.stripeSectors;
    Write(3, 2 * row + 5, 2, &missed); // partial, whole, whole, partial
    Write(Sectors() - row - 1, row + 1, 3, &missed);
    EXPECT_EQ(missed, 0u);
    ExpectEveryMemberRecoverable();
}

// A member that fails a whole-row write is reported; the row still reads
// back from the others.
TEST_P(WholeRows, MemberFailingAWholeRowWriteIsReported) {
    io.FailSlotWrites(1);
    uint32_t missed = 0;
    Write(0, Sectors(), 4, &missed);
    EXPECT_EQ(missed, 1u << 1);
    io.SetPresent(1, false);
    std::vector<uint8_t> data(image.size());
    ASSERT_TRUE(ReadVolume(io, g, 0, Sectors(), data.data()));
    EXPECT_EQ(data, image);
}

INSTANTIATE_TEST_SUITE_P(Raid5, WholeRows,
                         ::testing::Values(Rows{3, 2, 1000}, Rows{4, 5, 1003}, Rows{6, 3, 640}));

} // namespace
} // namespace tkraid::testing
