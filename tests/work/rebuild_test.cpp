// Rebuild planning, redefinition and the rebuild questions.
#include "create/create.h"
#include "work_fixture.h"

namespace tkraid::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr const char *kBox = "Fail: This disk array is synchronous and need not be rebuilt!\n";

// A controller whose inventories come from `disks` and `arrays`; a definition
// it receives redefines array 0 with the defined slots and tags.
class RebuildTest : public WorkTest {
protected:
    // The handlers capture the fixture and read disks and arrays when a command arrives, so a test
    // may change either vector after SetUp and the next inventory shows it.
    void SetUp() override {
        WorkTest::SetUp();
        fake.OnCommand(kCodeGetAllPhysicalDiskInfo, [this](ControllerHandle, uint8_t *buffer) {
            return Reply(buffer, DiskInventoryBytes(disks));
        });
        fake.OnCommand(kCodeGetDiskArrayStatus, [this](ControllerHandle, uint8_t *buffer) {
            return Reply(buffer, ArrayInventoryBytes(arrays));
        });
        fake.OnCommand(kCodeCreateDiskArray, [this](ControllerHandle, uint8_t *buffer) {
            std::memcpy(&definition, buffer + kHeaderLength, sizeof definition);
            Redefine();
            return true;
        });
        ResetDisks();
    }
    // Eight plain disks. A redefinition writes its randomly drawn tags into
    // the disks' records, so a table of cases starts each case afresh.
    void ResetDisks() {
        disks.clear();
        // Each id equals its index in the vector. Join, Redefine and the tests rely on that when
        // they index disks by disk id.
        for (uint8_t id = 0; id < 8; ++id) {
            disks.push_back(MakeDisk(id, 100000));
        }
    }
    static bool Reply(uint8_t *buffer, const std::vector<uint8_t> &bytes) {
        std::memcpy(buffer + kHeaderLength, bytes.data(), bytes.size());
        return true;
    }
    // Disk `id` as a present member of `a` in `slot`.
    void Join(DiskArrayInfo &a, uint8_t id, uint8_t slot, uint16_t flags = 4) {
        RaidMetadata &m = disks[id].Metadata;
        std::memcpy(m.ArrayName, a.Name, sizeof m.ArrayName);
        m.RaidType = a.RaidType;
        m.DiskTag = 0x100u * (id + 1) + 3; // low bits are not part of the slot tag
        m.MemberFlags = flags;
        // Disk 1 gets disk tag 0x203 and slot tag 0x200, which agree once the low four bits are
        // masked off. Adding 1 to the id keeps disk 0 from getting slot tag 0, which Redefine
        // takes for an unused slot.
        a.MemberTags[slot] = 0x100u * (id + 1);
    }
    // An array of `type` whose slots hold `members`; 0xFF marks the lost one.
    DiskArrayInfo Degraded(uint8_t type, uint32_t size, std::vector<uint8_t> members) {
        DiskArrayInfo a = MakeArray(type, size, members);
        // MakeArray counts lost slots as present, so the count is built again here: {1,
        // kEmptySlot} gives two members with one present. A lost slot keeps tag 0 from the zeroed
        // record.
        a.PresentMemberCount = 0;
        for (uint8_t slot = 0; slot < members.size(); ++slot) {
            if (members[slot] != kEmptySlot) {
                Join(a, members[slot], slot);
                ++a.PresentMemberCount;
            }
        }
        a.State = 3;
        return a;
    }
    void Redefine() {
        // Starting from a copy keeps the array's name, type and size. A test whose definition is
        // accepted by this handler must fill arrays first, since at(0) throws on an empty vector.
        DiskArrayInfo a = arrays.at(0);
        a.State = 4;
        a.PresentMemberCount = 0;
        for (int slot = 0; slot < kMaxRecords; ++slot) {
            a.MemberTags[slot] = definition.MemberTags[slot];
            a.MemberDiskIds[slot] = kEmptySlot;
            // Without the test for tag 0, an unused slot would match every disk whose defined tag
            // is 0 or has only low bits set.
            for (uint8_t d = 0; d < kMaxRecords && definition.MemberTags[slot] != 0; ++d) {
                if ((definition.DiskTagsByDisk[d] & ~0xFu) == definition.MemberTags[slot]) {
                    a.MemberDiskIds[slot] = d;
                    // The disk's record takes the full tag, low bits included, so the next disk
                    // inventory shows the new disk as a member.
                    disks[d].Metadata.DiskTag = definition.DiskTagsByDisk[d];
                    std::memcpy(disks[d].Metadata.ArrayName, a.Name, 16);
                    disks[d].Metadata.RaidType = a.RaidType;
                    ++a.PresentMemberCount;
                }
            }
        }
        arrays[0] = a;
    }
    // The disk the definition put in `slot`.
    int DefinedDisk(int slot) const {
        for (int d = 0; d < kMaxRecords; ++d) {
            if (definition.MemberTags[slot] != 0 &&
                (definition.DiskTagsByDisk[d] & ~0xFu) == definition.MemberTags[slot]) {
                return d;
            }
        }
        return -1;
    }

