/*
 * Holds the one table of RAID levels and answers questions from it: which row a code or a typed
 * name means, and whether a disk count suits that row. ArrayMemberLength works from an array
 * record instead and undoes the level's layout to get one member's length.
 */
#include "levels.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tkraid {
namespace {

constexpr std::array<LevelInfo, 5> kLevels{{
    {TKRAID_TYPE_RAID0, "raid0", "RAID 0", "at least two disks", 2, 0, false},
    {TKRAID_TYPE_RAID1, "raid1", "RAID 1", "exactly two disks", 2, 2, false},
    {TKRAID_TYPE_RAID10, "raid10", "RAID 10", "an even number of disks, at least four", 4, 0, true},
    {TKRAID_TYPE_JBOD, "jbod", "JBOD", "at least two disks", 2, 0, false},
    {TKRAID_TYPE_RAID5, "raid5", "RAID 5", "at least three disks", 3, 0, false},
}};

bool SameLetters(std::string_view a, std::string_view b) {
    // Passing both ends makes texts of different length unequal, so "raid1" does not match
    // "raid10".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

// The pointer leads into a constant table that lives as long as the program, so callers keep it
// freely and never delete it.
const LevelInfo *FindLevel(std::uint32_t raidType) {
    for (const LevelInfo &level : kLevels) {
        if (level.raidType == raidType) {
            return &level;
        }
    }
    return nullptr;
}

const LevelInfo *FindLevel(std::string_view option) {
    for (const LevelInfo &level : kLevels) {
        if (SameLetters(option, level.option)) {
            return &level;
        }
    }
    return nullptr;
}

bool DiskCountFits(const LevelInfo &level, std::size_t count) {
    if (count < level.minDisks || (level.exactDisks != 0 && count != level.exactDisks)) {
        return false;
    }
    return !level.evenDisks || count % 2 == 0;
}

std::uint64_t ArrayMemberLength(const DiskArrayInfo &array) {
    // A record with no members is treated as having one, which avoids a division by zero.
    const std::uint32_t n = array.MemberCount ? array.MemberCount : 1;
    switch (array.RaidType) {
    case TKRAID_TYPE_RAID0:
        return array.SizeSectors / n;
    case TKRAID_TYPE_RAID10:
        // Half the members hold distinct data: 4000 sectors over 4 members give 2000 each.
        return array.SizeSectors / n * 2;
    case TKRAID_TYPE_RAID5:
        // One member's worth goes to parity: 2000 sectors over 3 members give 1000 each.
        return n > 1 ? array.SizeSectors / (n - 1) : array.SizeSectors;
    default:
        return array.SizeSectors;
    }
}

} // namespace tkraid
