/*
 * Works out from an array's member table and the members' metadata which disks hold current data
 * and which copy a resumed task has to make. Everything builds on MemberSlots, where the index is
 * the slot number and -1 stands for an empty slot. Two marks are consulted: the flag a member
 * carries about itself, and the stale masks in which present members report on slots. Mirrors are
 * decided by the flag alone, an unnamed RAID 5 target by both together.
 */
#include "members.h"

#include <algorithm>
#include <iterator>

namespace tkraid {

namespace {

constexpr unsigned kCurrentFlag = 4;

// The RAID 5 member being recomputed: the one present member whose slot is
// marked out of date and whose own block does not mark it current.
std::optional<CopyPair> StaleParityMember(const Inventory &inventory, const DiskArrayInfo &array) {
    const std::vector<int> slots = MemberSlots(array);
    std::optional<CopyPair> found;
    for (std::size_t s = 0; s < slots.size(); ++s) {
        const int id = slots[s];
        if (id < 0 || IsCurrentMember(inventory, id) ||
            !SlotIsStale(inventory, array, static_cast<unsigned>(s))) {
            continue;
        }
        if (found) {
            return std::nullopt; // two candidates: let the user name it
        }
        // RAID 5 contents are recomputed from the other members together, so there is no single
        // source disk; the pair names the target twice.
        found = CopyPair{static_cast<unsigned>(id), static_cast<unsigned>(id)};
    }
    return found;
}

} // namespace

std::vector<int> MemberSlots(const DiskArrayInfo &array) {
    std::vector<int> slots;
    for (unsigned i = 0; i < array.MemberCount && i < TKRAID_MAX_RECORDS; ++i) {
        // 0xFF in the table marks an empty slot. It becomes -1 here, so callers must test the sign
        // before using an id as an index.
        slots.push_back(array.MemberDiskIds[i] == 0xFF ? -1 : array.MemberDiskIds[i]);
    }
    return slots;
}

RaidRequest RequestFor(const DiskArrayInfo &array) {
    RaidRequest request{};
    std::copy(std::begin(array.Name), std::end(array.Name), request.Name);
    request.RaidType = array.RaidType;
    request.BlockSizeCode = array.BlockSizeCode;
    int n = 0;
    for (int id : MemberSlots(array)) {
        // Empty slots are skipped and the gaps close up: slots 4, -1, 6 give DiskIds 4, 6 and a
        // count of 2. With a gap, a position in the request is therefore no longer the slot
        // number.
        if (id >= 0) {
            request.DiskIds[n++] = static_cast<std::uint32_t>(id);
        }
    }
    request.DiskCount = n;
    return request;
}

std::optional<std::size_t> SlotOf(const std::vector<int> &slots, unsigned id) {
    for (std::size_t s = 0; s < slots.size(); ++s) {
        if (slots[s] == static_cast<int>(id)) {
            return s;
        }
    }
    return std::nullopt;
}

bool SlotIsStale(const Inventory &inventory, const DiskArrayInfo &array, unsigned slot) {
    for (int id : MemberSlots(array)) {
        if (id < 0 || static_cast<std::size_t>(id) >= inventory.disks.size()) {
            continue;
        }
        // One present member reporting the slot is enough. Slot 2, for example, is tested with the
        // mask 4.
        if (inventory.disks[static_cast<std::size_t>(id)].Metadata.StaleMemberMask & (1u << slot)) {
            return true;
        }
    }
    return false;
}

bool IsCurrentMember(const Inventory &inventory, int id) {
    if (id < 0 || static_cast<std::size_t>(id) >= inventory.disks.size()) {
        return false;
    }
    return (inventory.disks[static_cast<std::size_t>(id)].Metadata.MemberFlags & kCurrentFlag) != 0;
}

std::optional<CopyPair> ResumePair(const Inventory &inventory, const DiskArrayInfo &array,
                                   std::optional<unsigned> target) {
    const std::vector<int> slots = MemberSlots(array);
    if (array.RaidType == TKRAID_TYPE_RAID5) {
        if (target) {
            return SlotOf(slots, *target) ? std::optional(CopyPair{*target, *target})
                                          : std::nullopt;
        }
        return StaleParityMember(inventory, array);
    }
    if (array.RaidType != TKRAID_TYPE_RAID1 && array.RaidType != TKRAID_TYPE_RAID10) {
        return std::nullopt;
    }
    if (target) {
        const auto slot = SlotOf(slots, *target);
        // Mirror partners sit in neighbouring slots, an even one and the odd one after it, so
        // flipping the lowest bit finds the partner: 2 gives 3, and 3 gives 2. The range test
        // catches a last slot without a partner, the sign test an empty one.
        if (!slot || (*slot ^ 1u) >= slots.size() || slots[*slot ^ 1u] < 0) {
            return std::nullopt;
        }
        return CopyPair{static_cast<unsigned>(slots[*slot ^ 1u]), *target};
    }
    // Writing the bound as s + 1 keeps an empty list from wrapping round, as size() - 1 would.
    for (std::size_t s = 0; s + 1 < slots.size(); s += 2) {
        const int a = slots[s], b = slots[s + 1];
        if (a < 0 || b < 0) {
            continue;
        }
        const bool ca = IsCurrentMember(inventory, a), cb = IsCurrentMember(inventory, b);
        // Two current members need no copy, and two that are not current show no direction, so
        // only a pair that differs decides. Otherwise the search moves on to the next pair.
        if (ca != cb) {
            return ca ? CopyPair{unsigned(a), unsigned(b)} : CopyPair{unsigned(b), unsigned(a)};
        }
    }
    return std::nullopt;
}

} // namespace tkraid
