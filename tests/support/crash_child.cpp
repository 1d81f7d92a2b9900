// Runs one long operation of the reliability scenarios once, for the crash
// matrix: tkraid_crash_child OPERATION RESUME SOURCE TARGET READY_FD
// The machine is the one TKRAID_MACHINE names. The steady clock's time goes to
// READY_FD just before the work starts and again when it has ended, so that
// the parent times its kill from the real start and knows how long the work
// took, however late it reads them on a loaded machine.
// Exit 0: the work ran to its end; 1: it failed; 2: bad arguments or setup.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/reliability_machine.h"

namespace {

// Writes the steady clock's nanoseconds to `fd`; true when there is no fd.
bool SendNow(int fd) {
    if (fd < 0) {
        return true;
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    return write(fd, &now, sizeof now) == static_cast<ssize_t>(sizeof now);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s OPERATION RESUME SOURCE TARGET READY_FD\n", argv[0]);
        return 2;
    }
    const tkraid::testing::Operation *op = tkraid::testing::FindOperation(argv[1]);
    if (op == nullptr) {
        std::fprintf(stderr, "%s: unknown operation %s\n", argv[0], argv[1]);
        return 2;
    }
    tkraid::testing::Prepared prepared;
    prepared.source = std::atoi(argv[3]);
    prepared.target = std::atoi(argv[4]);
    const int ready = std::atoi(argv[5]);
    if (!SendNow(ready)) {
        return 2;
    }
    const int result = tkraid::testing::RunWork(*op, prepared, nullptr, std::atoi(argv[2]));
    if (!SendNow(ready)) {
        return 2;
    }
    if (result == -100) {
        std::fprintf(stderr, "%s: no controller or no array\n", argv[0]);
        return 2;
    }
    return tkraid::testing::Completed(*op, result) ? 0 : 1;
}
