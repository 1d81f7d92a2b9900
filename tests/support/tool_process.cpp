#include "tool_process.h"

#include "support/temp_dir.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tkraid::testing {

namespace {

// A program's argument or environment strings, and the pointer array execve
// takes, both made in the parent: the child of a process with other threads
// may only make async-signal-safe calls (a malloc there can wait for ever on
// a lock another thread held at the fork, as the sanitizers' allocator does).
class ExecStrings {
public:
    explicit ExecStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
        for (std::string &s : strings_) {
            pointers_.push_back(s.data());
        }
        pointers_.push_back(nullptr);
    }
    char *const *Pointers() const { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char *> pointers_;
};

ExecStrings ArgvOf(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return ExecStrings(std::move(argv));
}

// A folder of this test process for the programs' own files (hot spares,
// event log, work guards), so that no test reads or changes those of the
// computer it runs on or of another test. Removed when the process ends.
// Made in the parent, before a fork, so that every child shares it.
const std::string &PrivateHomeDir() {
    static const TempDir home("test-home");
    return home.Path();
}

// The child's environment: ours, the private home's files where this process
// names none itself, then `options`, which win.
ExecStrings EnvironmentOf(const ProcessOptions &options) {
    const std::string &home = PrivateHomeDir();
    std::vector<std::pair<std::string, std::string>> wanted = {
        {"TKRAID_CONFIG", home + "/tkraid.toml"},
        {"TKRAID_STATE_DIR", home + "/state"},
        {"TKRAID_LOCK_DIR", home + "/locks"}};
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    const auto set = [&env](const std::string &name, const std::string &value, bool replace) {
        const std::string prefix = name + "=";
        for (std::string &entry : env) {
            if (entry.compare(0, prefix.size(), prefix) == 0) {
                if (replace) {
                    entry = prefix + value;
                }
                return;
            }
        }
        env.push_back(prefix + value);
    };
    for (const auto &[name, value] : wanted) {
        set(name, value, false);
    }
    for (const auto &[name, value] : options.env) {
        set(name, value, true);
    }
    return ExecStrings(std::move(env));
}

// In the child: standard input, then exec. Only async-signal-safe calls.
[[noreturn]] void ExecChild(const std::string &program, const ExecStrings &argv,
                            const ExecStrings &envp, int inputFd) {
    dup2(inputFd, STDIN_FILENO);
    execve(program.c_str(), argv.Pointers(), envp.Pointers());
    _exit(127);
}

int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pipe carrying `text` as standard input (small inputs only), or /dev/null.
int InputFd(const std::string &text) {
    if (text.empty()) {
        return open("/dev/null", O_RDONLY);
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    if (write(fds[1], text.data(), text.size()) < 0) {
        close(fds[0]);
        fds[0] = -1;
    }
    close(fds[1]);
    return fds[0];
}

void Drain(int outFd, int errFd, ProcessResult &result) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) {
                continue;
            }
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

} // namespace

ProcessResult RunProcess(const std::string &program, const std::vector<std::string> &args,
                         const ProcessOptions &options) {
    ProcessResult result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        return result;
    }
    const int in = InputFd(options.input);
    const ExecStrings argv = ArgvOf(program, args);
    const ExecStrings envp = EnvironmentOf(options);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(errPipe[0]);
        ExecChild(program, argv, envp, in);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (in >= 0) {
        close(in);
    }
    Drain(outPipe[0], errPipe[0], result);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = ExitCode(status);
    return result;
}

Background StartProcess(const std::string &program, const std::vector<std::string> &args,
                        const std::string &outPath, const ProcessOptions &options) {
    Background process{-1, outPath};
    const int in = InputFd(options.input);
    // Emptied before the child starts, so that nothing old is read as its output.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const ExecStrings argv = ArgvOf(program, args);
    const ExecStrings envp = EnvironmentOf(options);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        ExecChild(program, argv, envp, in);
    }
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
    }
    process.pid = pid;
    return process;
}

int WaitProcess(const Background &process) {
    int status = 0;
    if (waitpid(process.pid, &status, 0) != process.pid) {
        return -1;
    }
    return ExitCode(status);
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string TkraidBinary() {
    return std::string(TKRAID_TEST_BINARY_DIR) + "/tools/tkraid/tkraid";
}

std::string TkraidLabBinary() {
    return std::string(TKRAID_TEST_BINARY_DIR) + "/tools/tkraid-lab/tkraid-lab";
}

bool ToolsBuilt() {
    return std::filesystem::exists(TkraidBinary()) && std::filesystem::exists(TkraidLabBinary());
}

} // namespace tkraid::testing
