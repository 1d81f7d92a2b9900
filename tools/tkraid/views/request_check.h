// Checks of a create request that need no controller: the name, the disk
// list and the number of disks that a level takes. Each answers with the
// sentence to show, or nothing when the request passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tkraid {

// Disk numbers run from 0 to 13 on every controller.
inline constexpr unsigned kMaxDiskId = 13;

// Array names: 1 to 16 printable ASCII characters, not all digits (that reads
// as an array number) and without '/' (which no API path can carry).
std::optional<std::string> CheckArrayName(std::string_view name);

// Disk numbers as typed ("0,1,2"): numbers from 0 to 13, each once.
// Fills `ids` on success.
std::optional<std::string> ParseDiskList(std::string_view text, std::vector<std::uint32_t> &ids);

// How many disks a level takes.
std::optional<std::string> CheckDiskCount(std::uint32_t raidType, std::size_t count);

// The slots the library gives the disks of a new array, disk ids in slot
// order. With a source disk (--from-disk) the source trades places with the
// first disk listed, so that slot 0 keeps its data. RAID 10 then puts disks on
// channels 0 and 1 in the striped (even) slots and the others in their mirror
// (odd) slots, each side filled from the lowest slot, a side that is full
// passing a disk to the other; slot 0 stays with the source. `channelOf` gives
// a disk's channel.
std::vector<std::uint32_t> SlotOrder(std::uint32_t raidType, std::vector<std::uint32_t> disks,
                                     std::optional<std::uint32_t> source,
                                     const std::vector<std::uint8_t> &channelOf);

} // namespace tkraid
