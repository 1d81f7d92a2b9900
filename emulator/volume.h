// The logical volume of an array, read and written through its members in
// whatever state the array is: healthy, degraded, with a stale member, or in
// the middle of a rebuild, resynchronisation, initialisation or creation from
// a disk (the task and its positions as the array's record keeps them).
#pragma once

#include "layout.h"
#include "member_io.h"

#include <cstdint>

namespace tkemu {

// Reads `count` sectors of the volume from `logicalSector` into `buffer`
// (count * 512 bytes). Only current data is read: a stale member, or a
// member past the position of the task that rewrites it, is passed over;
// RAID 1 and RAID 10 then read a current partner, RAID 5 rebuilds the chunk
// as the XOR of the row's other members. Sectors a creation from a disk has
// not moved yet come from the source disk; those it has not reached read as
// zeros. False when some sector cannot be had (range past the volume, RAID 0
// or JBOD member missing, no current copy, two RAID 5 chunks of a row
// unknown); `buffer` then holds an unspecified mix.
bool ReadVolume(MemberIo &io, const ArrayGeometry &g, const ArrayTask &task, uint64_t logicalSector,
                uint32_t count, uint8_t *buffer);

// Writes `count` sectors from `buffer` at `logicalSector`. Every present copy
// is written (a copy not current yet too, so a task past that point finds it
// right), and on RAID 5 the data and the parity of each touched row, computed
// from current chunks only, so that a missing member stays reconstructible.
// `missedSlots` (optional) receives a bit for each slot that should have been
// written but was not (missing or failed); those slots no longer hold current
// data. False when some sector of the range is not stored where it can be
// read back (range past the volume or not there yet, RAID 0/JBOD member
// missing, no current copy written, two RAID 5 chunks of a row unknown);
// sectors written before the failure stay written.
bool WriteVolume(MemberIo &io, const ArrayGeometry &g, const ArrayTask &task,
                 uint64_t logicalSector, uint32_t count, const uint8_t *buffer,
                 uint32_t *missedSlots = nullptr);

// The same on an array with no task and no stale member.
inline bool ReadVolume(MemberIo &io, const ArrayGeometry &g, uint64_t logicalSector, uint32_t count,
                       uint8_t *buffer) {
    return ReadVolume(io, g, ArrayTask{}, logicalSector, count, buffer);
}
inline bool WriteVolume(MemberIo &io, const ArrayGeometry &g, uint64_t logicalSector,
                        uint32_t count, const uint8_t *buffer, uint32_t *missedSlots = nullptr) {
    return WriteVolume(io, g, ArrayTask{}, logicalSector, count, buffer, missedSlots);
}

} // namespace tkemu
