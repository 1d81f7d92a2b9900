#include "blockops.h"

#include "layout.h"
#include "parity.h"
#include "scratch.h"

#include <algorithm>
#include <array>
#include <bit>

namespace tkemu {
namespace {

// Sectors handled per pass of the copy and XOR loops.
constexpr uint32_t kWindow = 256;

size_t Bytes(uint64_t sectors) {
    return static_cast<size_t>(sectors) * kSector;
}

bool InMember(const ArrayGeometry &g, int slot, uint64_t start, uint64_t count) {
    const uint64_t length = MemberLength(g, slot);
    return start <= length && count <= length - start;
}

bool IsRaid5(const ArrayGeometry &g) {
    return g.raidType == kRaid5 && g.stripeSectors != 0;
}

// parity = XOR of `sources` at [start, +count) of each, read side by side
// into a scratch buffer and combined in one pass.
bool XorSlots(MemberIo &io, uint32_t sources, int memberCount, uint64_t start, uint32_t count,
              uint8_t *parity) {
    const size_t bytes = Bytes(count);
    uint8_t *chunks =
        Scratch::Get(kScratchBlocks1, bytes * static_cast<size_t>(std::popcount(sources)));
    std::array<const uint8_t *, kMaxMembers> read{};
    int n = 0;
    for (int slot = 0; slot < memberCount; ++slot) {
        if (!(sources >> slot & 1u)) {
            continue;
        }
        uint8_t *chunk = chunks + bytes * static_cast<size_t>(n);
        if (!io.Read(slot, start, count, chunk)) {
            return false;
        }
        read[static_cast<size_t>(n++)] = chunk;
    }
    XorOf(parity, read.data(), n, bytes);
    return true;
}

uint32_t AllSlots(const ArrayGeometry &g) {
    return (1u << g.memberCount) - 1u;
}

bool AllPresent(const MemberIo &io, const ArrayGeometry &g) {
    for (int slot = 0; slot < g.memberCount; ++slot) {
        if (!io.Present(slot)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool CopyBlocks(MemberIo &io, int sourceSlot, int targetSlot, uint64_t sourceStart,
                uint64_t targetStart, uint32_t count) {
    if (count == 0) {
        return true;
    }
    // Through one window-sized buffer, which the page cache serves faster than
    // the kernel's file-to-file copy. Within one member a target above the
    // source goes from the end down, so that no window reads what an earlier
    // one wrote.
    const bool downwards = sourceSlot == targetSlot && targetStart > sourceStart;
    uint8_t *window = Scratch::Get(kScratchBlocks0, Bytes(std::min(count, kWindow)));
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(kWindow, count - done);
        const uint64_t offset = downwards ? count - done - n : done;
        if (!io.Read(sourceSlot, sourceStart + offset, n, window) ||
            !io.Write(targetSlot, targetStart + offset, n, window)) {
            return false;
        }
        done += n;
    }
    return true;
}

bool RebuildParityBlocks(MemberIo &io, const ArrayGeometry &g, int slot, uint64_t start,
                         uint32_t count) {
    if (!IsRaid5(g) || !InMember(g, slot, start, count)) {
        return false;
    }
    const uint32_t others = AllSlots(g) & ~(1u << slot);
    uint8_t *result = Scratch::Get(kScratchBlocks0, Bytes(std::min(count, kWindow)));
    for (uint64_t p = start, end = start + count; p < end;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kWindow, end - p));
        if (!XorSlots(io, others, g.memberCount, p, n, result) || !io.Write(slot, p, n, result)) {
            return false;
        }
        p += n;
    }
    return true;
}

bool InitParityBlocks(MemberIo &io, const ArrayGeometry &g, uint64_t start, uint32_t count) {
    if (!IsRaid5(g) || !InMember(g, 0, start, count)) {
        return false;
    }
    const uint64_t s = g.stripeSectors;
    // Pieces never cross a row, since each row has its own parity slot.
    uint8_t *parity = Scratch::Get(kScratchBlocks0, Bytes(std::min<uint64_t>(count, s)));
    for (uint64_t p = start, end = start + count; p < end;) {
        const uint64_t row = p / s;
        const uint32_t n = static_cast<uint32_t>(std::min(end, (row + 1) * s) - p);
        const int paritySlot = ParitySlot(g, row);
        const uint32_t data = AllSlots(g) & ~(1u << paritySlot);
        if (!XorSlots(io, data, g.memberCount, p, n, parity) ||
            !io.Write(paritySlot, p, n, parity)) {
            return false;
        }
        p += n;
    }
    return true;
}

// The row is laid out from memory, after the whole source range was read, so a
// row interrupted halfway can simply be run again: its source is untouched by
// its own writes. Row r writes slot 0 only at [r*s, r*s + s), and for r = 0
// that is data chunk 0, the very bytes already there. A later row r reads slot
// 0 from r*(n-1)*s on, which is at or past (r+1)*s because n-1 >= 2, so beyond
// everything that rows 0..r-1 wrote: rows never read what an earlier row
// overwrote, provided they run in order.
bool MigrateParityBlocks(MemberIo &io, const ArrayGeometry &g, uint64_t sourceStart,
                         uint64_t targetStart, uint32_t count) {
    if (!IsRaid5(g) || targetStart % g.stripeSectors != 0 || !InMember(g, 0, sourceStart, count)) {
        return false;
    }
    const uint64_t row = targetStart / g.stripeSectors;
    const uint32_t width = RowWidth(g, row);
    const uint32_t dataChunks = g.memberCount - 1u;
    // Every member takes a chunk of the row: with one gone, nothing is written.
    if (width == 0 || count > uint64_t{dataChunks} * width || !AllPresent(io, g)) {
        return false;
    }
    // A short last row: the chunks past the source data hold zeros, so the
    // volume reads zeros there and the parity matches what is written.
    const size_t rowBytes = Bytes(uint64_t{dataChunks} * width);
    uint8_t *rowData = Scratch::Get(kScratchBlocks0, rowBytes);
    if (count > 0 && !io.Read(0, sourceStart, count, rowData)) {
        return false;
    }
    std::fill(rowData + Bytes(count), rowData + rowBytes, uint8_t{0});
    uint8_t *parity = Scratch::Get(kScratchBlocks1, Bytes(width));
    std::array<const uint8_t *, kMaxMembers> chunks{};
    for (uint32_t j = 0; j < dataChunks; ++j) {
        chunks[j] = rowData + Bytes(uint64_t{j} * width);
    }
    XorOf(parity, chunks.data(), static_cast<int>(dataChunks), Bytes(width));
    for (uint32_t j = 0; j < dataChunks; ++j) {
        if (!io.Write(DataSlot(g, row, j), targetStart, width,
                      rowData + Bytes(uint64_t{j} * width))) {
            return false;
        }
    }
    return io.Write(ParitySlot(g, row), targetStart, width, parity);
}

} // namespace tkemu
