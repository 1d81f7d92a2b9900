// Long work started from the console: each action runs as a child tkraid
// process (the library's loops block their thread), so the server stays
// responsive and the child's refusals, progress lines and exit code are
// those of the command line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "guard.h"
#include "progress_display.h"
#include "views.h"

namespace tkraid::serve {

class TaskChild;

struct Task {
    using Clock = std::chrono::steady_clock;
    unsigned id = 0;
    std::string action;              // "create", "rebuild", ...
    std::string array;               // the array's name or number as given
    std::vector<std::string> args;   // tkraid's arguments
    std::string state = "running";   // "running", "done", "failed"
    std::optional<int> exitCode;     // when ended; -1 when a signal ended it
    std::string message;             // the refusal or failure sentence
    std::vector<std::string> output; // standard output lines, the last ones
    std::optional<unsigned> phase;   // task kind of the last progress line
    std::optional<std::uint32_t> percent;
    std::uint64_t totalBytes = 0; // data the work moves, for the rate
    Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> firstProgress;
    std::uint32_t firstPercent = 0;
    std::optional<Clock::time_point> ended;
    bool tooFast = false; // never started: too many children were started just before
};

// A progress line of the child ("rebuilding: 37%"): the task kind and percentage.
std::optional<std::pair<unsigned, std::uint32_t>> ParseProgressLine(const std::string &line);

// The task as the API shows it.
Json ToJson(const Task &task, Task::Clock::time_point now = Task::Clock::now());

class TaskRunner {
public:
    // Ended tasks kept for the task list; older ones are forgotten.
    static constexpr std::size_t kKeptEndedTasks = 100;
    using Listener = std::function<void(const Task &)>;
    // `program`: the tkraid binary; `baseArgs` go before each action's own.
    TaskRunner(std::string program, std::vector<std::string> baseArgs, Listener onChange,
               std::size_t maxRunning = 8);
    ~TaskRunner();

    // Starts `tkraid <args>`; nothing when too many tasks run, too many
    // were started just before (`tooFast` then set) or the process cannot be
    // started (the reason in `why`).
    std::optional<unsigned> Start(const std::string &action, const std::string &array,
                                  const std::vector<std::string> &args, std::string &why,
                                  bool *tooFast = nullptr);
    // Waits until the task ends or reports progress, at most `limit`: short
    // commands answer with their end, long work with its start.
    Task Settle(unsigned id, std::chrono::milliseconds limit);
    // Runs `tkraid <args>` to its end and returns its standard output, exit
    // code and message; for short queries that answer in JSON.
    Task Run(const std::vector<std::string> &args, std::chrono::milliseconds limit);

    std::optional<Task> Find(unsigned id) const;
    std::vector<Task> All() const;
    // Sets the amount of data a task moves, once it is known.
    void SetTotalBytes(unsigned id, std::uint64_t bytes);

private:
    // Shared with the threads that follow the children, which may outlive
    // the runner when the server stops while work goes on.
    struct State {
        std::string program;
        std::vector<std::string> baseArgs;
        Listener onChange;
        std::size_t maxRunning;
        unsigned nextId = 1;
        std::map<unsigned, Task> tasks;
        // Children started: 20 at once, then 5 a second.
        RateLimit starts{5, 20};
        std::mutex mutex;
        std::condition_variable cond;
    };
    static void Follow(std::shared_ptr<State> state, unsigned id, std::shared_ptr<TaskChild> child);
    static void Notify(State &state, unsigned id);
    static void ForgetOldTasks(State &state);

    std::shared_ptr<State> state_;
};

} // namespace tkraid::serve
