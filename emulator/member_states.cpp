/*
 * Works out how an array's record changes when writes begin, end or are cut short and when copies
 * are resynchronized, and which members can be relied on. The functions do no I/O and share no
 * state: they take the geometry and the record, and storing the outcome is up to the caller. Sets
 * of slots are bit masks with slot 0 as the lowest bit, while taskTarget holds the slot plus one,
 * so that 0 means no target.
 */
#include "member_states.h"

#include <bit>

namespace tkemu {
namespace {

// Four members give 0b1111. Masks are cut down with it so that bits beyond the last slot do not
// count.
uint32_t EverySlot(const ArrayGeometry &g) {
    return (1u << g.memberCount) - 1u;
}

uint32_t Bit(int slot) {
    return 1u << slot;
}

// The mask must not be 0, for which countr_zero gives 32 rather than a slot.
uint8_t LowestSlot(uint32_t mask) {
    return static_cast<uint8_t>(std::countr_zero(mask));
}

ArrayTask TaskOfRecord(const ArrayRecord &r) {
    return ArrayTask{r.taskKind, r.taskPosition, r.taskPosition2, r.staleMask,
                     static_cast<uint16_t>(r.taskTarget != 0 ? 1u << (r.taskTarget - 1) : 0)};
}

bool CopiesTask(uint8_t kind) {
    return kind == kTaskRebuild || kind == kTaskResync;
}

} // namespace

bool Redundant(uint8_t raidType) {
    switch (LevelOf(raidType)) {
    case kRaid1:
    case kRaid10:
    case kRaid5:
        return true;
    case kRaid0:
    case kJbod:
        return false;
    }
    return false;
}

uint32_t RedundancyGroup(const ArrayGeometry &g, int slot) {
    switch (LevelOf(g.raidType)) {
    case kRaid1:
    case kRaid10:
        return CopySlots(g, slot);
    case kRaid5:
        return EverySlot(g);
    case kRaid0:
    case kJbod:
        break;
    }
    return Bit(slot);
}

// ownStale is compared with arrayStale so that both views must agree. In a two-way mirror, slot 0
// returning with 0b10 while the array also has 0b10 gives true; once slot 1 is no longer stale in
// the array, it gives false.
bool SoleCopyReturned(const ArrayGeometry &g, int slot, uint16_t ownStale, uint16_t arrayStale) {
    const uint32_t others = RedundancyGroup(g, slot) & ~Bit(slot);
    if (others == 0 || (ownStale & Bit(slot)) != 0) {
        return false;
    }
    if (g.raidType == kRaid5) {
        // Without it and another member the array could take no writes.
        return (ownStale & others) != 0 && (arrayStale & others) != 0;
    }
    // No other copy was current when it left, and none has been made so since.
    return (ownStale & others) == others && (arrayStale & others) == others;
}

bool RebuildSourcesCurrent(const ArrayGeometry &g, const ArrayRecord &r) {
    if (r.taskTarget == 0 || r.taskTarget > g.memberCount) {
        return false;
    }
    const int target = r.taskTarget - 1;
    const uint32_t stale = r.staleMask & EverySlot(g);
    if (g.raidType == kRaid5) {
        // The target must be the only stale slot, since its content is computed from all the
        // others. For target slot 2 the mask must be exactly 0b100; 0b110 fails because slot 1
        // would contribute old data.
        return stale == Bit(target);
    }
    return (RedundancyGroup(g, target) & ~stale) != 0;
}

// Each refusal comes before the first change, so the record is untouched when this returns false.
bool StartResync(const ArrayGeometry &g, int source, ArrayRecord *r) {
    if (source < 0 || source >= g.memberCount) {
        return false;
    }
    const uint32_t stale = r->staleMask & EverySlot(g);
    uint8_t target = 0;
    if (g.raidType == kRaid5) {
        if ((stale & ~Bit(source)) != 0) {
            return false; // regenerated from members that are not all current
        }
        // With parity there is no copy to write to: the chosen slot itself is regenerated from the
        // rest.
        target = static_cast<uint8_t>(source);
    } else {
        const uint32_t copies = CopySlots(g, source) & ~Bit(source);
        if (copies == 0) {
            return false;
        }
        // Choosing a stale source makes its content the valid one, so the stale mark moves to its
        // copies: with two slots, source 0 and mask 0b01, the mask becomes 0b10 and slot 1 the
        // target.
        if (stale & Bit(source)) {
            r->staleMask = static_cast<uint16_t>((r->staleMask & ~Bit(source)) | copies);
        }
        const uint32_t staleCopies = r->staleMask & copies;
        target = LowestSlot(staleCopies != 0 ? staleCopies : copies);
    }
    r->taskKind = kTaskResync;
    r->taskPosition = r->taskPosition2 = 0;
    r->taskTarget = static_cast<uint8_t>(target + 1);
    return true;
}

uint16_t ClearedAtSettle(const ArrayGeometry &g, const ArrayRecord &r, uint32_t present) {
    switch (r.taskKind) {
    case kTaskRebuild:
    case kTaskResync:
        return static_cast<uint16_t>(TaskRewrites(g, TaskOfRecord(r)));
    case kTaskMigration:
    case kTaskParityInit:
        // Absent slots stay out, as the task could not have written them.
        return static_cast<uint16_t>(present & EverySlot(g));
    default:
        return 0;
    }
}

ArrayRecord WriteBegins(const ArrayRecord &r) {
    ArrayRecord next = r;
    next.flags |= kRecordUnclean;
    return next;
}

ArrayRecord WriteEnds(const ArrayRecord &r, uint32_t missedSlots) {
    ArrayRecord next = r;
    next.flags &= static_cast<uint8_t>(~kRecordUnclean);
    next.staleMask = static_cast<uint16_t>(next.staleMask | missedSlots);
    // The target missed a write that may lie in the part already copied, so the copy starts over.
    // Target 2 is slot 1, and missedSlots 0b10 has that bit set.
    if (CopiesTask(r.taskKind) && r.taskTarget != 0 && (missedSlots >> (r.taskTarget - 1) & 1)) {
        next.taskPosition = 0;
    }
    return next;
}

ArrayRecord AfterInterruptedWrite(const ArrayGeometry &g, const ArrayRecord &r, uint32_t present) {
    ArrayRecord next = r;
    next.flags &= static_cast<uint8_t>(~kRecordUnclean);
    if (CopiesTask(r.taskKind)) {
        next.taskPosition = 0;
        return next;
    }
    if (r.taskKind != kTaskNone) {
        return next; // a creation's own work rewrites what the write touched
    }
    const uint32_t current = present & ~uint32_t{r.staleMask} & EverySlot(g);
    if (g.raidType == kRaid5) {
        // Parity can be recomputed only with all members present and current; otherwise state and
        // task stay as they were.
        if (current == EverySlot(g)) {
            next.state = kStateInitializing;
            next.taskKind = kTaskParityInit;
            next.taskPosition = next.taskPosition2 = 0;
        }
        return next;
    }
    for (int slot = 0; slot < g.memberCount; ++slot) {
        // Only two or more current copies can disagree after a write cut short. With both mirror
        // slots present, stale mask 0 asks for a resync, while 0b10 leaves one current copy and
        // changes nothing.
        if (std::popcount(RedundancyGroup(g, slot) & current) >= 2 && r.state == kStateNormal) {
            next.state = kStateNeedsResync;
        }
    }
    return next;
}

} // namespace tkemu