    std::vector<PhysicalDiskInfo> disks;
    std::vector<DiskArrayInfo> arrays;
    ArrayDefinition definition{};
};

TEST_F(RebuildTest, PlansThatCannotBeMadeGiveMinusTwo) {
    struct Case {
        const char *what;
        uint8_t type;
        std::vector<uint8_t> members;
        uint8_t state;
        bool box;
    };
    // A plain mirror with both members found gives the notice in state 1 but not in state 3,
    // whereas a striped mirror with all members present gives it even in state 3.
    const Case cases[] = {
        {"mirror in sync", TKRAID_TYPE_RAID1, {1, 2}, 1, true},
        {"mirror critical, both found", TKRAID_TYPE_RAID1, {1, 2}, 3, false},
        {"striped mirror, all present", TKRAID_TYPE_RAID10, {1, 2, 3, 4}, 3, true},
        {"stripe", TKRAID_TYPE_RAID0, {1, kEmptySlot}, 3, false},
        {"concatenation", TKRAID_TYPE_JBOD, {1, kEmptySlot}, 3, false},
        {"RAID 5 without a stale slot", TKRAID_TYPE_RAID5, {1, 2, kEmptySlot}, 3, false},
    };
    for (const Case &c : cases) {
        // The disks need no reset between these cases: no definition is sent, so no drawn tags
        // reach them, and Join rewrites the name, type and tags of the members each case uses.
        DiskArrayInfo array = Degraded(c.type, 20000, c.members);
        array.State = c.state;
        arrays = {array};
        fake.ClearCommands();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(-2, RebuildRaid(fake.Handle(), &array, 6, nullptr)) << c.what;
        EXPECT_EQ(c.box ? kBox : "", ::testing::internal::GetCapturedStderr()) << c.what;
        EXPECT_TRUE(fake.Commands(kCodeCreateDiskArray).empty()) << c.what;
    }
}

