// What the other commands ask of the hot spares.
#pragma once

#include "session.h"

namespace tkraid {

// Refuses (throws Failure) when disk `id` of the inventory is a hot spare of
// the configuration file: spares are kept for the monitor.
void RefuseSpare(const Context &context, ControllerHandle handle, const Inventory &inventory,
                 unsigned id);

} // namespace tkraid
