// The volumes of one controller as a host sees them: the logical volume of
// each array and each plain disk, read and written under the controller lock
// through the same volume path as the controller's own work, in whatever
// state the arrays are, while other processes send commands.
#pragma once

#include "controller.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tkemu {

// Which volume: an array by its identity (kept across rebuilds, never reused
// by another array), or a plain disk by its DiskId and image.
struct VolumeId {
    uint64_t uid = 0; // 0: a plain disk
    int disk = -1;
    std::string image; // the disk's image as machine.toml names it
    bool operator==(const VolumeId &) const = default;
};

struct VolumeEntry {
    VolumeId id;
    uint8_t arrayId = 0; // the inventory's ArrayId (0x80 + DiskId for a plain disk)
    uint8_t raidType = 0;
    std::string name; // the array's name as stored, up to 16 bytes; empty for a disk
    uint64_t sectors = 0;
};

enum class VolumeResult {
    kDone,
    kGone,   // no such volume now (removed, unplugged, no longer plain)
    kFailed, // a sector could not be read or stored
    kBusy,   // asked not to wait, and the controller was busy: nothing was done
};

class LiveVolumes {
public:
    LiveVolumes(std::string dir, int port) : controller_(std::move(dir), port) {}
    bool Open(std::string *error) { return controller_.Open(error); }

    // The arrays (by ArrayId) and then the plain disks; false when the
    // machine cannot be read or the controller was not had within `wait`.
    bool List(std::vector<VolumeEntry> *out, std::chrono::milliseconds wait = kListingLockWait);
    // The array that the inventory lists under `arrayId` now.
    VolumeResult FindArray(uint8_t arrayId, VolumeEntry *out);

    // Each waits at most `wait` for the controller (by default reads
    // kListingLockWait, writes and syncs kWorkLockWait) and fails (kFailed)
    // when it was not had by then; with a wait of 0 it does nothing and
    // says kBusy when the controller is held.
    VolumeResult Read(const VolumeId &id, uint64_t sector, uint32_t count, uint8_t *data,
                      std::chrono::milliseconds wait = kListingLockWait);
    // A write that a member misses marks that member stale, as the
    // controller does for a write while degraded.
    VolumeResult Write(const VolumeId &id, uint64_t sector, uint32_t count, const uint8_t *data,
                       std::chrono::milliseconds wait = kWorkLockWait);
    // Writes `length` bytes at byte `offset` of the volume; sectors written
    // only in part are read and written back whole, under one hold of the lock.
    VolumeResult WriteBytes(const VolumeId &id, uint64_t offset, size_t length, const uint8_t *data,
                            std::chrono::milliseconds wait = kWorkLockWait);
    // Makes every write so far durable on the volume's images.
    VolumeResult Sync(const VolumeId &id, std::chrono::milliseconds wait = kWorkLockWait);

private:
    using DiskWork = std::function<bool(DiskImage &, uint64_t sectors)>;
    using ArrayWork = std::function<bool(Inventory &, Array &)>;
    // Runs the work for what `id` names, if it is there now.
    VolumeResult OnVolume(const VolumeId &id, const DiskWork &onDisk, const ArrayWork &onArray,
                          std::chrono::milliseconds wait);
    Controller controller_;
};

} // namespace tkemu
