// Sector access to the members of an assembled array, by slot.
#pragma once

#include "inventory.h"
#include "member_io.h"

namespace tkemu {

// Implements MemberIo on top of the inventory's disk images, so that block operations can work by
// slot without knowing which disk holds it.
class ArrayIo : public MemberIo {
public:
    ArrayIo(Inventory &inventory, const Array &array) : inventory_(inventory), array_(array) {}
    bool Present(int slot) const override;
    bool Read(int slot, uint64_t sector, uint32_t count, uint8_t *data) override;
    bool Write(int slot, uint64_t sector, uint32_t count, const uint8_t *data) override;
    bool Copy(int fromSlot, uint64_t fromSector, int toSlot, uint64_t toSector,
              uint32_t count) override;

private:
    DiskImage *Image(int slot, uint64_t sector, uint32_t count) const;
    // Both members are references: the inventory and the array must outlive this object, and
    // changes to them show at the next call.
    Inventory &inventory_;
    const Array &array_;
};

} // namespace tkemu
