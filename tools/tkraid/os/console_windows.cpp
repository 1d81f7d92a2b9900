#include "console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tkraid {

std::FILE *TakeStandardOutput() {
    std::fflush(stdout);
    const int saved = _dup(_fileno(stdout));
    if (saved < 0) {
        return stdout;
    }
    const int null = _open("NUL", _O_WRONLY);
    if (null < 0 || _dup2(null, _fileno(stdout)) < 0) {
        if (null >= 0) {
            _close(null);
        }
        _close(saved);
        return stdout;
    }
    _close(null);
    std::FILE *out = _fdopen(saved, "w");
    return out ? out : stdout;
}

namespace {

// A console answers GetConsoleMode; NUL and other character devices, which
// _isatty also counts, do not.
bool IsConsole(int descriptor) {
    const intptr_t handle = _get_osfhandle(descriptor);
    DWORD mode = 0;
    return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

} // namespace

bool IsTerminal(std::FILE *stream) {
    return IsConsole(_fileno(stream));
}

bool StdinIsTerminal() {
    return IsConsole(_fileno(stdin));
}

const char *TextLineEnd() {
    return "\r\n";
}

// Windows talks to the real driver: there is no emulated machine to name.
bool SetMachineDirectory(const std::string &) {
    return false;
}

unsigned long ProcessId() {
    return GetCurrentProcessId();
}

} // namespace tkraid
