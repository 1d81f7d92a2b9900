/*
 * Gives sector access to one array's members by slot. Read, Write and Copy all pass through Image,
 * which turns a slot and range into a disk image, or null when the slot has no usable disk or the
 * range leaves the member; the callers then answer false.
 */
#include "array_io.h"

namespace tkemu {

bool ArrayIo::Present(int slot) const {
    if (slot < 0 || slot >= array_.record.memberCount) {
        return false;
    }
    int disk = array_.disks[slot];
    // A negative entry means no disk, so it must be tested before it serves as an index.
    return disk >= 0 && inventory_.disks[disk].usable;
}

// The member's image when [sector, +count) lies inside the member's extent.
DiskImage *ArrayIo::Image(int slot, uint64_t sector, uint32_t count) const {
    if (!Present(slot) || !array_.geometryOk ||
        !InsideExtent(MemberLength(array_.geometry, slot), sector, count)) {
        return nullptr;
    }
    return inventory_.disks[array_.disks[slot]].image;
}

bool ArrayIo::Read(int slot, uint64_t sector, uint32_t count, uint8_t *data) {
    DiskImage *image = Image(slot, sector, count);
    return image && image->Read(sector, count, data);
}

bool ArrayIo::Write(int slot, uint64_t sector, uint32_t count, const uint8_t *data) {
    DiskImage *image = Image(slot, sector, count);
    return image && image->Write(sector, count, data);
}

bool ArrayIo::Copy(int fromSlot, uint64_t fromSector, int toSlot, uint64_t toSector,
                   uint32_t count) {
    DiskImage *from = Image(fromSlot, fromSector, count);
    DiskImage *to = Image(toSlot, toSector, count);
    return from && to && from->Copy(fromSector, *to, toSector, count);
}

} // namespace tkemu
