// The work guard taken on an array of the inventory.
#pragma once

#include "session.h"
#include "work_guard.h"

namespace tkraid {

// The array `array` of the controller the context picks.
ArrayRef MakeArrayRef(const Context &context, const DiskArrayInfo &array);

// The array `which` names on the command line, read again once its guard is
// held, so that the caller's checks see what a previous holder left.
struct GuardedArray {
    WorkGuard guard;
    Inventory inventory;
    std::size_t index = 0;
    const DiskArrayInfo &Array() const { return inventory.arrays[index]; }
};
GuardedArray GuardArray(const Context &context, ControllerHandle handle, const std::string &which,
                        const std::string &work);

} // namespace tkraid
