// Where the data on a disk ends, as the disk itself says: its partition
// table (MBR or GPT) or, on a disk without one, its file system's own size.
// A pure reader over a sector-reading callback, so that it is tested on
// images made by the real mkfs and sfdisk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tkraid {

constexpr std::uint32_t kDiskSectorBytes = 512;

// Reads `count` sectors (at most 128) from `first` into `out` (count x 512
// bytes); false when they cannot be read.
using SectorReader =
    std::function<bool(std::uint64_t first, std::uint32_t count, std::uint8_t *out)>;

struct DataExtent {
    std::uint64_t end = 0; // the sector after the last one the data may use
    std::string what;      // "partition 2 (MBR)", "an ext4 file system", ...
};

struct DataExtentRead {
    bool readable = true;           // false: the sectors that tell could not be read
    std::optional<DataExtent> data; // nullopt: no partition table or known file system
};

// Reads the partition table or, without one, an ext2/3/4, XFS, NTFS or FAT
// file system's size. With a GPT the partitions count, not the backup table at
// the disk's end.
DataExtentRead FindDataExtent(const SectorReader &read);

} // namespace tkraid
