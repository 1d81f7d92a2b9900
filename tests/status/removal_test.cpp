// Array removal against the recording fake: the boot sectors written to the
// non-mirror members, the removal command, and the calls that have no array.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "TKRaidAPI.h"
#include "support/fake_device.h"

namespace tkraid::testing {
namespace {

using tkraid::testing::FakeDevice;
using tkraid::testing::RecordedCommand;

// Builds a zeroed record and fills in the fields these tests need. An 0xFF in `members` stands for
// an empty slot: it counts in MemberCount but not in PresentMemberCount. For {3, 4, 0xFF, 6} the
// counts are 4 and 3, and slots 4 to 13 are filled with 0xFF.
DiskArrayInfo Array(uint8_t id, uint8_t type, std::vector<uint8_t> members) {
    DiskArrayInfo a;
    // PresentMemberCount is only ever incremented below, so it relies on this zeroing.
    std::memset(&a, 0, sizeof a);
    a.ArrayId = id;
    std::memcpy(a.Name, "data", 4);
    a.RaidType = type;
    a.MemberCount = static_cast<uint8_t>(members.size());
    for (size_t i = 0; i < 14; ++i) {
        a.MemberDiskIds[i] = i < members.size() ? members[i] : 0xFF;
        if (i < members.size() && members[i] != 0xFF) {
            ++a.PresentMemberCount;
        }
    }
    a.SizeSectors = 1000000;
    return a;
}

// The C runtime's generator, written out here to check the drawn signatures.
std::vector<uint32_t> CrtSequence(uint32_t seed, size_t count) {
    std::vector<uint32_t> values;
    for (size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator depends on.
        seed = seed * 214013u + 2531011u;
        // The shift binds tighter than the mask, so this keeps bits 16 to 30, a value from 0 to
        // 32767. Seed 1 becomes 2745024, and the first draw is 41.
        values.push_back(seed >> 16 & 0x7FFF);
    }
    return values;
}

// Checks each write: array, slot, sector 0, count 1, a zero sector with the
// u32 at 440 drawn from the generator seeded with the time of the call.
void ExpectBootSectorWrites(const std::vector<RecordedCommand> &writes, uint8_t arrayId,
                            const std::vector<uint8_t> &slots, time_t before, time_t after) {
    // The loop indexes `slots` by write number, so differing sizes must end the check here.
    ASSERT_EQ(slots.size(), writes.size());
    std::vector<uint32_t> drawn;
    for (size_t i = 0; i < writes.size(); ++i) {
        const RecordedCommand &w = writes[i];
        EXPECT_EQ(arrayId, w.U8(28));
        EXPECT_EQ(slots[i], w.U8(29));
        EXPECT_EQ(0u, w.U32(32));
        EXPECT_EQ(1u, w.U32(36));
        // The draws are collected in write order and compared as one run, so the generator has to
        // be seeded once per call, not once per sector.
        drawn.push_back(w.U32(40 + 440));
        // The sector occupies buffer bytes 40 to 551. Only the four signature bytes, 480 to 483,
        // may be nonzero.
        for (size_t b = 40; b < 40 + 512; ++b) {
            if (b < 40 + 440 || b >= 40 + 444) {
                ASSERT_EQ(0, w.U8(b)) << "sector byte " << b - 40;
            }
        }
        EXPECT_TRUE(w.ZeroFrom(40 + 512));
    }
    bool matched = false;
    // The clock may tick during the call, so each second from `before` to `after` is tried as the
    // seed. With no writes, as for RAID 1, both sequences are empty and the first seed matches.
    for (time_t seed = before; seed <= after && !matched; ++seed) {
        matched = drawn == CrtSequence(static_cast<uint32_t>(seed), drawn.size());
    }
    EXPECT_TRUE(matched) << "signatures are not the generator's draws for the call's time";
}

// `writtenSlots` holds slot positions, not disk ids: disks {7, 8, 9} are expected as slots {0, 1,
// 2}.
struct RemovalCase {
    const char *what;
    DiskArrayInfo array;
    std::vector<uint8_t> writtenSlots;
};

TEST(Removeraid, WritesBlankBootSectorsToNonMirrorMembersThenRemoves) {
    // RAID 1 expects no sector write at all, and the empty slot 2 of the RAID 10 is skipped
    // without renumbering slot 3.
    const RemovalCase cases[] = {
        {"RAID 0 of two disks", Array(2, 0, {0, 1}), {0, 1}},
        {"RAID 1", Array(4, 1, {0, 1}), {}},
        {"RAID 10 with slot 2 empty", Array(5, 2, {3, 4, 0xFF, 6}), {0, 1, 3}},
        {"RAID 5 of three disks", Array(1, 4, {7, 8, 9}), {0, 1, 2}},
        {"JBOD", Array(6, 3, {2, 5}), {0, 1}},
    };
    for (const RemovalCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice fake;
        const time_t before = std::time(nullptr);
        // A record is passed together with index 9, so the index must play no part.
        EXPECT_EQ(1, Removeraid(fake.Handle(), 9, &c.array));
        const time_t after = std::time(nullptr);
        const auto &commands = fake.Commands();
        // The exact total also proves that no inventory was read when the record came from the
        // caller.
        ASSERT_EQ(c.writtenSlots.size() + 1, commands.size());
        ExpectBootSectorWrites(fake.Commands(tkraid::kCodeWriteMemberSectors), c.array.ArrayId,
                               c.writtenSlots, before, after);
        // The removal has to come last, because the member writes address their sectors through
        // the array id.
        const RecordedCommand &remove = commands.back();
        EXPECT_EQ(tkraid::kCodeRemoveDiskArray, remove.ControlCode());
        EXPECT_EQ(c.array.ArrayId, remove.U8(28));
        // The array id is the whole payload of the removal command.
        EXPECT_TRUE(remove.ZeroFrom(29));
    }
}

TEST(Removeraid, WriteFailuresDoNotStopTheRemoval) {
    FakeDevice fake;
    // One scripted reply keeps answering once it is used, so both member writes fail.
    fake.Answer(tkraid::kCodeWriteMemberSectors, false);
    const DiskArrayInfo array = Array(2, 0, {0, 1});
    EXPECT_EQ(1, Removeraid(fake.Handle(), 0, &array));
    EXPECT_EQ(2u, fake.Commands(tkraid::kCodeWriteMemberSectors).size());
    EXPECT_EQ(1u, fake.Commands(tkraid::kCodeRemoveDiskArray).size());
}

TEST(Removeraid, ARefusedRemovalIsReportedAsFailure) {
    FakeDevice fake;
    fake.Answer(tkraid::kCodeRemoveDiskArray, false);
    const DiskArrayInfo array = Array(2, 0, {0, 1});
    EXPECT_EQ(0, Removeraid(fake.Handle(), 0, &array));
    // The boot sectors are written before the removal is sent, so a refused removal still leaves
    // both writes behind.
    EXPECT_EQ(2u, fake.Commands(tkraid::kCodeWriteMemberSectors).size());
    EXPECT_EQ(1u, fake.Commands(tkraid::kCodeRemoveDiskArray).size());
}

TEST(Removeraid, TakesTheRecordAtTheIndexOfAFreshInventory) {
    FakeDevice fake;
    // The two records differ in id and type. Picking index 0 by mistake would show as id 3 and,
    // since that array is RAID 1, as no sector writes.
    fake.AnswerArrays({Array(3, 1, {0, 1}), Array(8, 0, {2, 3})});
    EXPECT_EQ(1, Removeraid(fake.Handle(), 1, nullptr));
    ASSERT_EQ(2u, fake.Commands(tkraid::kCodeWriteMemberSectors).size());
    const auto removes = fake.Commands(tkraid::kCodeRemoveDiskArray);
    ASSERT_EQ(1u, removes.size());
    EXPECT_EQ(8, removes[0].U8(28));
}

TEST(Removeraid, WithoutAnArrayRecordSendsNothingAndFails) {
    {
        FakeDevice fake; // the inventory read fails
        fake.Answer(tkraid::kCodeGetDiskArrayStatus, false);
        EXPECT_EQ(0, Removeraid(fake.Handle(), 0, nullptr));
        ASSERT_EQ(1u, fake.Commands().size());
        EXPECT_EQ(tkraid::kCodeGetDiskArrayStatus, fake.Commands()[0].ControlCode());
    }
    {
        FakeDevice fake; // the index is not below the number of arrays read
        // One array is listed, so index 1 equals the count and is the first invalid one.
        fake.AnswerArrays({Array(3, 0, {0, 1})});
        EXPECT_EQ(0, Removeraid(fake.Handle(), 1, nullptr));
        EXPECT_EQ(1u, fake.Commands().size());
    }
    {
        FakeDevice fake; // no index of 14 or more is ever read
        EXPECT_EQ(0, Removeraid(fake.Handle(), 14, nullptr));
        EXPECT_TRUE(fake.Commands().empty());
    }
}

// Entries that are no array (a plain disk's SINGLE entry, a spare, a record
// with no member present) are refused before anything is written or sent,
// whether the caller passes the record or its index.
TEST(Removeraid, RefusesEntriesThatAreNoArrayBeforeSendingAnything) {
    // The first two entries have a member present and are refused for their type. The third has a
    // removable type, but both its slots are 0xFF, giving MemberCount 2 and PresentMemberCount 0.
    DiskArrayInfo single = Array(0x83, TKRAID_TYPE_SINGLE, {3});
    DiskArrayInfo spare = Array(0x84, TKRAID_TYPE_SPARE, {4});
    DiskArrayInfo absent = Array(2, TKRAID_TYPE_RAID0, {0xFF, 0xFF});
    for (const DiskArrayInfo *entry : {&single, &spare, &absent}) {
        // Without the cast the type byte would be printed as a character.
        SCOPED_TRACE(int(entry->RaidType));
        FakeDevice given;
        EXPECT_EQ(0, Removeraid(given.Handle(), 0, entry));
        EXPECT_TRUE(given.Commands().empty());

        FakeDevice listed;
        // A removable array sits at index 0, so the refusal must come from the chosen entry and
        // not from the list as a whole.
        listed.AnswerArrays({Array(1, 0, {0, 1}), *entry});
        EXPECT_EQ(0, Removeraid(listed.Handle(), 1, nullptr));
        ASSERT_EQ(1u, listed.Commands().size());
        EXPECT_EQ(tkraid::kCodeGetDiskArrayStatus, listed.Commands()[0].ControlCode());
    }
}

TEST(Removeraid, MemberCountBeyondFourteenStopsAtTheLastSlot) {
    FakeDevice fake;
    DiskArrayInfo array = Array(2, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    // The count now claims far more slots than MemberDiskIds has. The walk over the members must
    // be bounded by the 14 slots, not by this field.
    array.MemberCount = 200;
    std::memset(array.Reserved48, 0, sizeof array.Reserved48);
    EXPECT_EQ(1, Removeraid(fake.Handle(), 0, &array));
    EXPECT_EQ(14u, fake.Commands(tkraid::kCodeWriteMemberSectors).size());
}

} // namespace

} // namespace tkraid::testing
