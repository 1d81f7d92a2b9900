// The request check, the array definition bytes and the lookup of a new array.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "channel/commands.h"
#include "create/create.h"
#include "platform/platform.h"
#include "support/create_fake_driver.h"

namespace tkraid::testing {
namespace {

using testing::FakeCreateDriverScope;
using testing::MakeDisk;
using testing::MakeRequest;
using testing::MemberSize;

// The table sits on the limits: type 1 takes exactly two disks, type 2 takes 4 and 6 but not 5,
// type 4 starts at three. Type 0 ends at 14, and 16 is refused for type 2 although it is even.
// Type 5 is refused with counts other types take.
TEST(CheckRaidRequest, AcceptsOnlyCountsThatFitTheType) {
    struct Case {
        uint32_t type;
        int32_t count;
        int accepted;
    };
    const Case cases[] = {
        {0, 1, 0}, {0, 2, 1}, {0, 14, 1}, {1, 2, 1},  {1, 3, 0},  {2, 2, 0}, {2, 4, 1},
        {2, 5, 0}, {2, 6, 1}, {3, 1, 0},  {3, 2, 1},  {4, 2, 0},  {4, 3, 1}, {5, 3, 0},
        {5, 2, 0}, {0, 0, 0}, {0, -1, 0}, {0, 15, 0}, {2, 16, 0},
    };
    for (const Case &c : cases) {
        RaidRequest r = MakeRequest("A", c.type, {});
        // The count is set by hand because values such as -1 cannot come from the length of a disk
        // list.
        r.DiskCount = c.count;
        EXPECT_EQ(CheckRaidRequest(r) != 0, c.accepted != 0)
            << "type " << c.type << " count " << c.count;
    }
}

// Disk 13 is the last number taken and 14 the first refused. 0xFFFFFFFF would be -1 if read as
// signed, so a check for "below 14" alone would let it through.
TEST(CheckRaidRequest, RefusesDiskNumbersOutsideTheInventory) {
    EXPECT_NE(CheckRaidRequest(MakeRequest("A", 0, {0, 13})), 0);
    EXPECT_EQ(CheckRaidRequest(MakeRequest("A", 0, {0, 14})), 0);
    EXPECT_EQ(CheckRaidRequest(MakeRequest("A", 0, {0xFFFFFFFFu, 1})), 0);
}

class Definition : public ::testing::Test {
protected:
    // Must stay declared before `fake`: members are initialised in declaration order, and the
    // reference binds to the driver inside this scope.
    FakeCreateDriverScope scope;
    testing::FakeCreateDriver &fake = scope.driver;

