/*
 * Takes the work guard for an array named on the command line and returns it with a fresh
 * inventory. The name has to be resolved before the guard can be taken, so the inventory is read
 * once to find the array and again under the guard.
 */
#include "array_guard.h"

#include <fmt/format.h>

namespace tkraid {

ArrayRef MakeArrayRef(const Context &context, const DiskArrayInfo &array) {
    // No controller given and controller 0 yield the same reference, so both lead to one guard.
    return {context.controller < 0 ? 0 : context.controller, RealName(array)};
}

GuardedArray GuardArray(const Context &context, ControllerHandle handle, const std::string &which,
                        const std::string &work) {
    const Inventory before = ReadInventory(handle);
    const DiskArrayInfo &found = before.arrays[FindArray(before, which)];
    const std::string name = RealName(found);
    WorkGuard guard = GuardWork(MakeArrayRef(context, found), work,
                                fmt::format("array {} \"{}\"", found.ArrayId, ArrayName(found)));
    Inventory inventory = ReadInventory(handle);
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        // Matched by name, as the index from the first read may have shifted: an array found at 2
        // can now be at 1.
        if (IsListedArray(inventory.arrays[i]) && RealName(inventory.arrays[i]) == name) {
            return {std::move(guard), std::move(inventory), i};
        }
    }
    throw Failure(
        fmt::format("array \"{}\" is gone; `tkraid arrays` lists the arrays.", ArrayName(found)));
}

} // namespace tkraid
