// Takes a controller's lock as a command would and keeps it until killed,
// like a worker stopped inside a command:
//   tkraid_lock_holder MACHINE_DIR PORT
// Prints "held" once it holds the lock.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "controller.h"
#include "state.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tkraid_lock_holder MACHINE_DIR PORT\n");
        return 2;
    }
    tkemu::ControllerLock lock(argv[1], std::atoi(argv[2]));
    std::string why;
    if (!lock.Lock(tkemu::kCopyMemberBlocks, 3, tkemu::kWorkLockWait, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
