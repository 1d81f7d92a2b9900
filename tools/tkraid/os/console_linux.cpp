/*
 * Implements the console services with POSIX calls. Standard output is swapped at descriptor
 * level, so even code that writes through stdout lands in /dev/null.
 */
#include "console.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace tkraid {

std::FILE *TakeStandardOutput() {
    // Text already buffered must go to the original output, not /dev/null.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved < 0) {
        return stdout;
    }
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        if (null >= 0) {
            close(null);
        }
        close(saved);
        return stdout;
    }
    close(null);
    // dup clears close-on-exec, so it is set again to keep child processes from inheriting the
    // original output.
    fcntl(saved, F_SETFD, FD_CLOEXEC);
    std::FILE *out = fdopen(saved, "w");
    return out ? out : stdout;
}

bool IsTerminal(std::FILE *stream) {
    return isatty(fileno(stream)) == 1;
}

bool StdinIsTerminal() {
    return isatty(STDIN_FILENO) == 1;
}

const char *TextLineEnd() {
    return "\n";
}

bool SetMachineDirectory(const std::string &directory) {
    return setenv("TKRAID_MACHINE", directory.c_str(), 1) == 0;
}

unsigned long ProcessId() {
    return static_cast<unsigned long>(getpid());
}

} // namespace tkraid
