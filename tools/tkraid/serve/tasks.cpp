/*
 * Runs tkraid commands as child processes and records them in a map guarded by one mutex. Start
 * checks the limits, launches the child, enters its task and hands it to a detached thread running
 * Follow. That thread reads the child's lines, updates the task and wakes those waiting in Settle
 * or Run, until the child's exit code closes the record. Callers get copies of tasks; the listener
 * alone sees the entry itself, with the mutex held. The state is held by shared pointer, so a
 * thread can finish its work after the runner is gone.
 */
#include "tasks.h"

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "format.h"
#include "task_child.h"

namespace tkraid::serve {

namespace {

constexpr std::size_t kKeptLines = 20;
constexpr std::size_t kKeptQueryLines = 20000;

// Inverts TaskWord by trying kinds 1 to 4. 0 stands for a word that names no task, which makes
// ParseProgressLine reject the line.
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
    // Searching from position 0 matches the prefix at the start only: "tkraid: disk 3 has failed"
    // becomes "disk 3 has failed".
    if (line.rfind(kPrefix, 0) == 0) {
        return line.substr(kPrefix.size());
    }
    return line;
}

} // namespace

// Moves complete lines out of `partial` and leaves an unfinished one there for the next call:
// "ab", a newline and "cd" yield the line "ab" and keep "cd".
void TakeLines(std::string &partial, std::vector<std::string> &lines) {
    constexpr std::size_t kMaxLine = 4096;
    std::size_t pos;
    while ((pos = partial.find('\n')) != std::string::npos) {
        // A Windows child ends its lines with "\r\n".
        const std::size_t end = pos > 0 && partial[pos - 1] == '\r' ? pos - 1 : pos;
        lines.push_back(partial.substr(0, std::min(end, kMaxLine)));
        // Erases by `pos`, not by the shortened copy, so an overlong line leaves the buffer as a
        // whole.
        partial.erase(0, pos + 1);
    }
    // Keeps a child that writes no newlines from growing the buffer without bound: past 4096
    // characters the start counts as a line and the rest of the buffer is dropped.
    if (partial.size() > kMaxLine) {
        lines.push_back(partial.substr(0, kMaxLine));
        partial.clear();
    }
}

std::optional<std::pair<unsigned, std::uint32_t>> ParseProgressLine(const std::string &line) {
    // Never destroyed: the threads that follow children may still read
    // progress lines while the server's process exits and runs destructors.
    static const std::regex &pattern = *new std::regex("^([a-z]+): ([0-9]{1,3})%$");
    std::smatch m;
    // The whole line must match, so other output that merely contains a percentage is not taken
    // for progress.
    if (!std::regex_match(line, m, pattern)) {
        return std::nullopt;
    }
    const unsigned phase = PhaseOf(m[1]);
    if (phase == 0) {
        return std::nullopt;
    }
    // The pattern lets at most three digits through, so stoul can neither throw nor overflow here.
    return std::make_pair(phase, static_cast<std::uint32_t>(std::stoul(m[2])));
}

// What is not known becomes JSON null, so the keys are the same for each task. Times run to `now`
// while the task runs and to its end afterwards, so the figures of an ended task stand still.
Json ToJson(const Task &t, Task::Clock::time_point now) {
    const auto seconds = [](Task::Clock::duration d) {
        return std::chrono::duration<double>(d).count();
    };
    // Both stay null until a progress line has come and the estimate gives a usable value. An
    // ended task can still show a rate, but no time left.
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
    // Taking the mutex waits for a listener call in progress; once the listener is cleared, no
    // following thread can reach it. The threads are not joined.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->onChange = nullptr; // what it reports to goes away with the runner
}

std::optional<unsigned> TaskRunner::Start(const std::string &action, const std::string &array,
                                          const std::vector<std::string> &args, std::string &why,
                                          bool *tooFast) {
    // Held from the count to the new entry, so two callers at once cannot both take the last free
    // place.
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::size_t running = 0;
    for (const auto &[id, t] : state_->tasks) {
        running += t.state == "running" ? 1 : 0;
    }
    // Running queries count here too. The test comes before the rate limit, so a start refused
    // here does not use up one of the allowed starts.
    if (running >= state_->maxRunning) {
        why = fmt::format("{} tasks are running already; wait for one to end.", running);
        return std::nullopt;
    }
    if (!state_->starts.Allow("")) {
        why = "too many commands were started in a short time; wait a moment.";
        if (tooFast) {
            *tooFast = true;
        }
        return std::nullopt;
    }
    std::vector<std::string> all = state_->baseArgs;
    all.insert(all.end(), args.begin(), args.end());
    std::unique_ptr<TaskChild> child = StartTaskChild(state_->program, all, why);
    if (!child) {
        return std::nullopt;
    }
    // Done only after the child has started, so a refused start forgets nothing.
    ForgetOldTasks(*state_);
    Task task;
    task.id = state_->nextId++;
    task.action = action;
    task.array = array;
    task.args = args;
    // The entry must be in the map before the mutex is released: Follow looks the id up with at(),
    // which throws for an unknown one.
    state_->tasks[task.id] = task;
    std::thread(Follow, state_, task.id, std::shared_ptr<TaskChild>(std::move(child))).detach();
    return task.id;
}

