// What the Linux platform layer remembers of opening the emulated machine.
#pragma once

#include <string>

namespace tkraid::platform {

// The outcome of opening a port: "" when it opened.
void RecordPortOpen(int port, const std::string &error);

} // namespace tkraid::platform
