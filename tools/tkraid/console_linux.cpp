/*
 * Gives the program a private stream on its real standard output and points descriptor 1 at
 * /dev/null, so that whatever else prints there is dropped; small terminal, environment and
 * process helpers sit beside it.
 */
#include "console.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace tkraid {

std::FILE *take_standard_output() {
    // Text still buffered would otherwise be written later, to /dev/null.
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
    // dup does not carry over close-on-exec, so without this a started program would inherit the
    // copy.
    fcntl(saved, F_SETFD, FD_CLOEXEC);
    std::FILE *out = fdopen(saved, "w");
    return out ? out : stdout;
}

bool is_terminal(std::FILE *stream) {
    return isatty(fileno(stream)) == 1;
}

bool stdin_is_terminal() {
    return isatty(STDIN_FILENO) == 1;
}

bool set_machine_directory(const std::string &directory) {
    return setenv("TKRAID_MACHINE", directory.c_str(), 1) == 0;
}

unsigned long process_id() {
    return static_cast<unsigned long>(getpid());
}

} // namespace tkraid