void TaskRunner::ForgetOldTasks(State &state) {
    // Called with the mutex held. Running tasks stay; of the ended ones, the newest.
    std::size_t ended = 0;
    for (const auto &[id, t] : state.tasks) {
        ended += t.state != "running" ? 1 : 0;
    }
    // The map is ordered by id, so the earliest started tasks come first: with 103 ended tasks,
    // the three lowest ended ids go. Running ones are stepped over, and Follow relies on that to
    // find its task.
    for (auto it = state.tasks.begin(); it != state.tasks.end() && ended > kKeptEndedTasks;) {
        if (it->second.state != "running") {
            it = state.tasks.erase(it);
            --ended;
        } else {
            ++it;
        }
    }
}

void TaskRunner::Notify(State &state, unsigned id) {
    // Called with the mutex held.
    state.cond.notify_all();
    const Task &t = state.tasks.at(id);
    // The listener runs under the mutex, so it must not call methods such as Find or Start, which
    // lock the same mutex and would deadlock.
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
            // Each phase is measured from its own first line, or the rate would mix two kinds of
            // work: after 100% of one phase, a first 2% of the next sets firstPercent to 2. The
            // test needs the old `phase`, so it precedes the assignment below.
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

// The task's end, from the child's exit code (-1 when `signal` ended it) and
// the last line it wrote on standard error.
void RecordEnd(Task &t, int code, int signal, const std::string &lastError) {
    t.exitCode = code;
    t.state = t.exitCode == 0 ? "done" : "failed";
    t.message = Sentence(lastError);
    // The child's own last sentence wins; the signal is named only when there is none.
    if (t.exitCode == -1 && t.message.empty()) {
        t.message = fmt::format("tkraid was ended by signal {}.", signal);
    }
    t.ended = Task::Clock::now();
}

} // namespace

// Reads and waits without the mutex, so a slow child does not hold up the other tasks; the lock is
// taken only to change the record.
void TaskRunner::Follow(std::shared_ptr<State> state, unsigned id,
                        std::shared_ptr<TaskChild> child) {
    std::string lastError;
    for (;;) {
        std::vector<std::string> outLines, errLines;
        const bool more = child->Read(outLines, errLines);
        for (const auto &l : errLines) {
            // A blank line does not replace the last error, so RecordEnd still gets the sentence
            // before it.
            if (!l.empty()) {
                lastError = l;
            }
        }
        if (outLines.empty()) {
            if (!more) {
                break;
            }
            continue;
        }
        // The last read can bring lines and the end together, so they are recorded before `more`
        // is tested.
        std::lock_guard<std::mutex> lock(state->mutex);
        RecordOutput(state->tasks.at(id), outLines);
        Notify(*state, id);
        if (!more) {
            break;
        }
    }
    int signal = 0;
    const int code = child->Wait(signal);
    // One lock covers both calls: were it released between them, Run could erase an ended query
    // and the at() in Notify would throw.
    std::lock_guard<std::mutex> lock(state->mutex);
    RecordEnd(state->tasks.at(id), code, signal, lastError);
    Notify(*state, id);
}

// Returns a copy of the task as it stands when the wait is over. An id that is not in the map ends
// the wait at once and gives a default Task, which shows by its id 0, as ids start at 1.
Task TaskRunner::Settle(unsigned id, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    const auto settled = [&] {
        const auto it = state_->tasks.find(id);
        return it == state_->tasks.end() || it->second.state != "running" ||
               it->second.percent.has_value();
    };
    state_->cond.wait_for(lock, limit, settled);
    const auto it = state_->tasks.find(id);
    return it != state_->tasks.end() ? it->second : Task{};
}

// If `limit` passes first, the copy returned still says "running" and the entry stays in the map;
// once ended, it is left to ForgetOldTasks.
Task TaskRunner::Run(const std::vector<std::string> &args, std::chrono::milliseconds limit) {
    std::string why;
    bool tooFast = false;
    const auto id = Start("query", "", args, why, &tooFast);
    if (!id) {
        Task failed;
        failed.state = "failed";
        failed.message = why;
        failed.tooFast = tooFast;
        return failed;
    }
    std::unique_lock<std::mutex> lock(state_->mutex);
    const auto ended = [&] {
        const auto it = state_->tasks.find(*id);
        return it == state_->tasks.end() || it->second.state != "running";
    };
    state_->cond.wait_for(lock, limit, ended);
    const auto it = state_->tasks.find(*id);
    // Another Start may have forgotten the ended query before this thread had the mutex again.
    if (it == state_->tasks.end()) {
        Task lost;
        lost.state = "failed";
        lost.message = "the query's answer was lost.";
        return lost;
    }
    Task t = it->second;
    if (t.state != "running") {
        state_->tasks.erase(it); // queries are not kept in the task list
    }
    return t;
}

std::optional<Task> TaskRunner::Find(unsigned id) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto it = state_->tasks.find(id);
    // A query that outlasted its Run is still in the map; it is hidden here as in All.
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
