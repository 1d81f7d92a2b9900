/*
 * Works out how much of a source disk a new array keeps, and refuses the creation when the disk's
 * data ends beyond that. KeptSectors asks the controller for free extents and rounds them to what
 * a member can use; RefuseDataPastEnd reads the disk to find the end of its data and compares it
 * with such a limit. Lengths are in sectors, two to a KiB.
 */
#include "data_fit.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "data_extent.h"
#include "format.h"

namespace tkraid {

namespace {

// The controller's rounding of a free extent to what a member may use.
std::uint64_t UsableSectors(std::uint32_t free) {
    // Rounds down to a multiple of 256 sectors and gives up 256 more when the extent is a multiple
    // of 128: 1000 becomes 768, and so does 1024.
    std::uint32_t usable = free & ~0xFFu;
    if ((free & 0x7Fu) == 0) {
        usable -= 256;
    }
    return usable;
}

std::uint64_t UsableOf(ControllerHandle h, const Inventory &inventory, std::uint32_t id) {
    FreeSpaceInfo info{};
    info.DiskId = static_cast<std::uint8_t>(id);
    // The id is checked before it indexes the inventory. An unknown disk or a failed query counts
    // as no usable space, which pulls the minimum in KeptSectors down to 0.
    if (id >= inventory.disks.size() ||
        GetFreeSpaceInPhysicalDisk(h, &info, &inventory.disks[id]) == 0) {
        return 0;
    }
    return UsableSectors(info.FreeSectors);
}

// What to do about data that does not fit, by what holds it.
std::string Advice(const std::string &what, std::uint64_t kept) {
    const std::uint64_t kib = kept / 2;
    // The description is searched for words and the first hit wins, so one that names both XFS and
    // a partition gets the XFS advice.
    if (what.find("ext") != std::string::npos) {
        return fmt::format("shrink the file system to at most {} KiB first (`resize2fs DEVICE "
                           "{}K`, after e2fsck -f)",
                           kib, kib);
    }
    if (what.find("NTFS") != std::string::npos) {
        return fmt::format("shrink the file system to at most {} KiB first (`ntfsresize -s {}k "
                           "DEVICE`)",
                           kib - 1, kib - 1);
    }
    if (what.find("XFS") != std::string::npos) {
        return "an XFS file system cannot be shrunk: copy its data elsewhere first";
    }
    if (what.find("partition") != std::string::npos) {
        return fmt::format("shrink that partition (and its file system) to end by sector {} "
                           "first",
                           kept);
    }
    return fmt::format("shrink the file system to at most {} KiB first", kib);
}

} // namespace

std::uint64_t KeptSectors(ControllerHandle h, const Inventory &inventory, std::uint32_t raidType,
                          const std::vector<std::uint32_t> &disks, unsigned source) {
    if (raidType == TKRAID_TYPE_JBOD) {
        return UsableOf(h, inventory, source);
    }
    // The start value is the largest 32-bit number, which is also the result for an empty list.
    std::uint64_t smallest = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t id : disks) {
        smallest = std::min(smallest, UsableOf(h, inventory, id));
    }
    return smallest;
}

void RefuseDataPastEnd(ControllerHandle h, unsigned source, std::uint64_t kept) {
    const auto disk = static_cast<std::uint8_t>(source);
    const DataExtentRead read = FindDataExtent([&](std::uint64_t first, std::uint32_t count,
                                                   std::uint8_t *out) {
        // The library takes 32-bit sector numbers, so a start beyond that counts as unreadable
        // instead of being cut to a wrong, low sector.
        return first <= std::numeric_limits<std::uint32_t>::max() &&
               ReadPhysicalDiskSectors(h, disk, static_cast<std::uint32_t>(first), count, out) == 1;
    });
    if (!read.readable) {
        throw Failure(fmt::format("cannot read disk {} to see where its data ends; give "
                                  "--truncate to create the array all the same.",
                                  source));
    }
    // Data that ends exactly at the limit still fits. With an end of 2100000 and 2000000 kept,
    // 100000 sectors are reported as lost.
    if (!read.data || read.data->end <= kept) {
        return;
    }
    const std::uint64_t lost = read.data->end - kept;
    throw Failure(fmt::format(
        "disk {} holds {} that ends at sector {}, but the new array keeps only the first {} "
        "sectors of the disk: the last {} sectors ({}) would be lost. To keep them, {}; "
        "--truncate creates the array and cuts them off.",
        source, read.data->what, read.data->end, kept, lost, HumanSize(lost),
        Advice(read.data->what, kept)));
}

} // namespace tkraid
