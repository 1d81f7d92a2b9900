// The data work of the four block-range commands. The caller has validated the
// command's array, slots and ranges and keeps the task positions; these
// functions move the data and answer false on any I/O error or on a range they
// cannot place, without claiming a partial success.
#pragma once

#include "member_io.h"

#include <cstdint>

namespace tkemu {

// Copies [sourceStart, +count) of `sourceSlot` to `targetStart` of
// `targetSlot` (migration into RAID 0/10, mirror copy, mirror rebuild).
bool CopyBlocks(MemberIo &io, int sourceSlot, int targetSlot, uint64_t sourceStart,
                uint64_t targetStart, uint32_t count);

// RAID 5: recomputes [start, +count) of `slot` as the XOR of the same range of
// every other member (rebuild or resynchronisation of a member). All other
// members must be readable.
bool RebuildParityBlocks(MemberIo &io, const ArrayGeometry &g, int slot, uint64_t start,
                         uint32_t count);

// RAID 5 migration of one row: the source data [sourceStart, +count) of slot 0
// becomes row targetStart/s of the layout (its data chunks in order, then its
// parity), in place on the same members. targetStart must be a row start and
// count at most one row of data ((n-1) * RowWidth). The data chunks of a short
// last row beyond the source data are written as zeros, and the parity covers
// what the row then holds. Re-running a row after an interruption is harmless.
bool MigrateParityBlocks(MemberIo &io, const ArrayGeometry &g, uint64_t sourceStart,
                         uint64_t targetStart, uint32_t count);

// RAID 5: writes the parity of member range [start, +count) so that in each
// row it is the XOR of the row's data chunks. The range may begin and end
// inside rows.
bool InitParityBlocks(MemberIo &io, const ArrayGeometry &g, uint64_t start, uint32_t count);

} // namespace tkemu
