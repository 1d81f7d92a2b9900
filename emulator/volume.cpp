#include "volume.h"

#include "parity.h"
#include "scratch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace tkemu {
namespace {

using Buffer = std::vector<uint8_t>;

// Widened before multiplying, since 8388608 sectors of 512 bytes would wrap to 0 in 32 bits.
size_t Bytes(uint32_t sectors) {
    return size_t{sectors} * kSector;
}

bool Has(uint32_t mask, int slot) {
    return (mask >> slot & 1u) != 0;
}

// A missing slot and a failed read give the same false, so callers fall back on redundancy for
// both.
bool ReadSlot(MemberIo &io, int slot, uint64_t sector, uint32_t count, uint8_t *data) {
    return io.Present(slot) && io.Read(slot, sector, count, data);
}

bool WriteSlot(MemberIo &io, int slot, uint64_t sector, uint32_t count, const uint8_t *data) {
    return io.Present(slot) && io.Write(slot, sector, count, data);
}

// The sectors of `slot` rebuilt as the XOR of every other member, each of
// which must hold current data there.
bool Reconstruct(MemberIo &io, const ArrayGeometry &g, uint32_t current, int slot, uint64_t sector,
                 uint32_t count, uint8_t *data) {
    Buffer other(Bytes(count));
    // XOR starts from zero: members holding 0x0F and 0x33 leave 0x3C as the rebuilt byte.
    std::memset(data, 0, Bytes(count));
    for (int i = 0; i < g.memberCount; ++i) {
        if (i == slot) {
            continue;
        }
        // One equation per row can supply one unknown chunk, so a second unusable member ends the
        // attempt with `data` half summed.
        if (!Has(current, i) || !ReadSlot(io, i, sector, count, other.data())) {
            return false;
        }
        XorInto(data, other.data(), other.size());
    }
    return true;
}

// A piece in the array's layout, from a current copy.
bool ReadLaidOut(MemberIo &io, const ArrayGeometry &g, const ArrayTask &t, const Extent &e,
                 uint32_t count, uint8_t *data) {
    // The whole piece is judged by its first sector, so a piece must not cross a point where the
    // set of current members changes.
    const uint32_t current = CurrentSlots(g, t, e.sector);
    if (Has(current, e.slot) && ReadSlot(io, e.slot, e.sector, count, data)) {
        return true;
    }
    if (g.raidType == kRaid5) {
        return Reconstruct(io, g, current, e.slot, e.sector, count, data);
    }
    // The slot already tried is dropped: copies 0b0011, current 0b1111 and slot 0 leave 0b0010.
    const uint32_t copies = CopySlots(g, e.slot) & current & ~(1u << e.slot);
    for (int slot = 0; slot < g.memberCount; ++slot) {
        if (Has(copies, slot) && ReadSlot(io, slot, e.sector, count, data)) {
            return true;
        }
    }
    return false;
}

bool ReadPiece(MemberIo &io, const ArrayGeometry &g, const ArrayTask &t, const LivePlace &p,
               uint32_t count, uint8_t *data) {
    if (p.absent) {
        std::memset(data, 0, Bytes(count));
        return true;
    }
    if (p.source) {
        return ReadSlot(io, 0, p.extent.sector, count, data);
    }
    return ReadLaidOut(io, g, t, p.extent, count, data);
}

bool WriteMirrored(MemberIo &io, const ArrayGeometry &g, const ArrayTask &t, const Extent &e,
                   uint32_t count, const uint8_t *data, uint32_t *missed) {
    const uint32_t copies = CopySlots(g, e.slot);
    const uint32_t current = CurrentSlots(g, t, e.sector);
    bool stored = false;
    for (int slot = 0; slot < g.memberCount; ++slot) {
        if (!Has(copies, slot)) {
            continue;
        }
        // With copies 0b11 and current 0b01, a failure on slot 0 and a success on slot 1 give
        // false: the new data sits only in a copy that reads pass over.
        if (WriteSlot(io, slot, e.sector, count, data)) {
            stored = stored || Has(current, slot);
        } else {
            *missed |= 1u << slot;
        }
    }
    return stored;
}

// RAID 5: the new parity is the XOR of the row's data chunks at the piece's
// sectors, the new data and the other data chunks as read from current
// members. A data chunk that no current member gives is rebuilt from all the
// rest, which then takes the old data and the old parity too. The data and
// parity chunks are written.
bool WriteParityPiece(MemberIo &io, const ArrayGeometry &g, const ArrayTask &t, const Extent &e,
                      uint32_t count, const uint8_t *data, uint32_t *missed) {
    const uint64_t row = e.sector / g.stripeSectors;
    const int parity = ParitySlot(g, row);
    const uint32_t current = CurrentSlots(g, t, e.sector);
    const uint32_t every = (1u << g.memberCount) - 1u;
    const uint32_t rewritten = 1u << e.slot | 1u << parity;
    const size_t bytes = Bytes(count);
    uint8_t *chunks = Scratch::Get(kScratchVolume, bytes * static_cast<size_t>(g.memberCount));
    const auto chunk = [&](int slot) { return chunks + bytes * static_cast<size_t>(slot); };
    uint32_t known = 0;
    const auto readCurrent = [&](uint32_t slots) {
        for (int slot = 0; slot < g.memberCount; ++slot) {
            if (Has(slots & current, slot) && ReadSlot(io, slot, e.sector, count, chunk(slot))) {
                known |= 1u << slot;
            }
        }
    };
    readCurrent(every & ~rewritten);
    // Data chunks the new parity needs that no current member gives.
    const uint32_t needed = every & ~known & ~rewritten;
    if (needed != 0) {
        // One such chunk is the XOR of all the rest, if all the rest is known.
        readCurrent(rewritten);
        if ((needed & (needed - 1)) != 0 || (every & ~known) != needed) {
            *missed |= rewritten;
            return false;
        }
        const int lost = std::countr_zero(needed);
        std::memset(chunk(lost), 0, bytes);
        for (int slot = 0; slot < g.memberCount; ++slot) {
            if (slot != lost) {
                XorInto(chunk(lost), chunk(slot), bytes);
            }
        }
    }
    std::memcpy(chunk(e.slot), data, bytes);
    std::array<const uint8_t *, kMaxMembers> sources{};
    int n = 0;
    for (int slot = 0; slot < g.memberCount; ++slot) {
        if (slot != parity) {
            sources[static_cast<size_t>(n++)] = chunk(slot);
        }
    }
    XorOf(chunk(parity), sources.data(), n, bytes);
    bool wrote[2] = {};
    const int targets[2] = {e.slot, parity};
    for (int i = 0; i < 2; ++i) {
        wrote[i] = WriteSlot(io, targets[i], e.sector, count, chunk(targets[i]));
        if (!wrote[i]) {
            *missed |= 1u << targets[i];
        }
    }
    // Readable back from the data chunk, or from the parity and the row's
    // other data chunks, all current.
    const uint32_t others = every & ~rewritten;
    return (wrote[0] && Has(current, e.slot)) ||
           (wrote[1] && Has(current, parity) && (current & others) == others);
}

// Sectors of a RAID 5 write from `logical` that make one whole row, when the
// array has no task and no stale member: such a row needs no reads, its
// parity is the XOR of the new data. 0 when the write does not start a row
// it covers, or the array is in another state.
uint32_t WholeRowAt(MemberIo &io, const ArrayGeometry &g, const ArrayTask &t, uint64_t logical,
                    uint32_t count) {
    if (g.raidType != kRaid5 || g.stripeSectors == 0 || t.kind != 0 || t.staleMask != 0) {
        return 0;
    }
    const uint64_t dataChunks = g.memberCount - 1u;
    const uint64_t row = logical / (dataChunks * g.stripeSectors);
    if (logical != row * dataChunks * g.stripeSectors || row >= RowCount(g)) {
        return 0;
    }
    const uint64_t rowSectors = dataChunks * RowWidth(g, row);
    for (int slot = 0; slot < g.memberCount; ++slot) {
        if (!io.Present(slot)) {
            return 0;
        }
    }
    return rowSectors <= count ? static_cast<uint32_t>(rowSectors) : 0;
}

// Writes the whole row that WholeRowAt found: the data chunks straight from
// `data`, then their XOR as the parity.
bool WriteWholeRow(MemberIo &io, const ArrayGeometry &g, uint64_t logical, const uint8_t *data,
                   uint32_t *missed) {
    const uint32_t dataChunks = g.memberCount - 1u;
    const uint64_t row = logical / (uint64_t{dataChunks} * g.stripeSectors);
    const uint32_t width = RowWidth(g, row);
    const uint64_t sector = row * g.stripeSectors;
    const size_t bytes = Bytes(width);
    std::array<const uint8_t *, kMaxMembers> sources{};
    uint32_t failed = 0;
    for (uint32_t j = 0; j < dataChunks; ++j) {
        sources[j] = data + bytes * j;
        const int slot = DataSlot(g, row, j);
        if (!WriteSlot(io, slot, sector, width, sources[j])) {
            failed |= 1u << slot;
        }
    }
    uint8_t *parity = Scratch::Get(kScratchVolume, bytes);
    XorOf(parity, sources.data(), static_cast<int>(dataChunks), bytes);
    const int paritySlot = ParitySlot(g, row);
    if (!WriteSlot(io, paritySlot, sector, width, parity)) {
        failed |= 1u << paritySlot;
    }
    *missed |= failed;
    // Every chunk reads back while at most one member missed the row.
    return (failed & (failed - 1)) == 0;
}

bool WriteLaidOut(MemberIo &io, const ArrayGeometry &g, const ArrayTask &t, const Extent &e,
                  uint32_t count, const uint8_t *data, uint32_t *missed) {
    switch (LevelOf(g.raidType)) {
    case kRaid1:
    case kRaid10:
        return WriteMirrored(io, g, t, e, count, data, missed);
    case kRaid5:
        return WriteParityPiece(io, g, t, e, count, data, missed);
    case kRaid0:
    case kJbod:
        break; // the one slot that holds the piece
    }
    if (WriteSlot(io, e.slot, e.sector, count, data)) {
        return true;
    }
    *missed |= 1u << e.slot;
    return false;
}

bool WritePiece(MemberIo &io, const ArrayGeometry &g, const ArrayTask &t, const LivePlace &p,
                uint32_t count, const uint8_t *data, uint32_t *missed) {
    // Reads see zeros here, but a write has nowhere to go and marks no slot.
    if (p.absent) {
        return false;
    }
    if (!p.source) {
        return WriteLaidOut(io, g, t, p.extent, count, data, missed);
    }
    bool ok = WriteSlot(io, 0, p.extent.sector, count, data);
    if (!ok) {
        *missed |= 1u;
    }
    // Both places must take the data. The call stands before `&& ok` so the second write happens
    // even if the first failed.
    if (p.twice) {
        ok = WriteLaidOut(io, g, t, p.moved, count, data, missed) && ok;
    }
    return ok;
}

bool InVolume(const ArrayGeometry &g, uint64_t logicalSector, uint32_t count) {
    const uint64_t size = VolumeSectors(g);
    // Subtracting avoids the wrap that adding could cause. For size 1000 and sector 990, a count
    // of 10 passes and 11 does not.
    return logicalSector <= size && count <= size - logicalSector;
}

} // namespace

