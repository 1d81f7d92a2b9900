// Arrays built over a disk that holds data, migrated range by range the way
// the library's loops send the commands, then read back as a volume.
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
    uint32_t length; // member length L
    uint32_t chunk;  // copy chunk of the library (32 or 256)
};

std::ostream &operator<<(std::ostream &out, const Case &c) {
    return out << "type " << int(c.type) << " n " << int(c.members) << " code " << int(c.code)
               << " L " << c.length << " chunk " << c.chunk;
}

ArrayGeometry Geometry(const Case &c) {
    std::vector<uint32_t> sizes(c.members, c.length);
    ArrayGeometry g;
    EXPECT_TRUE(MakeGeometry(c.type, c.members, c.code, sizes.data(), &g));
    return g;
}

// The stripe migration of RAID 0 and RAID 10: stripe 0 stays, stripe k goes
// to the k mod m-th stripe slot at (k / m) * s, cut into chunks; RAID 10 then
// copies each stripe slot onto its partner.
bool MigrateStripes(MemberIo &io, const ArrayGeometry &g, uint32_t chunk) {
    const uint32_t s = g.stripeSectors;
    const uint32_t l = g.memberLength;
    const uint32_t m = g.raidType == kRaid10 ? g.memberCount / 2u : g.memberCount;
    const int step = g.raidType == kRaid10 ? 2 : 1;
    for (uint32_t p = s, k = 1; p < l; ++k) {
        const int target = static_cast<int>(k % m) * step;
        const uint32_t base = (k / m) * s;
        const uint32_t piece = std::min(s, chunk);
        for (uint32_t j = 0; j < s / piece && p < l; ++j) {
            const uint32_t count = std::min(piece, l - p);
            if (!CopyBlocks(io, 0, target, p, base + j * piece, count)) {
                return false;
            }
            p += count;
        }
    }
    for (uint32_t q = 0; g.raidType == kRaid10 && q < m; ++q) {
        for (uint32_t p = 0; p < l; p += std::min(chunk, l - p)) {
            if (!CopyBlocks(io, int(2 * q), int(2 * q + 1), p, p, std::min(chunk, l - p))) {
                return false;
            }
        }
    }
    return true;
}

bool CopyMirror(MemberIo &io, const ArrayGeometry &g, uint32_t chunk) {
    for (uint32_t p = 0; p < g.memberLength; p += std::min(chunk, g.memberLength - p)) {
        if (!CopyBlocks(io, 0, 1, p, p, std::min(chunk, g.memberLength - p))) {
            return false;
        }
    }
    return true;
}

// The RAID 5 migration: rows of (n-1)*s source sectors from `p`, then the
// parity of the rest from E. Row `again`, if any, is sent twice.
bool MigrateRows(MemberIo &io, const ArrayGeometry &g, uint32_t &p, uint32_t again = ~0u) {
    const uint32_t s = g.stripeSectors;
    const uint32_t d = g.memberCount - 1u;
    const uint32_t l = g.memberLength;
    const uint32_t r = d * s;
    for (; p < l; p += std::min(r, l - p)) {
        const uint32_t count = std::min(r, l - p);
        const uint32_t t = ((p / s) / d) * s;
        if (!MigrateParityBlocks(io, g, p, t, count)) {
            return false;
        }
        if (p / r == again && !MigrateParityBlocks(io, g, p, t, count)) {
            return false;
        }
    }
    const uint32_t rows = l / s;
    const uint32_t e = (rows / d) * s + (rows % d != 0 ? s : 0);
    for (uint32_t q = e; q < l; q += std::min(s, l - q)) {
        if (!InitParityBlocks(io, g, q, std::min(s, l - q))) {
            return false;
        }
    }
    return true;
}

bool Migrate(MemberIo &io, const ArrayGeometry &g, uint32_t chunk) {
    uint32_t p = 0;
    switch (g.raidType) {
    case kRaid1:
        return CopyMirror(io, g, chunk);
    case kRaid5:
        return MigrateRows(io, g, p);
    default:
        return MigrateStripes(io, g, chunk);
    }
}

std::vector<uint8_t> Volume(MemberIo &io, const ArrayGeometry &g, uint32_t sectors) {
    std::vector<uint8_t> data(size_t{sectors} * kSector);
    EXPECT_TRUE(ReadVolume(io, g, 0, sectors, data.data()));
    return data;
}

// Every member's sectors XOR to zero: each row's parity matches its data.
void ExpectParityConsistent(MemoryMembers &io, const ArrayGeometry &g) {
    const size_t bytes = size_t{g.memberLength} * kSector;
    std::vector<uint8_t> sum(bytes, 0);
    for (int slot = 0; slot < g.memberCount; ++slot) {
        for (size_t i = 0; i < bytes; ++i) {
            sum[i] ^= io.Disk(slot)[i];
        }
    }
    EXPECT_TRUE(std::all_of(sum.begin(), sum.end(), [](uint8_t b) { return b == 0; }));
}

