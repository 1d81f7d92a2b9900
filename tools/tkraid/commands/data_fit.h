// Before an array is made over a disk that holds data: refuses when the data
// reaches past what the new array keeps of that disk, which the creation would
// cut off without a word.
#pragma once

#include <cstdint>
#include <vector>

#include "session.h"

namespace tkraid {

// The sectors at the start of the source disk that an array of `raidType`
// over these disks keeps in place: its member length (the smallest usable
// extent of the members; for JBOD the source's own).
std::uint64_t KeptSectors(ControllerHandle h, const Inventory &inventory, std::uint32_t raidType,
                          const std::vector<std::uint32_t> &disks, unsigned source);

// Throws Failure saying how many sectors would be lost and what to do, when
// the partition table or file system of disk `source` reaches past `kept`, or
// when the disk cannot be read to tell.
void RefuseDataPastEnd(ControllerHandle h, unsigned source, std::uint64_t kept);

} // namespace tkraid
