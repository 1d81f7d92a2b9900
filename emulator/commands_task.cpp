// The block-range commands and the task state commands. Each block command
// is checked whole before any data moves; its task position is stored only
// after its data is written, so a killed process leaves a position from which
// the work can be redone without loss.
#include "array_io.h"
#include "blockops.h"
#include "controller.h"
#include "member_states.h"

#include <algorithm>

namespace tkemu {

namespace {

// Codes of the set-task-state command: 7, 8, 9 and 11 close a task's work,
// 10 starts a resynchronisation from the slot in byte 30.
enum TaskStateCode : uint8_t {
    kCodeCreated = 7,
    kCodeInitialised = 8,
    kCodeRebuilt = 9,
    kCodeResyncStarts = 10,
    kCodeResynced = 11,
};

struct Block {
    Array *array = nullptr;
    uint8_t slot = 0, target = 0, kind = 0;
    uint32_t start = 0, targetStart = 0, count = 0;
};

bool SlotUsable(const Command &c, const Array &a, int slot) {
    return slot < a.record.memberCount && a.disks[slot] >= 0 &&
           c.inventory.disks[a.disks[slot]].usable;
}

bool AllUsable(const Command &c, const Array &a) {
    for (int s = 0; s < a.record.memberCount; ++s) {
        if (!SlotUsable(c, a, s)) {
            return false;
        }
    }
    return true;
}

// A copy of a rebuild or resynchronisation goes to the slot its task rewrites,
// the only one whose position it advances.
bool TargetOfTask(const Array &a, int slot) {
    const uint8_t target = a.record.taskTarget;
    return target == 0 || target == slot + 1;
}

bool InMember(const Array &a, int slot, uint32_t start, uint32_t count) {
    uint32_t length = MemberLength(a.geometry, slot);
    return count > 0 && start < length && count <= length - start;
}

// Moves a contiguous position: a range that starts at or before it extends it.
void Advance(uint32_t *position, uint32_t base, uint32_t start, uint32_t end) {
    if (start <= base) {
        *position = std::max(base, end);
    }
}

uint32_t MigratedExtent(const Array &a) {
    uint32_t s = a.geometry.stripeSectors, d = a.record.memberCount - 1u;
    uint32_t rows = a.geometry.memberLength / s;
    return (rows / d) * s + (rows % d ? s : 0);
}

// RAID 0/10 creation from a disk: stripe k of slot 0 goes to its place in
// the layout, in order; a stripe may come in pieces.
bool StripeCopy(Command &c, Block &b) {
    Array &a = *b.array;
    ArrayRecord r = a.record;
    uint32_t s = a.geometry.stripeSectors, L = a.geometry.memberLength;
    uint32_t m = r.raidType == kRaid10 ? r.memberCount / 2u : r.memberCount;
    uint32_t k = b.start / s, offset = b.start % s;
    uint32_t slot = r.raidType == kRaid10 ? 2 * (k % m) : k % m;
    if (b.slot != 0 || b.target != slot || b.targetStart != (k / m) * s + offset ||
        b.start < r.taskPosition || b.start >= r.taskPosition + s || offset + b.count > s ||
        !InMember(a, 0, b.start, b.count) || !InMember(a, b.target, b.targetStart, b.count)) {
        return false;
    }
    ArrayIo io(c.inventory, a);
    if (!CopyBlocks(io, b.slot, b.target, b.start, b.targetStart, b.count)) {
        return false;
    }
    uint32_t end = b.start + b.count;
    r.taskPosition = end == L ? L : std::max(r.taskPosition, end - end % s);
    return StoreArray(c.inventory, a, r);
}

// Mirror copies: a RAID 1 member, a RAID 10 partner (rebuild, resync, or the
// mirror phase of a creation from a disk).
bool MirrorCopy(Command &c, Block &b) {
    Array &a = *b.array;
    ArrayRecord r = a.record;
    uint32_t L = a.geometry.memberLength;
    bool partners = (CopySlots(a.geometry, b.slot) >> b.target & 1) != 0;
    if (!partners || b.slot == b.target || b.start != b.targetStart ||
        !InMember(a, b.slot, b.start, b.count) ||
        ((b.kind == kTaskRebuild || b.kind == kTaskResync) && !TargetOfTask(a, b.target))) {
        return false;
    }
    bool mirrorPhase = r.raidType == kRaid10 && b.kind == kTaskMigration;
    if (mirrorPhase && (r.taskPosition != L || b.slot % 2 != 0 || b.target != b.slot + 1)) {
        return false;
    }
    ArrayIo io(c.inventory, a);
    if (!CopyBlocks(io, b.slot, b.target, b.start, b.targetStart, b.count)) {
        return false;
    }
    if (mirrorPhase) {
        uint32_t pair = b.slot / 2u;
        Advance(&r.taskPosition2, r.taskPosition2, pair * L + b.start,
                pair * L + b.start + b.count);
    } else {
        Advance(&r.taskPosition, r.taskPosition, b.targetStart, b.targetStart + b.count);
    }
    return StoreArray(c.inventory, a, r);
}

bool CopyMember(Command &c, Block &b) {
    Array &a = *b.array;
    // Only a stripe migration copies within one slot (slot 0 to itself).
    if (b.kind != a.record.taskKind || !SlotUsable(c, a, b.slot) || !SlotUsable(c, a, b.target)) {
        return false;
    }
    switch (LevelOf(a.record.raidType)) {
    case kRaid1:
        return MirrorCopy(c, b);
    case kRaid10:
        // The migration's stripes go to the even slots, its mirror phase to the odd.
        if (b.kind != kTaskMigration || b.target % 2 == 1) {
            return MirrorCopy(c, b);
        }
        return StripeCopy(c, b);
    case kRaid0:
        return b.kind == kTaskMigration && StripeCopy(c, b);
    case kJbod:
    case kRaid5:
        return false; // no member copies: the parity commands do RAID 5's work
    }
    return false;
}

bool RebuildParity(Command &c, Block &b) {
    Array &a = *b.array;
    ArrayRecord r = a.record;
    if (r.raidType != kRaid5 || b.kind != r.taskKind ||
        (b.kind != kTaskRebuild && b.kind != kTaskResync) || !AllUsable(c, a) ||
        b.slot >= r.memberCount || !TargetOfTask(a, b.slot) ||
        !InMember(a, b.slot, b.start, b.count)) {
        return false;
    }
    ArrayIo io(c.inventory, a);
    if (!RebuildParityBlocks(io, a.geometry, b.slot, b.start, b.count)) {
        return false;
    }
    Advance(&r.taskPosition, r.taskPosition, b.start, b.start + b.count);
    return StoreArray(c.inventory, a, r);
}

// One row of a RAID 5 creation from a disk, strictly in order: a row further
// on, or one already done, would overwrite source data not yet moved.
bool MigrateRow(Command &c, Block &b) {
    Array &a = *b.array;
    ArrayRecord r = a.record;
    uint32_t s = a.geometry.stripeSectors, d = r.memberCount - 1u;
    if (r.raidType != kRaid5 || r.taskKind != kTaskMigration || b.kind != kTaskMigration ||
        b.slot != 0 || !AllUsable(c, a) || b.start != r.taskPosition || b.start % (d * s) != 0 ||
        b.count > d * s || b.targetStart != (b.start / (d * s)) * s ||
        !InMember(a, 0, b.start, b.count)) {
        return false;
    }
    ArrayIo io(c.inventory, a);
    if (!MigrateParityBlocks(io, a.geometry, b.start, b.targetStart, b.count)) {
        return false;
    }
    r.taskPosition = b.start + b.count;
    return StoreArray(c.inventory, a, r);
}

bool InitParity(Command &c, Block &b) {
    Array &a = *b.array;
    ArrayRecord r = a.record;
    uint32_t L = a.geometry.memberLength;
    bool migration = r.taskKind == kTaskMigration;
    if (r.raidType != kRaid5 || b.kind != kTaskParityInit || !AllUsable(c, a) ||
        !InMember(a, 0, b.start, b.count) || (migration && r.taskPosition != L) ||
        (!migration && r.taskKind != kTaskParityInit)) {
        return false;
    }
    ArrayIo io(c.inventory, a);
    if (!InitParityBlocks(io, a.geometry, b.start, b.count)) {
        return false;
    }
    uint32_t base = r.taskPosition2;
    if (migration && base == 0) {
        base = MigratedExtent(a);
    }
    Advance(&r.taskPosition2, base, b.start, b.start + b.count);
    return StoreArray(c.inventory, a, r);
}

bool ReadBlock(Command &c, uint32_t code, Block *b) {
    const BlockRequest request = ReadRequest<BlockRequest>(c.payload);
    b->array = c.inventory.Find(request.arrayId);
    if (!b->array || !b->array->geometryOk) {
        return false;
    }
    b->slot = request.slot;
    b->target = request.targetSlot;
    b->start = request.firstSector;
    // Only copies and migrations name where they write.
    const bool writesElsewhere = code == kCopyMemberBlocks || code == kMigrateParityBlocks;
    b->targetStart = writesElsewhere ? request.targetSector : 0;
    b->count = request.sectorCount;
    b->kind = request.taskKind;
    return true;
}

// The end of a task's work as its positions tell it, for the states that
// would declare members current.
bool WorkDone(const Array &a, uint8_t kind) {
    uint32_t L = a.geometry.memberLength;
    if (a.record.taskKind != kind) {
        return true;
    }
    if (kind == kTaskRebuild || kind == kTaskResync) {
        return a.record.taskPosition >= L;
    }
    return a.record.raidType != kRaid1 || a.record.taskPosition >= L;
}

// The array back to normal after its task's work: task cleared, and the
// members that the task wrote current again (a copy's target only).
void SettleCompletedTask(const Array &a, ArrayRecord *r) {
    uint32_t present = 0;
    for (int s = 0; s < r->memberCount; ++s) {
        if (a.disks[s] >= 0) {
            present |= 1u << s;
        }
    }
    r->staleMask = static_cast<uint16_t>(r->staleMask & ~ClearedAtSettle(a.geometry, *r, present));
    r->state = kStateNormal;
    r->taskKind = kTaskNone;
    r->taskPosition = r->taskPosition2 = 0;
    r->taskTarget = 0;
}

} // namespace

bool HandleSetArrayTaskState(Command &c) {
    const BlockRequest request = ReadRequest<BlockRequest>(c.payload);
    Array *a = c.inventory.Find(request.arrayId);
    if (!a) {
        return false;
    }
    ArrayRecord r = a->record;
    uint8_t code = request.slot;
    // The task each closing code ends, from kCodeCreated on.
    static const uint8_t kKindOf[] = {kTaskMigration, kTaskParityInit, kTaskRebuild, kTaskNone,
                                      kTaskResync};
    if (code < kCodeCreated || code > kCodeResynced) {
        return false;
    }
    if (code == kCodeResyncStarts) {
        if (!a->geometryOk || !StartResync(a->geometry, request.targetSlot, &r)) {
            return false;
        }
    } else {
        if (!WorkDone(*a, kKindOf[code - kCodeCreated])) {
            return false;
        }
        SettleCompletedTask(*a, &r);
    }
    return StoreArray(c.inventory, *a, r);
}

// Whether a creation from a disk has moved all its data: the striping or
// row copy (P1), and RAID 10's mirror phase or RAID 5's parity (P2).
static bool MigrationComplete(const Array &a) {
    const ArrayRecord &r = a.record;
    const uint32_t L = a.geometry.memberLength;
    switch (LevelOf(r.raidType)) {
    case kJbod:
        return true; // the data stays where it lies
    case kRaid10:
        return r.taskPosition >= L && r.taskPosition2 >= (r.memberCount / 2u) * uint64_t{L};
    case kRaid5:
        return r.taskPosition >= L && r.taskPosition2 >= L;
    case kRaid0:
    case kRaid1:
        return r.taskPosition >= L;
    }
    return r.taskPosition >= L;
}

// Whether every range of the array's task has been done, as its positions
// tell it: the migration's both phases, the parity initialisation, the copy.
static bool TaskComplete(const Array &a) {
    const ArrayRecord &r = a.record;
    uint32_t L = a.geometry.memberLength;
    switch (r.taskKind) {
    case kTaskMigration:
        return MigrationComplete(a);
    case kTaskParityInit:
        return r.taskPosition2 >= L;
    case kTaskRebuild:
    case kTaskResync:
        return r.taskPosition >= L;
    default:
        return true;
    }
}

// Closing a task whose state was never settled (its closing state command was
// lost) settles it when its work is done, so the array is not left in its task
// state with nothing to resume; unfinished work keeps its positions for a
// resumed run and the close is refused.
bool HandleFinishArrayTask(Command &c) {
    Array *a = c.inventory.Find(ReadRequest<BlockRequest>(c.payload).arrayId);
    if (!a) {
        return false;
    }
    ArrayRecord r = a->record;
    if (r.taskKind >= kTaskMigration && r.taskKind <= kTaskResync) {
        if (!TaskComplete(*a)) {
            return false;
        }
        SettleCompletedTask(*a, &r);
    }
    // A JBOD made over a disk keeps the data where it lies: nothing to copy.
    if (r.raidType == kJbod && r.state == kStateMigrating) {
        r.state = kStateNormal;
    }
    r.taskKind = kTaskNone;
    r.taskPosition = r.taskPosition2 = 0;
    return StoreArray(c.inventory, *a, r);
}

// The block commands: the request read whole, then the command's own checks.
template <bool (*Work)(Command &, Block &)> static bool BlockCommand(Command &c, uint32_t code) {
    Block b;
    return ReadBlock(c, code, &b) && Work(c, b);
}

bool HandleCopyMemberBlocks(Command &c) {
    return BlockCommand<CopyMember>(c, kCopyMemberBlocks);
}

bool HandleRebuildParityBlocks(Command &c) {
    return BlockCommand<RebuildParity>(c, kRebuildParityBlocks);
}

bool HandleMigrateParityBlocks(Command &c) {
    return BlockCommand<MigrateRow>(c, kMigrateParityBlocks);
}

bool HandleInitParityBlocks(Command &c) {
    return BlockCommand<InitParity>(c, kInitParityBlocks);
}

} // namespace tkemu
