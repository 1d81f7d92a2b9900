// Regeneration of one RAID 5 member, range by range.
#include <algorithm>

#include "channel/commands.h"
#include "inventory/levels.h"
#include "inventory/records.h"
#include "work/engines.h"

namespace tkraid {

uint8_t FirstSlotHolding(const DiskArrayInfo &array, uint8_t diskId) {
    // The count from the record is clamped to kMaxRecords, so a larger MemberCount cannot carry
    // the scan past the slot list. When two slots hold the same id, the lower one wins.
    const uint8_t n = std::min<uint8_t>(array.MemberCount, static_cast<uint8_t>(kMaxRecords));
    for (uint8_t slot = 0; slot < n; ++slot) {
        if (array.MemberDiskIds[slot] == diskId) {
            return slot;
        }
    }
    return kEmptySlot;
}

int RebuildParityMember(ControllerHandle handle, DiskArrayInfo array, uint8_t diskId,
                        const char *windowTitle, int operation, int resume) {
    ApplyUseBigUnCache(ParityChunkSectors, kBigParityChunkSectors);
    // Read once, after the setting has been applied, so the range length stays the same for the
    // whole run even if another run raises the shared value meanwhile.
    const uint32_t chunk = ParityChunkSectors.load(std::memory_order_relaxed);
    const uint8_t slot = FirstSlotHolding(array, diskId);
    // Without a slot there is no member to regenerate, and with fewer than two
    // members no member length.
    if (slot == kEmptySlot || array.MemberCount < 2) {
        return 0;
    }
    uint32_t p = resume != 0 ? array.TaskPosition : 0;
    // Sent for a fresh resynchronisation only; a resumed one goes straight on from its recorded
    // position.
    if (resume == 0 && operation == kOperationResync) {
        TkbApSetArrayTaskState(handle, array.ArrayId, slot, kTaskStateResyncSource);
    }
    const uint32_t length = MemberLength(array);
    ProgressNotifier notifier(windowTitle);
    if (operation == kOperationRebuild || operation == kOperationResync) {
        while (p < length) {
            // The last range is cut to what is left. With a length of 1000 and a chunk of 128,
            // seven full ranges reach 896 and the eighth covers 104.
            const uint32_t count = std::min(chunk, length - p);
            if (TkbApRebuildParityBlocks(handle, array.ArrayId, slot, p, count,
                                         static_cast<uint8_t>(operation)) == 0) {
                // Leaves without the closing commands below, so a failed range is never reported
                // as a finished task.
                return 0;
            }
            p += count;
            notifier.Notify(p, length, operation);
        }
    }
    const uint8_t code = operation == kOperationResync ? kTaskStateResynced : kTaskStateRebuilt;
    TkbApSetArrayTaskState(handle, array.ArrayId, 0, code);
    TkbApFinishArrayTask(handle, array.ArrayId, kEmptySlot);
    return 1;
}

} // namespace tkraid
