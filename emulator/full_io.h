// Moving a whole buffer through system calls that may move less than asked or
// be interrupted by a signal: file reads and writes of the emulated machine and
// the socket traffic of the Wine host.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

namespace tkemu {

// Calls `step(done)` until `length` bytes are moved; each call moves some of
// the bytes from offset `done` on and returns what its system call returned.
// A call interrupted by a signal is made again. False on any other error and
// on a call that moves nothing (end of file, a peer that closed).
template <typename Step> bool MoveAll(size_t length, Step step) {
    size_t done = 0;
    while (done < length) {
        const ssize_t moved = step(done);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            return false;
        }
        done += static_cast<size_t>(moved);
    }
    return true;
}

} // namespace tkemu
