// Which member a resumed rebuild or resynchronisation copies from and onto,
// read back from the members' configuration blocks.
#pragma once

#include <optional>

#include "session.h"

namespace tkraid {

// The member's configuration block marks it as holding current data.
bool IsCurrentMember(const Inventory &inventory, int id);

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
