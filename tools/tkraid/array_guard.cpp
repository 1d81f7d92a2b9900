/*
 * Claims an array for one piece of work, then looks it up again under that claim, so the caller
 * gets the guard together with an inventory read after the guard was taken.
 */
#include "array_guard.h"

#include <fmt/format.h>

namespace tkraid {

ArrayRef array_ref(const Context &context, const DiskArrayInfo &array) {
    return {context.controller < 0 ? 0 : context.controller, array_name(array)};
}

GuardedArray guard_array(const Context &context, ControllerHandle handle, const std::string &which,
                         const std::string &work) {
    const Inventory before = read_inventory(handle);
    const std::size_t index = find_array(before, which);
    const std::string name = array_name(before.arrays[index]);
    WorkGuard guard = guard_work(array_ref(context, before.arrays[index]), work,
                                 fmt::format("array {} \"{}\"", index, name));
    // The first inventory only served to find the name. Indexes may have shifted before the guard
    // was held, so the array is matched again by name.
    Inventory inventory = read_inventory(handle);
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        if (is_listed_array(inventory.arrays[i]) && array_name(inventory.arrays[i]) == name) {
            return {std::move(guard), std::move(inventory), i};
        }
    }
    throw Failure(fmt::format("array \"{}\" is gone; `tkraid arrays` lists the arrays.", name));
}

} // namespace tkraid
