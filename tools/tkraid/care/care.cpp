/*
 * Turns a snapshot, the spare list and the outcomes of earlier actions into a plan: actions to
 * start, events to report and spares to set aside. MakePlan() first feeds the ended actions to
 * Record(), which updates the back-offs, then passes each array to Care(), which picks at most one
 * action. Back-offs, resume times and report marks live on between calls, while the taken and
 * marked disks belong to one plan. Each failure is stored with a text of its circumstances, and
 * Held() drops it once that text differs. The back-offs work only if the caller reports how its
 * actions ended.
 */
#include "care.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "TKRaidAPI.h"
#include "format.h"

namespace tkraid {

// A name of digits alone could be read as an index: array "12" at index 0 gives "0", "my array"
// gives its index because of the space, and "data1" stays.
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
        // Creation takes the name itself, even where ArrayArgument() would give the index: an
        // array "12" at index 0 yields `create 12` here but `init 0` below.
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

// With `first` 30 and `limit` 3600, failures 1, 2 and 3 wait 30, 60 and 120 seconds; the 8th would
// give 30 * 128 = 3840 and is cut to 3600. The exponent stops at 30, so a long run of failures
// cannot make the power grow without bound.
double RetryDelay(unsigned failures, double first, double limit) {
    if (failures == 0) {
        return 0;
    }
    const double delay = first * std::ldexp(1.0, static_cast<int>(std::min(failures - 1, 30u)));
    return std::min(delay, limit);
}

bool Redundant(const ArrayState &a) {
    return a.raidType == TKRAID_TYPE_RAID1 || a.raidType == TKRAID_TYPE_RAID10 ||
           a.raidType == TKRAID_TYPE_RAID5;
}

namespace {

int SlotOf(const ArrayState &a, unsigned disk) {
    for (std::size_t s = 0; s < a.members.size(); ++s) {
        if (a.members[s] == static_cast<int>(disk)) {
            return static_cast<int>(s);
        }
    }
    return -1;
}

// Whether the data of `slot` can be copied or computed from the other members.
bool SourceFor(const ArrayState &a, int slot) {
    switch (a.raidType) {
    case TKRAID_TYPE_RAID1:
        for (std::size_t s = 0; s < a.members.size(); ++s) {
            if (static_cast<int>(s) != slot && a.IsCurrent(static_cast<int>(s))) {
                return true;
            }
        }
        return false;
    case TKRAID_TYPE_RAID10:
        // Mirror partners sit in slots 0-1, 2-3 and so on. Flipping the lowest bit gives the
        // partner: 2 becomes 3 and 3 becomes 2.
        return a.IsCurrent(slot ^ 1);
    case TKRAID_TYPE_RAID5:
        // A block is computed from all the other members together, so a single one that is not
        // current rules it out.
        for (std::size_t s = 0; s < a.members.size(); ++s) {
            if (static_cast<int>(s) != slot && !a.IsCurrent(static_cast<int>(s))) {
                return false;
            }
        }
        return true;
    default:
        return false;
    }
}

std::string ArrayLabel(const ArrayState &a) {
    return fmt::format("array {} \"{}\"", a.index, EscapeForDisplay(a.name));
}

// Record() appends "Failed" to this word to name the event, as in "RebuildFailed", so changing a
// word here renames an event.
const char *KindWord(CareAction::Kind kind) {
    switch (kind) {
    case CareAction::Kind::Rebuild:
        return "Rebuild";
    case CareAction::Kind::Resume:
        return "Resume";
    case CareAction::Kind::Resync:
        return "Resync";
    }
    return "Care";
}

// What an attempt on the array depends on: when any of it changes, a failed
// attempt is worth trying again at once. Task positions are left out: they
// move without making a failed attempt any likelier to work; so are the
// monitor's own unusable marks, which follow from failed attempts.
std::string CareContext(const ControllerState &c, const ArrayState &a, const SpareList &spares) {
    // Held() compares this text as a whole, so even a disk unrelated to the array ends a hold when
    // it appears, goes or changes: the entry for an available disk with id 3 ends in `3a`, and in
    // `3af` once it has failed.
    std::string text =
        fmt::format("{} {} {} [{}] [{}];", a.state, a.raidType, a.task ? a.task->kind : 0u,
                    fmt::join(a.members, ","), fmt::join(a.stale, ","));
    for (const DiskState &d : c.disks) {
        text += fmt::format("{}={}{}{};", DiskIdentity(d), d.id, d.available ? "a" : "",
                            d.failed ? "f" : "");
    }
    for (const Spare &s : spares.spares) {
        text += fmt::format("{}/{}/{};", s.model, s.serial, s.array);
    }
    return text;
}

} // namespace

bool HasCurrentSource(const ArrayState &a) {
    return a.health.health != Health::Failed;
}

bool Rebuildable(const ArrayState &a, bool taskGivenUp) {
    if (!Redundant(a) || a.state != kStateCritical || a.Missing() != 1 || a.busy ||
        (a.task && !taskGivenUp) || !HasCurrentSource(a)) {
        return false;
    }
    // A missing member is -1 in its slot: members {4, -1, 7} give slot 1, whose data the other
    // slots must supply.
    const auto missing = std::find(a.members.begin(), a.members.end(), -1);
    return SourceFor(a, static_cast<int>(missing - a.members.begin()));
}

std::optional<unsigned> ResyncableMember(const ArrayState &a) {
    const bool mirror = a.raidType == TKRAID_TYPE_RAID1 || a.raidType == TKRAID_TYPE_RAID10;
    if (!mirror || a.task || a.busy) {
        return std::nullopt;
    }
    // In a RAID 10 one stale disk may have a partner that is not current while another can still
    // be copied, so the first with a source is taken. Others wait for later plans.
    for (unsigned disk : a.stale) {
        if (SourceFor(a, SlotOf(a, disk))) {
            return disk;
        }
    }
    return std::nullopt;
}

std::optional<unsigned> RecomputableMember(const ArrayState &a) {
    if (a.raidType != TKRAID_TYPE_RAID5 || a.task || a.busy || a.Missing() != 0 ||
        a.stale.size() != 1 || !SourceFor(a, SlotOf(a, a.stale[0]))) {
        return std::nullopt;
    }
    return a.stale[0];
}

const DiskState *ChooseSpare(const ControllerState &c, const ArrayState &a, const SpareList &spares,
                             const std::vector<unsigned> &taken,
                             const std::function<bool(unsigned)> &held) {
    const DiskState *global = nullptr;
    for (const DiskState &d : c.disks) {
        const Spare *spare = spares.Find(d.model, d.serial);
        if (!spare || !d.available || d.failed || d.serial.empty() ||
            spares.Unusable(d.model, d.serial)) {
            continue;
        }
        const bool fits = std::find(a.fitting.begin(), a.fitting.end(), d.id) != a.fitting.end();
        // Keep held() last: the planner's callback can erase a failure record, so it is asked only
        // about disks that pass the other tests.
        if (!fits || std::find(taken.begin(), taken.end(), d.id) != taken.end() ||
            (held && held(d.id))) {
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

std::vector<SpareMark> MarksStillTrue(const std::vector<SpareMark> &marks,
                                      const Snapshot &snapshot) {
    std::vector<SpareMark> kept;
    for (const SpareMark &m : marks) {
        for (const ControllerState &c : snapshot.controllers) {
            for (const DiskState &d : c.disks) {
                // A mark falls away when its disk is absent, sits at another id, or has a changed
                // size or failed flag; the spare can then be considered again.
                if (d.model == m.model && d.serial == m.serial && d.id == m.disk &&
                    d.capacitySectors == m.capacitySectors && d.failed == m.failed) {
                    kept.push_back(m);
                }
            }
        }
    }
    return kept;
}

std::optional<double> CarePlanner::HeldUntil(int controller, unsigned arrayId, unsigned disk,
                                             CareAction::Kind kind) const {
    const auto it = failed_.find({controller, arrayId, disk, kind});
    if (it == failed_.end()) {
        return std::nullopt;
    }
    return it->second.until;
}

bool CarePlanner::Held(const Attempt &attempt, const std::string &context, double now) {
    const auto it = failed_.find(attempt);
    if (it == failed_.end()) {
        return false;
    }
    if (it->second.context != context) {
        failed_.erase(it); // something it depends on changed: a new situation
        return false;
    }
    // An expired record stays in place, so the next failure doubles the delay. Success or a new
    // context restarts the count.
    return now < it->second.until;
}

// A failed attempt: its event, its back-off, and the spare it failed on set aside.
void CarePlanner::Record(const Snapshot &snapshot, const SpareList &spares,
                         const CareOutcome &outcome, Plan &plan) {
    const CareAction &x = outcome.action;
    const Attempt attempt{x.controller, x.array.arrayId, x.disk, x.kind};
    if (outcome.ok) {
        failed_.erase(attempt);
        return;
    }
    const ControllerState *c = snapshot.FindController(x.controller);
    const ArrayState *a = c ? c->FindArray(x.array.arrayId) : nullptr;
    Backoff &b = failed_[attempt];
    b.failures += 1;
    const double delay = RetryDelay(b.failures, settings_.retryFirst, settings_.retryLimit);
    b.until = snapshot.time + delay;
    // Taken from the snapshot that follows the failure, so traces the attempt itself left there,
    // such as a recorded task, do not count as a change and end the hold at once.
    b.context = c && a ? CareContext(*c, *a, spares) : "";
    const std::string why = outcome.reason.empty() ? "it ended with an error" : outcome.reason;
    std::string what;
    switch (x.kind) {
    case CareAction::Kind::Rebuild:
        what = fmt::format("the rebuild onto disk {} failed: {}", x.disk, why);
        break;
    case CareAction::Kind::Resume:
        what = fmt::format("could not continue {}: {}",
                           x.array.task ? TaskWord(x.array.task->kind) : "its work", why);
        break;
    case CareAction::Kind::Resync:
        what = fmt::format("the resync failed: {}", why);
        break;
    }
    std::string after;
    const DiskState *spare = c ? c->FindDisk(x.disk) : nullptr;
    // Only a failed rebuild sets a disk aside, and only one listed as a spare. Other failures rely
    // on the back-off alone.
    if (x.kind == CareAction::Kind::Rebuild && spare && spares.Find(spare->model, spare->serial)) {
        plan.unusable.push_back({spare->model, spare->serial, why, snapshot.time, spare->id,
                                 spare->capacitySectors, spare->failed});
        // The spare list passed to this plan was made before this mark, so Rebuild() learns of it
        // from marked_.
        marked_.push_back(plan.unusable.back());
        after = fmt::format(" Disk {} is set aside as unusable until it changes (or `tkraid "
                            "spare add {}` again).",
                            spare->id, spare->id);
    }
    Event e = MakeEvent(snapshot.time, std::string(KindWord(x.kind)) + "Failed", x.controller,
                        fmt::format("{}: {}{}{} Not tried again for {:.0f} s unless something "
                                    "changes.",
                                    ArrayLabel(x.array), what, what.ends_with('.') ? "" : ".",
                                    after, delay));
    e.severity = Severity::Critical;
    e.array = ToEventArray(a ? *a : x.array);
    if (spare) {
        e.disk = ToEventDisk(*spare);
    }
    plan.events.push_back(e);
}

void CarePlanner::ReportOnce(std::map<Key, bool> &reported, const Key &key, Event event,
                             Plan &plan) {
    if (reported[key]) {
        return;
    }
    reported[key] = true;
    plan.events.push_back(std::move(event));
}

bool CarePlanner::Rebuild(const ControllerState &c, const ArrayState &a, const SpareList &spares,
                          const std::string &context, double now, Plan &plan) {
    SpareList usable = spares;
    usable.unusable.insert(usable.unusable.end(), marked_.begin(), marked_.end());
    // Failures are held per disk, so a failed rebuild onto disk 3 does not keep disk 5 from being
    // tried.
    const auto held = [&](unsigned disk) {
        return Held({c.index, a.arrayId, disk, CareAction::Kind::Rebuild}, context, now);
    };
    const DiskState *spare = ChooseSpare(c, a, usable, taken_, held);
    const Key key{c.index, a.arrayId};
    if (!spare) {
        Event e = MakeEvent(now, "SparesMissing", c.index,
                            fmt::format("{} is degraded and no free hot spare fits it: add one "
                                        "with `tkraid spare add`.",
                                        ArrayLabel(a)));
        e.severity = Severity::Warning;
        e.array = ToEventArray(a);
        ReportOnce(missingReported_, key, e, plan);
        return false;
    }
    missingReported_.erase(key); // a spare came: a later lack is news again
    taken_.push_back(spare->id);
    Event e = MakeEvent(now, "SpareActive", c.index,
                        fmt::format("hot spare disk {} ({}) takes the missing member's place "
                                    "in {}.",
                                    spare->id, spare->model, ArrayLabel(a)));
    e.array = ToEventArray(a);
    e.disk = ToEventDisk(*spare);
    plan.events.push_back(e);
    plan.actions.push_back({CareAction::Kind::Rebuild, c.index, a, spare->id});
    return true;
}

bool CarePlanner::ResumeNow(const Key &key, const ArrayState &a, double now) {
    // One snapshot cannot tell a stopped task from a moving one, so the first plan only records
    // tasks and continues none.
    if (firstPlan_) {
        if (a.task) {
            startTasks_[key] = true;
        }
        return false;
    }
    // The start-up shortcut is spent at this look, even if the array is busy or its task has gone.
    // From then on only a stall counts.
    const bool atStart = startTasks_.erase(key) > 0;
    if (!a.task || a.busy) {
        return false;
    }
    return (atStart && a.task->unchangedSince < now) || TaskStalled(a, now, settings_.stalledAfter);
}

// One array: at most one action, the first that applies of: continue its
// task, resynchronise a stale member, rebuild onto a spare, the check's resync.
void CarePlanner::Care(const ControllerState &c, const ArrayState &a, const SpareList &spares,
                       bool checked, double now, Plan &plan) {
    const Key key{c.index, a.arrayId};
    const std::string context = CareContext(c, a, spares);
    // Evaluated before the early returns below, because it notes and clears start-up tasks even
    // for a busy array.
    const bool resumeNow = settings_.autoResume && ResumeNow(key, a, now);
    if (a.busy) {
        return;
    }
    if (!HasCurrentSource(a)) {
        return; // its data is lost (ArrayFailed says so): nothing to copy from
    }
    const Attempt resume{c.index, a.arrayId, 0, CareAction::Kind::Resume};
    // While a failed resume is held back, the task counts as given up. The resync and recompute
    // steps refuse an array with a task, which leaves a rebuild onto a spare as the only way on.
    const bool resumeHeld = a.task && Held(resume, context, now);
    if (a.task && !resumeHeld) {
        // A continued task is given time to move before it is continued again.
        const auto last = lastResume_.find(key);
        // With `stalledAfter` at 30, a resume planned at time 100 is not repeated before 130.
        const bool lately =
            last != lastResume_.end() && now - last->second < settings_.stalledAfter;
        if (resumeNow && !lately && ResumeArguments(a)) {
            lastResume_[key] = now;
            plan.actions.push_back({CareAction::Kind::Resume, c.index, a, 0});
        }
        // Returns even without an action: a task that may be moving or may yet be continued keeps
        // other care off the array.
        return;
    }
    if (settings_.autoResync) {
        const std::optional<unsigned> stale = ResyncableMember(a);
        if (stale && !Held({c.index, a.arrayId, *stale, CareAction::Kind::Resync}, context, now)) {
            plan.actions.push_back({CareAction::Kind::Resync, c.index, a, *stale});
            return;
        }
        const std::optional<unsigned> parity = RecomputableMember(a);
        if (parity &&
            !Held({c.index, a.arrayId, *parity, CareAction::Kind::Rebuild}, context, now)) {
            // The target is the stale member itself, and `inPlace` tells this from a rebuild onto
            // a spare. No spare is used up, so taken_ is left alone.
            CareAction x{CareAction::Kind::Rebuild, c.index, a, *parity};
            x.inPlace = true;
            plan.actions.push_back(x);
            return;
        }
    }
    // Rebuild() returns false when no spare can be used, and the check's request below is then
    // still considered.
    if (settings_.autoRebuild && Rebuildable(a, resumeHeld) &&
        Rebuild(c, a, spares, context, now, plan)) {
        return;
    }
    // Disk 0 in the attempt and in the action stands for the check's own resync, which names no
    // stale member.
    if (checked && !a.task &&
        !Held({c.index, a.arrayId, 0, CareAction::Kind::Resync}, context, now)) {
        plan.actions.push_back({CareAction::Kind::Resync, c.index, a, 0, true});
    }
}

CarePlanner::Plan CarePlanner::MakePlan(const Snapshot &snapshot, const SpareList &spares,
                                        const std::vector<CareOutcome> &ended,
                                        const std::vector<std::pair<int, unsigned>> &checked) {
    Plan plan;
    taken_.clear();
    marked_.clear();
    // Outcomes come first: the holds and marks they set must already count when the arrays are
    // looked at below, or a spare that just failed could be chosen again at once.
    for (const CareOutcome &outcome : ended) {
        Record(snapshot, spares, outcome, plan);
    }
    for (const ControllerState &c : snapshot.controllers) {
        for (const ArrayState &a : c.arrays) {
            const Key key{c.index, a.arrayId};
            // Leaving the critical state ends the degraded spell, so the next one may report
            // missing spares again.
            if (a.state != kStateCritical) {
                missingReported_.erase(key);
            }
            const bool check = std::find(checked.begin(), checked.end(), key) != checked.end();
            Care(c, a, spares, check, snapshot.time, plan);
        }
    }
    firstPlan_ = false;
    return plan;
}

} // namespace tkraid
