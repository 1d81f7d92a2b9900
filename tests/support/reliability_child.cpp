/*
 * Runs one operation in a separate process so that it can be killed part way. The constructor
 * forks and execs the program, handing it the write end of a pipe by number. Over that pipe come
 * two raw 64-bit nanosecond stamps, start then end, told apart only by their order, so WaitReady
 * must precede WaitWorkDone and KillAfter. Running and Wait both reap the process and set ended_,
 * after which its pid is neither waited for nor signalled again.
 */
#include "support/reliability_child.h"

#include "full_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace tkraid::testing {

Child::Child(const std::string &program, const Operation &op, const Prepared &prepared,
             int resume) {
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) {
        return;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args = {program,
                                     op.name,
                                     std::to_string(resume),
                                     std::to_string(prepared.source),
                                     std::to_string(prepared.target),
                                     std::to_string(fds[1])};
    // Made before the fork: the child makes only async-signal-safe calls.
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers copied from the parent.
        _exit(127);
    }
    // If the parent kept this end open, a child's death would not bring end of file and ReadStamp
    // would block.
    close(fds[1]);
    ready_ = fds[0];
}

Child::~Child() {
    if (pid_ > 0 && !ended_) {
        Kill();
    }
    if (ready_ >= 0) {
        close(ready_);
    }
}

bool Child::WaitReady() {
    return ReadStamp(&start_);
}

bool Child::WaitWorkDone() {
    return ReadStamp(&end_);
}

std::chrono::microseconds Child::WorkTime() const {
    if (start_.count() < 0 || end_.count() < 0) {
        return std::chrono::microseconds(-1);
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(end_ - start_);
}

bool Child::ReadStamp(std::chrono::nanoseconds *stamp) const {
    int64_t value = 0;
    auto *bytes = reinterpret_cast<char *>(&value);
    if (!tkemu::MoveAll(sizeof value, [&](size_t done) {
            return read(ready_, bytes + done, sizeof value - done);
        })) {
        return false;
    }
    *stamp = std::chrono::nanoseconds(value);
    return true;
}

int Child::KillAfter(std::chrono::microseconds delay) {
    using Clock = std::chrono::steady_clock;
    // The stamp is read as a steady_clock time, so the delay counts from the child's start, not
    // from this call.
    const auto deadline = Clock::time_point(std::chrono::duration_cast<Clock::duration>(start_)) +
                          std::chrono::duration_cast<Clock::duration>(delay);
    // The time left is worked out anew after each wakeup, so a signal does not lengthen the wait.
    // With 2.5 s left, ppoll gets 2 s and 500000000 ns.
    for (auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
         left.count() > 0;
         left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now())) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait = {static_cast<time_t>(seconds.count()),
                               static_cast<long>((left - seconds).count())};
        pollfd ready = {ready_, POLLIN, 0};
        const int n = ppoll(&ready, 1, &wait, nullptr);
        if (n > 0) {
            // The work ended (or the child died) before the instant.
            WaitWorkDone();
            return Wait();
        }
        if (n < 0 && errno != EINTR) {
            break;
        }
    }
    return Kill();
}

bool Child::Running() {
    if (pid_ <= 0 || ended_) {
        return false;
    }
    // Reaping here stores the status that a later Wait decodes.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        ended_ = true;
    }
    return !ended_;
}

int Child::Kill() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
    }
    return Wait();
}

int Child::Wait() {
    // No process was started: the pipe or the fork failed.
    if (pid_ <= 0) {
        return -2;
    }
    if (!ended_) {
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

} // namespace tkraid::testing
