/*
 * Supplies fixed help texts and one constant flag. The configuration text embeds the manual's
 * path, which is joined at compile time from the documentation folder macro and a file name.
 */
#include "help_text.h"

namespace tkraid {

std::string ManualPath() {
    return TKRAID_DOC_DIR "/TKRAID.md";
}

std::string ConfigOptionHelp() {
    return "Configuration file with the hot spares (see " + ManualPath() + ")";
}

std::string StateDirOptionHelp() {
    return "Directory of the monitor's event log";
}

std::string HelpFooter() {
    return "Exit codes: 0 done, 1 refused or failed (reason on standard error), 2 usage.\n"
           "Run `tkraid COMMAND --help` for a command's options; `man tkraid` for more.";
}

bool HasEmulatedMachine() {
    return true;
}

} // namespace tkraid