const Case kCases[] = {
    {kRaid1, 2, 0, 1000, 32},  {kRaid1, 2, 0, 1001, 256}, {kRaid0, 2, 2, 1000, 32},
    {kRaid0, 3, 5, 1000, 32},  {kRaid0, 3, 7, 1003, 256}, {kRaid0, 4, 3, 1024, 256},
    {kRaid10, 4, 2, 1000, 32}, {kRaid10, 6, 6, 1022, 32}, {kRaid10, 4, 7, 1024, 256},
    {kRaid5, 3, 2, 1000, 0},   {kRaid5, 4, 3, 1000, 0},   {kRaid5, 4, 7, 1003, 0},
    {kRaid5, 5, 4, 4096, 0},   {kRaid5, 3, 7, 100, 0},    {kRaid5, 14, 2, 777, 0},
};

class Migration : public ::testing::TestWithParam<Case> {};

TEST_P(Migration, SourceDataReadsBackFromTheVolume) {
    const ArrayGeometry g = Geometry(GetParam());
    MemoryMembers io(g.memberCount, g.memberLength, 7);
    const std::vector<uint8_t> source = io.Disk(0);
    ASSERT_TRUE(Migrate(io, g, GetParam().chunk));
    EXPECT_EQ(Volume(io, g, g.memberLength), source);
    if (g.raidType == kRaid5) {
        ExpectParityConsistent(io, g);
    }
    if (g.raidType == kRaid1 || g.raidType == kRaid10) {
        for (int slot = 0; slot < g.memberCount; slot += 2) {
            EXPECT_EQ(io.Disk(slot), io.Disk(slot + 1)) << slot;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, Migration, ::testing::ValuesIn(kCases));

// A RAID 5 migration whose writes stop failing partway through a row, resumed
// from the start of that row (the last position a finished command left).
TEST(Migration, InterruptedParityRowsResumeWithoutLoss) {
    const Case c{kRaid5, 4, 2, 600, 0};
    const ArrayGeometry g = Geometry(c);
    for (int budget : {0, 1, 3, 4, 5, 9, 30, 57, 101}) {
        MemoryMembers io(g.memberCount, g.memberLength, 11);
        const std::vector<uint8_t> source = io.Disk(0);
        io.SetWriteBudget(budget);
        uint32_t p = 0;
        ASSERT_FALSE(MigrateRows(io, g, p)) << budget;
        io.SetWriteBudget(-1);
        ASSERT_TRUE(MigrateRows(io, g, p)) << budget;
        EXPECT_EQ(Volume(io, g, g.memberLength), source) << budget;
        ExpectParityConsistent(io, g);
    }
}

TEST(Migration, ParityRowSentTwiceIsHarmless) {
    const ArrayGeometry g = Geometry({kRaid5, 3, 3, 700, 0});
    for (uint32_t row : {0u, 1u, 2u, 21u}) {
        MemoryMembers io(g.memberCount, g.memberLength, 5);
        const std::vector<uint8_t> source = io.Disk(0);
        uint32_t p = 0;
        ASSERT_TRUE(MigrateRows(io, g, p, row));
        EXPECT_EQ(Volume(io, g, g.memberLength), source) << row;
    }
}

TEST(Migration, ShortLastRowHoldsZerosPastTheSourceData) {
    const ArrayGeometry g = Geometry({kRaid5, 4, 2, 40, 0}); // R = 24: rows of 24 and 16
    MemoryMembers io(g.memberCount, g.memberLength, 3);
    const std::vector<uint8_t> source = io.Disk(0);
    uint32_t p = 0;
    ASSERT_TRUE(MigrateRows(io, g, p));
    const std::vector<uint8_t> volume = Volume(io, g, 48);
    EXPECT_TRUE(std::equal(source.begin(), source.end(), volume.begin()));
    EXPECT_TRUE(
        std::all_of(volume.begin() + 40 * kSector, volume.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Migration, ParityRowsRefuseWhatTheyCannotPlace) {
    const ArrayGeometry g = Geometry({kRaid5, 3, 2, 100, 0});
    MemoryMembers io(g.memberCount, g.memberLength, 3);
    const std::vector<uint8_t> before = io.Disk(1);
    EXPECT_FALSE(MigrateParityBlocks(io, g, 0, 4, 16));  // not a row start
    EXPECT_FALSE(MigrateParityBlocks(io, g, 0, 0, 17));  // more than a row
    EXPECT_FALSE(MigrateParityBlocks(io, g, 90, 8, 16)); // source past the member
    EXPECT_FALSE(MigrateParityBlocks(io, g, 0, 104, 8)); // row past the member
    const ArrayGeometry raid0 = Geometry({kRaid0, 3, 2, 100, 0});
    EXPECT_FALSE(MigrateParityBlocks(io, raid0, 0, 0, 16));
    EXPECT_FALSE(InitParityBlocks(io, raid0, 0, 8));
    EXPECT_FALSE(RebuildParityBlocks(io, raid0, 0, 0, 8));
    EXPECT_EQ(io.Disk(1), before);
    // A member that cannot be read leaves nothing to compute from.
    io.SetPresent(2, false);
    EXPECT_FALSE(RebuildParityBlocks(io, g, 1, 0, 8));
    EXPECT_FALSE(InitParityBlocks(io, g, 0, 8));
    EXPECT_FALSE(MigrateParityBlocks(io, g, 0, 0, 16));
    EXPECT_EQ(io.Disk(1), before);
}

} // namespace
} // namespace tkraid::testing
