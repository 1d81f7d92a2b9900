#include "help_text.h"

#include <filesystem>

#include "monitor_os.h"

namespace tkraid {

// Found from the program's own place, so that the help names the manual
// wherever `cmake --install --prefix` put the two; run from the build tree,
// the source tree's copy.
std::string ManualPath() {
    namespace fs = std::filesystem;
    const fs::path installed =
        (fs::path(OwnProgram()).parent_path() / TKRAID_DOC_FROM_BIN / "TKRAID.md")
            .lexically_normal();
    std::error_code error;
    if (!fs::exists(installed, error) && fs::exists(TKRAID_SOURCE_MANUAL, error)) {
        return TKRAID_SOURCE_MANUAL;
    }
    return installed.string();
}

std::string ConfigOptionHelp() {
    return "Configuration file with the hot spares (see " + ManualPath() + ")";
}

std::string StateDirOptionHelp() {
    return "Directory of the monitor's event log";
}

std::string HelpFooter() {
    return "Exit codes: 0 done, 1 refused or failed (reason on standard error), 2 usage;\n"
           "`tkraid status`: 0 all ok, 1 degraded or at work, 2 failed or not answering.\n"
           "Run `tkraid COMMAND --help` for a command's options; `man tkraid` for more.";
}

bool HasEmulatedMachine() {
    return true;
}

} // namespace tkraid
