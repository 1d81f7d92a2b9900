// The create request of the tests: one builder for all of them. Header-only,
// so that the Windows test programs use it as well.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "TKRaidAPI.h"

namespace tkraid::testing {

// A request for `raidType` over `diskIds` in slot order, named `name` (up to 16
// characters), with the block-size code given. `diskCount` other than -1
// states a count the list does not have, for requests that lie about it.
inline RaidRequest MakeRequest(const char *name, uint32_t raidType,
                               const std::vector<uint32_t> &diskIds, uint32_t blockSizeCode = 6,
                               int32_t diskCount = -1) {
    RaidRequest r{};
    std::memcpy(r.Name, name, std::min<size_t>(std::strlen(name), sizeof r.Name));
    r.RaidType = raidType;
    r.BlockSizeCode = blockSizeCode;
    for (size_t i = 0; i < diskIds.size() && i < TKRAID_MAX_RECORDS; ++i) {
        r.DiskIds[i] = diskIds[i];
    }
    r.DiskCount = diskCount >= 0 ? diskCount : static_cast<int32_t>(diskIds.size());
    return r;
}

// Disks 0 to count - 1, in that order.
inline std::vector<uint32_t> FirstDisks(size_t count) {
    std::vector<uint32_t> ids(count);
    for (size_t i = 0; i < count; ++i) {
        ids[i] = static_cast<uint32_t>(i);
    }
    return ids;
}

} // namespace tkraid::testing
