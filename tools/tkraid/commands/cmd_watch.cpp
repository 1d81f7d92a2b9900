#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "commands.h"
#include "format.h"
#include "progress_display.h"
#include "views.h"

namespace tkraid {

namespace {

using Clock = std::chrono::steady_clock;

struct WatchOptions {
    double interval = 1.0;
    double stalledAfter = 30.0;
};

struct Running {
    int controller;
    std::size_t index;
    DiskArrayInfo array;
    TaskView task;
};

// A task across refreshes: controller, ArrayId and task kind.
using TaskKey = std::tuple<int, unsigned, unsigned>;

TaskKey KeyOf(const Running &r) {
    return {r.controller, r.array.ArrayId, r.task.kind};
}

// Where a task stood when the watch first saw it, for its rate and time left.
struct Sighting {
    std::uint32_t percent;
    Clock::time_point at;
};

std::vector<Running> RunningTasks(ControllerHandle h, int controller) {
    const Inventory inventory = ReadInventory(h);
    const auto tasks = ArrayTasks(inventory);
    std::vector<Running> out;
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        const DiskArrayInfo &a = inventory.arrays[i];
        if (!IsListedArray(a)) {
            continue;
        }
        if (tasks[i]) {
            out.push_back({controller, i, a, *tasks[i]});
        } else if (a.TaskKind != 0) {
            out.push_back({controller, i, a, TaskView{a.TaskKind, std::nullopt}});
        }
    }
    return out;
}

std::vector<Running> RunningEverywhere(const Controllers &controllers,
                                       const std::vector<int> &covered) {
    std::vector<Running> all;
    for (int c : covered) {
        auto more = RunningTasks(controllers.Handles()[static_cast<std::size_t>(c)], c);
        all.insert(all.end(), more.begin(), more.end());
    }
    return all;
}

std::string StatusLine(const Running &r, bool several) {
    const std::string where = several ? fmt::format("controller {} ", r.controller) : "";
    return fmt::format("{}array {} \"{}\": {}", where, r.array.ArrayId, ArrayName(r.array),
                       TaskText(r.task));
}

// ", 48.2 MiB/s, 00:12 left" once the task has moved while watched (also
// when another process does the work), "" before.
std::string RateSuffix(const Running &r, std::map<TaskKey, Sighting> &first,
                       Clock::time_point now) {
    if (!r.task.percent) {
        return "";
    }
    const auto [seen, fresh] = first.try_emplace(KeyOf(r), Sighting{*r.task.percent, now});
    if (fresh) {
        return "";
    }
    const double elapsed = std::chrono::duration<double>(now - seen->second.at).count();
    const Estimate e = EstimateProgress(seen->second.percent, *r.task.percent, elapsed,
                                        ArrayMemberLength(r.array) * 512);
    if (e.rate <= 0) {
        return "";
    }
    return fmt::format(", {}, {} left", RateText(e.rate), DurationText(e.seconds));
}

void ReportReboots(const Context &context, const Controllers &controllers,
                   const std::map<std::pair<int, unsigned>, std::string> &rebuilt) {
    for (const auto &[where, name] : rebuilt) {
        ControllerHandle h = controllers.Handles()[static_cast<std::size_t>(where.first)];
        if (IsRebootRequiredAfterRaidRebuilding(h, where.second)) {
            fmt::print(context.out, "Restart the machine to finish the rebuild of \"{}\".\n", name);
        } else {
            fmt::print(context.out, "No restart is needed after the rebuild of \"{}\".\n", name);
        }
    }
}

// A read of the tasks under way that may not come back in time: a controller
// held by a stopped process answers only when the controller's own wait for
// it runs out. The read runs on a thread of its own, so that a stall is
// reported when it is due.
class PendingRead {
public:
    PendingRead(const Controllers &controllers, const std::vector<int> &covered)
        : read_(std::async(std::launch::async, [&controllers, &covered] {
              return RunningEverywhere(controllers, covered);
          })) {}
    // Waits until `until`; true when the read came back, in `running` or
    // with its failure in `failed`.
    bool Wait(Clock::time_point until, std::vector<Running> *running, std::string *failed) {
        if (read_.wait_until(until) == std::future_status::timeout) {
            return false;
        }
        try {
            *running = read_.get();
        } catch (const Failure &failure) {
            *failed = failure.what();
        }
        return true;
    }

private:
    std::future<std::vector<Running>> read_;
};

// The stall message: what was last seen standing still, or why the
// controller did not answer (`unanswered`, empty when it did).
std::string StallText(const WatchOptions &o, const std::vector<Running> &last, bool several,
                      std::string unanswered) {
    if (!unanswered.empty() && unanswered.back() == '.') {
        unanswered.pop_back();
    }
    if (!unanswered.empty() || last.empty()) {
        return fmt::format("nothing has moved for {:.0f} s: the controller has not answered ({}); "
                           "another process may hold it stopped inside a command.",
                           o.stalledAfter, unanswered.empty() ? "no reply yet" : unanswered);
    }
    const Running &r = last.front();
    return fmt::format("nothing has moved for {:.0f} s: {} (the process doing it may have "
                       "ended); continue it with `{}`.",
                       o.stalledAfter, StatusLine(r, several),
                       ResumeCommand(r.array, several ? r.controller : -1));
}

int WatchArrays(const Context &context, const WatchOptions &o) {
    Controllers controllers;
    const std::vector<int> covered = controllers.Covered(context);
    const bool several = controllers.Handles().size() > 1;
    std::map<std::pair<int, unsigned>, std::string> rebuilt; // (controller, ArrayId) -> name
    std::map<TaskKey, std::string> shown;                    // the last line shown
    std::map<TaskKey, Sighting> first;
    std::vector<Running> last;
    auto lastChange = Clock::now();
    const auto interval = std::chrono::duration<double>(o.interval);
    const auto stalledAfter =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.stalledAfter));
    while (true) {
        // A read that fails, or has not come back by the time a stall is due,
        // counts as nothing having moved.
        PendingRead read(controllers, covered);
        std::vector<Running> running;
        std::string failed;
        const auto due =
            std::max(lastChange + stalledAfter, Clock::now() + std::chrono::milliseconds(500));
        if (!read.Wait(due, &running, &failed)) {
            std::fflush(context.out);
            fmt::print(stderr, "tkraid: {}\n",
                       StallText(o, last, several, "its reply is still awaited"));
            read.Wait(Clock::time_point::max(), &running, &failed);
            return 1;
        }
        if (failed.empty() && running.empty()) {
            break;
        }
        if (failed.empty()) {
            last = running;
        }
        const auto now = Clock::now();
        for (const Running &r : running) {
            if (r.task.kind == TKRAID_TASK_REBUILD) {
                rebuilt[{r.controller, r.array.ArrayId}] = ArrayName(r.array);
            }
            const std::string line = StatusLine(r, several);
            const std::string suffix = RateSuffix(r, first, now);
            if (shown[KeyOf(r)] == line) {
                continue;
            }
            shown[KeyOf(r)] = line;
            lastChange = now;
            fmt::print(context.out, "{}{}\n", line, suffix);
        }
        std::fflush(context.out);
        if (now - lastChange > stalledAfter) {
            throw Failure(StallText(o, last, several, failed));
        }
        std::this_thread::sleep_for(interval);
    }
    fmt::print(context.out, "Nothing is running.\n");
    ReportReboots(context, controllers, rebuilt);
    return 0;
}

} // namespace

void RegisterWatch(CommandTable &table) {
    auto o = std::make_shared<WatchOptions>();
    CLI::App *w = table.Add("watch", "Follow the tasks under way until none runs",
                            [o](const Context &context) { return WatchArrays(context, *o); });
    w->add_option("--interval", o->interval, "Seconds between refreshes (default 1)")
        ->check(SecondsValidator())
        ->type_name("SECONDS");
    w->add_option("--stalled-after", o->stalledAfter,
                  "Stop when nothing moved this long (default 30)")
        ->check(SecondsValidator())
        ->type_name("SECONDS");
}

} // namespace tkraid
