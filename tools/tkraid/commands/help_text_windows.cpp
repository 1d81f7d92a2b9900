/*
 * Builds the Windows help texts, deriving the manual's path from the running program's own
 * location.
 */
#include "help_text.h"

#include <windows.h>

#include "monitor_os.h"

namespace tkraid {

// The install tree keeps tkraid.exe in bin\ and the manual in doc\ beside it.
std::string ManualPath() {
    char path[MAX_PATH] = {};
    // GetModuleFileNameA returns 0 on failure and the buffer size when the path was cut short;
    // both leave `folder` empty, and the result is then the relative ..\doc\TKRAID.md.
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder = n > 0 && n < MAX_PATH ? std::string(path, n) : std::string();
    // The first cut drops the program's name, the second its folder: C:\tkraid\bin\tkraid.exe
    // becomes C:\tkraid.
    for (int up = 0; up < 2 && !folder.empty(); ++up) {
        const std::size_t cut = folder.find_last_of("\\/");
        folder = cut == std::string::npos ? std::string() : folder.substr(0, cut);
    }
    return (folder.empty() ? std::string("..") : folder) + "\\doc\\TKRAID.md";
}

std::string ConfigOptionHelp() {
    return "Configuration file with the hot spares (default " + DefaultConfigPath() + "; see " +
           ManualPath() + ")";
}

std::string StateDirOptionHelp() {
    return "Directory of the monitor's event log (default " + DefaultStateDirectory() + ")";
}

std::string HelpFooter() {
    return "Exit codes: 0 done, 1 refused or failed (reason on standard error), 2 usage;\n"
           "`tkraid status`: 0 all ok, 1 degraded or at work, 2 failed or not answering.\n"
           "Run `tkraid COMMAND --help` for a command's options; " +
           ManualPath() + " for more.";
}

bool HasEmulatedMachine() {
    return false;
}

} // namespace tkraid
