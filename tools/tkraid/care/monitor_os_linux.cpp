/*
 * Starts, watches and ends child processes with fork and exec, and supplies the log, stop flag and
 * default paths on Linux. Both ways to start a child meet in one routine, which returns an object
 * that owns the process: it reaps it, keeps its exit code and kills it if it still runs when the
 * object is dropped. A signal handler sets one flag, which the stop query and the interruptible
 * sleep read. Log events go to the journal when that support is built in and its socket exists,
 * else to syslog.
 */
#include "monitor_os.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fmt/format.h>

#if TKRAID_WITH_JOURNAL
#include <systemd/sd-journal.h>
#endif

extern char **environ;

namespace tkraid {

namespace {

// The signal handler writes it, so its type is one that a handler may set in a single step.
volatile std::sig_atomic_t stopFlag = 0;

// Owns one child from fork to reaping. Once `code_` is set, the pid may already belong to another
// process, so signals are sent only while `code_` is empty.
class LinuxChild : public ChildProcess {
public:
    LinuxChild(pid_t pid, bool ownGroup) : pid_(pid), group_(ownGroup) {}
    ~LinuxChild() override {
        // Dropping the object kills and reaps a child that still runs, so no zombie stays behind.
        if (!code_) {
            Wait(0);
        }
    }

