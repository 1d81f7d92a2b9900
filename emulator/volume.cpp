#include "volume.h"

#include "layout.h"
#include "parity.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tkemu {
namespace {

using Buffer = std::vector<uint8_t>;

size_t Bytes(uint32_t sectors) {
    return size_t{sectors} * kSector;
}

bool ReadSlot(MemberIo &io, int slot, uint64_t sector, uint32_t count, uint8_t *data) {
    return io.Present(slot) && io.Read(slot, sector, count, data);
}

bool WriteSlot(MemberIo &io, int slot, uint64_t sector, uint32_t count, const uint8_t *data) {
    return io.Present(slot) && io.Write(slot, sector, count, data);
}

// The sectors of `slot` rebuilt as the XOR of every other member.
bool Reconstruct(MemberIo &io, const ArrayGeometry &g, int slot, uint64_t sector, uint32_t count,
                 uint8_t *data) {
    Buffer other(Bytes(count));
    std::memset(data, 0, Bytes(count));
    for (int i = 0; i < g.memberCount; ++i) {
        if (i == slot)
            continue;
        if (!ReadSlot(io, i, sector, count, other.data()))
            return false;
        XorInto(data, other.data(), other.size());
    }
    return true;
}

bool ReadPiece(MemberIo &io, const ArrayGeometry &g, const Extent &e, uint32_t count,
               uint8_t *data) {
    if (ReadSlot(io, e.slot, e.sector, count, data))
        return true;
    if (g.raidType == kRaid5)
        return Reconstruct(io, g, e.slot, e.sector, count, data);
    const uint32_t copies = CopySlots(g, e.slot) & ~(1u << e.slot);
    for (int slot = 0; slot < g.memberCount; ++slot)
        if ((copies >> slot & 1u) && ReadSlot(io, slot, e.sector, count, data))
            return true;
    return false;
}

bool WriteMirrored(MemberIo &io, const ArrayGeometry &g, const Extent &e, uint32_t count,
                   const uint8_t *data, uint32_t *missed) {
    const uint32_t copies = CopySlots(g, e.slot);
    bool stored = false;
    for (int slot = 0; slot < g.memberCount; ++slot) {
        if (!(copies >> slot & 1u))
            continue;
        if (WriteSlot(io, slot, e.sector, count, data))
            stored = true;
        else
            *missed |= 1u << slot;
    }
    return stored;
}

// RAID 5: the row's members at the piece's sectors are read (an unreadable
// one rebuilt from the others), the data replaced, the parity recomputed, and the
// data and parity chunks written. One member may be missing before or after.
bool WriteParityPiece(MemberIo &io, const ArrayGeometry &g, const Extent &e, uint32_t count,
                      const uint8_t *data, uint32_t *missed) {
    const uint64_t row = e.sector / g.stripeSectors;
    const int parity = ParitySlot(g, row);
    std::vector<Buffer> chunk(g.memberCount, Buffer(Bytes(count)));
    int lost = -1;
    for (int slot = 0; slot < g.memberCount; ++slot) {
        if (ReadSlot(io, slot, e.sector, count, chunk[slot].data()))
            continue;
        if (lost >= 0) {
            *missed |= 1u << e.slot | 1u << parity;
            return false;
        }
        lost = slot;
    }
    // The old parity is consistent, so the one unreadable chunk is the XOR of
    // the others; a lost data chunk must enter the new parity as it was.
    if (lost >= 0) {
        std::fill(chunk[lost].begin(), chunk[lost].end(), uint8_t{0});
        for (int slot = 0; slot < g.memberCount; ++slot)
            if (slot != lost)
                XorInto(chunk[lost].data(), chunk[slot].data(), Bytes(count));
    }
    std::memcpy(chunk[e.slot].data(), data, Bytes(count));
    std::fill(chunk[parity].begin(), chunk[parity].end(), uint8_t{0});
    for (int slot = 0; slot < g.memberCount; ++slot)
        if (slot != parity)
            XorInto(chunk[parity].data(), chunk[slot].data(), Bytes(count));
    for (const int slot : {e.slot, parity}) {
        if (slot == lost || !WriteSlot(io, slot, e.sector, count, chunk[slot].data())) {
            *missed |= 1u << slot;
            if (lost >= 0 && lost != slot)
                return false;
            lost = slot;
        }
    }
    return true;
}

bool WritePiece(MemberIo &io, const ArrayGeometry &g, const Extent &e, uint32_t count,
                const uint8_t *data, uint32_t *missed) {
    if (g.raidType == kRaid1 || g.raidType == kRaid10)
        return WriteMirrored(io, g, e, count, data, missed);
    if (g.raidType == kRaid5)
        return WriteParityPiece(io, g, e, count, data, missed);
    if (WriteSlot(io, e.slot, e.sector, count, data))
        return true;
    *missed |= 1u << e.slot;
    return false;
}

bool InVolume(const ArrayGeometry &g, uint64_t logicalSector, uint32_t count) {
    const uint64_t size = VolumeSectors(g);
    return logicalSector <= size && count <= size - logicalSector;
}

} // namespace

bool ReadVolume(MemberIo &io, const ArrayGeometry &g, uint64_t logicalSector, uint32_t count,
                uint8_t *buffer) {
    if (!InVolume(g, logicalSector, count))
        return false;
    while (count > 0) {
        Extent e;
        if (!MapLogical(g, logicalSector, &e))
            return false;
        const uint32_t piece = std::min(count, e.length);
        if (!ReadPiece(io, g, e, piece, buffer))
            return false;
        logicalSector += piece;
        count -= piece;
        buffer += Bytes(piece);
    }
    return true;
}

bool WriteVolume(MemberIo &io, const ArrayGeometry &g, uint64_t logicalSector, uint32_t count,
                 const uint8_t *buffer, uint32_t *missedSlots) {
    uint32_t missed = 0;
    bool ok = InVolume(g, logicalSector, count);
    while (ok && count > 0) {
        Extent e;
        if (!MapLogical(g, logicalSector, &e))
            return false;
        const uint32_t piece = std::min(count, e.length);
        ok = WritePiece(io, g, e, piece, buffer, &missed);
        logicalSector += piece;
        count -= piece;
        buffer += Bytes(piece);
    }
    if (missedSlots != nullptr)
        *missedSlots = missed;
    return ok;
}

} // namespace tkemu
