// What each RAID level is, in one table: how many members it takes, whether
// it stripes, how many members hold data, and the lengths derived from an
// array's size. A new level is a new row here; the request check, the
// definition builder, the size queries, the progress formulas, the copy
// engine and the rebuild all read it.
#pragma once

#include <cstdint>

#include "TKRaidAPI.h"

namespace tkraid {

struct RaidLevel {
    uint8_t raidType;
    uint8_t minMembers;
    uint8_t exactMembers; // 0: any count from the minimum on
    bool evenMembers;
    bool striped;      // has a block size
    bool redundant;    // survives a lost member, so it can be rebuilt and resynchronised
    bool concatenated; // members keep their own lengths (JBOD)
    // Members whose room holds data: the divisor of a size spread over them;
    // 0 when the count makes no such array.
    uint32_t (*dataMembers)(uint32_t memberCount);
};

// The row of an array type; nullptr for a type that is no array.
const RaidLevel *FindRaidLevel(uint32_t raidType);

// Whether `count` members make an array of the type.
bool MemberCountFits(uint32_t raidType, int64_t count);

// Members holding data for the type and count: 0 for a type that is no array
// or a count that leaves none.
uint32_t DataMembers(uint32_t raidType, uint32_t memberCount);

// The length of one member of an array, L, the span the long-work loops and
// the progress formulas count over: RAID 1 the array size, RAID 0 the size
// over the members, RAID 10 a mirror member (the size over the members, twice),
// RAID 5 the size over the data members. 0 for JBOD, for a type that is no
// array and for a count that leaves no member.
uint32_t MemberLength(const DiskArrayInfo &array);

// The room a new member needs in a rebuild: the array size over the data
// members. For RAID 10 this is not always L: the size is divided by the pairs
// at once, where L rounds per member. 0 for a level that cannot be rebuilt.
uint32_t RebuildMemberSectors(const DiskArrayInfo &array);

// The sectors an array adds over its first member, for the levels whose
// members are all alike; JBOD (whose first member's length is on its disk)
// and types that are no array give 0.
uint32_t UniformExtraSectors(const DiskArrayInfo &array);

} // namespace tkraid
