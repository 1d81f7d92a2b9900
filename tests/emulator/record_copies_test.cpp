// A record update goes to the copy that does not hold the newest valid
// record, so a store cut short never leaves a sector without a valid record.
#include "metadata.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tkraid::testing {
namespace {

tkemu::ArrayRecord Record(uint64_t generation) {
    tkemu::ArrayRecord r{};
    r.generation = generation;
    r.uid = 77;
    r.memberCount = 2;
    r.raidType = 1;
    return r;
}

// Writes a valid record of `generation` into copy `copy` of the sector.
void PutValid(uint8_t *sector, int copy, uint64_t generation) {
    uint8_t scratch[512] = {};
    const int written = tkemu::WriteRecord(scratch, Record(generation), 1 - copy);
    ASSERT_EQ(written, copy);
    std::memcpy(sector + tkemu::kRecordOffsets[copy], scratch + tkemu::kRecordOffsets[copy],
                sizeof(tkemu::ArrayRecord));
}

// A torn copy: a generation that looks newest, and a bad checksum.
void PutTorn(uint8_t *sector, int copy, uint64_t generation) {
    PutValid(sector, copy, generation);
    sector[tkemu::kRecordOffsets[copy] + 100] ^= 0xFF;
}

TEST(EmulatorRecordCopies, UpdateSparesTheNewestValidCopy) {
    struct Case {
        const char *what;
        bool valid[2];
        uint64_t generation[2];
        int written; // copy the update must go to
    };
    const Case cases[] = {
        {"both valid, second newer", {true, true}, {4, 5}, 0},
        {"both valid, first newer", {true, true}, {6, 5}, 1},
        {"second torn with a higher generation", {true, false}, {5, 9}, 1},
        {"first torn with a higher generation", {false, true}, {9, 5}, 0},
    };
    for (const Case &c : cases) {
        uint8_t sector[512] = {};
        for (int i = 0; i < 2; ++i) {
            if (c.valid[i]) {
                PutValid(sector, i, c.generation[i]);
            } else {
                PutTorn(sector, i, c.generation[i]);
            }
        }
        uint8_t before[512];
        std::memcpy(before, sector, sizeof before);
        EXPECT_EQ(tkemu::WriteRecord(sector, Record(10)), c.written) << c.what;
        const size_t kept = tkemu::kRecordOffsets[1 - c.written];
        EXPECT_EQ(std::memcmp(sector + kept, before + kept, sizeof(tkemu::ArrayRecord)), 0)
            << c.what;
        tkemu::ArrayRecord read{};
        int copy = -1;
        ASSERT_TRUE(tkemu::ReadRecord(sector, &read, &copy)) << c.what;
        const uint64_t generation = read.generation; // packed: copy before comparing
        EXPECT_EQ(generation, 10u) << c.what;
        EXPECT_EQ(copy, c.written) << c.what;
    }
}

// Records sealed together (the members of one array, in groups of four) read
// back exactly as records sealed one by one.
TEST(EmulatorRecordCopies, RecordsSealedTogetherReadBackValid) {
    for (int count : {1, 2, 3, 4, 5, 8, 9, 14}) {
        tkemu::ArrayRecord records[14];
        for (int m = 0; m < count; ++m) {
            records[m] = Record(10);
            records[m].memberCount = 14;
            records[m].slot = static_cast<uint8_t>(m);
            records[m].taskPosition = 1000u * static_cast<uint32_t>(m);
        }
        tkemu::SealRecords(records, count);
        for (int m = 0; m < count; ++m) {
            uint8_t sector[512] = {};
            tkemu::WriteSealedRecord(sector, records[m], 1);
            tkemu::ArrayRecord read{};
            ASSERT_TRUE(tkemu::ReadRecord(sector, &read)) << count << " records, member " << m;
            EXPECT_EQ(0, std::memcmp(&read, &records[m], sizeof read));
            EXPECT_EQ(m, read.slot);
        }
    }
}

} // namespace

} // namespace tkraid::testing
