/*
 * Runs a child program with posix_spawn and turns its two output pipes into lines. StartTaskChild
 * makes the pipes, Spawn gives the writing ends to the child, and PosixChild keeps the reading
 * ends and the pid. The caller repeats Read, which polls both pipes from one thread, until it
 * returns false, and then calls Wait for the exit status.
 */
#include "task_child.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char **environ;

namespace tkraid::serve {

namespace {

struct Pipes {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
};

// Starts the child with standard input from /dev/null and its output into the pipes.
int Spawn(const std::string &program, const std::vector<std::string> &args, Pipes &p) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, p.out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, p.err[1], STDERR_FILENO);
    // The pointers borrow from `program` and `args`, which outlive the spawn call; the list must
    // end with a null pointer.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    // The server blocks SIGINT and SIGTERM in its threads and ignores SIGPIPE;
    // the child starts with neither, as it would from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its writing ends: while it held them, the pipes would never report
    // their end, and Read would wait forever after the child had gone.
    close(p.out[1]);
    close(p.err[1]);
    if (rc != 0) {
        close(p.out[0]);
        close(p.err[0]);
        // posix_spawn returns its error instead of setting errno, and StartTaskChild builds its
        // message from errno. It is set after the closes, which could change it.
        errno = rc;
        return -1;
    }
    return pid;
}

// Reads what is there; complete lines go to `lines`, the rest stays in `partial`.
bool ReadLines(int fd, std::string &partial, std::vector<std::string> &lines) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
        // An interrupted read keeps the stream open; end of file (0) and other errors tell Read to
        // close it.
        return n < 0 && errno == EINTR;
    }
    partial.append(buffer, static_cast<std::size_t>(n));
    TakeLines(partial, lines);
    return true;
}

// Owns both reading ends. The destructor closes them but does not wait for the child; only Wait
// collects its status.
class PosixChild final : public TaskChild {
public:
    PosixChild(int pid, int outFd, int errFd)
        : pid_(pid), fds_{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}} {}
    ~PosixChild() override {
        for (pollfd &f : fds_) {
            if (f.fd >= 0) {
                close(f.fd);
            }
        }
    }

    bool Read(std::vector<std::string> &out, std::vector<std::string> &err) override {
        if (open_ == 0) {
            return false;
        }
        if (poll(fds_, 2, -1) < 0 && errno != EINTR) {
            return false;
        }
        for (int k = 0; k < 2; ++k) {
            // POLLHUP counts too: a pipe whose writers are gone and which is empty may report that
            // alone, and only a read that returns 0 gets it closed.
            if (fds_[k].fd < 0 || !(fds_[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            if (!ReadLines(fds_[k].fd, partial_[k], k == 0 ? out : err)) {
                close(fds_[k].fd);
                // poll skips negative descriptors, so the other stream can go on alone.
                fds_[k].fd = -1;
                --open_;
            }
        }
        return open_ > 0;
    }

    int Wait(int &signal) override {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // An exit with code 3 gives signal 0 and returns 3; an end by SIGKILL gives signal 9 and
        // returns -1.
        signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int pid_;
    pollfd fds_[2];
    std::string partial_[2];
    int open_ = 2;
};

} // namespace

std::unique_ptr<TaskChild> StartTaskChild(const std::string &program,
                                          const std::vector<std::string> &args, std::string &why) {
    Pipes p;
    // The flag keeps these descriptors out of programs the server starts; the copies that Spawn
    // makes with dup2 do not carry it, so the child keeps its standard output and error.
    if (pipe2(p.out, O_CLOEXEC) != 0 || pipe2(p.err, O_CLOEXEC) != 0) {
        why = fmt::format("cannot start tkraid: {}.", std::strerror(errno));
        return nullptr;
    }
    const int pid = Spawn(program, args, p);
    if (pid < 0) {
        why = fmt::format("cannot start tkraid: {}.", std::strerror(errno));
        return nullptr;
    }
    return std::make_unique<PosixChild>(pid, p.out[0], p.err[0]);
}

} // namespace tkraid::serve
