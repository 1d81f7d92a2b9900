// The loops that follow the creation of a RAID 5 array: initialising the
// parity of a new array, and carrying a disk's data into the rows of an array
// built over it.
#include <algorithm>

#include "channel/commands.h"
#include "inventory/levels.h"
#include "inventory/records.h"
#include "work/engines.h"

namespace tkraid {
namespace {

// Quantities of one RAID 5 run.
struct ParityLayout {
    uint32_t s; // stripe length
    uint32_t d; // data members per row
    uint32_t L; // member length
    uint32_t R; // row length in source sectors
    uint32_t E; // per-member extent the migrated data fills
    uint64_t T; // progress total of a migration
};

ParityLayout LayoutOf(const DiskArrayInfo &array) {
    ParityLayout l{};
    l.s = StripeSectors(array.BlockSizeCode);
    l.d = array.MemberCount - 1u;
    l.L = MemberLength(array);
    l.R = l.d * l.s;
    const uint32_t rows = l.L / l.s;
    l.E = rows / l.d * l.s + (rows % l.d != 0 ? l.s : 0);
    l.T = 2 * uint64_t{l.L} - l.E;
    return l;
}

void CloseParityRun(ControllerHandle handle, uint8_t arrayId, uint8_t code) {
    TkbApSetArrayTaskState(handle, arrayId, 0, code);
    TkbApFinishArrayTask(handle, arrayId, kEmptySlot);
}

// Where a resumed row copy starts: the first sector of the row that was in
// progress. Rows below it have been written over the start of the source
// disk, so starting again from 0 would read data already overwritten; the row
// in progress itself can be copied again, as no row is written over its own
// source or that of a later row.
uint32_t RowStart(const DiskArrayInfo &array, const ParityLayout &l, int resume) {
    const uint32_t p1 = array.TaskPosition;
    if (resume == 0 || array.TaskKind != TKRAID_TASK_CREATE_FROM_DISK || p1 == 0) {
        return 0;
    }
    return p1 >= l.L ? p1 : p1 / l.R * l.R;
}

bool MigrateRows(ControllerHandle handle, const DiskArrayInfo &array, const ParityLayout &l,
                 int resume, ProgressNotifier &notifier) {
    for (uint32_t p = RowStart(array, l, resume); p < l.L;) {
        const uint32_t count = std::min(l.R, l.L - p);
        const uint32_t target = p / l.s / l.d * l.s;
        if (TkbApMigrateParityBlocks(handle, array.ArrayId, 0, p, target, count) == 0) {
            return false;
        }
        p += count;
        notifier.Notify(p, l.T, kOperationCreateFromDisk);
    }
    return true;
}

bool InitRestOfParity(ControllerHandle handle, const DiskArrayInfo &array, const ParityLayout &l,
                      int resume, ProgressNotifier &notifier) {
    const bool resumed = resume != 0 && array.TaskKind == TKRAID_TASK_CREATE_FROM_DISK &&
                         array.TaskPosition == l.L && array.TaskPosition2 != 0;
    for (uint32_t p = resumed ? array.TaskPosition2 : l.E; p < l.L;) {
        const uint32_t count = std::min(l.s, l.L - p);
        if (TkbApInitParityBlocks(handle, array.ArrayId, p, count) == 0) {
            return false;
        }
        p += count;
        notifier.Notify(uint64_t{l.L} - l.E + p, l.T, kOperationCreateFromDisk);
    }
    return true;
}

} // namespace

int InitParityArray(ControllerHandle handle, DiskArrayInfo array, const char *windowTitle,
                    int resume) {
    // With fewer than two members there are no data members to divide by.
    if (!UseBigUnCachePermits() || array.MemberCount < 2) {
        return 0;
    }
    const ParityLayout l = LayoutOf(array);
    ProgressNotifier notifier(windowTitle);
    for (uint32_t p = resume != 0 ? array.TaskPosition2 : 0; p < l.L;) {
        const uint32_t count = std::min(l.s, l.L - p);
        if (TkbApInitParityBlocks(handle, array.ArrayId, p, count) == 0) {
            return 0;
        }
        p += count;
        notifier.Notify(p, l.L, kOperationRaid5Init);
    }
    CloseParityRun(handle, array.ArrayId, kTaskStateInitialised);
    return 1;
}

int MigrateDiskToParityArray(ControllerHandle handle, DiskArrayInfo array, const char *windowTitle,
                             int resume) {
    if (!UseBigUnCachePermits() || array.MemberCount < 2) {
        return 0;
    }
    const ParityLayout l = LayoutOf(array);
    // A row goes in one command: a row length past 32 bits would wrap and put
    // rows over one another.
    if (uint64_t{l.d} * l.s > UINT32_MAX) {
        return 0;
    }
    ProgressNotifier notifier(windowTitle);
    if (!MigrateRows(handle, array, l, resume, notifier) ||
        !InitRestOfParity(handle, array, l, resume, notifier)) {
        return 0;
    }
    CloseParityRun(handle, array.ArrayId, kTaskStateCreated);
    return 1;
}

} // namespace tkraid
