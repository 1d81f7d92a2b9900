// The copy engine of the mirror and stripe layouts: the mirror copy (RAID 1,
// RAID 10 rebuild and resynchronisation) and the in-place stripe migration of a
// disk with data into a new RAID 0 or RAID 10 array.
#include <algorithm>

#include "channel/commands.h"
#include "inventory/levels.h"
#include "inventory/records.h"
#include "work/engines.h"

namespace tkraid {
namespace {

// The loop the engine runs for an array.
enum class CopyWork {
    None,           // nothing to copy: the task is only closed
    Mirror,         // the source member over the target
    Stripes,        // the data disk's stripes spread over the members (RAID 0)
    StripedMirrors, // the stripes spread, then every stripe member onto its partner
};

// What the engine does for an array of the level: the loop, and whether the
// driver's task is closed after it.
struct CopyPlan {
    CopyWork work;
    bool closesTask;
};

CopyPlan PlanCopy(std::optional<ArrayLevel> level, int operation) {
    const bool creating = operation == kOperationCreateFromDisk;
    const bool repairing = operation == kOperationRebuild || operation == kOperationResync;
    if (!level) {
        return {CopyWork::None, true};
    }
    switch (*level) {
    case ArrayLevel::Raid0:
        return {creating ? CopyWork::Stripes : CopyWork::None, false};
    case ArrayLevel::Raid1:
        return {CopyWork::Mirror, true};
    case ArrayLevel::Raid10:
        if (creating) {
            return {CopyWork::StripedMirrors, true};
        }
        return {repairing ? CopyWork::Mirror : CopyWork::None, true};
    case ArrayLevel::Jbod:  // the data stays where it is
    case ArrayLevel::Raid5: // the parity loops move its data
        return {CopyWork::None, true};
    }
    return {CopyWork::None, true};
}

// The disks of a request resolved to member slots.
struct CopySlots {
    uint8_t source = kEmptySlot;
    uint8_t target = kEmptySlot;
    uint8_t stripe[kMaxRecords] = {};
    uint8_t partner[kMaxRecords] = {};
    uint8_t stripeCount = 0;
    uint8_t partnerCount = 0;
};

// What every loop of one run shares.
struct CopyRun {
    ControllerHandle handle;
    const DiskArrayInfo &array;
    int operation;
    int resume;
    uint32_t chunk;
    uint32_t length; // L
    ProgressNotifier &notifier;
};

uint8_t SlotCount(const DiskArrayInfo &array) {
    return std::min<uint8_t>(array.MemberCount, static_cast<uint8_t>(kMaxRecords));
}

// Names the disks of the request and finds their slots; a later matching slot
// replaces an earlier one, a disk no slot holds keeps 0xFF (mirror) or 0 (lists).
// Without a loop the request still names the source, whose slot closes a
// repair.
CopySlots ResolveSlots(const RaidRequest &request, CopyWork work, const DiskArrayInfo &array) {
    CopySlots slots;
    // Only the low byte of the count is used; the request has 14 places.
    const int count = std::min(request.DiskCount & 0xFF, kMaxRecords);
    int sourceDisk = -1;
    int targetDisk = -1;
    uint8_t stripeDisks[kMaxRecords] = {};
    uint8_t partnerDisks[kMaxRecords] = {};
    if (work == CopyWork::Mirror || work == CopyWork::None) {
        sourceDisk = static_cast<uint8_t>(request.DiskIds[0]);
        targetDisk = static_cast<uint8_t>(request.DiskIds[1]);
    } else if (work == CopyWork::StripedMirrors) {
        if (count >= 4 && count % 2 == 0) {
            for (int i = 0; i < count; ++i) {
                const uint8_t disk = static_cast<uint8_t>(request.DiskIds[i]);
                if (i % 2 == 0) {
                    stripeDisks[slots.stripeCount++] = disk;
                } else {
                    partnerDisks[slots.partnerCount++] = disk;
                }
            }
        }
    } else {
        for (int i = 0; i < count; ++i) {
            stripeDisks[slots.stripeCount++] = static_cast<uint8_t>(request.DiskIds[i]);
        }
    }
    for (uint8_t slot = 0; slot < SlotCount(array); ++slot) {
        const uint8_t disk = array.MemberDiskIds[slot];
        if (disk == kEmptySlot) {
            continue;
        }
        if (disk == sourceDisk) {
            slots.source = slot;
        } else if (disk == targetDisk) {
            slots.target = slot;
        }
        for (uint8_t i = 0; i < slots.stripeCount; ++i) {
            if (stripeDisks[i] == disk) {
                slots.stripe[i] = slot;
            }
        }
        for (uint8_t i = 0; i < slots.partnerCount; ++i) {
            if (partnerDisks[i] == disk) {
                slots.partner[i] = slot;
            }
        }
    }
    return slots;
}

bool CopyRange(const CopyRun &run, uint8_t from, uint8_t to, uint32_t fromStart, uint32_t toStart,
               uint32_t count, int taskKind) {
    return TkbApCopyMemberBlocks(run.handle, run.array.ArrayId, from, to, fromStart, toStart, count,
                                 static_cast<uint8_t>(taskKind)) != 0;
}

uint8_t MirrorStateCode(int operation) {
    if (operation == kOperationCreateFromDisk) {
        return kTaskStateCreated;
    }
    return operation == kOperationResync ? kTaskStateResynced : kTaskStateRebuilt;
}

// Copies the source member over the target at the same offsets.
bool MirrorCopy(const CopyRun &run, const CopySlots &slots) {
    uint32_t p = run.resume != 0 ? run.array.TaskPosition : 0;
    if (run.resume == 0 && run.operation == kOperationResync) {
        TkbApSetArrayTaskState(run.handle, run.array.ArrayId, slots.source, kTaskStateResyncSource);
    }
    while (p < run.length) {
        const uint32_t count = std::min(run.chunk, run.length - p);
        if (!CopyRange(run, slots.source, slots.target, p, p, count, run.operation)) {
            return false;
        }
        p += count;
        run.notifier.Notify(p, run.length, run.operation);
    }
    TkbApSetArrayTaskState(run.handle, run.array.ArrayId, 0, MirrorStateCode(run.operation));
    return true;
}

// Where a resumed striping starts: the first sector of the stripe that was in
// progress. The driver's position may lie inside a stripe that went in
// pieces; going on from there would put the rest of the stripe at the start of
// its target. Copying that stripe again is harmless: no stripe is written over
// the source of itself or of any later stripe.
uint32_t StripingStart(const CopyRun &run, uint32_t s) {
    const uint32_t p1 = run.array.TaskPosition;
    const bool resumed =
        run.resume != 0 && run.array.TaskKind == TKRAID_TASK_CREATE_FROM_DISK && p1 != 0;
    if (!resumed) {
        return s;
    }
    if (p1 >= run.length) {
        return p1;
    }
    return std::max(s, p1 / s * s);
}

// Spreads the stripes of the data slot over the stripe list; stripe 0 already
// lies where it belongs. `done` counts the sectors copied.
bool MigrateStripes(const CopyRun &run, const CopySlots &slots, uint64_t total, uint64_t &done) {
    const uint32_t s = StripeSectors(run.array.BlockSizeCode);
    const uint32_t piece = std::min(s, run.chunk);
    const uint8_t m = slots.stripeCount;
    uint32_t p = StripingStart(run, s);
    done = p > s ? p - s : 0;
    for (uint32_t k = p / s; p < run.length; ++k) {
        const uint8_t target = slots.stripe[k % m];
        const uint32_t base = k / m * s;
        for (uint32_t offset = 0; offset < s && p < run.length; offset += piece) {
            const uint32_t count = std::min(piece, run.length - p);
            if (!CopyRange(run, slots.stripe[0], target, p, base + offset, count,
                           kOperationCreateFromDisk)) {
                return false;
            }
            done += count;
            p += count;
            run.notifier.Notify(done, total, kOperationCreateFromDisk);
        }
    }
    return true;
}

// RAID 10: copies every stripe member onto its partner. A failing pair leaves
// the rest of that pair; the other pairs are still copied.
bool MirrorPairs(const CopyRun &run, const CopySlots &slots, uint64_t total, uint64_t &done) {
    uint32_t q = 0;
    uint32_t p = 0;
    const DiskArrayInfo &a = run.array;
    if (run.resume != 0 && a.TaskKind == TKRAID_TASK_CREATE_FROM_DISK && run.length != 0 &&
        a.TaskPosition == run.length && a.TaskPosition2 != 0) {
        q = a.TaskPosition2 / run.length;
        p = a.TaskPosition2 % run.length;
        done = uint64_t{a.TaskPosition2} + run.length - StripeSectors(a.BlockSizeCode);
    }
    bool failed = false;
    for (; q < slots.partnerCount; ++q, p = 0) {
        while (p < run.length) {
            const uint32_t count = std::min(run.chunk, run.length - p);
            if (!CopyRange(run, slots.stripe[q], slots.partner[q], p, p, count,
                           kOperationCreateFromDisk)) {
                failed = true;
                break;
            }
            done += count;
            p += count;
            run.notifier.Notify(done, total, kOperationCreateFromDisk);
        }
    }
    return !failed;
}

bool StripeMigration(const CopyRun &run, const CopySlots &slots, CopyWork work) {
    const uint32_t s = StripeSectors(run.array.BlockSizeCode);
    const bool raid10 = work == CopyWork::StripedMirrors;
    uint64_t total = uint64_t{run.length} - s;
    if (raid10) {
        total += uint64_t{slots.stripeCount} * run.length;
    }
    uint64_t done = 0;
    if (!MigrateStripes(run, slots, total, done)) {
        return false;
    }
    if (raid10 && !MirrorPairs(run, slots, total, done)) {
        return false;
    }
    TkbApSetArrayTaskState(run.handle, run.array.ArrayId, 0, kTaskStateCreated);
    return true;
}

void CloseCopy(const CopyRun &run, uint8_t sourceSlot) {
    const ControllerHandle h = run.handle;
    const uint8_t id = run.array.ArrayId;
    if (run.operation == kOperationCreateFromDisk) {
        TkbApFinishArrayTask(h, id, kEmptySlot);
    } else if (run.operation == kOperationRebuild || run.operation == kOperationResync) {
        if (TkbApFinishArrayTask(h, id, sourceSlot) == 0) {
            TkbApFinishArrayTask(h, id, sourceSlot);
        }
    }
}

} // namespace

int CopyArrayData(ControllerHandle handle, RaidRequest request, int operation, DiskArrayInfo array,
                  const char *windowTitle, int resume) {
    ApplyUseBigUnCache(CopyChunkSectors, kBigCopyChunkSectors);
    const uint32_t chunk = CopyChunkSectors.load(std::memory_order_relaxed);
    const CopyPlan plan = PlanCopy(ArrayLevelOf(array.RaidType), operation);
    const CopySlots slots = ResolveSlots(request, plan.work, array);
    ProgressNotifier notifier(windowTitle);
    const CopyRun run{handle, array, operation, resume, chunk, MemberLength(array), notifier};
    if (plan.work == CopyWork::Mirror && !MirrorCopy(run, slots)) {
        return 0;
    }
    if (plan.work == CopyWork::Stripes || plan.work == CopyWork::StripedMirrors) {
        // Without a stripe list there is no data slot and no target: refuse
        // before anything is sent.
        if (slots.stripeCount == 0 || !StripeMigration(run, slots, plan.work)) {
            return 0;
        }
    }
    if (plan.closesTask) {
        CloseCopy(run, slots.source);
    }
    return 1;
}

} // namespace tkraid
