// Rebuild planning: which surviving member is the source and which slot the
// new disk takes over.
#pragma once

#include <cstdint>

#include "TKRaidAPI.h"

namespace tkraid {

constexpr const char *kNoRebuildText = "This disk array is synchronous and need not be rebuilt!";
constexpr const char *kNoRebuildCaption = "Fail";

struct RebuildPlan {
    uint8_t source = 0;        // mirrors: the survivor copied from; RAID 5: the new disk
    uint32_t members[14] = {}; // the new member list in slot order
    uint8_t memberCount = 0;
};

// Plans the rebuild of `array` onto `newDiskId`. Shows the message box for a
// mirror that cannot or need not be rebuilt. True with a plan on success.
bool PlanRebuild(ControllerHandle handle, const DiskArrayInfo &array, int newDiskId,
                 RebuildPlan &plan);

} // namespace tkraid