TEST_F(RebuildTest, CriticalMirrorWithNoMemberFoundFailsQuietly) {
    DiskArrayInfo array = Degraded(TKRAID_TYPE_RAID1, 20000, {1, 2});
    // The tags still match on both disks. Disk 1 is ruled out by its type alone and disk 2 by its
    // name alone, so each field has to be enough by itself.
    disks[1].Metadata.RaidType = TKRAID_TYPE_RAID0; // neither disk matches any more
    std::memcpy(disks[2].Metadata.ArrayName, "other", 6);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(-2, RebuildRaid(fake.Handle(), &array, 6, nullptr));
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

TEST_F(RebuildTest, EmptyInventoryFailsQuietly) {
    // Degraded indexes disks, so the inventory can only be emptied afterwards.
    DiskArrayInfo array = Degraded(TKRAID_TYPE_RAID1, 20000, {1, kEmptySlot});
    disks.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(-2, RebuildRaid(fake.Handle(), &array, 6, nullptr));
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

TEST_F(RebuildTest, MirrorSurvivorInSlotOneKeepsItsSlot) {
    DiskArrayInfo array = Degraded(TKRAID_TYPE_RAID1, 20000, {kEmptySlot, 2});
    arrays = {MakeSingle(0, 7), array};
    // Puts the mirror at index 0, where Redefine expects it, and the other array at index 1.
    std::swap(arrays[0], arrays[1]);
    RaidRequest request{};
    EXPECT_EQ(0, RebuildRaid(fake.Handle(), &array, 6, &request));
    EXPECT_EQ(6, DefinedDisk(0));
    EXPECT_EQ(2, DefinedDisk(1));
    // The reference is a slot, 1, where the surviving disk 2 stays. The request below lists disk
    // ids with the source first, 2 then 6, although disk 6 fills slot 0.
    EXPECT_EQ(1u, uint32_t{definition.ReferenceSlot});
    EXPECT_EQ(kModeKeepData, uint16_t{definition.Mode});
    EXPECT_EQ(0, definition.FromDisk);
    EXPECT_EQ(20000u, MemberSize(definition, 0));
    EXPECT_EQ(2u, request.DiskIds[0]);
    EXPECT_EQ(6u, request.DiskIds[1]);
    EXPECT_EQ(2, request.DiskCount);
    EXPECT_EQ(4, array.State); // the caller's record is the redefined array
    EXPECT_EQ(6, array.MemberDiskIds[0]);
}

TEST_F(RebuildTest, StripedMirrorCopiesFromThePartnerOfTheMissingSlot) {
    struct Case {
        std::vector<uint8_t> members;
        int missing, source, reference;
    };
    // Slots 0 and 1 form one pair, 2 and 3 the next. With slot 2 lost the source is slot 3, which
    // holds disk 4; with slot 3 lost it is slot 2, which holds disk 3.
    const Case cases[] = {{{1, 2, kEmptySlot, 4}, 2, 4, 3}, {{1, 2, 3, kEmptySlot}, 3, 3, 2}};
    for (const Case &c : cases) {
        ResetDisks();
        DiskArrayInfo array = Degraded(TKRAID_TYPE_RAID10, 40000, c.members);
        arrays = {array};
        RaidRequest request{};
        EXPECT_EQ(0, RebuildRaid(fake.Handle(), &array, 6, &request));
        EXPECT_EQ(6, DefinedDisk(c.missing));
        EXPECT_EQ(static_cast<uint32_t>(c.reference), uint32_t{definition.ReferenceSlot});
        EXPECT_EQ(static_cast<uint32_t>(c.source), request.DiskIds[0]);
        EXPECT_EQ(6u, request.DiskIds[1]);
    }
}

TEST_F(RebuildTest, FurtherWorkCopiesWithPhaseThree) {
    DiskArrayInfo array = Degraded(TKRAID_TYPE_RAID1, 3200, {1, kEmptySlot});
    arrays = {array};
    RaidRequest request{};
    ASSERT_EQ(0, RebuildRaid(fake.Handle(), &array, 6, &request));
    fake.ClearCommands();
    EXPECT_EQ(1, RebuildRaid_FurtherWork(fake.Handle(), &array, &request, window.Title(), 0));
    const Lines copies = Sent(kCodeCopyMemberBlocks);
    // 3200 sectors in steps of 32 make 100 copies. The copy lines name slots, not disks: 0>1 runs
    // from disk 1 to disk 6.
    ASSERT_EQ(100u, copies.size());
    EXPECT_EQ("copy 0>1 @0>0 32 k3", copies[0]);
    const Lines sent = Sent();
    EXPECT_EQ((Lines{"state 9", "finish 0"}), Lines(sent.end() - 2, sent.end()));
    ASSERT_FALSE(window.messages.empty());
    // The low half of lParam carries the phase, the same 3 as in the k3 of the copy commands; the
    // upper half is the percentage that Percents reads.
    EXPECT_EQ(3, window.messages.back().lParam & 0xFFFF);
}

// A RAID 5 rebuild regenerates the new disk's slot, in both the two-step and
// the one-call form; the one-call form leaves the caller's record alone.
TEST_F(RebuildTest, Raid5RebuildRegeneratesTheNewDisk) {
    DiskArrayInfo array = Degraded(TKRAID_TYPE_RAID5, 160, {1, kEmptySlot, 3});
    // Bit 1 marks slot 1, the lost one, as out of date. Without a marked slot no RAID 5 plan is
    // made, as the table of failing plans shows.
    disks[1].Metadata.StaleMemberMask = 0x2;
    arrays = {array};
    const DiskArrayInfo before = array;
    EXPECT_EQ(0, RebuildRaidEx(fake.Handle(), &array, 6, nullptr));
    EXPECT_EQ(0, std::memcmp(&before, &array, sizeof array));
    EXPECT_EQ(6, DefinedDisk(1));
    // Here the reference is the slot to be regenerated, unlike a mirror, where it is the surviving
    // slot.
    EXPECT_EQ(1u, uint32_t{definition.ReferenceSlot});
    // Three members leave two for data, so each holds 160 / 2 = 80 sectors: two steps of 32 and a
    // last one of 16.
    EXPECT_EQ((Lines{"parity s1 @0 32 k3", "parity s1 @32 32 k3", "parity s1 @64 16 k3"}),
              Sent(kCodeRebuildParityBlocks));

    // The one-call form has redefined the controller's array, so the degraded record is put back
    // before the two-step form runs.
    arrays = {before};
    fake.ClearCommands();
    RaidRequest request{};
    EXPECT_EQ(0, RebuildRaid(fake.Handle(), &array, 6, &request));
    EXPECT_EQ(6u, request.DiskIds[0]);
    EXPECT_EQ(3, request.DiskCount);
    EXPECT_EQ(1, RebuildRaid_FurtherWork(fake.Handle(), &array, &request, nullptr, 0));
    EXPECT_EQ(3u, fake.Commands(kCodeRebuildParityBlocks).size());
}

TEST_F(RebuildTest, RedefinitionThatFailsOrCannotBeFoundGivesMinusOne) {
    DiskArrayInfo array = Degraded(TKRAID_TYPE_RAID1, 20000, {1, kEmptySlot});
    const DiskArrayInfo before = array;
    arrays = {array};
    fake.OnCommand(kCodeCreateDiskArray, [](ControllerHandle, uint8_t *) { return false; });
    EXPECT_EQ(-1, RebuildRaid(fake.Handle(), &array, 6, nullptr));
    EXPECT_EQ(-1, RebuildRaidEx(fake.Handle(), &array, 6, nullptr));
    fake.OnCommand(kCodeCreateDiskArray, [this](ControllerHandle, uint8_t *) {
        arrays.clear(); // accepted, then gone
        return true;
    });
    EXPECT_EQ(-1, RebuildRaid(fake.Handle(), &array, 6, nullptr)); // not found afterwards
    // Covers all three failed calls: none may leave a half-updated record with the caller.
    EXPECT_EQ(0, std::memcmp(&before, &array, sizeof array));
    EXPECT_TRUE(fake.Commands(kCodeCopyMemberBlocks).empty());
}

TEST_F(RebuildTest, NeedRebuildAnswers) {
    struct Case {
        const char *what;
        uint8_t type;
        std::vector<uint8_t> members;
        uint8_t state;
        bool freeDisk;
        int expected;
    };
    const Case cases[] = {
        {"degraded mirror", TKRAID_TYPE_RAID1, {1, kEmptySlot}, 3, true, 1},
        {"degraded mirror, no free disk", TKRAID_TYPE_RAID1, {1, kEmptySlot}, 3, false, 0},
        {"degraded RAID 5", TKRAID_TYPE_RAID5, {1, 2, kEmptySlot}, 3, true, 1},
        {"RAID 5 in state 4", TKRAID_TYPE_RAID5, {1, 2, kEmptySlot}, 4, true, 0},
        {"two missing", TKRAID_TYPE_RAID10, {1, kEmptySlot, 3, kEmptySlot}, 3, true, 0},
        {"stripe", TKRAID_TYPE_RAID0, {1, kEmptySlot}, 3, true, 0},
    };
    for (const Case &c : cases) {
        DiskArrayInfo array = Degraded(c.type, 20000, c.members);
        array.State = c.state;
        arrays = {array};
        for (uint8_t id = 0; id < disks.size(); ++id) {
            // Turns every disk into a member, so none is left free. The other branch clears the
            // disks outside the array, which also undoes this for the cases that follow.
            if (!c.freeDisk) {
                MakeMember(disks[id], 0x700u + id);
            } else if (std::find(c.members.begin(), c.members.end(), id) == c.members.end()) {
                disks[id].Metadata = RaidMetadata{};
            }
        }
        EXPECT_EQ(c.expected, IsDiskArrayNeedRebuild(fake.Handle(), 0, &array)) << c.what;
        // With no record passed, the array has to be looked up by index in the controller's
        // inventory; both forms must agree.
        EXPECT_EQ(c.expected, IsDiskArrayNeedRebuild(fake.Handle(), 0, nullptr)) << c.what;
    }
    fake.ClearCommands();
    // 14 lies just past the last index, 13, and -1 has the low byte 255. Both are refused before
    // any command is sent.
    EXPECT_EQ(0, IsDiskArrayNeedRebuild(fake.Handle(), 14, nullptr));
    EXPECT_EQ(0, IsDiskArrayNeedRebuild(fake.Handle(), -1, nullptr));
    EXPECT_TRUE(fake.Commands().empty());
}

TEST_F(RebuildTest, NeedRebuildTakesTheLowByteOfTheIndex) {
    // Index 0 is a stripe, which answers 0, and index 1 a degraded mirror, which answers 1, so the
    // result shows which index was used. 0x101 and -255 both have the low byte 1, and 0x100 has
    // the low byte 0.
    arrays = {MakeArray(TKRAID_TYPE_RAID0, 20000, {6, 7}),
              Degraded(TKRAID_TYPE_RAID1, 20000, {1, kEmptySlot})};
    EXPECT_EQ(1, IsDiskArrayNeedRebuild(fake.Handle(), 1, nullptr));
    EXPECT_EQ(1, IsDiskArrayNeedRebuild(fake.Handle(), 0x101, nullptr));
    EXPECT_EQ(1, IsDiskArrayNeedRebuild(fake.Handle(), -255, nullptr));
    EXPECT_EQ(0, IsDiskArrayNeedRebuild(fake.Handle(), 0x100, nullptr));
}

TEST_F(RebuildTest, SpaceMatchRoundsLikeTheDefinition) {
    struct Case {
        uint8_t type;
        uint8_t members;
        uint32_t size, free;
        int expected;
    };
    // More free space does not always help: for 999936 sectors, 1000000 fits, 1000064 does not and
    // 1000192 does, so comparing free with size directly would fail here. The size counts per data
    // member: 2 * 999936 over four RAID 10 members is 999936 each. A single member gives 1 / 2 = 0
    // pairs for RAID 10 and 1 - 1 = 0 data members for RAID 5, which leaves nothing to divide by.
    const Case cases[] = {
        {TKRAID_TYPE_RAID1, 2, 1000000, 1000000, 0},
        {TKRAID_TYPE_RAID1, 2, 1000000, 1000001, 1},
        {TKRAID_TYPE_RAID1, 2, 999936, 1000000, 1},
        {TKRAID_TYPE_RAID1, 2, 999936, 999936, 0},
        {TKRAID_TYPE_RAID1, 2, 999936, 1000064, 0},
        {TKRAID_TYPE_RAID1, 2, 999936, 1000192, 1},
        {TKRAID_TYPE_RAID10, 4, 2 * 999936, 1000000, 1},
        {TKRAID_TYPE_RAID5, 3, 2 * 999936, 999936, 0},
        {TKRAID_TYPE_RAID1, 2, 128, 128, 0}, // below 256: no usable size
        {TKRAID_TYPE_RAID1, 2, 100, 200, 0}, // below 256
        {TKRAID_TYPE_RAID10, 1, 1000, 100000, 0},
        {TKRAID_TYPE_RAID5, 1, 1000, 100000, 0},
        {TKRAID_TYPE_RAID0, 2, 1000, 100000, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> members(c.members, 1);
        const DiskArrayInfo array = MakeArray(c.type, c.size, members);
        const PhysicalDiskInfo disk = MakeDisk(5, c.free);
        EXPECT_EQ(c.expected, IsDiskSpaceMatchForRebuild(fake.Handle(), &disk, &array))
            << int{c.type} << " " << c.size << " " << c.free;
    }
    PhysicalDiskInfo empty{};
    const DiskArrayInfo array = MakeArray(TKRAID_TYPE_RAID1, 100, {1, 2});
    EXPECT_EQ(0, IsDiskSpaceMatchForRebuild(fake.Handle(), &empty, &array));
}

} // namespace
} // namespace tkraid::testing