bool ReadVolume(MemberIo &io, const ArrayGeometry &g, const ArrayTask &task, uint64_t logicalSector,
                uint32_t count, uint8_t *buffer) {
    if (!InVolume(g, logicalSector, count)) {
        return false;
    }
    while (count > 0) {
        LivePlace place;
        if (!MapLive(g, task, logicalSector, &place)) {
            return false;
        }
        // A request of 200 sectors in 128-sector extents starting on a boundary becomes pieces of
        // 128 and 72.
        const uint32_t piece = std::min(count, place.extent.length);
        if (!ReadPiece(io, g, task, place, piece, buffer)) {
            return false;
        }
        logicalSector += piece;
        count -= piece;
        buffer += Bytes(piece);
    }
    return true;
}

bool WriteVolume(MemberIo &io, const ArrayGeometry &g, const ArrayTask &task,
                 uint64_t logicalSector, uint32_t count, const uint8_t *buffer,
                 uint32_t *missedSlots) {
    uint32_t missed = 0;
    bool ok = InVolume(g, logicalSector, count);
    while (ok && count > 0) {
        uint32_t piece = WholeRowAt(io, g, task, logicalSector, count);
        if (piece != 0) {
            ok = WriteWholeRow(io, g, logicalSector, buffer, &missed);
        } else {
            LivePlace place;
            if (!MapLive(g, task, logicalSector, &place)) {
                return false;
            }
            piece = std::min(count, place.extent.length);
            ok = WritePiece(io, g, task, place, piece, buffer, &missed);
        }
        logicalSector += piece;
        count -= piece;
        buffer += Bytes(piece);
    }
    if (missedSlots != nullptr) {
        *missedSlots = missed;
    }
    return ok;
}

} // namespace tkemu
