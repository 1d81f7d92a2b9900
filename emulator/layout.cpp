#include "layout.h"

#include <algorithm>
#include <iterator>
#include <vector>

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
    switch (LevelOf(g.raidType)) {
    case kRaid0:
        return g.memberCount;
    case kRaid10:
        return g.memberCount / 2u;
    case kRaid5:
        return g.memberCount - 1u;
    case kRaid1:
    case kJbod:
        return 1;
    }
    return 1;
}

int ColumnSlot(const ArrayGeometry &g, uint64_t row, uint32_t column) {
    switch (LevelOf(g.raidType)) {
    case kRaid10:
        return static_cast<int>(2 * column);
    case kRaid5:
        return DataSlot(g, row, column);
    case kRaid0:
    case kRaid1:
    case kJbod:
        return static_cast<int>(column);
    }
    return static_cast<int>(column);
}

// Column of the row held by `slot`, or -1 for the parity chunk.
int SlotColumn(const ArrayGeometry &g, uint64_t row, int slot) {
    switch (LevelOf(g.raidType)) {
    case kRaid10:
        return slot / 2;
    case kRaid5: {
        const int parity = ParitySlot(g, row);
        if (slot == parity) {
            return -1;
        }
        return (slot - parity - 1 + g.memberCount) % g.memberCount;
    }
    case kRaid0:
    case kRaid1:
    case kJbod:
        return slot;
    }
    return slot;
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
    if (raidType >= std::size(kLevels) || memberSizes == nullptr || out == nullptr) {
        return false;
    }
    const Level &level = kLevels[raidType];
    if (memberCount < level.minMembers || memberCount > kMaxMembers ||
        (level.evenMembers && memberCount % 2 != 0)) {
        return false;
    }
    if (level.striped && (blockSizeCode < 2 || blockSizeCode > 7)) {
        return false;
    }
    const uint32_t smallest = *std::min_element(memberSizes, memberSizes + memberCount);
    ArrayGeometry g;
    g.raidType = raidType;
    g.memberCount = memberCount;
    g.memberLength = raidType == kRaid10 ? smallest & ~1u : smallest;
    g.stripeSectors = level.striped ? 1u << (blockSizeCode + 1) : 0;
    for (int slot = 0; slot < memberCount; ++slot) {
        g.memberLengths[slot] = raidType == kJbod ? memberSizes[slot] : g.memberLength;
    }
    if (g.memberLength == 0) {
        return false;
    }
    *out = g;
    return true;
}

uint64_t VolumeSectors(const ArrayGeometry &g) {
    uint64_t sum = 0;
    switch (LevelOf(g.raidType)) {
    case kJbod:
        for (int slot = 0; slot < g.memberCount; ++slot) {
            sum += g.memberLengths[slot];
        }
        return sum;
    case kRaid1:
        return g.memberLength;
    case kRaid0:
    case kRaid10:
    case kRaid5:
        return uint64_t{DataColumns(g)} * g.memberLength;
    }
    return 0;
}

uint32_t MemberLength(const ArrayGeometry &g, int slot) {
    if (slot < 0 || slot >= g.memberCount) {
        return 0;
    }
    return g.memberLengths[slot];
}

bool MapLogical(const ArrayGeometry &g, uint64_t logical, Extent *out) {
    if (out == nullptr || logical >= VolumeSectors(g)) {
        return false;
    }
    switch (LevelOf(g.raidType)) {
    case kJbod:
        return MapJbod(g, logical, out);
    case kRaid1:
        *out = {0, logical, static_cast<uint32_t>(g.memberLength - logical)};
        return true;
    case kRaid0:
    case kRaid10:
    case kRaid5:
        return MapStriped(g, logical, out);
    }
    return false;
}

