#include "array_guard.h"

#include <fmt/format.h>

namespace tkraid {

ArrayRef MakeArrayRef(const Context &context, const DiskArrayInfo &array) {
    return {context.controller < 0 ? 0 : context.controller, ArrayName(array)};
}

GuardedArray GuardArray(const Context &context, ControllerHandle handle, const std::string &which,
                        const std::string &work) {
    const Inventory before = ReadInventory(handle);
    const std::size_t index = FindArray(before, which);
    const std::string name = ArrayName(before.arrays[index]);
    WorkGuard guard = GuardWork(MakeArrayRef(context, before.arrays[index]), work,
                                fmt::format("array {} \"{}\"", index, name));
    Inventory inventory = ReadInventory(handle);
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        if (IsListedArray(inventory.arrays[i]) && ArrayName(inventory.arrays[i]) == name) {
            return {std::move(guard), std::move(inventory), i};
        }
    }
    throw Failure(fmt::format("array \"{}\" is gone; `tkraid arrays` lists the arrays.", name));
}

} // namespace tkraid