    // Call only after a send that succeeded: the size check reports a wrong count but does not
    // stop, and back() needs an element. Tests that send more than once clear `definitions` first,
    // since exactly one is expected.
    const ArrayDefinition &Sent() {
        EXPECT_EQ(fake.definitions.size(), 1u);
        return fake.definitions.back();
    }
};

// The smaller disk decides for both slots: 625142448 is 0x2542EAB0, and clearing the low 8 bits
// gives 0x2542EA00 = 625142272, sent as the halves 0x2542 and 0xEA00.
TEST_F(Definition, StripeTakesTheSmallestUsableExtent) {
    fake.disks = {MakeDisk(0, 976773168), MakeDisk(1, 625142448)};
    ASSERT_EQ(SendArrayDefinition(nullptr, MakeRequest("Stripe", 0, {0, 1}), 0, 0, 0, 0), 1);
    const ArrayDefinition &d = Sent();
    EXPECT_EQ(d.RaidType, 0);
    // Compares the whole 16-byte field, so the bytes after the name must be zero and not
    // leftovers.
    EXPECT_EQ(std::memcmp(d.Name, "Stripe\0\0\0\0\0\0\0\0\0\0", 16), 0);
    for (int slot = 0; slot < 2; ++slot) {
        // The unary plus hands the macro a temporary value, so no reference is bound to the field
        // itself.
        EXPECT_EQ(+d.MemberSizeHigh[slot], 0x2542u);
        EXPECT_EQ(+d.MemberSizeLow[slot], 0xEA00u);
        EXPECT_EQ(+d.MemberStartHigh[slot], 0u);
    }
    EXPECT_EQ(MemberSize(d, 0), 625142272u);
    EXPECT_EQ(+d.Mode, kModeNewArray);
    EXPECT_EQ(d.BlockSizeCode, 6);
    EXPECT_EQ(+d.ReferenceSlot, 0u);
    EXPECT_EQ(d.FromDisk, 0);
    EXPECT_EQ(fake.Count(kCodeGetAllPhysicalDiskInfo), 1);
}

// Sizes are unsigned 32-bit counts: members of disks past 1 TiB (0x7FFFFFFF
// sectors) get their whole usable size, up to the largest count.
TEST_F(Definition, MembersSpanDisksUpToTheLargest32BitSize) {
    // Read as signed, these sector counts would be negative and the choice of the smallest would
    // go wrong. 0xFFFFFFFF loses its low 8 bits and gives 4294967040; 3000000000 is already a
    // multiple of 256 and still comes out 256 lower, at 2999999744.
    struct Case {
        uint32_t type;
        std::vector<uint32_t> sectors;
        uint32_t member;
    } const cases[] = {
        {1, {0xFFFFFFFFu, 0xFFFFFFFFu}, 4294967040u},
        {1, {3000000000u, 0xFFFFFFFFu}, 2999999744u},
        {0, {0xFFFFFFFFu, 3000000000u}, 2999999744u},
        {4, {3000000000u, 3000000000u, 0xFFFFFFFFu}, 2999999744u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // Sent() expects a single definition, so the one from the previous case has to go.
        fake.definitions.clear();
        fake.disks.clear();
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < c.sectors.size(); ++i) {
            fake.disks.push_back(MakeDisk(static_cast<uint8_t>(i), c.sectors[i]));
            ids.push_back(i);
        }
        ASSERT_EQ(SendArrayDefinition(nullptr, MakeRequest("Big", c.type, ids), 0, 0, 0, 0), 1);
        for (int slot = 0; slot < static_cast<int>(ids.size()); ++slot) {
            EXPECT_EQ(MemberSize(Sent(), slot), c.member) << "slot " << slot;
        }
    }
}

// Unlike the stripe, the larger disk is not cut down to the smaller: 976773168 is 0x3A386030 and
// keeps 0x3A386000, while slot 1 gets its own 625142272.
TEST_F(Definition, ConcatenationKeepsEachDisksOwnSize) {
    fake.disks = {MakeDisk(0, 976773168), MakeDisk(1, 625142448)};
    ASSERT_EQ(SendArrayDefinition(nullptr, MakeRequest("J", 3, {0, 1}), 0, 0, 0, 0), 1);
    const ArrayDefinition &d = Sent();
    EXPECT_EQ(+d.MemberSizeHigh[0], 0x3A38u);
    EXPECT_EQ(+d.MemberSizeLow[0], 0x6000u);
    EXPECT_EQ(MemberSize(d, 1), 625142272u);
    EXPECT_EQ(d.BlockSizeCode, 0);
}

// The given size is that of the volume. A mirror member holds all of it, type 2 divides by the
// number of pairs (4 / 2 = 2) and type 4 by the members less one (3 - 1 = 2), so 1000000 becomes
// 500000 in both.
TEST_F(Definition, GivenSizeOfARedefinitionIsSplitByType) {
    struct Case {
        uint32_t type;
        std::vector<uint32_t> disks;
        uint32_t member;
    };
    const Case cases[] = {
        {1, {0, 1}, 1000000},
        {2, {0, 1, 2, 3}, 500000},
        {4, {0, 1, 2}, 500000},
    };
    for (const Case &c : cases) {
        fake.definitions.clear();
        fake.disks = {MakeDisk(0, 4000000), MakeDisk(1, 4000000), MakeDisk(2, 4000000),
                      MakeDisk(3, 4000000)};
        RaidRequest r = MakeRequest("R", c.type, c.disks);
        // The arguments after the request are the keep-data flag (1 gives kModeKeepData), the
        // reference slot, the volume size in sectors and the value that arrives as FromDisk.
        ASSERT_EQ(SendArrayDefinition(nullptr, r, 1, 1, 1000000, 0), 1);
        const ArrayDefinition &d = Sent();
        for (size_t slot = 0; slot < c.disks.size(); ++slot) {
            EXPECT_EQ(MemberSize(d, static_cast<int>(slot)), c.member) << "type " << c.type;
        }
        EXPECT_EQ(+d.Mode, kModeKeepData);
        EXPECT_EQ(+d.ReferenceSlot, 1u);
        EXPECT_EQ(d.FromDisk, 0);
    }
    // The last case's definition is still held here. 500000 is 7 * 65536 + 41248; its low byte is
    // 0x20, so a given size is not rounded to 256 sectors as a disk's extent is.
    EXPECT_EQ(MemberSize(fake.definitions.back(), 0), 500000u);
    EXPECT_EQ(+fake.definitions.back().MemberSizeHigh[0], 7u);
    EXPECT_EQ(+fake.definitions.back().MemberSizeLow[0], 41248u);
}

TEST_F(Definition, GivenSizeCountsOnlyWhenMembersKeepTheirData) {
    fake.disks = {MakeDisk(0, 2000000), MakeDisk(1, 2000000)};
    // With the keep-data flag at 0, the reference slot 1 and the size 1000000 are both ignored,
    // and the member size comes from the disks. Only the last argument still reaches the
    // definition.
    ASSERT_EQ(SendArrayDefinition(nullptr, MakeRequest("M", 1, {0, 1}), 0, 1, 1000000, 1), 1);
    const ArrayDefinition &d = Sent();
    EXPECT_EQ(MemberSize(d, 0), 1999616u); // 0x1E8480: low 8 bits off, then 256 more
    EXPECT_EQ(+d.Mode, kModeNewArray);
    EXPECT_EQ(+d.ReferenceSlot, 0u);
    EXPECT_EQ(d.FromDisk, 1);
}

// The request order is deliberately not the disk order: slot 0 is disk 5, so its full tag is at
// DiskTagsByDisk[5], while MemberTags[0] holds the same tag with its low 4 bits cleared.
TEST_F(Definition, TagsAreByDiskAndBySlotAndAllBytesElseAreZero) {
    fake.disks = {MakeDisk(0, 1000000), MakeDisk(1, 1000000), MakeDisk(2, 1000000),
                  MakeDisk(3, 1000000), MakeDisk(4, 1000000), MakeDisk(5, 1000000)};
    ASSERT_EQ(SendArrayDefinition(nullptr, MakeRequest("Ten", 2, {5, 2, 4, 0}), 0, 0, 0, 0), 1);
    const ArrayDefinition &d = Sent();
    const uint32_t slots[] = {5, 2, 4, 0};
    std::set<uint32_t> seen;
    for (int slot = 0; slot < 14; ++slot) {
        if (slot < 4) {
            uint32_t tag = d.DiskTagsByDisk[slots[slot]];
            EXPECT_GE(tag, 16u);
            EXPECT_LE(tag, 32767u);
            EXPECT_EQ(+d.MemberTags[slot], tag & ~0xFu);
            // insert() gives false for a value already in the set, so this fails when two slots
            // share a tag after the low bits are cleared.
            EXPECT_TRUE(seen.insert(+d.MemberTags[slot]).second);
        } else {
            EXPECT_EQ(+d.MemberTags[slot], 0u);
            EXPECT_EQ(MemberSize(d, slot), 0u);
        }
    }
    // Disks 1 and 3 are in the inventory but not in the request, so they must get no tag.
    EXPECT_EQ(+d.DiskTagsByDisk[1], 0u);
    EXPECT_EQ(+d.DiskTagsByDisk[3], 0u);
    EXPECT_EQ(d.BlockSizeCode, 6);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&d);
    // Looks at the raw bytes 305 to 320, so that stray data is seen whatever fields cover them.
    for (int i = 305; i < 321; ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
}

// The request asks for block size code 6 explicitly, which shows that the zero comes from the type
// and not from the request.
TEST_F(Definition, MirrorSendsNoBlockSize) {
    fake.disks = {MakeDisk(0, 1000000), MakeDisk(1, 1000000)};
    ASSERT_EQ(SendArrayDefinition(nullptr, MakeRequest("M", 1, {0, 1}, 6), 0, 0, 0, 0), 1);
    EXPECT_EQ(Sent().BlockSizeCode, 0);
}

// Cases that must be refused before any tag is drawn or any definition sent.
TEST_F(Definition, RefusesWithoutSendingWhenNoSoundSizeExists) {
    // A disk that already belongs to an array offers no extent. Next to a disk of 0 sectors it
    // leaves the stripe without any size to take.
    PhysicalDiskInfo member = MakeDisk(1, 1000000);
    testing::MakeMember(member, 0x120);
    struct Case {
        const char *what;
        std::vector<PhysicalDiskInfo> disks;
        RaidRequest request;
    };
    const Case cases[] = {
        {"no member's extent readable", {MakeDisk(0, 0), member}, MakeRequest("S", 0, {0, 1})},
        {"extent below 256 sectors",
         {MakeDisk(0, 255), MakeDisk(1, 9000)},
         MakeRequest("S", 3, {0, 1})},
        {"disk number 14", {MakeDisk(0, 9000)}, MakeRequest("S", 0, {0, 14})},
        {"fifteen disks",
         {MakeDisk(0, 9000)},
         [] {
             RaidRequest r = MakeRequest("S", 0, {0, 0});
             // One more than the fourteen slots. The count is raised on a two-disk request, so the
             // refusal must come from the count itself.
             r.DiskCount = 15;
             return r;
         }()},
    };
    for (const Case &c : cases) {
        fake.disks = c.disks;
        // Restarts the command count, so that the check below speaks for this case alone.
        fake.codes.clear();
        EXPECT_EQ(SendArrayDefinition(nullptr, c.request, 0, 0, 0, 0), 0) << c.what;
        EXPECT_EQ(fake.Count(kCodeCreateDiskArray), 0) << c.what;
    }
}

// The smallest extent the rounding takes is itself taken, not refused.
TEST_F(Definition, AnExtentOfExactlyTheSmallestSizeIsTaken) {
    // 256 sectors is the lowest extent that does not round to nothing; 255 is refused above. Disk
    // 1 keeps its own 9000 (0x2328) rounded to 8960 (0x2300).
    fake.disks = {MakeDisk(0, 256), MakeDisk(1, 9000)};
    ASSERT_EQ(SendArrayDefinition(nullptr, MakeRequest("S", 3, {0, 1}), 0, 0, 0, 0), 1);
    EXPECT_EQ(MemberSize(Sent(), 1), 8960u);
}

// A redefinition whose member count leaves nothing to divide the given size by.
TEST_F(Definition, GivenSizeWithoutADivisorIsRefused) {
    fake.disks = {MakeDisk(0, 4000000), MakeDisk(1, 4000000)};
    // With one disk, type 2 has 1 / 2 = 0 pairs and type 4 has 1 - 1 = 0 data members. The
    // division must not be reached, and nothing may be sent.
    for (uint32_t type : {2u, 4u}) {
        fake.codes.clear();
        EXPECT_EQ(SendArrayDefinition(nullptr, MakeRequest("R", type, {1}), 1, 0, 1000000, 0), 0)
            << "type " << type;
        EXPECT_EQ(fake.Count(kCodeCreateDiskArray), 0) << "type " << type;
    }
}

// A size of zero from a disk already in an array is sent for this type as long as another disk has
// an extent, whereas a disk too small to round is refused.
TEST_F(Definition, ConcatenationOverAMemberDiskGivesItSizeZero) {
    PhysicalDiskInfo member = MakeDisk(1, 1000000);
    testing::MakeMember(member, 0x120);
    fake.disks = {MakeDisk(0, 9000), member};
    ASSERT_EQ(SendArrayDefinition(nullptr, MakeRequest("J", 3, {0, 1}), 0, 0, 0, 0), 1);
    EXPECT_EQ(MemberSize(Sent(), 0), 8960u);
    EXPECT_EQ(MemberSize(Sent(), 1), 0u);
}

TEST_F(Definition, UnreadableInventorySendsNothing) {
    fake.failDiskInventory = true;
    EXPECT_EQ(SendArrayDefinition(nullptr, MakeRequest("S", 0, {0, 1}), 0, 0, 0, 0), 0);
    EXPECT_EQ(fake.Count(kCodeCreateDiskArray), 0);
}

TEST_F(Definition, FailedCommandGivesZero) {
    fake.disks = {MakeDisk(0, 9000), MakeDisk(1, 9000)};
    fake.failCreate = true;
    EXPECT_EQ(SendArrayDefinition(nullptr, MakeRequest("S", 0, {0, 1}), 0, 0, 0, 0), 0);
    // The command did go out, once: a refusal by the driver gives the same 0 as a refusal before
    // sending, and it is not tried again.
    EXPECT_EQ(fake.Count(kCodeCreateDiskArray), 1);
}

// Raw draws of the generator from `seed`, for a reference computed apart from
// the code under test.
std::vector<int> RawDraws(uint32_t seed, int n) {
    // This reseeds the generator that DrawMemberTags uses too, so a test must seed again after
    // calling this and before the draw it checks.
    platform::SeedRandom(seed);
    std::vector<int> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(platform::NextRandom());
    }
    return v;
}

// What the draw must give: values below 16 and slot values already taken (by
// an earlier slot or by `taken`) are skipped.
std::vector<uint32_t> ExpectedTags(const std::vector<int> &raw, int count,
                                   std::set<uint32_t> slotValues = {}) {
    std::vector<uint32_t> tags;
    for (int r : raw) {
        uint32_t t = static_cast<uint32_t>(r);
        // Values below 16 are dropped before the insert, so they never occupy a slot value. Of the
        // draws 0x125 and 0x12A only the first is kept, as both have the slot value 0x120.
        if (r < 16 || !slotValues.insert(t & ~0xFu).second) {
            continue;
        }
        tags.push_back(t);
        // If `raw` runs out first, the result is shorter than `count` and the comparison fails.
        // Callers pass 200 draws for at most 14 tags to leave room for skipped ones.
        if (static_cast<int>(tags.size()) == count) {
            break;
        }
    }
    return tags;
}

TEST(MemberTags, ACollidingSlotValueIsDrawnAgain) {
    // Find a seed whose first 14 raw draws hold two equal slot values.
    uint32_t seed = 1;
    for (;; ++seed) {
        std::vector<int> raw = RawDraws(seed, 14);
        std::set<uint32_t> values;
        bool collides = false;
        for (int r : raw) {
            collides =
                collides || (r >= 16 && !values.insert(static_cast<uint32_t>(r) & ~0xFu).second);
        }
        if (collides) {
            break;
        }
        // Bounds the search, so a generator that never collides fails the test instead of looping
        // for ever.
        ASSERT_LT(seed, 100000u);
    }
    std::vector<uint32_t> expected = ExpectedTags(RawDraws(seed, 200), 14);
    platform::SeedRandom(seed);
    uint32_t tags[14] = {};
    // Null with a count of 0 means that no slot values are taken beforehand; collisions can then
    // come only from the draws themselves.
    DrawMemberTags(14, nullptr, 0, tags);
    EXPECT_EQ(std::vector<uint32_t>(tags, tags + 14), expected);
}

// A draw of 15 is refused and one of 16, the lowest tag, is taken.
TEST(MemberTags, TheLowestTagIsSixteen) {
    for (const int raw : {15, 16}) {
        uint32_t seed = 1;
        while (true) {
            // The draw, and no other of the slot value 16 that it could collide with.
            const std::vector<int> draws = RawDraws(seed, 14);
            // Counts draws from 16 to 31, which share the slot value 16. For 16 there must be
            // exactly one, the 16 itself, or an earlier 20 would cause it to be skipped; for 15
            // there must be none.
            const auto sixteens =
                std::count_if(draws.begin(), draws.end(), [](int d) { return (d & ~0xF) == 16; });
            if (std::find(draws.begin(), draws.end(), raw) != draws.end() &&
                sixteens == (raw == 16 ? 1 : 0)) {
                break;
            }
            ++seed;
            ASSERT_LT(seed, 1000000u) << raw;
        }
        const std::vector<uint32_t> expected = ExpectedTags(RawDraws(seed, 200), 14);
        platform::SeedRandom(seed);
        uint32_t tags[14] = {};
        DrawMemberTags(14, nullptr, 0, tags);
        const std::vector<uint32_t> drawn(tags, tags + 14);
        EXPECT_EQ(drawn, expected) << "seed " << seed;
        // Checks the limit directly, apart from ExpectedTags, which contains the same comparison
        // with 16.
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), uint32_t(raw)), raw == 16 ? 1 : 0);
    }
}

