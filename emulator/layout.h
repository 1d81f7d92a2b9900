// The RAID layouts of the emulated controller: pure mappings between the
// logical volume of an array and the sectors of its members, with inverses.
//
// Striped layouts (RAID 0, RAID 10, RAID 5) cut each member into rows of one
// chunk of s sectors; row r sits at member sector r*s. When the member length
// is not a multiple of s, the last row is narrower (its width is what is left
// of the member) and its chunks are that narrow, so that every sector of the
// volume has a place and every data sector of a member has a logical address.
#pragma once

#include "TKRaidAPI.h"
#include "member_io.h"

#include <cstdint>

namespace tkemu {

// RAID type codes of ArrayGeometry::raidType: the public header's.
enum RaidLevel : uint8_t {
    kRaid0 = TKRAID_TYPE_RAID0,
    kRaid1 = TKRAID_TYPE_RAID1,
    kRaid10 = TKRAID_TYPE_RAID10,
    kJbod = TKRAID_TYPE_JBOD,
    kRaid5 = TKRAID_TYPE_RAID5,
};

// The level of a type that MakeGeometry took (every assembled array's), for
// the switches over RaidLevel: they name every level and have no default, so
// the compiler names each one a new level must join.
constexpr RaidLevel LevelOf(uint8_t raidType) {
    return static_cast<RaidLevel>(raidType);
}

constexpr int kMaxMembers = 14;

// Builds the geometry of an array of `memberCount` slots whose members offer
// `memberSizes[slot]` sectors each. The member length is the smallest size
// (RAID 10: rounded down to an even number, so that the length worked back
// from the reported size is the same); JBOD keeps every size. The stripe is
// 2^(blockSizeCode+1) sectors for RAID 0, 10 and 5 (code 2..7) and 0 otherwise.
// False for an unknown type, a member count the level does not allow (RAID 0,
// 1 and JBOD: 2 or more, RAID 10: even and 4 or more, RAID 5: 3 or more; at
// most 14), a block size code outside 2..7 on a striped level, or a member
// length of 0.
bool MakeGeometry(uint8_t raidType, uint8_t memberCount, uint8_t blockSizeCode,
                  const uint32_t *memberSizes, ArrayGeometry *out);

// The array's capacity as the driver reports it in SizeSectors: RAID 0 n*L,
// RAID 1 L, RAID 10 (n/2)*L, JBOD the sum, RAID 5 (n-1)*L. May exceed 32 bits;
// a caller that reports it must refuse such an array.
uint64_t VolumeSectors(const ArrayGeometry &g);

// Member sectors of `slot` that belong to the array.
uint32_t MemberLength(const ArrayGeometry &g, int slot);

// Where a logical sector lives: the slot (RAID 1: slot 0; RAID 10: the even
// slot of the pair; RAID 5: the data slot), the member sector, and how many
// sectors from there on follow contiguously in the volume on that member (to
// the end of the chunk, or of the member).
struct Extent {
    int slot = 0;
    uint64_t sector = 0;
    uint32_t length = 0;
};

// Forward mapping. False when `logical` is at or past VolumeSectors.
bool MapLogical(const ArrayGeometry &g, uint64_t logical, Extent *out);

// Inverse mapping: the logical sector that member sector `sector` of `slot`
// holds. Mirror copies map like the slot they copy (RAID 1: every slot,
// RAID 10: both slots of a pair). False for a RAID 5 parity sector, a sector
// past the member length, or a slot outside the array.
bool MapMember(const ArrayGeometry &g, int slot, uint64_t sector, uint64_t *logical);

// The slots that hold the same data as `slot` (itself included), as a bitmask
// with bit i for slot i: RAID 1 every slot, RAID 10 the pair, else the slot.
uint32_t CopySlots(const ArrayGeometry &g, int slot);

// RAID 5 rows. A row r holds n-1 data chunks and one parity chunk, all at
// member sector r*s, RowWidth sectors wide.
uint64_t RowCount(const ArrayGeometry &g);
uint32_t RowWidth(const ArrayGeometry &g, uint64_t row);
int ParitySlot(const ArrayGeometry &g, uint64_t row);
// Slot of data chunk `index` (0..n-2) of the row.
int DataSlot(const ArrayGeometry &g, uint64_t row, uint32_t index);

// The array's work in progress as its record keeps it: what tells member
// sectors that hold current data from those a task has not reached yet.
struct ArrayTask {
    uint8_t kind = 0;       // 0 none, 1 creation from a disk, 2 parity initialisation,
                            // 3 rebuild, 4 resynchronisation
    uint32_t position = 0;  // P1
    uint32_t position2 = 0; // P2
    uint16_t staleMask = 0; // slots not holding current data
    uint16_t target = 0;    // the slot a rebuild or resync rewrites, as a mask; 0 not recorded
};

// Where the current data of a logical sector lies while the array is in the
// state `t` describes. During a creation from a disk the sectors not moved
// yet are still on the source disk (slot 0, at their logical address); the
// stripe being moved in pieces is in both places; sectors past the source
// disk's data are not there until the move is done.
struct LivePlace {
    Extent extent;       // where to read (slot 0 at the logical sector when `source`)
    bool source = false; // on the source disk, in its old layout
    bool absent = false; // held nowhere yet: reads as zeros, cannot be written
    bool twice = false;  // also at `moved`, in the array's layout
    Extent moved;
};

// Forward mapping in a state. `extent.length` (and `moved.length`) stop where
// the state changes, so a whole extent is served one way. False past the volume.
bool MapLive(const ArrayGeometry &g, const ArrayTask &t, uint64_t logical, LivePlace *out);

// The slots whose member sector `sector`, in the array's layout, holds
// current data (for a RAID 5 parity chunk: parity that matches its row). A
// stale slot is current only below the position of the task that rewrites it.
uint32_t CurrentSlots(const ArrayGeometry &g, const ArrayTask &t, uint64_t sector);

// The stale slot (as a mask) that the running rebuild, resynchronisation or
// mirror copy of a creation from a disk rewrites, current below its position:
// the task's recorded target, else the one stale slot; 0 when there is none.
uint32_t TaskRewrites(const ArrayGeometry &g, const ArrayTask &t);

// Inverse mapping in a state: the logical sector whose current data member
// sector `sector` of `slot` holds. False when it holds none (parity, a stale
// copy, a sector a task has not reached, data already moved away).
bool MapLiveMember(const ArrayGeometry &g, const ArrayTask &t, int slot, uint64_t sector,
                   uint64_t *logical);

} // namespace tkemu
