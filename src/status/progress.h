// Task progress over array records the caller has just read: which arrays have
// a long task under way and how far each has come, in percent on the scale the
// work loops post.
#pragma once

#include <cstdint>
#include <optional>

#include "TKRaidAPI.h"

namespace tkraid {

// Percentages by task. Empty when the RAID type has no formula for the task;
// 0 for records no running task produces (a total below 100 sectors, too few
// members, progress short of the first stripe).
std::optional<uint32_t> CreateFromDiskPercent(const DiskArrayInfo &array);
std::optional<uint32_t> Raid5InitPercent(const DiskArrayInfo &array);
std::optional<uint32_t> MemberPositionPercent(const DiskArrayInfo &array);

// Lists the valid arrays with TaskKind `kind` (3 rebuild, 4 resync) and their
// member-position percentages. Only the low byte of `count` is used.
int TrackArrayTask(uint8_t kind, const DiskArrayInfo *arrays, uint32_t count,
                   DiskArrayInfo *outArrays, uint32_t *outPercents);

} // namespace tkraid
