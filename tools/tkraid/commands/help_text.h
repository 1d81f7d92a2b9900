// The parts of the help that name the system's own places and the options
// only some builds have. One implementation file per operating system.
#pragma once

#include <string>

namespace tkraid {

// Where the manual (TKRAID.md) is installed.
std::string ManualPath();

// The help of the options that name the configuration file and the state
// directory, with their defaults where they do not depend on the user.
std::string ConfigOptionHelp();
std::string StateDirOptionHelp();

// The last lines of `tkraid --help`.
std::string HelpFooter();

// Whether this build reads an emulated machine (--machine).
bool HasEmulatedMachine();

} // namespace tkraid
