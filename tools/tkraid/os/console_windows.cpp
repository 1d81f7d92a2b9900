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

bool IsTerminal(std::FILE *stream) {
    return _isatty(_fileno(stream)) != 0;
}

bool StdinIsTerminal() {
    return _isatty(_fileno(stdin)) != 0;
}

// Windows talks to the real driver: there is no emulated machine to name.
bool SetMachineDirectory(const std::string &) {
    return false;
}

unsigned long ProcessId() {
    return GetCurrentProcessId();
}

} // namespace tkraid
