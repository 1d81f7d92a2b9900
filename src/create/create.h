// Array creation: the request check and the RAID 10 slot order; the definition
// sent to the driver is in create/definition.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TKRaidAPI.h"
#include "create/definition.h"

namespace tkraid {

// Non-zero when the request's RAID type fits its number of disks, it names at
// most 14 disks and every disk number is below 14.
int CheckRaidRequest(RaidRequest request);

// Puts a RAID 10 request's disks in slot order: disks on channels 0 and 1 take
// the stripe (even) slots, the others their mirror (odd) partners. With
// keepSlot0 the disk of entry 0 stays in slot 0.
void OrderRaid10Members(ControllerHandle handle, RaidRequest &request, bool keepSlot0);

} // namespace tkraid
