// The disks of one controller and the arrays that their metadata makes,
// assembled afresh for every command so that every process sees the same.
#pragma once

#include "image.h"
#include "layout.h"
#include "machine.h"
#include "metadata.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tkemu {

constexpr uint8_t kSingleIdBase = 0x80; // SINGLE entries: 0x80 + DiskId
constexpr uint8_t kNoDisk = 0xFF;

// The disk status word the controller reports in bytes 44-47 of a disk's
// record (reserved in the public layout): bit 0, the disk has failed.
// Bit 1: the disk is in no array but holds a record of an array that still
// exists (a member replaced in a rebuild and plugged back), whose ArrayId is
// in bits 8 to 15. It is free for a new array, a rebuild or a spare.
constexpr uint32_t kDiskStatusFailed = 1;
constexpr uint32_t kDiskStatusFormerMember = 2;
constexpr int kFormerArrayShift = 8;

struct DiskSlot {
    const DiskConfig *config = nullptr;
    DiskImage *image = nullptr; // null when unplugged or unopenable
    bool usable = false;        // plugged and not failed: reads and writes work
    bool hasRecord = false;
    ArrayRecord record{};
    int recordCopy = -1; // which copy of the sector holds `record`, -1 unknown
    bool member = false; // assigned to an assembled array
};

struct Array {
    ArrayRecord record{}; // newest copy; slot and disk tag fields are its writer's
    int disks[kMaxMembers];
    int present = 0;
    ArrayGeometry geometry{};
    bool geometryOk = false;
    bool renumbered = false; // given a number other than its record's
};

struct Inventory {
    std::vector<DiskSlot> disks;
    std::vector<Array> arrays; // by ArrayId
    Array *Find(uint8_t arrayId);
    // A plain hard disk: usable, device type 1 or 4, in no array.
    bool IsPlain(int disk) const;
};

// Builds the picture from the opened images (`images[d]` null when absent).
void Assemble(const ControllerConfig &config, const std::vector<std::unique_ptr<DiskImage>> &images,
              Inventory *inventory);

// The State the array is reported in: its stored state, or critical when a
// member is missing or stale and no task explains it.
uint8_t ReportedState(const Array &array);

// The array's task and stale slots as the volume path reads them.
ArrayTask TaskOf(const Array &array);

// Records of the two inventory commands.
PhysicalDiskInfo DiskRecord(const Inventory &inventory, int disk);
DiskArrayInfo ArrayInfoRecord(const Array &array);
DiskArrayInfo SingleRecord(const Inventory &inventory, int disk);

// Writes `record` (generation raised) to every usable member of the array,
// each with its own slot. The caller sets the shared fields. Refused, with
// nothing written, when a member's sector no longer holds what the inventory
// read from it: a process that went on from a stale picture (stopped inside a
// command while another finished the work) must not write its old task over
// the newer state.
[[nodiscard]] bool StoreArray(Inventory &inventory, Array &array, const ArrayRecord &record);

// Whether disk `d`'s sector still holds what the inventory read from it.
bool Unchanged(const Inventory &inventory, int d);

// Writes the number that assembling gave an array whose record carried a
// clashing or out-of-range one to its members, so that the number stays the
// same from command to command. True when a record was written.
bool StoreNewNumbers(Inventory &inventory);

// Redundant arrays (RAID 1, 10, 5): marks every slot whose disk is missing or
// failed as stale in the survivors' records, and gives a member that came back
// after being marked the current record, so that it shows as not current until
// a rebuild or resynchronisation makes it so. True when a record was written.
bool MarkMissingStale(Inventory &inventory);

// Arrays whose record carries the unclean mark of a write to their volume
// that its writer did not finish (it died under the lock): the members may
// differ where it wrote, so the array is marked for what makes them agree.
// True when a record was written.
bool SettleInterruptedWrites(Inventory &inventory);

} // namespace tkemu
