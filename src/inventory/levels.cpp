#include "inventory/levels.h"

#include <iterator>

namespace tkraid {
namespace {

uint32_t AllMembers(uint32_t n) {
    return n;
}
uint32_t OneMember(uint32_t) {
    return 1;
}
uint32_t HalfTheMembers(uint32_t n) {
    return n / 2;
}
uint32_t AllButParity(uint32_t n) {
    return n < 2 ? 0 : n - 1;
}

constexpr RaidLevel kLevels[] = {
    {.level = ArrayLevel::Raid0,
     .minMembers = 2,
     .striped = true,
     .offered = true,
     .text = "Raid 0 (Stripe)",
     .dataMembers = AllMembers},
    {.level = ArrayLevel::Raid1,
     .minMembers = 2,
     .exactMembers = 2,
     .redundant = true,
     .mirrored = true,
     .wholeCopies = true,
     .offered = true,
     .text = "Raid 1 (Mirror)",
     .dataMembers = OneMember},
    {.level = ArrayLevel::Raid10,
     .minMembers = 4,
     .evenMembers = true,
     .striped = true,
     .redundant = true,
     .mirrored = true,
     .offered = true,
     .text = "Raid 10",
     .dataMembers = HalfTheMembers},
    {.level = ArrayLevel::Jbod,
     .minMembers = 2,
     .concatenated = true,
     .offered = true,
     .text = "JBOD",
     .dataMembers = AllMembers},
    // Created through the definition command only: it is not offered, and the
    // product gives it no type text.
    {.level = ArrayLevel::Raid5,
     .minMembers = 3,
     .striped = true,
     .redundant = true,
     .parity = true,
     .dataMembers = AllButParity},
};

// One row per level, in the order of the list, so that a level added to the
// list without its row (or with rows out of order) does not compile.
constexpr bool RowsFollowTheLevels() {
    if (std::size(kLevels) != std::size(kArrayLevels)) {
        return false;
    }
    for (size_t i = 0; i < std::size(kLevels); ++i) {
        if (kLevels[i].level != kArrayLevels[i]) {
            return false;
        }
    }
    return true;
}
static_assert(RowsFollowTheLevels(), "every ArrayLevel needs its row in kLevels, in list order");

} // namespace

const RaidLevel *FindRaidLevel(uint32_t raidType) {
    for (const RaidLevel &level : kLevels) {
        if (static_cast<uint32_t>(level.level) == raidType) {
            return &level;
        }
    }
    return nullptr;
}

const RaidLevel &RowOf(ArrayLevel level) {
    return *FindRaidLevel(static_cast<uint32_t>(level));
}

std::optional<ArrayLevel> ArrayLevelOf(uint32_t raidType) {
    const RaidLevel *level = FindRaidLevel(raidType);
    if (level == nullptr) {
        return std::nullopt;
    }
    return level->level;
}

bool IsArrayType(uint32_t raidType) {
    return FindRaidLevel(raidType) != nullptr;
}

bool UsesParity(uint32_t raidType) {
    const RaidLevel *level = FindRaidLevel(raidType);
    return level != nullptr && level->parity;
}

bool MemberCountFits(uint32_t raidType, int64_t count) {
    const RaidLevel *level = FindRaidLevel(raidType);
    if (level == nullptr || count < level->minMembers) {
        return false;
    }
    if (level->exactMembers != 0 && count != level->exactMembers) {
        return false;
    }
    return !level->evenMembers || count % 2 == 0;
}

uint32_t DataMembers(uint32_t raidType, uint32_t memberCount) {
    const RaidLevel *level = FindRaidLevel(raidType);
    return level == nullptr ? 0 : level->dataMembers(memberCount);
}

namespace {

// The array size over the members that hold data; 0 when none does.
uint32_t SizeOverDataMembers(const DiskArrayInfo &array) {
    const uint32_t data = DataMembers(array.RaidType, array.MemberCount);
    return data == 0 ? 0 : array.SizeSectors / data;
}

} // namespace

uint32_t MemberLength(const DiskArrayInfo &array) {
    const std::optional<ArrayLevel> level = ArrayLevelOf(array.RaidType);
    if (!level) {
        return 0;
    }
    const uint32_t n = array.MemberCount;
    switch (*level) {
    case ArrayLevel::Raid0:
    case ArrayLevel::Raid1:
    case ArrayLevel::Raid5:
        return SizeOverDataMembers(array);
    case ArrayLevel::Raid10:
        // Rounded per member, as the layout places them.
        return n == 0 ? 0 : array.SizeSectors / n * 2;
    case ArrayLevel::Jbod:
        return 0; // members of their own lengths
    }
    return 0;
}

uint32_t RebuildMemberSectors(const DiskArrayInfo &array) {
    const RaidLevel *level = FindRaidLevel(array.RaidType);
    return level != nullptr && level->redundant ? SizeOverDataMembers(array) : 0;
}

uint32_t UniformExtraSectors(const DiskArrayInfo &array) {
    const std::optional<ArrayLevel> level = ArrayLevelOf(array.RaidType);
    if (!level) {
        return 0;
    }
    const uint32_t s = array.SizeSectors;
    const uint32_t n = array.MemberCount;
    const uint32_t data = DataMembers(array.RaidType, n);
    switch (*level) {
    case ArrayLevel::Raid0:
    case ArrayLevel::Raid1:
    case ArrayLevel::Raid5:
        return data == 0 ? 0 : (s / data) * (data - 1);
    case ArrayLevel::Raid10:
        // A stripe of mirrors adds the pairs beyond the first: (n - 2) / n of
        // the size, counted before the division so that nothing is lost to it.
        return n < 2 ? 0 : static_cast<uint32_t>((uint64_t{n - 2} * s) / n);
    case ArrayLevel::Jbod:
        return 0; // the first member's length is on its disk
    }
    return 0;
}

} // namespace tkraid
