// An array's members as the inventory shows them: which slot holds which
// disk, which member's configuration block marks it current, which slots a
// member's block marks out of date, the copy a resumed rebuild or
// resynchronisation makes, and the request that names the members again.
// Commands, the care loop and the server read members through here.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "session.h"

namespace tkraid {

// The disk ids in slot order, -1 for an empty slot.
std::vector<int> MemberSlots(const DiskArrayInfo &array);

// The slot that disk `id` holds among `slots` (MemberSlots); none when it
// is no member.
std::optional<std::size_t> SlotOf(const std::vector<int> &slots, unsigned id);

// Whether a present member's configuration block marks slot `slot` out of date.
bool SlotIsStale(const Inventory &inventory, const DiskArrayInfo &array, unsigned slot);

// The member's configuration block marks it as holding current data.
bool IsCurrentMember(const Inventory &inventory, int id);

// A RaidRequest describing an existing array, members in slot order.
RaidRequest RequestFor(const DiskArrayInfo &array);

struct CopyPair {
    unsigned source = 0;
    unsigned target = 0;
};

// `target`: the disk named on the command line, if any. For mirrors the
// source is the target's partner; without a named target, the target is the
// first member whose block does not mark it current while its partner's does.
// Nothing when that cannot be told.
std::optional<CopyPair> ResumePair(const Inventory &inventory, const DiskArrayInfo &array,
                                   std::optional<unsigned> target);

} // namespace tkraid
