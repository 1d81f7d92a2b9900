// The logical volume of an array, read and written through its members.
#pragma once

#include "member_io.h"

#include <cstdint>

namespace tkemu {

// Reads `count` sectors of the volume from `logicalSector` into `buffer`
// (count * 512 bytes). A degraded array still serves its volume: RAID 1 and
// RAID 10 read from a partner that answers, RAID 5 rebuilds a missing or
// unreadable member's sectors as the XOR of the row's other members. False
// when some sector cannot be had (range past the volume, RAID 0 or JBOD member
// missing, both copies or two RAID 5 members gone); `buffer` then holds an
// unspecified mix.
bool ReadVolume(MemberIo &io, const ArrayGeometry &g, uint64_t logicalSector, uint32_t count,
                uint8_t *buffer);

// Writes `count` sectors from `buffer` at `logicalSector`. On a degraded array
// it writes what it can: every present copy of a mirror, and on RAID 5 the
// data and the parity of each touched row, so that a missing member stays
// reconstructible with the new data. `missedSlots` (optional) receives a bit
// for each slot that should have been written but was not (missing or failed);
// those slots no longer hold current data. False when some sector of the range
// is not stored where it can be read back (range past the volume, RAID 0/JBOD
// member missing, no copy written, two RAID 5 members gone); sectors written
// before the failure stay written.
bool WriteVolume(MemberIo &io, const ArrayGeometry &g, uint64_t logicalSector, uint32_t count,
                 const uint8_t *buffer, uint32_t *missedSlots = nullptr);

} // namespace tkemu
