// The request check and the RAID 10 slot order.
#include <cstring>

#include "create/create.h"
#include "inventory/levels.h"
#include "inventory/records.h"

namespace tkraid {
namespace {

constexpr uint32_t kNoDisk = 0xFFFFFFFFu;

// Lowest empty slot of one parity (0: even, 1: odd) below n, or n when none.
int FirstEmpty(const uint32_t *slots, int n, int parity) {
    for (int i = parity; i < n; i += 2) {
        if (slots[i] == kNoDisk) {
            return i;
        }
    }
    return n;
}

int SlotForChannel(const uint32_t *slots, int n, uint8_t channel) {
    bool stripeSide = channel <= 1;
    int preferred = stripeSide ? 0 : 1;
    int lastOfPreferred = stripeSide ? n - 2 : n - 1;
    int parity = slots[lastOfPreferred] == kNoDisk ? preferred : 1 - preferred;
    int slot = FirstEmpty(slots, n, parity);
    return slot < n ? slot : FirstEmpty(slots, n, 1 - parity);
}

} // namespace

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

void OrderRaid10Members(ControllerHandle handle, RaidRequest &request, bool keepSlot0) {
    int n = request.DiskCount;
    if (n < 2 || n > kMaxRecords) {
        return;
    }
    // A failed read leaves the records zero: every disk then counts as channel 0.
    PhysicalDiskInfo disks[kMaxRecords] = {};
    uint8_t count = kMaxRecords;
    GetAllPhysicalDiskInfo(handle, disks, &count);

    uint32_t slots[kMaxRecords];
    std::memset(slots, 0xFF, sizeof slots);
    int first = 0;
    if (keepSlot0) {
        slots[0] = request.DiskIds[0];
        first = 1;
    }
    for (int i = first; i < n; ++i) {
        uint32_t id = request.DiskIds[i];
        uint8_t channel = id < static_cast<uint32_t>(kMaxRecords) ? disks[id].Channel : 0;
        int slot = SlotForChannel(slots, n, channel);
        if (slot < n) {
            slots[slot] = id;
        }
    }
    for (int i = 0; i < n; ++i) {
        request.DiskIds[i] = slots[i];
    }
}

} // namespace tkraid
