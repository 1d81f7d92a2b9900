/*
 * Decides, from one snapshot of the controllers, which degraded arrays to rebuild onto a hot spare
 * and which interrupted tasks to continue. plan() walks the arrays and adds actions and events to
 * a Plan; nothing here carries them out. State kept between calls spaces out attempts and stops a
 * missing spare from being reported in every round, so one planner has to see successive snapshots
 * in order of time.
 */
#include "care.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "TKRaidAPI.h"
#include "format.h"

namespace tkraid {

// A name of digits alone could be taken for an index, so array "12" at index 0 becomes "0". A name
// with a space or another non-graphic byte gives its index too, while "data1" stays.
std::string array_argument(const ArrayState &a) {
    const bool digits = std::all_of(a.name.begin(), a.name.end(),
                                    [](unsigned char c) { return std::isdigit(c) != 0; });
    const bool plain = std::all_of(a.name.begin(), a.name.end(),
                                   [](unsigned char c) { return std::isgraph(c) != 0; });
    return a.name.empty() || digits || !plain ? std::to_string(a.index) : a.name;
}

std::optional<std::vector<std::string>> resume_arguments(const ArrayState &a) {
    if (!a.task) {
        return std::nullopt;
    }
    switch (a.task->kind) {
    case TKRAID_TASK_CREATE_FROM_DISK:
        // The name is passed as it is, even where array_argument() would give the index.
        return std::vector<std::string>{"create", a.name, "--resume"};
    case TKRAID_TASK_RAID5_INIT:
        return std::vector<std::string>{"init", array_argument(a), "--resume"};
    case TKRAID_TASK_REBUILD:
        return std::vector<std::string>{"rebuild", array_argument(a), "--resume"};
    case TKRAID_TASK_RESYNC:
        return std::vector<std::string>{"resync", array_argument(a), "--resume"};
    default:
        return std::nullopt;
    }
}

bool rebuildable(const ArrayState &a) {
    const bool redundant = a.raidType == 1 || a.raidType == 2 || a.raidType == 4;
    return redundant && a.state == kStateCritical && a.missing() == 1 && !a.task && !a.busy;
}

const DiskState *choose_spare(const ControllerState &c, const ArrayState &a,
                              const SpareList &spares, const std::vector<unsigned> &taken) {
    // The first global spare is only remembered, since a later disk may be dedicated to this array
    // and then wins.
    const DiskState *global = nullptr;
    for (const DiskState &d : c.disks) {
        const Spare *spare = spares.find(d.model, d.serial);
        if (!spare || !d.available || d.serial.empty()) {
            continue;
        }
        const bool fits = std::find(a.fitting.begin(), a.fitting.end(), d.id) != a.fitting.end();
        if (!fits || std::find(taken.begin(), taken.end(), d.id) != taken.end()) {
            continue;
        }
        if (spare->array == a.name) {
            return &d;
        }
        if (spare->global() && !global) {
            global = &d;
        }
    }
    return global;
}

// With `stalledAfter` at 30, an attempt at time 100 blocks the array until 130, when 30 < 30
// fails. Rebuilds and resumes share this clock.
bool CarePlanner::tried_lately(const Key &key, double now) const {
    const auto last = lastAttempt_.find(key);
    return last != lastAttempt_.end() && now - last->second < settings_.stalledAfter;
}

void CarePlanner::rebuild(const ControllerState &c, const ArrayState &a, const SpareList &spares,
                          double now, Plan &plan) {
    const Key key{c.index, a.arrayId};
    if (tried_lately(key, now)) {
        return;
    }
    const DiskState *spare = choose_spare(c, a, spares, taken_);
    if (!spare) {
        // Reported once per degraded spell: plan() clears the mark when the array is no longer
        // critical.
        if (missingReported_[key]) {
            return;
        }
        missingReported_[key] = true;
        Event e = make_event(now, "SparesMissing", c.index,
                             fmt::format("array {} \"{}\" is degraded and no free hot spare "
                                         "fits it: add one with `tkraid spare add`.",
                                         a.index, a.name));
        e.severity = Severity::warning;
        e.array = event_array(a);
        plan.events.push_back(e);
        return;
    }
    // Later arrays in the same plan must not be given this disk.
    taken_.push_back(spare->id);
    lastAttempt_[key] = now;
    Event e = make_event(now, "SpareActive", c.index,
                         fmt::format("hot spare disk {} ({}) takes the missing member's place "
                                     "in array {} \"{}\".",
                                     spare->id, spare->model, a.index, a.name));
    e.array = event_array(a);
    e.disk = event_disk(*spare);
    plan.events.push_back(e);
    plan.actions.push_back({CareAction::Kind::rebuild, c.index, a, spare->id});
}

void CarePlanner::resume(const ControllerState &c, const ArrayState &a, double now, Plan &plan) {
    const Key key{c.index, a.arrayId};
    if (tried_lately(key, now)) {
        return;
    }
    lastAttempt_[key] = now;
    plan.actions.push_back({CareAction::Kind::resume, c.index, a, 0});
}

bool CarePlanner::resume_now(const Key &key, const ArrayState &a, double now) {
    // The first plan only notes the tasks it finds, since a single snapshot cannot show whether
    // another process is moving them.
    if (firstPlan_) {
        if (a.task) {
            startTasks_[key] = true;
        }
        return false;
    }
    // Erasing the note lets the start-up shortcut serve for one check only; after that a task has
    // to stall before it is continued.
    const bool atStart = startTasks_.erase(key) > 0;
    if (!a.task || a.busy) {
        return false;
    }
    return (atStart && a.task->unchangedSince < now) ||
           task_stalled(a, now, settings_.stalledAfter);
}

CarePlanner::Plan CarePlanner::plan(const Snapshot &snapshot, const SpareList &spares) {
    Plan plan;
    taken_.clear();
    for (const ControllerState &c : snapshot.controllers) {
        for (const ArrayState &a : c.arrays) {
            const Key key{c.index, a.arrayId};
            if (a.state != kStateCritical) {
                missingReported_.erase(key);
            }
            // A rebuildable array has no task and a resume needs one, so the two branches do not
            // compete for an array.
            if (settings_.autoRebuild && rebuildable(a)) {
                rebuild(c, a, spares, snapshot.time, plan);
            } else if (settings_.autoResume && resume_now(key, a, snapshot.time)) {
                resume(c, a, snapshot.time, plan);
            }
        }
    }
    firstPlan_ = false;
    return plan;
}

} // namespace tkraid
