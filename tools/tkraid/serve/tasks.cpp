#include "tasks.h"

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "format.h"

extern char **environ;

namespace tkraid::serve {

namespace {

constexpr std::size_t kKeptLines = 20;
constexpr std::size_t kKeptQueryLines = 20000;
constexpr std::size_t kMaxLine = 4096;

unsigned PhaseOf(const std::string &word) {
    for (unsigned kind = 1; kind <= 4; ++kind) {
        if (TaskWord(kind) == word) {
            return kind;
        }
    }
    return 0;
}

// The sentence of a refusal: the child's last line on standard error
// without the program's name.
std::string Sentence(const std::string &line) {
    constexpr std::string_view kPrefix = "tkraid: ";
    if (line.rfind(kPrefix, 0) == 0) {
        return line.substr(kPrefix.size());
    }
    return line;
}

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
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(p.out[1]);
    close(p.err[1]);
    if (rc != 0) {
        close(p.out[0]);
        close(p.err[0]);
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
        return n < 0 && errno == EINTR;
    }
    partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = partial.find('\n')) != std::string::npos) {
        lines.push_back(partial.substr(0, std::min(pos, kMaxLine)));
        partial.erase(0, pos + 1);
    }
    if (partial.size() > kMaxLine) {
        lines.push_back(partial.substr(0, kMaxLine));
        partial.clear();
    }
    return true;
}

} // namespace

std::optional<std::pair<unsigned, std::uint32_t>> ParseProgressLine(const std::string &line) {
    static const std::regex pattern("^([a-z]+): ([0-9]{1,3})%$");
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) {
        return std::nullopt;
    }
    const unsigned phase = PhaseOf(m[1]);
    if (phase == 0) {
        return std::nullopt;
    }
    return std::make_pair(phase, static_cast<std::uint32_t>(std::stoul(m[2])));
}

Json ToJson(const Task &t, Task::Clock::time_point now) {
    const auto seconds = [](Task::Clock::duration d) {
        return std::chrono::duration<double>(d).count();
    };
    Json rate, left;
    if (t.firstProgress && t.percent) {
        const auto until = t.ended ? *t.ended : now;
        const Estimate e =
            EstimateProgress(t.firstPercent, *t.percent, seconds(until - *t.firstProgress),
                             t.totalBytes, t.ended.has_value());
        if (e.rate > 0) {
            rate = e.rate;
        }
        if (!t.ended && e.seconds >= 0) {
            left = e.seconds;
        }
    }
    return Json{{"id", t.id},
                {"action", t.action},
                {"array", t.array},
                {"state", t.state},
                {"exit_code", t.exitCode ? Json(*t.exitCode) : Json()},
                {"message", t.message.empty() ? Json() : Json(t.message)},
                {"phase", t.phase ? Json(TaskWord(*t.phase)) : Json()},
                {"percent", t.percent ? Json(*t.percent) : Json()},
                {"bytes_per_second", rate},
                {"seconds_left", left},
                {"seconds_running", seconds((t.ended ? *t.ended : now) - t.started)},
                {"output", t.output}};
}

TaskRunner::TaskRunner(std::string program, std::vector<std::string> baseArgs, Listener onChange,
                       std::size_t maxRunning)
    : state_(std::make_shared<State>()) {
    state_->program = std::move(program);
    state_->baseArgs = std::move(baseArgs);
    state_->onChange = std::move(onChange);
    state_->maxRunning = maxRunning;
}

TaskRunner::~TaskRunner() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->onChange = nullptr; // what it reports to goes away with the runner
}

std::optional<unsigned> TaskRunner::Start(const std::string &action, const std::string &array,
                                          const std::vector<std::string> &args, std::string &why) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::size_t running = 0;
    for (const auto &[id, t] : state_->tasks) {
        running += t.state == "running" ? 1 : 0;
    }
    if (running >= state_->maxRunning) {
        why = fmt::format("{} tasks are running already; wait for one to end.", running);
        return std::nullopt;
    }
    Pipes p;
    if (pipe2(p.out, O_CLOEXEC) != 0 || pipe2(p.err, O_CLOEXEC) != 0) {
        why = fmt::format("cannot start tkraid: {}.", std::strerror(errno));
        return std::nullopt;
    }
    std::vector<std::string> all = state_->baseArgs;
    all.insert(all.end(), args.begin(), args.end());
    const int pid = Spawn(state_->program, all, p);
    if (pid < 0) {
        why = fmt::format("cannot start tkraid: {}.", std::strerror(errno));
        return std::nullopt;
    }
    Task task;
    task.id = state_->nextId++;
    task.action = action;
    task.array = array;
    task.args = args;
    state_->tasks[task.id] = task;
    std::thread(Follow, state_, task.id, pid, p.out[0], p.err[0]).detach();
    return task.id;
}

