// The long-work engines: they drive copies, migrations, rebuilds,
// resynchronisations and parity initialisation from the caller's thread, one
// block range per driver command, and post their progress to a window.
#pragma once

#include <atomic>
#include <cstdint>

#include "TKRaidAPI.h"
#include "platform/platform.h"

namespace tkraid {

// Operations of the engines; also the progress phases and task kinds.
constexpr int kOperationCreateFromDisk = 1;
constexpr int kOperationRaid5Init = 2;
constexpr int kOperationRebuild = 3;
constexpr int kOperationResync = 4;

// Task state codes sent when a loop closes. The "copying finished" state 7 is
// asked for with 0; the wrapper sends it as 7.
constexpr uint8_t kTaskStateCreated = 0;
constexpr uint8_t kTaskStateInitialised = 8;
constexpr uint8_t kTaskStateRebuilt = 9;
constexpr uint8_t kTaskStateResyncSource = 10;
constexpr uint8_t kTaskStateResynced = 11;

// Range lengths of the copy engine and the parity member loop. Process-wide,
// 32 sectors at load, only ever raised (by "UseBigUnCache" = 1) to the big
// values below; relaxed atomics make concurrent runs race-free.
constexpr uint32_t kDefaultChunkSectors = 32;
constexpr uint32_t kBigCopyChunkSectors = 256;
constexpr uint32_t kBigParityChunkSectors = 128;
extern std::atomic<uint32_t> CopyChunkSectors;
extern std::atomic<uint32_t> ParityChunkSectors;

// Reads "UseBigUnCache"; when it is the 4-byte value 1 raises `chunk` to `big`.
void ApplyUseBigUnCache(std::atomic<uint32_t> &chunk, uint32_t big);

// The permission gate of the RAID 5 creation loops: false only when the key
// opens, the value reads and it is not 1.
bool UseBigUnCachePermits();

// Posts WM_RAID_PROGRESS to the caller's window whenever the percentage changes.
// The window is looked up once, when the notifier is made.
class ProgressNotifier {
public:
    explicit ProgressNotifier(const char *windowTitle);
    // percent = progress / (total / 100); a total below 100 posts nothing.
    // Counted in 64 bits so that totals over several members cannot wrap.
    void Notify(uint64_t progress, uint64_t total, int phase);

private:
    platform::WindowHandle window_;
    uint32_t lastPercent_ = 1;
};

// lParam of a progress message.
constexpr intptr_t ProgressLParam(uint32_t percent, int phase) {
    return static_cast<intptr_t>(((percent & 0xFFFFu) << 16) |
                                 (static_cast<uint32_t>(phase) & 0xFFFFu));
}

// Mirror copy, stripe migration (RAID 0/10) with their closing commands.
// operation: 1 creation from a disk with data, 3 rebuild, 4 resynchronisation.
// Returns 1 when the run ended normally, 0 when a range command failed.
int CopyArrayData(ControllerHandle handle, RaidRequest request, int operation, DiskArrayInfo array,
                  const char *windowTitle, int resume);

// Regenerates the RAID 5 member held by `diskId`. operation 3 or 4.
int RebuildParityMember(ControllerHandle handle, DiskArrayInfo array, uint8_t diskId,
                        const char *windowTitle, int operation, int resume);

// First slot 0 to MemberCount - 1 that holds `diskId`, 0xFF when none.
uint8_t FirstSlotHolding(const DiskArrayInfo &array, uint8_t diskId);

// Writes the parity of a new RAID 5 array, one stripe per command.
int InitParityArray(ControllerHandle handle, DiskArrayInfo array, const char *windowTitle,
                    int resume);

// Carries the data of slot 0's disk into the rows of a new RAID 5 array, then
// writes the parity of the rest.
int MigrateDiskToParityArray(ControllerHandle handle, DiskArrayInfo array, const char *windowTitle,
                             int resume);

} // namespace tkraid
