#include "layout.h"

#include <algorithm>
#include <iterator>

namespace tkemu {
namespace {

// What differs between the levels.
struct Level {
    uint8_t minMembers;
    bool evenMembers;
    bool striped;
};

constexpr Level kLevels[] = {
    {2, false, true},  // RAID 0
    {2, false, false}, // RAID 1
    {4, true, true},   // RAID 10
    {2, false, false}, // JBOD
    {3, false, true},  // RAID 5
};

bool Striped(const ArrayGeometry &g) {
    return g.raidType < std::size(kLevels) && kLevels[g.raidType].striped;
}

// Chunks of one row that carry volume data: RAID 0 every member, RAID 10 one
// per pair, RAID 5 all but the parity member.
uint32_t DataColumns(const ArrayGeometry &g) {
    switch (g.raidType) {
    case kRaid0:
        return g.memberCount;
    case kRaid10:
        return g.memberCount / 2u;
    case kRaid5:
        return g.memberCount - 1u;
    default:
        return 1;
    }
}

int ColumnSlot(const ArrayGeometry &g, uint64_t row, uint32_t column) {
    switch (g.raidType) {
    case kRaid10:
        return static_cast<int>(2 * column);
    case kRaid5:
        return DataSlot(g, row, column);
    default:
        return static_cast<int>(column);
    }
}

// Column of the row held by `slot`, or -1 for the parity chunk.
int SlotColumn(const ArrayGeometry &g, uint64_t row, int slot) {
    switch (g.raidType) {
    case kRaid10:
        return slot / 2;
    case kRaid5: {
        const int parity = ParitySlot(g, row);
        if (slot == parity)
            return -1;
        return (slot - parity - 1 + g.memberCount) % g.memberCount;
    }
    default:
        return slot;
    }
}

bool MapStriped(const ArrayGeometry &g, uint64_t logical, Extent *out) {
    const uint64_t s = g.stripeSectors;
    const uint64_t rowData = DataColumns(g) * s;
    // Every row before the last is full, so the row number is plain division.
    const uint64_t row = logical / rowData;
    const uint64_t within = logical - row * rowData;
    const uint32_t width = RowWidth(g, row);
    const uint64_t column = within / width;
    const uint64_t offset = within % width;
    out->slot = ColumnSlot(g, row, static_cast<uint32_t>(column));
    out->sector = row * s + offset;
    out->length = static_cast<uint32_t>(width - offset);
    return true;
}

bool MapJbod(const ArrayGeometry &g, uint64_t logical, Extent *out) {
    for (int slot = 0; slot < g.memberCount; ++slot) {
        const uint32_t length = g.memberLengths[slot];
        if (logical < length) {
            *out = {slot, logical, static_cast<uint32_t>(length - logical)};
            return true;
        }
        logical -= length;
    }
    return false;
}

} // namespace

bool MakeGeometry(uint8_t raidType, uint8_t memberCount, uint8_t blockSizeCode,
                  const uint32_t *memberSizes, ArrayGeometry *out) {
    if (raidType >= std::size(kLevels) || memberSizes == nullptr || out == nullptr)
        return false;
    const Level &level = kLevels[raidType];
    if (memberCount < level.minMembers || memberCount > kMaxMembers ||
        (level.evenMembers && memberCount % 2 != 0))
        return false;
    if (level.striped && (blockSizeCode < 2 || blockSizeCode > 7))
        return false;
    const uint32_t smallest = *std::min_element(memberSizes, memberSizes + memberCount);
    ArrayGeometry g;
    g.raidType = raidType;
    g.memberCount = memberCount;
    g.memberLength = raidType == kRaid10 ? smallest & ~1u : smallest;
    g.stripeSectors = level.striped ? 1u << (blockSizeCode + 1) : 0;
    for (int slot = 0; slot < memberCount; ++slot)
        g.memberLengths[slot] = raidType == kJbod ? memberSizes[slot] : g.memberLength;
    if (g.memberLength == 0)
        return false;
    *out = g;
    return true;
}

uint64_t VolumeSectors(const ArrayGeometry &g) {
    if (g.raidType == kJbod) {
        uint64_t sum = 0;
        for (int slot = 0; slot < g.memberCount; ++slot)
            sum += g.memberLengths[slot];
        return sum;
    }
    if (g.raidType == kRaid1)
        return g.memberLength;
    return uint64_t{DataColumns(g)} * g.memberLength;
}

uint32_t MemberLength(const ArrayGeometry &g, int slot) {
    if (slot < 0 || slot >= g.memberCount)
        return 0;
    return g.memberLengths[slot];
}

bool MapLogical(const ArrayGeometry &g, uint64_t logical, Extent *out) {
    if (out == nullptr || logical >= VolumeSectors(g))
        return false;
    if (g.raidType == kJbod)
        return MapJbod(g, logical, out);
    if (g.raidType == kRaid1) {
        *out = {0, logical, static_cast<uint32_t>(g.memberLength - logical)};
        return true;
    }
    return MapStriped(g, logical, out);
}

bool MapMember(const ArrayGeometry &g, int slot, uint64_t sector, uint64_t *logical) {
    if (logical == nullptr || sector >= MemberLength(g, slot))
        return false;
    if (g.raidType == kJbod) {
        uint64_t base = 0;
        for (int before = 0; before < slot; ++before)
            base += g.memberLengths[before];
        *logical = base + sector;
        return true;
    }
    if (!Striped(g)) {
        *logical = sector;
        return true;
    }
    const uint64_t s = g.stripeSectors;
    const uint64_t row = sector / s;
    const int column = SlotColumn(g, row, slot);
    if (column < 0)
        return false;
    *logical = row * DataColumns(g) * s + uint64_t(column) * RowWidth(g, row) + sector % s;
    return true;
}

uint32_t CopySlots(const ArrayGeometry &g, int slot) {
    if (slot < 0 || slot >= g.memberCount)
        return 0;
    if (g.raidType == kRaid1)
        return (1u << g.memberCount) - 1u;
    if (g.raidType == kRaid10)
        return 3u << (slot & ~1);
    return 1u << slot;
}

uint64_t RowCount(const ArrayGeometry &g) {
    if (!Striped(g))
        return 0;
    return (uint64_t{g.memberLength} + g.stripeSectors - 1) / g.stripeSectors;
}

uint32_t RowWidth(const ArrayGeometry &g, uint64_t row) {
    if (!Striped(g) || row >= RowCount(g))
        return 0;
    const uint64_t start = row * g.stripeSectors;
    return static_cast<uint32_t>(std::min<uint64_t>(g.stripeSectors, g.memberLength - start));
}

int ParitySlot(const ArrayGeometry &g, uint64_t row) {
    const uint64_t n = g.memberCount;
    return static_cast<int>((n - 1) - row % n);
}

int DataSlot(const ArrayGeometry &g, uint64_t row, uint32_t index) {
    return (ParitySlot(g, row) + 1 + static_cast<int>(index)) % g.memberCount;
}

} // namespace tkemu
