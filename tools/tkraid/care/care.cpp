#include "care.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "TKRaidAPI.h"
#include "format.h"

namespace tkraid {

std::string ArrayArgument(const ArrayState &a) {
    const bool digits = std::all_of(a.name.begin(), a.name.end(),
                                    [](unsigned char c) { return std::isdigit(c) != 0; });
    const bool plain = std::all_of(a.name.begin(), a.name.end(),
                                   [](unsigned char c) { return std::isgraph(c) != 0; });
    return a.name.empty() || digits || !plain ? std::to_string(a.index) : a.name;
}

std::optional<std::vector<std::string>> ResumeArguments(const ArrayState &a) {
    if (!a.task) {
        return std::nullopt;
    }
    switch (a.task->kind) {
    case TKRAID_TASK_CREATE_FROM_DISK:
        return std::vector<std::string>{"create", a.name, "--resume"};
    case TKRAID_TASK_RAID5_INIT:
        return std::vector<std::string>{"init", ArrayArgument(a), "--resume"};
    case TKRAID_TASK_REBUILD:
        return std::vector<std::string>{"rebuild", ArrayArgument(a), "--resume"};
    case TKRAID_TASK_RESYNC:
        return std::vector<std::string>{"resync", ArrayArgument(a), "--resume"};
    default:
        return std::nullopt;
    }
}

bool Rebuildable(const ArrayState &a) {
    const bool redundant = a.raidType == 1 || a.raidType == 2 || a.raidType == 4;
    return redundant && a.state == kStateCritical && a.Missing() == 1 && !a.task && !a.busy &&
           a.health.health != Health::Failed;
}

const DiskState *ChooseSpare(const ControllerState &c, const ArrayState &a, const SpareList &spares,
                             const std::vector<unsigned> &taken) {
    const DiskState *global = nullptr;
    for (const DiskState &d : c.disks) {
        const Spare *spare = spares.Find(d.model, d.serial);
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
        if (spare->Global() && !global) {
            global = &d;
        }
    }
    return global;
}

bool CarePlanner::TriedLately(const Key &key, double now) const {
    const auto last = lastAttempt_.find(key);
    return last != lastAttempt_.end() && now - last->second < settings_.stalledAfter;
}

void CarePlanner::Rebuild(const ControllerState &c, const ArrayState &a, const SpareList &spares,
                          double now, Plan &plan) {
    const Key key{c.index, a.arrayId};
    if (TriedLately(key, now)) {
        return;
    }
    const DiskState *spare = ChooseSpare(c, a, spares, taken_);
    if (!spare) {
        if (missingReported_[key]) {
            return;
        }
        missingReported_[key] = true;
        Event e = MakeEvent(now, "SparesMissing", c.index,
                            fmt::format("array {} \"{}\" is degraded and no free hot spare "
                                        "fits it: add one with `tkraid spare add`.",
                                        a.index, EscapeForDisplay(a.name)));
        e.severity = Severity::Warning;
        e.array = ToEventArray(a);
        plan.events.push_back(e);
        return;
    }
    taken_.push_back(spare->id);
    lastAttempt_[key] = now;
    Event e = MakeEvent(now, "SpareActive", c.index,
                        fmt::format("hot spare disk {} ({}) takes the missing member's place "
                                    "in array {} \"{}\".",
                                    spare->id, spare->model, a.index, EscapeForDisplay(a.name)));
    e.array = ToEventArray(a);
    e.disk = ToEventDisk(*spare);
    plan.events.push_back(e);
    plan.actions.push_back({CareAction::Kind::Rebuild, c.index, a, spare->id});
}

void CarePlanner::Resume(const ControllerState &c, const ArrayState &a, double now, Plan &plan) {
    const Key key{c.index, a.arrayId};
    if (TriedLately(key, now)) {
        return;
    }
    lastAttempt_[key] = now;
    plan.actions.push_back({CareAction::Kind::Resume, c.index, a, 0});
}

bool CarePlanner::ResumeNow(const Key &key, const ArrayState &a, double now) {
    if (firstPlan_) {
        if (a.task) {
            startTasks_[key] = true;
        }
        return false;
    }
    const bool atStart = startTasks_.erase(key) > 0;
    if (!a.task || a.busy) {
        return false;
    }
    return (atStart && a.task->unchangedSince < now) || TaskStalled(a, now, settings_.stalledAfter);
}

CarePlanner::Plan CarePlanner::MakePlan(const Snapshot &snapshot, const SpareList &spares) {
    Plan plan;
    taken_.clear();
    for (const ControllerState &c : snapshot.controllers) {
        for (const ArrayState &a : c.arrays) {
            const Key key{c.index, a.arrayId};
            if (a.state != kStateCritical) {
                missingReported_.erase(key);
            }
            if (settings_.autoRebuild && Rebuildable(a)) {
                Rebuild(c, a, spares, snapshot.time, plan);
            } else if (settings_.autoResume && ResumeNow(key, a, snapshot.time)) {
                Resume(c, a, snapshot.time, plan);
            }
        }
    }
    firstPlan_ = false;
    return plan;
}

} // namespace tkraid
