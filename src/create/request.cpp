// The request check and the RAID 10 slot order.

#include "create/create.h"
#include "create/raid10_slots.h"
#include "inventory/levels.h"
#include "inventory/records.h"

namespace tkraid {

// A refusal here makes the create functions answer -2 with nothing sent.
int CheckRaidRequest(RaidRequest request) {
    if (!MemberCountFits(request.RaidType, request.DiskCount)) {
        return 0;
    }
    // The request, the definition and the inventory have 14 places.
    if (request.DiskCount > kMaxRecords) {
        return 0;
    }
    for (int32_t i = 0; i < request.DiskCount; ++i) {
        if (request.DiskIds[i] >= static_cast<uint32_t>(kMaxRecords)) {
            return 0;
        }
    }
    return 1;
}

static_assert(kMaxRaid10Slots == kMaxRecords);

void OrderRaid10Members(ControllerHandle handle, RaidRequest &request, bool keepSlot0) {
    int n = request.DiskCount;
    if (n < 2 || n > kMaxRecords) {
        return;
    }
    // A failed read leaves the records zero: every disk then counts as channel 0.
    PhysicalDiskInfo disks[kMaxRecords] = {};
    uint8_t count = kMaxRecords;
    GetAllPhysicalDiskInfo(handle, disks, &count);

    OrderRaid10Slots(request.DiskIds, static_cast<std::size_t>(n), keepSlot0, [&](uint32_t id) {
        return id < static_cast<uint32_t>(kMaxRecords) ? disks[id].Channel : uint8_t{0};
    });
}

} // namespace tkraid
