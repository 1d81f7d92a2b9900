// Which members of a redundant array (RAID 1, 10, 5) hold current data, as a
// table of transitions, one function each. Every rule keeps to one principle:
// a member is marked current only when its data is known to be the array's,
// because it was copied, because nothing could have been written without it,
// or because the person running the array chose it.
//
//   transition                     | what it does to the stale mask
//   -------------------------------+------------------------------------------
//   member missing at assembly     | its slot stale (MarkMissingStale)
//   member back, others went on    | stays stale: it gets the current record
//   member back, it was the only   | current again (SoleCopyReturned)
//     copy and none was made since |
//   rebuild redefinition           | replaced slots stale; refused unless the
//                                  |   sources it reads are current
//   resync start from a slot       | target set; a stale source chosen by the
//                                  |   caller becomes current, its copies stale
//   task end (rebuild, resync)     | only the target's slot cleared
//   live write begins / ends       | unclean mark set / cleared; slots the
//                                  |   write missed stale
//   unclean mark found             | mirrors need a resync, RAID 5 its parity
#pragma once

#include "layout.h"
#include "metadata.h"

#include <cstdint>

namespace tkemu {

// RAID 1, 10 and 5: the levels with more than one copy of their data.
bool Redundant(uint8_t raidType);

// The slots that stand or fall together with `slot`: a RAID 1's every slot,
// a RAID 10 pair, every slot of a RAID 5 (where any two lost lose data).
uint32_t RedundancyGroup(const ArrayGeometry &g, int slot);

// A member whose own record says it is current comes back to an array whose
// newest record marks it stale. It is current again when, as its own record
// tells, the array could not serve its data without it when it left (it was
// the only current copy; on RAID 5 another member was already out), and, as
// the array's record tells, no other member of its group has been made
// current since: nothing can have been written that it lacks.
bool SoleCopyReturned(const ArrayGeometry &g, int slot, uint16_t ownStale, uint16_t arrayStale);

// The record `r` of a rebuild redefinition (replaced slots stale, target
// set): whether every member the rebuild reads holds current data. A RAID 5
// rebuild reads every other member; a mirror copies from a current member
// of the target's group.
bool RebuildSourcesCurrent(const ArrayGeometry &g, const ArrayRecord &r);

// Starts a resynchronisation from `source` in `r`: task, positions and the
// target it rewrites (RAID 5: the source itself, regenerated from the others,
// which must all be current; mirrors: a stale copy of the source, else its
// first copy). A stale mirror source is the caller's choice of which copy to
// trust: it is made current and its copies stale. False when refused.
bool StartResync(const ArrayGeometry &g, int source, ArrayRecord *r);

// The stale bits that the end of the record's task clears: a rebuild's or a
// resynchronisation's target only; a creation from a disk and a parity
// initialisation wrote every member in `present`.
uint16_t ClearedAtSettle(const ArrayGeometry &g, const ArrayRecord &r, uint32_t present);

// A write to the volume of a redundant array: the record before its first
// member write (marked unclean) and after its last (the mark cleared, the
// slots it missed stale; a rebuild or resync whose target missed it starts
// over, since the target no longer holds what the task copied).
ArrayRecord WriteBegins(const ArrayRecord &r);
ArrayRecord WriteEnds(const ArrayRecord &r, uint32_t missedSlots);

// An unclean mark found when the arrays are assembled: its writer died in the
// middle of a write, so the members may differ where it wrote. Mirrors with two
// current copies need a resync; a RAID 5 with every member current gets its
// parity initialised again; a rebuild or resync starts over. `present` has a
// bit for every usable member.
ArrayRecord AfterInterruptedWrite(const ArrayGeometry &g, const ArrayRecord &r, uint32_t present);

} // namespace tkemu