// A slot value that an array of the inventory holds is drawn again; where
// nothing collides the sequence is the generator's own.
TEST(MemberTags, ASlotValueOfAnArrayAlreadyThereIsDrawnAgain) {
    const uint32_t seed = 4242;
    const std::vector<int> raw = RawDraws(seed, 200);
    // The tags this seed gives when nothing is taken; the cases pick their taken values from them.
    // With the first one taken, the result must start at plain[1] and draw one further tag at the
    // end.
    const std::vector<uint32_t> plain = ExpectedTags(raw, 4);
    struct Case {
        const char *what;
        std::vector<uint32_t> taken;
    } const cases[] = {
        {"nothing taken", {}},
        {"the first draw taken", {plain[0] & ~0xFu}},
        {"the second and third draws taken, low bits set", {plain[1] | 0xF, plain[2]}},
        {"values no draw has", {0x10, 0x7FF0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::set<uint32_t> taken;
        for (uint32_t t : c.taken) {
            // The reference compares slot values, so the low bits are cleared here. DrawMemberTags
            // gets the values as they stand and must ignore those bits by itself.
            taken.insert(t & ~0xFu);
        }
        platform::SeedRandom(seed);
        uint32_t tags[4] = {};
        DrawMemberTags(4, c.taken.data(), static_cast<int>(c.taken.size()), tags);
        EXPECT_EQ(std::vector<uint32_t>(tags, tags + 4), ExpectedTags(raw, 4, taken));
    }
}

// Two arrays of one name and type defined one right after the other (within
// the same second, so from the same seed): the second creation returns the
// array it made, not the first.
TEST_F(Definition, ASecondArrayOfTheSameNameAndTypeIsFoundAsItself) {
    fake.disks = {MakeDisk(0, 9000), MakeDisk(1, 9000), MakeDisk(2, 9000), MakeDisk(3, 9000)};
    RaidRequest first = MakeRequest("Data", 0, {0, 1});
    RaidRequest second = MakeRequest("Data", 0, {2, 3});
    DiskArrayInfo made = {};
    ASSERT_EQ(CreateNewRaid(nullptr, &first, &made), 0);
    // The result is the array's position in the inventory, hence 0 and then 1. With name and type
    // equal, only the tags tell the two apart: had the second draw repeated the first's tags, the
    // lookup could stop at position 0.
    ASSERT_EQ(CreateNewRaid(nullptr, &second, &made), 1);
    EXPECT_EQ(made.MemberDiskIds[0], 2);
    EXPECT_EQ(made.MemberDiskIds[1], 3);
    std::set<uint32_t> slotValues;
    for (const DiskArrayInfo &a : fake.arrays) {
        for (int slot = 0; slot < a.MemberCount; ++slot) {
            EXPECT_TRUE(slotValues.insert(a.MemberTags[slot]).second) << "a tag is shared";
        }
    }
}

// Adds an inventory of three disks with known tags to the fixture. The low 4 bits of the tags are
// set on purpose: 0x125, 0x2349 and 0x77 must match the slot values 0x120, 0x2340 and 0x70.
class Lookup : public Definition {
protected:
    DiskArrayInfo Array(const char *name, uint8_t type, std::vector<uint32_t> slotTags) {
        DiskArrayInfo a = testing::MakeSingle(9, 0, name);
        a.RaidType = type;
        a.MemberCount = static_cast<uint8_t>(slotTags.size());
        // A present count of zero would make the lookup pass over the array, so it starts out
        // equal to the member count.
        a.PresentMemberCount = a.MemberCount;
        for (size_t i = 0; i < slotTags.size(); ++i) {
            a.MemberTags[i] = slotTags[i];
        }
        return a;
    }
    void SetUp() override {
        fake.disks = {MakeDisk(0, 9000), MakeDisk(1, 9000), MakeDisk(2, 9000)};
        fake.disks[0].Metadata.DiskTag = 0x125;
        fake.disks[1].Metadata.DiskTag = 0x2349;
        fake.disks[2].Metadata.DiskTag = 0x77;
    }
};

TEST_F(Lookup, FindsTheFirstArrayWithNameTypeAndEveryTag) {
    fake.arrays = {
        Array("Data", 0, {0x120, 0x70}),         // lacks disk 1's tag
        Array("Data", 1, {0x2340, 0x120}),       // wrong type
        Array("Dat", 0, {0x2340, 0x120}),        // wrong name
        Array("Data", 0, {0x70, 0x2340, 0x120}), // matches, slot order free
        Array("Data", 0, {0x2340, 0x120}),       // matches too, but later
    };
    // Differs from the position, so the test can tell the returned index 3 from the array's own
    // id.
    fake.arrays[3].ArrayId = 42;
    DiskArrayInfo found = {};
    // Needs the slot values 0x2340 and 0x120. The array at position 3 has them in other slots and
    // one tag more, and still matches.
    RaidRequest r = MakeRequest("Data", 0, {1, 0});
    EXPECT_EQ(GetSpecificDiskArrayIDbyName(nullptr, &r, &found), 3);
    EXPECT_EQ(found.ArrayId, 42);
}

TEST_F(Lookup, FindsRaid5AndNotInvalidOrAbsentArrays) {
    fake.arrays = {Array("P", 4, {0x120, 0x2340, 0x70})};
    RaidRequest r = MakeRequest("P", 4, {0, 1, 2});
    // The output pointer may be null when only the position is wanted.
    EXPECT_EQ(GetSpecificDiskArrayIDbyName(nullptr, &r, nullptr), 0);

    fake.arrays[0].PresentMemberCount = 0;
    DiskArrayInfo untouched;
    // A recognisable fill, so that any write to the output by a failed lookup shows up in the
    // comparison.
    std::memset(&untouched, 0x5A, sizeof untouched);
    DiskArrayInfo out = untouched;
    EXPECT_EQ(GetSpecificDiskArrayIDbyName(nullptr, &r, &out), -1);
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);

    // With no disks there are no tags to compare, and name and type alone must not count as a
    // match. The present count is restored so that it cannot be the cause of the -1.
    r.DiskCount = 0;
    fake.arrays[0].PresentMemberCount = 3;
    EXPECT_EQ(GetSpecificDiskArrayIDbyName(nullptr, &r, nullptr), -1);
    // Disk 20 is not in the inventory and so has no tag to look for; the two disks that do match
    // are not enough.
    r = MakeRequest("P", 4, {0, 1, 20});
    EXPECT_EQ(GetSpecificDiskArrayIDbyName(nullptr, &r, nullptr), -1);
    fake.failArrayInventory = true;
    // A request that was found at the start of this test, so only the unreadable array inventory
    // can explain the -1.
    r = MakeRequest("P", 4, {0, 1, 2});
    EXPECT_EQ(GetSpecificDiskArrayIDbyName(nullptr, &r, nullptr), -1);
}

TEST_F(Lookup, SixteenCharacterNameEndsAtTheReservedByte) {
    fake.arrays = {Array("ABCDEFGHIJKLMNOP", 1, {0x120, 0x2340})};
    // Fills the 16 bytes of the name and leaves no terminator within them, on both sides of the
    // comparison, so the lookup must not depend on finding one there.
    std::memcpy(fake.arrays[0].Name, "ABCDEFGHIJKLMNOP", 16);
    RaidRequest r = MakeRequest("", 1, {0, 1});
    std::memcpy(r.Name, "ABCDEFGHIJKLMNOP", 16);
    EXPECT_EQ(GetSpecificDiskArrayIDbyName(nullptr, &r, nullptr), 0);
}

} // namespace
} // namespace tkraid::testing