bool MapMember(const ArrayGeometry &g, int slot, uint64_t sector, uint64_t *logical) {
    if (logical == nullptr || sector >= MemberLength(g, slot)) {
        return false;
    }
    if (g.raidType == kJbod) {
        uint64_t base = 0;
        for (int before = 0; before < slot; ++before) {
            base += g.memberLengths[before];
        }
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
    if (column < 0) {
        return false;
    }
    *logical = row * DataColumns(g) * s + uint64_t(column) * RowWidth(g, row) + sector % s;
    return true;
}

uint32_t CopySlots(const ArrayGeometry &g, int slot) {
    if (slot < 0 || slot >= g.memberCount) {
        return 0;
    }
    switch (LevelOf(g.raidType)) {
    case kRaid1:
        return (1u << g.memberCount) - 1u;
    case kRaid10:
        return 3u << (slot & ~1);
    case kRaid0:
    case kJbod:
    case kRaid5:
        return 1u << slot;
    }
    return 1u << slot;
}

uint64_t RowCount(const ArrayGeometry &g) {
    if (!Striped(g)) {
        return 0;
    }
    return (uint64_t{g.memberLength} + g.stripeSectors - 1) / g.stripeSectors;
}

uint32_t RowWidth(const ArrayGeometry &g, uint64_t row) {
    if (!Striped(g) || row >= RowCount(g)) {
        return 0;
    }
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

namespace tkemu {
namespace {

uint32_t EverySlot(const ArrayGeometry &g) {
    return (1u << g.memberCount) - 1u;
}

// Phase 1 of an in-place creation from a disk (RAID 0, 10, 5): the source
// disk's data is still being moved into the layout.
bool Moving(const ArrayGeometry &g, const ArrayTask &t) {
    return t.kind == 1 && Striped(g) && t.position < g.memberLength;
}

// The stale slot that the running task rewrites from position 0 up (a
// rebuild, a resynchronisation, the copy of a mirror made from a disk), as a
// mask: the task's recorded target, else the one stale slot; 0 when there is
// none or more than one stale slot leaves it unclear.
uint32_t RewrittenSlot(const ArrayGeometry &g, const ArrayTask &t) {
    const bool rewrites = t.kind == 3 || t.kind == 4 || (t.kind == 1 && g.raidType == kRaid1);
    const uint32_t stale = t.staleMask & EverySlot(g);
    if (rewrites && t.target != 0 && (t.kind == 3 || t.kind == 4)) {
        return stale & t.target;
    }
    if (!rewrites || stale == 0 || (stale & (stale - 1)) != 0) {
        return 0;
    }
    return stale;
}

// RAID 5 creation from a disk: rows laid out so far (data and parity), and
// the member extent that the moved data fills, from which phase 2 writes the
// parity of the rest.
uint64_t RowsMoved(const ArrayGeometry &g, const ArrayTask &t) {
    const uint64_t row = uint64_t{g.memberCount - 1u} * g.stripeSectors;
    return (std::min(t.position, g.memberLength) + row - 1) / row;
}

uint64_t MovedExtent(const ArrayGeometry &g) {
    const uint64_t s = g.stripeSectors, d = g.memberCount - 1u, rows = g.memberLength / s;
    return (rows / d) * s + (rows % d ? s : 0);
}

// Member sectors below which RAID 5 parity matches its rows.
uint64_t ParityValidBelow(const ArrayGeometry &g, const ArrayTask &t) {
    if (t.kind == 2) {
        return t.position2;
    }
    if (t.kind != 1) {
        return g.memberLength;
    }
    const uint64_t moved = RowsMoved(g, t) * g.stripeSectors;
    if (t.position < g.memberLength) {
        return moved;
    }
    return std::max<uint64_t>(moved, t.position2 == 0 ? MovedExtent(g) : t.position2);
}

// RAID 10 creation from a disk: the partner of pair q holds its copy below
// this member sector (nothing during phase 1, then the mirror phase's P2).
uint64_t PartnerCopiedBelow(const ArrayGeometry &g, const ArrayTask &t, uint32_t pair) {
    if (t.position < g.memberLength) {
        return 0;
    }
    const uint64_t done = uint64_t{pair} * g.memberLength;
    return t.position2 > done ? std::min<uint64_t>(t.position2 - done, g.memberLength) : 0;
}

// Shortens `e` so that it ends where the current slots might change.
void StopAtStateChange(const ArrayGeometry &g, const ArrayTask &t, Extent *e) {
    std::vector<uint64_t> edges = {t.position, t.position2};
    if (t.kind == 1 && g.raidType == kRaid5) {
        edges.push_back(RowsMoved(g, t) * g.stripeSectors);
        edges.push_back(MovedExtent(g));
    }
    if (t.kind == 1 && g.raidType == kRaid10) {
        for (uint32_t q = 0; q < g.memberCount / 2u; ++q) {
            edges.push_back(PartnerCopiedBelow(g, t, q));
        }
    }
    for (const uint64_t edge : edges) {
        if (edge > e->sector && edge - e->sector < e->length) {
            e->length = static_cast<uint32_t>(edge - e->sector);
        }
    }
}

// A logical sector of a migration's phase 1 that is not in the layout yet.
bool MapNotMoved(const ArrayGeometry &g, const ArrayTask &t, uint64_t logical, LivePlace *out) {
    const uint64_t L = g.memberLength, s = g.stripeSectors;
    if (logical >= L) {
        out->absent = true;
        out->extent = {
            0, 0,
            static_cast<uint32_t>(std::min<uint64_t>(VolumeSectors(g) - logical, 0xFFFFFFFFu))};
        return true;
    }
    if (g.raidType == kRaid5) {
        if (logical < t.position) {
            return false;
        }
        out->source = true;
        out->extent = {0, logical, static_cast<uint32_t>(L - logical)};
        return true;
    }
    const uint64_t stripe = logical / s;
    if (stripe * s < t.position) {
        return false;
    }
    out->source = true;
    out->extent = {0, logical, static_cast<uint32_t>(std::min((stripe + 1) * s, L) - logical)};
    // A stripe is copied in pieces: until it is whole its first pieces are
    // already in the layout, and a write must reach both places.
    if (stripe == t.position / s) {
        out->twice = true;
        MapLogical(g, logical, &out->moved);
        const uint32_t length = std::min(out->extent.length, out->moved.length);
        out->extent.length = out->moved.length = length;
    }
    return true;
}

} // namespace

uint32_t CurrentSlots(const ArrayGeometry &g, const ArrayTask &t, uint64_t sector) {
    uint32_t current = EverySlot(g) & ~uint32_t{t.staleMask};
    if (sector < t.position) {
        current |= RewrittenSlot(g, t);
    }
    if (g.raidType == kRaid10 && t.kind == 1) {
        for (uint32_t q = 0; q < g.memberCount / 2u; ++q) {
            if (sector >= PartnerCopiedBelow(g, t, q)) {
                current &= ~(1u << (2 * q + 1));
            }
        }
    }
    if (g.raidType == kRaid5 && Striped(g)) {
        const uint64_t row = sector / g.stripeSectors;
        if (t.kind == 1 && t.position < g.memberLength && row >= RowsMoved(g, t)) {
            return 0;
        }
        if (sector >= ParityValidBelow(g, t)) {
            current &= ~(1u << ParitySlot(g, row));
        }
    }
    return current;
}

uint32_t TaskRewrites(const ArrayGeometry &g, const ArrayTask &t) {
    return RewrittenSlot(g, t);
}

bool MapLive(const ArrayGeometry &g, const ArrayTask &t, uint64_t logical, LivePlace *out) {
    if (out == nullptr || logical >= VolumeSectors(g)) {
        return false;
    }
    *out = LivePlace{};
    if (Moving(g, t) && MapNotMoved(g, t, logical, out)) {
        return true;
    }
    MapLogical(g, logical, &out->extent);
    StopAtStateChange(g, t, &out->extent);
    return true;
}

bool MapLiveMember(const ArrayGeometry &g, const ArrayTask &t, int slot, uint64_t sector,
                   uint64_t *logical) {
    if (logical == nullptr || sector >= MemberLength(g, slot)) {
        return false;
    }
    if (Moving(g, t) && slot == 0 && sector >= t.position) {
        *logical = sector;
        return true;
    }
    uint64_t candidate = 0;
    LivePlace place;
    if (!MapMember(g, slot, sector, &candidate) || !(CurrentSlots(g, t, sector) >> slot & 1u) ||
        !MapLive(g, t, candidate, &place) || place.absent || (place.source && !place.twice)) {
        return false;
    }
    *logical = candidate;
    return true;
}

} // namespace tkemu