    std::optional<int> Poll() override {
        if (code_) {
            return code_;
        }
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        // WNOHANG gives 0 while the child runs, which leaves `code_` empty. A child that calls
        // exit(3) yields 3; one ended by SIGKILL yields -1.
        if (r == pid_) {
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else if (r < 0 && errno == ECHILD) {
            // There is no such child left to wait for. Without an answer here, Wait would poll
            // until its deadline and then signal a pid that is no longer ours.
            code_ = -1;
        }
        return code_;
    }

    int Wait(double seconds) override {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!Poll()) {
            // Poll runs before this check, so a child that has already ended keeps its own exit
            // code even when `seconds` is 0.
            if (std::chrono::steady_clock::now() >= deadline) {
                Signal(SIGKILL);
                int status = 0;
                waitpid(pid_, &status, 0);
                code_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return *code_;
    }

    void Stop() override {
        if (!Poll()) {
            Signal(SIGTERM);
        }
    }
    long Id() const override { return pid_; }

private:
    // The child, or its whole group: what it started goes with it.
    void Signal(int signal) const {
        // A negative pid addresses the process group of that number. If the group cannot be
        // signalled, the child alone is.
        if (!group_ || ::kill(-pid_, signal) != 0) {
            ::kill(pid_, signal);
        }
    }

    pid_t pid_;
    bool group_;
    std::optional<int> code_;
};

// The environment of the child, built before fork: after it only calls that
// are safe in a child of a threaded process are made.
std::vector<std::string> ChildEnvironment(const Environment &extra) {
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &[key, value] : extra) {
            replaced = replaced || key == name;
        }
        // An inherited entry that `extra` also names is dropped, so the child sees one value: with
        // A=1 inherited and A=2 in `extra`, only A=2 is passed.
        if (!replaced) {
            out.push_back(entry);
        }
    }
    for (const auto &[key, value] : extra) {
        out.push_back(key + "=" + value);
    }
    return out;
}

// Builds the null-terminated array that execve takes. The pointers lead into `texts`, which must
// stay alive and unchanged until the exec.
std::vector<char *> Pointers(std::vector<std::string> &texts) {
    std::vector<char *> out;
    for (std::string &t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

void OnStop(int) {
    stopFlag = 1;
}

// With XDG_CONFIG_HOME unset or empty and HOME=/home/u, the fallback ".config" gives
// /home/u/.config.
std::string HomeBased(const char *variable, const char *fallback) {
    if (const char *value = std::getenv(variable); value && *value) {
        return value;
    }
    const char *home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/" + fallback;
}

} // namespace

namespace {

// Starts the child with `input` (a descriptor, -1 for none) as its standard input.
std::unique_ptr<ChildProcess> Spawn(const std::string &program,
                                    const std::vector<std::string> &arguments,
                                    const ChildOptions &options, int input) {
    // All allocation happens before the fork. Another thread may hold the heap's lock at that
    // moment, and in the child nobody would ever release it.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = ChildEnvironment(options.extra);
    std::vector<char *> argp = Pointers(argv), envpp = Pointers(envp);
    const char *errorFile = options.errorFile.empty() ? nullptr : options.errorFile.c_str();
    const bool tiedToUs = options.tiedToUs, ownGroup = options.ownGroup;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        return nullptr;
    }
    if (pid == 0) {
        // The death signal covers only a parent that dies after prctl. If it died between fork and
        // prctl, getppid no longer gives its pid, and the child leaves here.
        if (tiedToUs && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) {
            _exit(126);
        }
        if (ownGroup) {
            setpgid(0, 0);
        }
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            // The copy made by dup2 does not carry close-on-exec, so an input opened with
            // MFD_CLOEXEC still reaches the program as its standard input.
            dup2(input >= 0 ? input : null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
        if (errorFile) {
            const int error = open(errorFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (error >= 0) {
                dup2(error, STDERR_FILENO);
            }
        }
        // Nothing of ours beyond the three standard streams: no lock, socket or
        // image stays open in a program that may outlive us.
        close_range(3, ~0U, 0);
        // The signal mask passes through fork and exec. A SIGTERM blocked in the starting thread
        // would stay blocked in the program, and Stop would have no effect.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argp.data(), envpp.data());
        // A failed exec reaches the caller as exit code 127 from Poll or Wait, not as a null
        // pointer, because the fork has succeeded.
        _exit(127);
    }
    if (ownGroup) {
        setpgid(pid, pid); // also here, so that the group exists before the first signal
    }
    return std::make_unique<LinuxChild>(pid, ownGroup);
}

} // namespace

std::unique_ptr<ChildProcess> StartChild(const std::string &program,
                                         const std::vector<std::string> &arguments,
                                         const ChildOptions &options) {
    return Spawn(program, arguments, options, -1);
}

std::optional<std::string> ProgramRefusal(const std::string &program) {
    struct stat st {};
    // The program is started with execve, which does not search PATH, so a bare name would be
    // taken from the current directory.
    if (program.find('/') == std::string::npos) {
        return fmt::format("{} is not a path; give the program's full path.", program);
    }
    if (stat(program.c_str(), &st) != 0) {
        return fmt::format("{}: {}.", program, std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fmt::format("{} is not a file.", program);
    }
    if (access(program.c_str(), X_OK) != 0) {
        return fmt::format("{} is not executable.", program);
    }
    return std::nullopt;
}

std::unique_ptr<ChildProcess> StartChildReading(const std::string &program,
                                                const std::vector<std::string> &arguments,
                                                const std::string &input) {
    const int file = memfd_create("tkraid-input", MFD_CLOEXEC);
    if (file < 0) {
        return nullptr;
    }
    std::size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = write(file, input.data() + done, input.size() - done);
        if (n <= 0 && errno != EINTR) {
            close(file);
            return nullptr;
        }
        // A short write advances by what was taken: after 4 of 10 bytes the next write starts at
        // offset 4.
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The child's copy shares this file offset. Without the rewind it would start reading at the
    // end and find nothing.
    lseek(file, 0, SEEK_SET);
    auto child = Spawn(program, arguments, {}, file);
    close(file);
    return child;
}

std::string HostName() {
    char name[256] = {};
    // One byte is held back, so the zeroed buffer stays terminated even when the name is cut.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) {
        return "localhost";
    }
    return name;
}

std::string OwnProgram() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminating zero, so the length it returns has to bound the string.
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("tkraid");
}

namespace {

int SyslogPriority(Severity s) {
    return s == Severity::Critical ? LOG_CRIT : s == Severity::Warning ? LOG_WARNING : LOG_INFO;
}

bool JournalRunning() {
    struct stat st {};
    return stat("/run/systemd/journal/socket", &st) == 0;
}

} // namespace

void SystemLog(const Event &e) {
    const std::string line = fmt::format("{}: {}", e.name, e.text);
#if TKRAID_WITH_JOURNAL
    if (JournalRunning()) {
        // An event without an array or a disk still sends those fields, with empty values.
        const std::string array = e.array ? std::to_string(e.array->index) : "";
        const std::string name = e.array ? e.array->name : "";
        const std::string disk = e.disk ? std::to_string(e.disk->id) : "";
        const std::string serial = e.disk ? e.disk->serial : "";
        sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%d", SyslogPriority(e.severity),
                        "SYSLOG_IDENTIFIER=tkraid", "TKRAID_EVENT=%s", e.name.c_str(),
                        "TKRAID_CONTROLLER=%d", e.controller, "TKRAID_ARRAY=%s", array.c_str(),
                        "TKRAID_ARRAY_NAME=%s", name.c_str(), "TKRAID_DISK=%s", disk.c_str(),
                        "TKRAID_DISK_SERIAL=%s", serial.c_str(), nullptr);
        return;
    }
#endif
    openlog("tkraid", LOG_PID, LOG_DAEMON);
    syslog(SyslogPriority(e.severity), "%s", line.c_str());
}

void CatchStopRequests() {
    struct sigaction action {};
    // The flags stay zero, so SA_RESTART is off and a stop signal can interrupt a blocking call
    // with EINTR.
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool StopRequested() {
    return stopFlag != 0;
}

void SleepUnlessStopped(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Slices of 20 ms bound how late a stop is noticed.
    while (!StopRequested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool HasServiceEntry() {
    return false;
}

int RunAsService(const std::function<int()> &monitor) {
    return monitor();
}

std::string DefaultConfigPath() {
    if (const char *path = std::getenv("TKRAID_CONFIG"); path && *path) {
        return path;
    }
    // An explicit variable wins over everything; after it, root gets the system-wide path and
    // other users one of their own.
    if (geteuid() == 0) {
        return "/etc/tkraid/tkraid.toml";
    }
    return HomeBased("XDG_CONFIG_HOME", ".config") + "/tkraid/tkraid.toml";
}

std::string DefaultStateDirectory() {
    if (const char *path = std::getenv("TKRAID_STATE_DIR"); path && *path) {
        return path;
    }
    if (geteuid() == 0) {
        return "/var/lib/tkraid";
    }
    return HomeBased("XDG_STATE_HOME", ".local/state") + "/tkraid";
}

double NowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string ReadableByOthers(const std::string &path, bool groupToo) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return "";
    }
    // Mode 0640 shows the difference: 0640 & 077 is 040, so with `groupToo` the file is reported,
    // while 0640 & 007 is 0 and gives "".
    const mode_t others = groupToo ? 077 : 007;
    if ((st.st_mode & others) == 0) {
        return "";
    }
    return fmt::format("{} may be read by {} (mode {:04o}); chmod {} {} first.", path,
                       groupToo ? "other users" : "every user", st.st_mode & 07777,
                       groupToo ? "600" : "640", path);
}

} // namespace tkraid
