// The RAID levels as tkraid knows them, in one table keyed by the public
// TKRAID_TYPE_* codes: the name typed on the command line, the word sentences
// use, how many disks a level takes and how long one member is. The library
// applies the same rules to every request; tkraid checks first so that it can
// say what is wrong in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TKRaidAPI.h"

namespace tkraid {

struct LevelInfo {
    std::uint32_t raidType;
    const char *option;   // as typed: "raid10"
    const char *word;     // in sentences: "RAID 10"
    const char *diskRule; // "an even number of disks, at least four"
    std::size_t minDisks;
    std::size_t exactDisks; // 0: any number from the minimum on
    bool evenDisks;
};

// The row of a level that tkraid can create; nullptr for other codes.
const LevelInfo *FindLevel(std::uint32_t raidType);
const LevelInfo *FindLevel(std::string_view option); // case does not matter

// Whether `count` disks make an array of the level.
bool DiskCountFits(const LevelInfo &level, std::size_t count);

// Sectors of one member: what a rebuild, resync or initialisation writes.
std::uint64_t ArrayMemberLength(const DiskArrayInfo &array);

} // namespace tkraid
