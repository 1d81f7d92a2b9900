// The metadata rule and the mask, size and name helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "inventory/records.h"
#include "support/inventory_fixtures.h"

namespace tkraid::testing {
namespace {

using testing::MakeMetadata;
using testing::SealMetadata;

// The tests here pin the pure helpers behind the inventory, without a machine: most build a small
// record or mask in memory and check the result against a worked value. A metadata block is valid
// when its signature, RAID type and checksum all pass, so the negative cases break one of these at
// a time. SealMetadata is called again after an edit when the checksum should not be the cause of
// the refusal.
TEST(Metadata, ValidityRule) {
    RaidMetadata zeros{};
    // An all-zero block sums to zero and so passes the checksum, which leaves the missing
    // signature to reject it.
    EXPECT_EQ(0, RaidMetadataChecksum(zeros));
    EXPECT_FALSE(IsValidRaidMetadata(zeros)) << "no signature";

    for (uint8_t type = 0; type <= 4; ++type) {
        EXPECT_TRUE(IsValidRaidMetadata(MakeMetadata(type, 0x1230))) << int{type};
    }
    for (uint8_t type : {uint8_t{5}, uint8_t{6}, uint8_t{255}}) {
        EXPECT_FALSE(IsValidRaidMetadata(MakeMetadata(type, 0x1230))) << int{type};
    }

    RaidMetadata offByOne = MakeMetadata(3, 0x1230);
    // Flipping the lowest bit changes one word by 1, enough to move the sum away from zero.
    offByOne.Reserved120[0] ^= 1;
    EXPECT_NE(0, RaidMetadataChecksum(offByOne));
    EXPECT_FALSE(IsValidRaidMetadata(offByOne));

    RaidMetadata wrongSignature = MakeMetadata(1, 0x1230);
    wrongSignature.Signature[1] = 'X';
    SealMetadata(wrongSignature);
    EXPECT_FALSE(IsValidRaidMetadata(wrongSignature));
}

TEST(Metadata, ChecksumIsTheLittleEndianWordSumModulo65536) {
    RaidMetadata block{};
    block.Signature[0] = 'T';
    block.Signature[1] = 'K';
    block.RaidType = 1;
    // Words: 0x4B54 ("TK"), 0x0001 (type at byte 48); make them sum to 0x10000.
    uint16_t fill = static_cast<uint16_t>(0x10000 - 0x4B54 - 0x0001);
    // The fill word is 0xB4AB, stored low byte first as AB, B4. 0x4B54 + 0x0001 + 0xB4AB is
    // 0x10000, which wraps to 0.
    block.Reserved120[6] = static_cast<uint8_t>(fill);
    block.Reserved120[7] = static_cast<uint8_t>(fill >> 8);
    EXPECT_EQ(0, RaidMetadataChecksum(block));
    EXPECT_TRUE(IsValidRaidMetadata(block));
    block.Reserved120[6] = 1;
    block.Reserved120[7] = 0;
    // With the fill replaced by 1 the sum is 0x4B54 + 1 + 1, and the checksum returns that
    // remainder.
    EXPECT_EQ(0x4B56, RaidMetadataChecksum(block));
}

TEST(Masks, CountMaskBits) {
    EXPECT_EQ(3, CountMaskBits(0xFFFF, 3));
    // A limit of 0 still reaches bit 15, whereas a limit of 15 covers bits 0 to 14 and misses it.
    // Limits above 16 act as 16.
    EXPECT_EQ(1, CountMaskBits(0x8000, 0));
    EXPECT_EQ(0, CountMaskBits(0x8000, 15));
    EXPECT_EQ(1, CountMaskBits(0x8000, 16));
    EXPECT_EQ(16, CountMaskBits(0xFFFF, 200));
    EXPECT_EQ(0, CountMaskBits(0, 16));
    // Bits 0, 2 and 8 are set, but only the first two lie below the limit of 4.
    EXPECT_EQ(2, CountMaskBits(0x0105, 4));
}

class Stale : public ::testing::Test {
protected:
    PhysicalDiskInfo disks[14] = {};
};

TEST_F(Stale, FirstStaleMemberFindsTheMarkedSlot) {
    DiskArrayInfo array = testing::MakeArray(0, 1, 1000, {4, 6});
    // Bit 1 stands for slot 1, not for disk 6, which carries the mask.
    disks[6].Metadata.StaleMemberMask = 0x0002;
    EXPECT_EQ(1, FirstStaleMember(array, disks));
    disks[6].Metadata.StaleMemberMask = 0x0004; // beyond MemberCount
    EXPECT_EQ(0xFF, FirstStaleMember(array, disks));
}

TEST_F(Stale, SkipsEmptySlotsAndDisksBeyondTheInventory) {
    DiskArrayInfo array = testing::MakeArray(0, 0, 1000, {0xFF, 20, 3});
    // Slot 0 is empty and disk 20 lies beyond the 14 records, so only disk 3 is consulted. Its
    // mask marks slots 0 and 2, and the lower one is returned even though slot 0 has no disk.
    disks[3].Metadata.StaleMemberMask = 0x0005;
    EXPECT_EQ(0, FirstStaleMember(array, disks));
    disks[3].Metadata.StaleMemberMask = 0;
    EXPECT_EQ(0xFF, FirstStaleMember(array, disks));
}

TEST(Sizes, UsableSectors) {
    EXPECT_EQ(976773120u, UsableSectors(976773168));
    EXPECT_EQ(768u, UsableSectors(1000));
    // Results are multiples of 256 below the disk size, so an exact multiple loses a whole step:
    // 1024 gives 768 and 256 gives 0.
    EXPECT_EQ(768u, UsableSectors(1024));
    EXPECT_EQ(1024u, UsableSectors(1153));
    EXPECT_EQ(0u, UsableSectors(256));
    EXPECT_EQ(0u, UsableSectors(128)) << "never wraps below zero";
    EXPECT_EQ(0u, UsableSectors(0));
}

TEST(Sizes, StripeSectors) {
    // The size is 2 shifted left by the code, so 2 gives 8 and 7 gives 256. Code 31 means an
    // exponent of 32, which wraps to 0 and gives 1.
    EXPECT_EQ(8u, StripeSectors(2));
    EXPECT_EQ(256u, StripeSectors(7));
    EXPECT_EQ(1u, StripeSectors(31)) << "exponent taken mod 32";
}

TEST(Names, SixteenCharacterNamesHaveNoTerminator) {
    char full[16];
    std::memcpy(full, "ABCDEFGHIJKLMNOP", 16);
    // Fifteen letters and the terminator fill the array exactly, so this name differs from the
    // full one only in its last byte.
    char shorter[16] = "ABCDEFGHIJKLMNO";
    char same[16];
    std::memcpy(same, full, 16);
    EXPECT_EQ(16u, NameLength(full));
    EXPECT_EQ(15u, NameLength(shorter));
    EXPECT_TRUE(SameName(full, same));
    EXPECT_FALSE(SameName(full, shorter));
    char a[16] = "abc";
    char b[16] = "abc";
    b[5] = 'x'; // bytes after the zero do not count
    EXPECT_TRUE(SameName(a, b));
}

} // namespace
} // namespace tkraid::testing
