// Ctrl-C during long work. The library's loop runs in the calling thread and
// cannot be stopped part way, so Ctrl-C leaves the work as a kill does
// (recorded on the disks, to be continued), but first says so: where it
// stopped and the command that continues it. One file per operating system.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tkraid {

// While one lives, Ctrl-C writes the line `message()` gives to standard error
// (after a line end when `afterBar`, so that it does not run into a progress
// bar) and ends the process with exit code 130. Create it on the thread that
// does the work, before any thread that the work starts.
class InterruptNotice {
public:
    InterruptNotice(std::function<std::string()> message, bool afterBar);
    ~InterruptNotice();
    InterruptNotice(const InterruptNotice &) = delete;
    InterruptNotice &operator=(const InterruptNotice &) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The exit code of a process ended by Ctrl-C, as shells report it.
inline constexpr int kInterruptedExitCode = 130;

} // namespace tkraid
