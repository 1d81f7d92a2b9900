// Starts the crash child (tests/support/crash_child.cpp) on the active machine and stops
// it: for the crash matrix and the tests with two processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "support/reliability_machine.h"

namespace tkraid::testing {

class Child {
public:
    // Starts `program` on `op` with the given resume flag; its standard
    // output goes nowhere.
    Child(const std::string &program, const Operation &op, const Prepared &prepared, int resume);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Waits until the child is about to start the work; false when it ended
    // before that.
    bool WaitReady();
    // Waits until the child has ended the work (it exits next).
    bool WaitWorkDone();
    // How long the work ran by the child's own clock once its end was seen
    // (by WaitWorkDone or KillAfter), else -1.
    std::chrono::microseconds WorkTime() const;
    // SIGKILL `delay` after the start of the work by the child's clock, so
    // that a parent that got to run late still kills at the chosen instant;
    // when the work ends first, waits for the exit instead. Returns what Wait
    // would.
    int KillAfter(std::chrono::microseconds delay);
    // True while the child has not ended.
    bool Running();
    // SIGKILL now. Returns what Wait would.
    int Kill();
    // Waits for the end: the exit code, or -1 when a signal ended it.
    int Wait();

private:
    // The next time stamp the child sent; false when it ended instead.
    bool ReadStamp(std::chrono::nanoseconds *stamp) const;
    pid_t pid_ = -1;
    int ready_ = -1;
    std::chrono::nanoseconds start_{-1};
    std::chrono::nanoseconds end_{-1};
    int status_ = 0;
    bool ended_ = false;
};

} // namespace tkraid::testing
