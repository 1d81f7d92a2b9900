#include "inventory/levels.h"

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
    // type, min, exact, even, striped, redundant, concatenated, data members
    {TKRAID_TYPE_RAID0, 2, 0, false, true, false, false, AllMembers},
    {TKRAID_TYPE_RAID1, 2, 2, false, false, true, false, OneMember},
    {TKRAID_TYPE_RAID10, 4, 0, true, true, true, false, HalfTheMembers},
    {TKRAID_TYPE_JBOD, 2, 0, false, false, false, true, AllMembers},
    {TKRAID_TYPE_RAID5, 3, 0, false, true, true, false, AllButParity},
};

} // namespace

const RaidLevel *FindRaidLevel(uint32_t raidType) {
    for (const RaidLevel &level : kLevels) {
        if (level.raidType == raidType) {
            return &level;
        }
    }
    return nullptr;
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

uint32_t MemberLength(const DiskArrayInfo &array) {
    const uint32_t n = array.MemberCount;
    const RaidLevel *level = FindRaidLevel(array.RaidType);
    if (level == nullptr || level->concatenated) {
        return 0;
    }
    if (array.RaidType == TKRAID_TYPE_RAID10) {
        // Rounded per member, as the layout places them.
        return n == 0 ? 0 : array.SizeSectors / n * 2;
    }
    const uint32_t data = level->dataMembers(n);
    return data == 0 ? 0 : array.SizeSectors / data;
}

uint32_t RebuildMemberSectors(const DiskArrayInfo &array) {
    const RaidLevel *level = FindRaidLevel(array.RaidType);
    if (level == nullptr || !level->redundant) {
        return 0;
    }
    const uint32_t data = level->dataMembers(array.MemberCount);
    return data == 0 ? 0 : array.SizeSectors / data;
}

uint32_t UniformExtraSectors(const DiskArrayInfo &array) {
    const uint32_t s = array.SizeSectors;
    const uint32_t n = array.MemberCount;
    const RaidLevel *level = FindRaidLevel(array.RaidType);
    if (level == nullptr || level->concatenated) {
        return 0;
    }
    if (array.RaidType == TKRAID_TYPE_RAID10) {
        // A stripe of mirrors adds the pairs beyond the first: (n - 2) / n of
        // the size, counted before the division so that nothing is lost to it.
        return n < 2 ? 0 : static_cast<uint32_t>((uint64_t{n - 2} * s) / n);
    }
    const uint32_t data = level->dataMembers(n);
    return data == 0 ? 0 : (s / data) * (data - 1);
}

} // namespace tkraid
