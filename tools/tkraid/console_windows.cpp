/*
 * Gives the program a private stream on its real standard output and sends descriptor 1 to NUL, so
 * that other prints to it vanish; the Windows terminal and process queries sit beside it.
 */
#include "console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tkraid {

std::FILE *take_standard_output() {
    // Buffered text would otherwise end up in NUL.
    std::fflush(stdout);
    const int saved = _dup(_fileno(stdout));
    if (saved < 0)
        return stdout;
    const int null = _open("NUL", _O_WRONLY);
    if (null < 0 || _dup2(null, _fileno(stdout)) < 0) {
        if (null >= 0)
            _close(null);
        _close(saved);
        return stdout;
    }
    _close(null);
    std::FILE *out = _fdopen(saved, "w");
    return out ? out : stdout;
}

bool is_terminal(std::FILE *stream) {
    // _isatty promises only a nonzero value, not 1.
    return _isatty(_fileno(stream)) != 0;
}

bool stdin_is_terminal() {
    return _isatty(_fileno(stdin)) != 0;
}

// Windows talks to the real driver: there is no emulated machine to name.
bool set_machine_directory(const std::string &) {
    return false;
}

unsigned long process_id() {
    return GetCurrentProcessId();
}

} // namespace tkraid
