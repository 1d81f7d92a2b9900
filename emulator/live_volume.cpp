/*
 * Lists, reads, writes and syncs volumes, where a volume is either an assembled array or a plain
 * disk without its metadata sector. Each operation runs its work inside controller_.WithInventory
 * and looks the volume up again in the inventory it is handed, so no pointer to a disk or array
 * outlives a call. Reads, writes and syncs go through OnVolume, which picks the disk or the array
 * branch from the id and turns the outcome into a VolumeResult. Array data then passes through
 * ArrayIo and the task state from TaskOf, while plain disks are accessed directly.
 */
#include "live_volume.h"

#include "array_io.h"
#include "member_states.h"
#include "volume.h"

#include <cstring>

namespace tkemu {
namespace {

VolumeEntry ArrayEntry(const Array &array) {
    VolumeEntry entry;
    entry.id.uid = array.record.uid;
    entry.arrayId = array.record.arrayId;
    entry.raidType = array.record.raidType;
    // The stored name may fill its whole field with no terminating zero, so the length is bounded
    // by the field size.
    entry.name.assign(array.record.name, strnlen(array.record.name, sizeof array.record.name));
    entry.sectors = VolumeSectors(array.geometry);
    return entry;
}

// Needs a disk that PlainImage accepted, because config and image are dereferenced unchecked. Disk
// 3 gets arrayId 0x83.
VolumeEntry DiskEntry(const Inventory &inventory, int disk) {
    VolumeEntry entry;
    entry.id.disk = disk;
    entry.id.image = inventory.disks[disk].config->image;
    entry.arrayId = static_cast<uint8_t>(kSingleIdBase + disk);
    entry.raidType = 6;
    entry.sectors = inventory.disks[disk].image->Sectors() - 1;
    return entry;
}

// Looks up by uid because assembling can give an array another number. Arrays without a valid
// geometry are passed over, since sizes and mappings are computed from it.
Array *FindByUid(Inventory &inventory, uint64_t uid) {
    for (Array &array : inventory.arrays) {
        if (array.record.uid == uid && array.geometryOk) {
            return &array;
        }
    }
    return nullptr;
}

// A plain disk's volume is all of it but the metadata sector; a disk that
// joined an array, or another image in its place, is not the same volume.
DiskImage *PlainImage(Inventory &inventory, const VolumeId &id) {
    const int disk = id.disk;
    // A disk of one sector has only the metadata sector and so no volume. An id without an image
    // name matches whatever image the disk has now.
    if (!inventory.IsPlain(disk) || inventory.disks[disk].image->Sectors() < 2 ||
        (!id.image.empty() && inventory.disks[disk].config->image != id.image)) {
        return nullptr;
    }
    return inventory.disks[disk].image;
}

bool ReadArray(Inventory &inventory, Array &array, uint64_t sector, uint32_t count, uint8_t *data) {
    ArrayIo io(inventory, array);
    return ReadVolume(io, array.geometry, TaskOf(array), sector, count, data);
}

// A write to a redundant array marks its record unclean before the first
// member write and clean after the last, so a writer that dies in between
// leaves the mark for the next assembly; the slots it missed become stale.
// A member left behind that cannot be marked would be read as current: the
// write then fails.
bool WriteArray(Inventory &inventory, Array &array, uint64_t sector, uint32_t count,
                const uint8_t *data) {
    const bool redundant = Redundant(array.record.raidType);
    if (redundant && !StoreArray(inventory, array, WriteBegins(array.record))) {
        return false;
    }
    ArrayIo io(inventory, array);
    uint32_t missed = 0;
    const bool ok = WriteVolume(io, array.geometry, TaskOf(array), sector, count, data, &missed);
    // Keeps only bits of slots the array has: with 4 members the mask is 0xF.
    missed &= (1u << array.record.memberCount) - 1u;
    if (!redundant) {
        return ok;
    }
    // StoreArray stands first so that it runs even when the data write failed; with the operands
    // swapped, the unclean mark would stay and the missed slots would go unrecorded.
    return StoreArray(inventory, array, WriteEnds(array.record, missed)) && ok;
}

// Comparing sector first keeps the subtraction from wrapping, and sector + count is never formed,
// so it cannot overflow. With 100 sectors, 98 and count 2 pass, count 3 fails, and sector 100
// passes only with count 0.
bool InRange(uint64_t sector, uint32_t count, uint64_t sectors) {
    return sector <= sectors && count <= sectors - sector;
}

} // namespace

bool LiveVolumes::List(std::vector<VolumeEntry> *out, std::chrono::milliseconds wait) {
    out->clear();
    return controller_.WithInventory(
        [&](Inventory &inventory) {
            for (const Array &array : inventory.arrays) {
                if (array.geometryOk) {
                    out->push_back(ArrayEntry(array));
                }
            }
            for (size_t d = 0; d < inventory.disks.size(); ++d) {
                // The id carries no image name, so the disk is judged by its present state;
                // DiskEntry then records the name, which lets later calls notice a swapped image.
                if (PlainImage(inventory, VolumeId{0, static_cast<int>(d), {}})) {
                    out->push_back(DiskEntry(inventory, static_cast<int>(d)));
                }
            }
        },
        wait);
}

VolumeResult LiveVolumes::FindArray(uint8_t arrayId, VolumeEntry *out) {
    // Stays kGone when the lookup ran but found no usable array; *out is then left untouched.
    VolumeResult result = VolumeResult::kGone;
    if (!controller_.WithInventory([&](Inventory &inventory) {
            const Array *array = inventory.Find(arrayId);
            if (array && array->geometryOk) {
                *out = ArrayEntry(*array);
                result = VolumeResult::kDone;
            }
        })) {
        return VolumeResult::kFailed;
    }
    return result;
}

VolumeResult LiveVolumes::OnVolume(const VolumeId &id, const DiskWork &onDisk,
                                   const ArrayWork &onArray, std::chrono::milliseconds wait) {
    // The early returns in the lambda leave this value, which is how a volume that no longer
    // exists is reported.
    VolumeResult result = VolumeResult::kGone;
    const bool ran = controller_.WithInventory(
        [&](Inventory &inventory) {
            bool ok = false;
            if (id.uid == 0) {
                DiskImage *image = PlainImage(inventory, id);
                if (!image) {
                    return;
                }
                // Passing one sector less than the image holds keeps range-checked work off the
                // metadata sector.
                ok = onDisk(*image, image->Sectors() - 1);
            } else {
                Array *array = FindByUid(inventory, id.uid);
                if (!array) {
                    return;
                }
                ok = onArray(inventory, *array);
            }
            result = ok ? VolumeResult::kDone : VolumeResult::kFailed;
        },
        wait);
    if (ran) {
        return result;
    }
    // The work did not run: a caller that allowed no waiting is told busy, any other gets a
    // failure.
    return wait.count() == 0 ? VolumeResult::kBusy : VolumeResult::kFailed;
}

VolumeResult LiveVolumes::Read(const VolumeId &id, uint64_t sector, uint32_t count, uint8_t *data,
                               std::chrono::milliseconds wait) {
    return OnVolume(
        id,
        [&](DiskImage &image, uint64_t sectors) {
            return InRange(sector, count, sectors) &&
                   (count == 0 || image.Read(sector, count, data));
        },
        [&](Inventory &inventory, Array &array) {
            return ReadArray(inventory, array, sector, count, data);
        },
        wait);
}

VolumeResult LiveVolumes::Write(const VolumeId &id, uint64_t sector, uint32_t count,
                                const uint8_t *data, std::chrono::milliseconds wait) {
    return OnVolume(
        id,
        [&](DiskImage &image, uint64_t sectors) {
            return InRange(sector, count, sectors) &&
                   (count == 0 || image.Write(sector, count, data));
        },
        [&](Inventory &inventory, Array &array) {
            return WriteArray(inventory, array, sector, count, data);
        },
        wait);
}

// Widens a byte range to whole sectors. With kSector at 512, offset 700 and length 1000 end at
// 1700, so first is 1, count is 3, and the new bytes go 188 bytes into the buffer.
VolumeResult LiveVolumes::WriteBytes(const VolumeId &id, uint64_t offset, size_t length,
                                     const uint8_t *data, std::chrono::milliseconds wait) {
    const uint64_t first = offset / kSector, end = offset + length;
    const auto count = static_cast<uint32_t>((end + kSector - 1) / kSector - first);
    if (offset % kSector == 0 && end % kSector == 0) {
        return Write(id, first, count, data, wait);
    }
    std::vector<uint8_t> whole(size_t{count} * kSector);
    // The sectors at either end as they stand, then the new bytes over them.
    const auto merge = [&](const std::function<bool(uint64_t, uint8_t *)> &readSector) {
        // Only the end sectors can keep old bytes; those between are overwritten entirely and need
        // no read. With one sector, a single read covers both ends.
        if (!readSector(first, whole.data()) ||
            (count > 1 && !readSector(first + count - 1, whole.data() + whole.size() - kSector))) {
            return false;
        }
        std::memcpy(whole.data() + offset % kSector, data, length);
        return true;
    };
    // Reading the ends and writing the result share one OnVolume call; separate Read and Write
    // calls would let another write land in between and be undone by the old bytes.
    return OnVolume(
        id,
        [&](DiskImage &image, uint64_t sectors) {
            return InRange(first, count, sectors) &&
                   merge([&](uint64_t s, uint8_t *d) { return image.Read(s, 1, d); }) &&
                   image.Write(first, count, whole.data());
        },
        [&](Inventory &inventory, Array &array) {
            return merge([&](uint64_t s, uint8_t *d) {
                       return ReadArray(inventory, array, s, 1, d);
                   }) &&
                   WriteArray(inventory, array, first, count, whole.data());
        },
        wait);
}

VolumeResult LiveVolumes::Sync(const VolumeId &id, std::chrono::milliseconds wait) {
    return OnVolume(
        id, [](DiskImage &image, uint64_t) { return image.Sync(); },
        [](Inventory &inventory, Array &array) {
            bool ok = true;
            for (int s = 0; s < array.record.memberCount; ++s) {
                const int d = array.disks[s];
                // Empty slots and unusable disks are skipped without failing the sync.
                if (d >= 0 && inventory.disks[d].usable) {
                    // Sync is called before ok is tested, so one member's failure does not keep
                    // the remaining members from being synced.
                    ok = inventory.disks[d].image->Sync() && ok;
                }
            }
            return ok;
        },
        wait);
}

} // namespace tkemu
