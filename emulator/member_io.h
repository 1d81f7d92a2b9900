// The seam between the emulated controller's array bookkeeping (machine, disks,
// metadata, task positions) and its data work (layouts, parity, the logical
// volume). The bookkeeping side implements MemberIo over the member images; the
// data side uses nothing else to touch a disk.
#pragma once

#include <cstdint>

namespace tkemu {

constexpr uint32_t kSector = 512;

// Shape of one array, as its private record describes it.
struct ArrayGeometry {
    uint8_t raidType = 0;       // 0 RAID 0, 1 RAID 1, 2 RAID 10, 3 JBOD, 4 RAID 5
    uint8_t memberCount = 0;    // slots n
    uint32_t memberLength = 0;  // sectors of each member the array uses (JBOD: see memberLengths)
    uint32_t stripeSectors = 0; // 2^(BlockSizeCode+1); 0 for RAID 1 and JBOD
    uint32_t memberLengths[14] = {}; // per slot; JBOD members differ, others all memberLength
};

// Whether [sector, sector + count) is a non-empty range inside an extent of
// `length` sectors.
constexpr bool InsideExtent(uint64_t length, uint64_t sector, uint32_t count) {
    return count != 0 && sector < length && count <= length - sector;
}

// Sector access to the members of one array, by slot. Sector numbers count from
// the start of the member's extent (sector 0 of the disk). Every call fails
// (returns false) for a slot that is missing or whose disk has failed, and for
// ranges that leave the member's extent.
class MemberIo {
public:
    virtual ~MemberIo() = default;
    virtual bool Present(int slot) const = 0;
    virtual bool Read(int slot, uint64_t sector, uint32_t count, uint8_t *data) = 0;
    virtual bool Write(int slot, uint64_t sector, uint32_t count, const uint8_t *data) = 0;
    // Copies a range between members; implementations may use the kernel's copy.
    virtual bool Copy(int fromSlot, uint64_t fromSector, int toSlot, uint64_t toSector,
                      uint32_t count) = 0;
};

} // namespace tkemu
