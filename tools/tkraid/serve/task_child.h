// A child tkraid of the server's tasks, whose standard output and error are
// read line by line as they come. One implementation file per system.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tkraid::serve {

class TaskChild {
public:
    virtual ~TaskChild() = default;
    // Waits for more output; the complete lines (at most 4 KiB each) of each
    // stream. False once both streams have ended.
    virtual bool Read(std::vector<std::string> &out, std::vector<std::string> &err) = 0;
    // Waits for the end: the exit code, -1 when a signal ended it (in `signal`).
    virtual int Wait(int &signal) = 0;
};

// Starts `program args` with standard input from the null device; nothing,
// with the reason in `why`, when it cannot be started.
std::unique_ptr<TaskChild> StartTaskChild(const std::string &program,
                                          const std::vector<std::string> &args, std::string &why);

// Cuts complete lines out of `partial` into `lines`.
void TakeLines(std::string &partial, std::vector<std::string> &lines);

} // namespace tkraid::serve
