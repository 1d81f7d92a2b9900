/*
 * Serves volume reads and writes by checking the range, cutting it into pieces that MapLive
 * places, and sending each piece to the source disk, to the array layout or, where nothing exists
 * yet, to a fixed answer. Within the layout the RAID level picks the path. CurrentSlots decides
 * which members may be read and which writes count as stored, while mirrored writes also go to
 * copies that are not current. Nothing is kept between calls; slots that could not be written
 * gather in one mask for the whole request.
 */
#include "volume.h"

#include "parity.h"

#include <algorithm>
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

// RAID 5: the row's chunks at the piece's sectors are read from the current
// members, the one chunk not known (if any) rebuilt from the others, the data
// replaced, the parity recomputed, and the data and parity chunks written.
bool WriteParityPiece(MemberIo &io, const ArrayGeometry &g, const ArrayTask &t, const Extent &e,
                      uint32_t count, const uint8_t *data, uint32_t *missed) {
    // Parity placement depends on the row, so the piece has to stay inside one chunk. Sector 300
    // with 128-sector chunks is row 2.
    const uint64_t row = e.sector / g.stripeSectors;
    const int parity = ParitySlot(g, row);
    const uint32_t current = CurrentSlots(g, t, e.sector);
    std::vector<Buffer> chunk(g.memberCount, Buffer(Bytes(count)));
    uint32_t known = 0;
    for (int slot = 0; slot < g.memberCount; ++slot) {
        if (Has(current, slot) && ReadSlot(io, slot, e.sector, count, chunk[slot].data())) {
            known |= 1u << slot;
        }
    }
    const uint32_t every = (1u << g.memberCount) - 1u;
    // Data chunks the new parity needs that no current member gives.
    const uint32_t needed = every & ~known & ~(1u << e.slot) & ~(1u << parity);
    // Old contents of the target and parity chunks are not needed. With four members, target 0,
    // parity 3 and slot 1 unreadable, known is 0b1101 and needed is 0b0010.
    if (needed != 0) {
        // One such chunk is the XOR of all the rest, if all the rest is known.
        if ((needed & (needed - 1)) != 0 || (every & ~known) != needed) {
            *missed |= 1u << e.slot | 1u << parity;
            // Leaves before any write, so the row's chunks on disk stay as they were.
            return false;
        }
        const int lost = std::countr_zero(needed);
        std::fill(chunk[lost].begin(), chunk[lost].end(), uint8_t{0});
        // Must run before the new data is copied in: the old parity matches only the old contents
        // of the target chunk.
        for (int slot = 0; slot < g.memberCount; ++slot) {
            if (slot != lost) {
                XorInto(chunk[lost].data(), chunk[slot].data(), Bytes(count));
            }
        }
    }
    std::memcpy(chunk[e.slot].data(), data, Bytes(count));
    // The buffer may still hold the old parity, which would otherwise be mixed into the new sum.
    std::fill(chunk[parity].begin(), chunk[parity].end(), uint8_t{0});
    for (int slot = 0; slot < g.memberCount; ++slot) {
        if (slot != parity) {
            XorInto(chunk[parity].data(), chunk[slot].data(), Bytes(count));
        }
    }
    bool wrote[2] = {};
    const int targets[2] = {e.slot, parity};
    // Parity is written even when the data write fails, because it then carries the new data.
    for (int i = 0; i < 2; ++i) {
        wrote[i] = WriteSlot(io, targets[i], e.sector, count, chunk[targets[i]].data());
        if (!wrote[i]) {
            *missed |= 1u << targets[i];
        }
    }
    // Readable back from the data chunk, or from the parity and the row's
    // other data chunks, all current.
    const uint32_t others = every & ~(1u << e.slot) & ~(1u << parity);
    // With slot 0 missing and the rest current, writing parity alone succeeds: a later read
    // rebuilds chunk 0 from it.
    return (wrote[0] && Has(current, e.slot)) ||
           (wrote[1] && Has(current, parity) && (current & others) == others);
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
    // The first piece that fails ends the request; later pieces are not attempted.
    while (ok && count > 0) {
        LivePlace place;
        if (!MapLive(g, task, logicalSector, &place)) {
            return false;
        }
        const uint32_t piece = std::min(count, place.extent.length);
        ok = WritePiece(io, g, task, place, piece, buffer, &missed);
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
