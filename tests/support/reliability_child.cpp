#include "support/reliability_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tkreliability {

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
    pid_ = fork();
    if (pid_ == 0) {
        int const devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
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
    return ReadByte(ready_);
}

bool Child::WaitWorkDone() {
    return ReadByte(ready_);
}

bool Child::ReadByte(int fd) {
    char byte = 0;
    ssize_t got = -1;
    do {
        got = read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
}

bool Child::Running() {
    if (pid_ <= 0 || ended_) {
        return false;
    }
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

} // namespace tkreliability
