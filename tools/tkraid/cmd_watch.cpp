/*
 * Polls the controller for arrays with a task under way and prints a line for an array whenever
 * its status text changes, until no task is left. Each round reads a fresh inventory, so nothing
 * carries over between rounds except the lines shown, the rebuilds seen and the time of the last
 * change. That time is shared by all arrays and ends the command with a Failure when it grows too
 * old. Once the tasks are over, the rebuilds seen decide which restart messages are printed.
 */
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands.h"
#include "format.h"
#include "views.h"

namespace tkraid {

namespace {

using Clock = std::chrono::steady_clock;

// Both values are seconds and may be fractions. The option help repeats these defaults, so change
// both together.
struct WatchOptions {
    double interval = 1.0;
    double stalledAfter = 30.0;
};

// Holds copies, since the inventory it was taken from ends with running_tasks.
struct Running {
    // Place in the inventory, not in the list of running tasks: if array 2 alone is busy, this is
    // 2.
    std::size_t index;
    DiskArrayInfo array;
    TaskView task;
};

std::vector<Running> running_tasks(ControllerHandle h) {
    const Inventory inventory = read_inventory(h);
    const auto tasks = array_tasks(inventory);
    std::vector<Running> out;
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        const DiskArrayInfo &a = inventory.arrays[i];
        if (!is_listed_array(a))
            continue;
        // array_tasks is matched to the arrays by index. An array with a task kind but no entry
        // there is still listed, without a percentage, so that watching does not end early.
        if (tasks[i])
            out.push_back({i, a, *tasks[i]});
        else if (a.TaskKind != 0)
            out.push_back({i, a, TaskView{a.TaskKind, std::nullopt}});
    }
    return out;
}

// Also the measure of progress: watch_arrays compares these texts, so a part that changed by
// itself would hide a stall.
std::string status_line(const Running &r) {
    return fmt::format("array {} \"{}\": {}", r.index, array_name(r.array), task_text(r.task));
}

std::string resume_hint(const Running &r) {
    return resume_command(r.array, r.index);
}

void report_reboots(const Context &context, ControllerHandle h,
                    const std::map<unsigned, std::string> &rebuilt) {
    // Asked after the loop, when the arrays are no longer in the running list; hence the names
    // saved during it.
    for (const auto &[id, name] : rebuilt) {
        if (IsRebootRequiredAfterRaidRebuilding(h, id))
            fmt::print(context.out, "Restart the machine to finish the rebuild of \"{}\".\n", name);
        else
            fmt::print(context.out, "No restart is needed after the rebuild of \"{}\".\n", name);
    }
}

int watch_arrays(const Context &context, const WatchOptions &o) {
    Controllers controllers;
    ControllerHandle h = controllers.pick(context);
    std::map<unsigned, std::string> rebuilt; // ArrayId -> name
    std::map<unsigned, std::string> shown;   // ArrayId -> last line shown
    auto lastChange = Clock::now();
    const auto interval = std::chrono::duration<double>(o.interval);
    while (true) {
        const std::vector<Running> running = running_tasks(h);
        if (running.empty())
            break;
        for (const Running &r : running) {
            if (r.task.kind == TKRAID_TASK_REBUILD)
                rebuilt[r.array.ArrayId] = array_name(r.array);
            const std::string line = status_line(r);
            // A new array has an empty entry here, which never equals a status line, so its first
            // line is printed.
            if (shown[r.array.ArrayId] == line)
                continue;
            shown[r.array.ArrayId] = line;
            lastChange = Clock::now();
            fmt::print(context.out, "{}\n", line);
        }
        std::fflush(context.out);
        // Tested once a round, so the interval limits its precision: with 60 s between rounds and
        // a limit of 30, an unchanged second round fails at about 60 s. front() is valid because
        // an empty list has left the loop above.
        if (std::chrono::duration<double>(Clock::now() - lastChange).count() > o.stalledAfter) {
            const Running &r = running.front();
            throw Failure(
                fmt::format("nothing has moved for {:.0f} s: {} (the process doing it may have "
                            "ended); continue it with `{}`.",
                            o.stalledAfter, status_line(r), resume_hint(r)));
        }
        std::this_thread::sleep_for(interval);
    }
    fmt::print(context.out, "Nothing is running.\n");
    report_reboots(context, h, rebuilt);
    return 0;
}

} // namespace

void register_watch(CommandTable &table) {
    // Outlives this function through the callback's copy of the pointer.
    auto o = std::make_shared<WatchOptions>();
    CLI::App *w = table.add("watch", "Follow the tasks under way until none runs",
                            [o](const Context &context) { return watch_arrays(context, *o); });
    w->add_option("--interval", o->interval, "Seconds between refreshes (default 1)")
        ->check(seconds_validator())
        ->type_name("SECONDS");
    w->add_option("--stalled-after", o->stalledAfter,
                  "Stop when nothing moved this long (default 30)")
        ->check(seconds_validator())
        ->type_name("SECONDS");
}

} // namespace tkraid