void TaskRunner::Notify(State &state, unsigned id) {
    // Called with the mutex held.
    state.cond.notify_all();
    const Task &t = state.tasks.at(id);
    if (state.onChange && t.action != "query") { // queries are answers, not work to follow
        state.onChange(t);
    }
}

namespace {

// Adds lines the child wrote on standard output to its task; progress lines
// also set the task's phase and percentage.
void RecordOutput(Task &t, const std::vector<std::string> &lines) {
    for (const std::string &line : lines) {
        if (auto progress = ParseProgressLine(line)) {
            if (!t.firstProgress || t.phase != progress->first) {
                t.firstProgress = Task::Clock::now();
                t.firstPercent = progress->second;
            }
            t.phase = progress->first;
            t.percent = progress->second;
        }
        t.output.push_back(line);
        // A query's answer is kept whole (within reason); work keeps its last lines.
        const std::size_t keep = t.action == "query" ? kKeptQueryLines : kKeptLines;
        if (t.output.size() > keep) {
            t.output.erase(t.output.begin());
        }
    }
}

// The task's end, from the child's wait status and the last line it wrote on
// standard error.
void RecordEnd(Task &t, int status, const std::string &lastError) {
    t.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    t.state = t.exitCode == 0 ? "done" : "failed";
    t.message = Sentence(lastError);
    if (t.exitCode == -1 && t.message.empty()) {
        t.message = fmt::format("tkraid was ended by signal {}.", WTERMSIG(status));
    }
    t.ended = Task::Clock::now();
}

} // namespace

void TaskRunner::Follow(std::shared_ptr<State> state, unsigned id, int pid, int outFd, int errFd) {
    std::string outPartial, errPartial, lastError;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int openCount = 2;
    while (openCount > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        std::vector<std::string> outLines, errLines;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            if (!ReadLines(fds[k].fd, k == 0 ? outPartial : errPartial,
                           k == 0 ? outLines : errLines)) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --openCount;
            }
        }
        for (const auto &l : errLines) {
            if (!l.empty()) {
                lastError = l;
            }
        }
        if (outLines.empty()) {
            continue;
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        RecordOutput(state->tasks.at(id), outLines);
        Notify(*state, id);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    RecordEnd(state->tasks.at(id), status, lastError);
    Notify(*state, id);
}

Task TaskRunner::Settle(unsigned id, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cond.wait_for(lock, limit, [&] {
        const Task &t = state_->tasks.at(id);
        return t.state != "running" || t.percent.has_value();
    });
    return state_->tasks.at(id);
}

Task TaskRunner::Run(const std::vector<std::string> &args, std::chrono::milliseconds limit) {
    std::string why;
    const auto id = Start("query", "", args, why);
    if (!id) {
        Task failed;
        failed.state = "failed";
        failed.message = why;
        return failed;
    }
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cond.wait_for(lock, limit, [&] { return state_->tasks.at(*id).state != "running"; });
    Task t = state_->tasks.at(*id);
    if (t.state != "running") {
        state_->tasks.erase(*id); // queries are not kept in the task list
    }
    return t;
}

std::optional<Task> TaskRunner::Find(unsigned id) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto it = state_->tasks.find(id);
    if (it == state_->tasks.end() || it->second.action == "query") {
        return std::nullopt;
    }
    return it->second;
}

std::vector<Task> TaskRunner::All() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<Task> out;
    for (const auto &[id, t] : state_->tasks) {
        if (t.action != "query") {
            out.push_back(t);
        }
    }
    return out;
}

void TaskRunner::SetTotalBytes(unsigned id, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto it = state_->tasks.find(id);
    if (it != state_->tasks.end()) {
        it->second.totalBytes = bytes;
    }
}

} // namespace tkraid::serve
