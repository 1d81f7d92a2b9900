// What each RAID level is, in one table: how many members it takes, whether
// it stripes, how many members hold data, which loops do its long work, and
// the lengths derived from an array's size. The request check, the definition
// builder, the size queries, the progress formulas, the copy engine, the
// rebuild and the resynchronisation read it.
//
// A new level is a line in TKRAID_ARRAY_LEVELS and a row in levels.cpp (a
// compile-time check there names a missing row). What a level does
// differently beyond the row is chosen by switches over ArrayLevel that have
// no default, so the compiler names each one the new level must join.
#pragma once

#include <cstdint>
#include <optional>

#include "TKRaidAPI.h"

namespace tkraid {

// The levels that make an array: name and type code.
#define TKRAID_ARRAY_LEVELS(X)                                                                     \
    X(Raid0, TKRAID_TYPE_RAID0)                                                                    \
    X(Raid1, TKRAID_TYPE_RAID1)                                                                    \
    X(Raid10, TKRAID_TYPE_RAID10)                                                                  \
    X(Jbod, TKRAID_TYPE_JBOD)                                                                      \
    X(Raid5, TKRAID_TYPE_RAID5)

enum class ArrayLevel : uint8_t {
#define TKRAID_LEVEL_ENUMERATOR(name, type) name = (type),
    TKRAID_ARRAY_LEVELS(TKRAID_LEVEL_ENUMERATOR)
#undef TKRAID_LEVEL_ENUMERATOR
};

// Every level, in the order of the list.
constexpr ArrayLevel kArrayLevels[] = {
#define TKRAID_LEVEL_LISTED(name, type) ArrayLevel::name,
    TKRAID_ARRAY_LEVELS(TKRAID_LEVEL_LISTED)
#undef TKRAID_LEVEL_LISTED
};

// A row names what its level has; what it leaves out is false, 0 or none.
struct RaidLevel {
    ArrayLevel level;
    uint8_t minMembers = 0;
    uint8_t exactMembers = 0; // 0: any count from the minimum on
    bool evenMembers = false;
    bool striped = false;       // has a block size
    bool redundant = false;     // survives a lost member, so it can be rebuilt and resynchronised
    bool concatenated = false;  // members keep their own lengths (JBOD)
    bool mirrored = false;      // slots 2k and 2k + 1 hold the same data
    bool wholeCopies = false;   // every member holds the whole array, its boot sector included
    bool parity = false;        // its long work is done by the parity loops, not the copy engine
    bool offered = false;       // listed by GetSupportedRaidType when enough disks are free
    const char *text = nullptr; // GetRaidTypeString's text; none for a level without one
    // Members whose room holds data: the divisor of a size spread over them;
    // 0 when the count makes no such array.
    uint32_t (*dataMembers)(uint32_t memberCount) = nullptr;
};

// The row of an array type; nullptr for a type that is no array.
const RaidLevel *FindRaidLevel(uint32_t raidType);

// The row of a level.
const RaidLevel &RowOf(ArrayLevel level);

// The level of an array type; none for a type that is no array.
std::optional<ArrayLevel> ArrayLevelOf(uint32_t raidType);

// Whether the type makes an array (or a valid metadata block).
bool IsArrayType(uint32_t raidType);

// Whether the type's long work is done by the parity loops.
bool UsesParity(uint32_t raidType);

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
