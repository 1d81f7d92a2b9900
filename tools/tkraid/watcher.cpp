/*
 * Runs the monitor's rounds: each round reads the state of the controllers, compares it with the
 * round before, reports the differences as events and starts child processes that rebuild, resync
 * or resume arrays. The free functions at the top build the plain state structs of a Snapshot, and
 * round() fixes the order in which the other steps use it. Children live in work_ until reap_work
 * moves them to done_, where they stay for one round so that their events are not reported twice.
 * The mutex covers the snapshot, the spares and the event counts, which the getters hand out as
 * copies.
 */
#include "watcher.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "format.h"
#include "session.h"
#include "views.h"
#include "work_guard.h"

namespace tkraid {

namespace {

// A task view wins over the array's own task kind, and the percentage comes from the view alone;
// without one it stays unset. The two positions are taken from the array in both cases.
std::optional<TaskState> task_state(const DiskArrayInfo &a, const std::optional<TaskView> &view) {
    if (a.TaskKind == 0 && !view) {
        return std::nullopt;
    }
    TaskState t;
    t.kind = view ? view->kind : a.TaskKind;
    t.percent = view ? view->percent : std::nullopt;
    t.position = a.TaskPosition;
    t.position2 = a.TaskPosition2;
    return t;
}

ArrayState array_state(ControllerHandle h, const Inventory &inventory, std::size_t index,
                       const std::optional<TaskView> &task, const FreeDisks &free) {
    const DiskArrayInfo &a = inventory.arrays[index];
    ArrayState s;
    s.arrayId = a.ArrayId;
    s.index = index;
    s.name = array_name(a);
    s.raidType = a.RaidType;
    s.state = a.State;
    s.sizeSectors = a.SizeSectors;
    s.members = member_slots(a);
    s.present = a.PresentMemberCount;
    s.task = task_state(a, task);
    // Fitting disks matter only to an array that can be rebuilt, so the library is not asked about
    // each free disk for arrays in another state.
    if (s.state != kStateCritical) {
        return s;
    }
    for (const FreeSpaceInfo &f : free.freeNonSystem) {
        // The disk id doubles as the index into inventory.disks, so it is checked against the size
        // before use.
        if (f.DiskId < inventory.disks.size() &&
            IsDiskSpaceMatchForRebuild(h, &inventory.disks[f.DiskId], &a) == 1) {
            s.fitting.push_back(f.DiskId);
        }
    }
    return s;
}

ControllerState controller_state(ControllerHandle h, int index) {
    ControllerState c;
    c.index = index;
    const Inventory inventory = read_inventory(h);
    const FreeDisks free = free_disks(h, inventory);
    for (const PhysicalDiskInfo &d : inventory.disks) {
        if (IsValidPhysicalDisk(d)) {
            c.disks.push_back(disk_state(h, d, free));
        }
    }
    const auto tasks = array_tasks(inventory);
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        if (is_listed_array(inventory.arrays[i])) {
            // The position in c.arrays can differ from the array's index: if array 0 is not
            // listed, array 1 becomes c.arrays[0]. Look arrays up by their index field, as
            // scheduled_check does.
            c.arrays.push_back(array_state(h, inventory, i, tasks[i], free));
        }
    }
    std::uint8_t changed = 0;
    // The flag counts only when the call itself reports success.
    c.busChanged = CheckDiskBusChange(h, &changed) == 1 && changed != 0;
    return c;
}

// The arrays that the resync check lists on one controller (by index).
std::vector<std::size_t> resync_check(ControllerHandle h) {
    std::vector<std::size_t> found;
    // Both modes are asked and their results merged. A mode whose call fails adds nothing but does
    // not stop the other one.
    for (int mode : {0, 1}) {
        std::array<int, 14 * 7> indexes{}, sources{}, targets{};
        std::uint8_t count = 0;
        if (!CheckRaidResyncNeeded(h, indexes.data(), sources.data(), targets.data(), &count,
                                   mode)) {
            continue;
        }
        // The count is a byte and can reach 255, while the buffers hold 14 * 7 = 98 entries, so
        // the loop stops at whichever is smaller.
        for (std::size_t k = 0; k < count && k < indexes.size(); ++k) {
            const auto index = static_cast<std::size_t>(indexes[k]);
            // Negative entries are skipped, and an array that both modes list is kept once.
            if (indexes[k] >= 0 && std::find(found.begin(), found.end(), index) == found.end()) {
                found.push_back(index);
            }
        }
    }
    return found;
}

} // namespace

// The serial field has a fixed width and need not end in a zero, so the loop stops at its size as
// well. Outer spaces are cut: in "  AB1 " the first other character is at 2 and the last at 4,
// which leaves 4 - 2 + 1 = 3 characters. A blank field gives an empty string.
std::string disk_serial(const PhysicalDiskInfo &disk) {
    std::string text;
    for (std::size_t i = 0; i < sizeof disk.SerialNumber && disk.SerialNumber[i] != 0; ++i) {
        text += std::isprint(disk.SerialNumber[i]) ? static_cast<char>(disk.SerialNumber[i]) : '?';
    }
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string disk_model(ControllerHandle h, const PhysicalDiskInfo &disk) {
    // Zeroed first, so that the result is an empty string if the call writes nothing.
    char model[64] = {};
    GetDiskModelName(h, disk.DiskId, model, &disk);
    return model;
}

DiskState disk_state(ControllerHandle h, const PhysicalDiskInfo &disk, const FreeDisks &free) {
    DiskState d;
    d.id = disk.DiskId;
    d.model = disk_model(h, disk);
    d.serial = disk_serial(disk);
    d.capacitySectors = disk.CapacitySectors;
    d.available = free.is_free_non_system(disk.DiskId);
    return d;
}

// The planner reads settings_, not the parameter, which has been moved from by then. Members are
// initialised in the order of their declaration, so settings_ has to be declared before planner_.
Watcher::Watcher(WatcherSettings settings)
    : settings_(std::move(settings)), planner_(settings_.care) {}

Watcher::~Watcher() {
    stop_work(10);
}

void Watcher::add_sink(EventSink sink) {
    sinks_.push_back(std::move(sink));
}

void Watcher::deliver(const Event &event) {
    {
        std::lock_guard lock(mutex_);
        ++counts_[event.name];
    }
    // The sinks run after the lock is released, so a sink may call latest(), spares() or
    // event_counts() without blocking on the mutex. They are called in the order they were added.
    for (const EventSink &sink : sinks_) {
        sink(event);
    }
}

Snapshot Watcher::read_snapshot() {
    Snapshot s;
    s.time = now_seconds();
    Controllers controllers;
    for (std::size_t i = 0; i < controllers.handles().size(); ++i) {
        try {
            s.controllers.push_back(
                controller_state(controllers.handles()[i], static_cast<int>(i)));
        } catch (const Failure &) {
            // A controller that does not answer is left out: it shows as gone.
        }
    }
    return s;
}

// Busy: a child of ours works on the array, or some process holds its work guard.
void Watcher::mark_busy(Snapshot &snapshot) const {
    for (ControllerState &c : snapshot.controllers) {
        for (ArrayState &a : c.arrays) {
            for (const Work &w : work_) {
                // Matched by controller and array id, since ids of different controllers may be
                // equal. An array already found busy here skips the guard lookup below.
                a.busy = a.busy || (w.controller == c.index && w.array.id == a.arrayId);
            }
            try {
                a.busy = a.busy || work_holder({c.index, a.name}).has_value();
            } catch (const Failure &) {
                a.busy = true; // the guard cannot be read: start nothing on the array
            }
        }
    }
}

// Collects the children that have ended. Exit code 0 gives a Finished event, unless the work has
// no prefix or the event went out in an earlier round; any other code is only printed. The ended
// entries move to done_, which without_repeats reads later in the same round, so this has to run
// first.
std::vector<Event> Watcher::reap_work() {
    std::vector<Event> events;
    done_.clear();
    for (auto it = work_.begin(); it != work_.end();) {
        const std::optional<int> code = it->process->poll();
        if (!code) {
            ++it;
            continue;
        }
        if (*code != 0) {
            fmt::print(stderr, "tkraid monitor: {} ended with exit code {}.\n", it->what, *code);
        }
        if (*code == 0 && !it->prefix.empty() && !it->finishedSent) {
            Event e = make_event(now_seconds(), it->prefix + "Finished", it->controller,
                                 fmt::format("array {} \"{}\" finished {}.", it->array.index,
                                             it->array.name, it->what));
            e.array = it->array;
            events.push_back(e);
            it->finishedSent = true;
        }
        done_.push_back(std::move(*it));
        it = work_.erase(it);
    }
    return events;
}

// Drops what a round found that the monitor already reported about its own
// work: the start it announced and the end it saw the child reach.
std::vector<Event> Watcher::without_repeats(std::vector<Event> detected) {
    std::vector<Event> out;
    for (const Event &e : detected) {
        Work *own = nullptr;
        // done_ is searched as well, because the child may have ended in this very round while the
        // change it caused is only now detected.
        for (std::vector<Work> *list : {&work_, &done_}) {
            for (Work &w : *list) {
                if (e.array && w.controller == e.controller && w.array.id == e.array->id &&
                    !w.prefix.empty()) {
                    own = &w;
                }
            }
        }
        // start_work delivered this event when it started the child. A rebuild started in one
        // round would otherwise be announced again in the next, when the snapshot first shows its
        // task.
        if (own && e.name == own->announced) {
            continue;
        }
        if (own && e.name == "ArrayNormal" && !own->finishedSent) {
            // The array is whole again: the work is done, the child only closing.
            Event done = make_event(e.time, own->prefix + "Finished", e.controller,
                                    fmt::format("array {} \"{}\" finished {}.", own->array.index,
                                                own->array.name, own->what));
            done.array = own->array;
            out.push_back(done);
            // From here on neither a detected Finished event nor the child's own exit in reap_work
            // reports the end again.
            own->finishedSent = true;
        }
        if (own && e.name == own->prefix + "Finished") {
            if (own->finishedSent) {
                continue;
            }
            own->finishedSent = true;
        }
        out.push_back(e);
    }
    return out;
}

// Starts this program again as a child for one array, announces it and records it in work_. The
// event goes straight to the sinks, so it is not among those that round() returns. If the child
// cannot start, nothing is announced or recorded.
void Watcher::start_work(int controller, const ArrayState &array,
                         std::vector<std::string> arguments, const std::string &what,
                         unsigned taskKind, const std::string &announce) {
    std::vector<std::string> all;
    // The child has to read the same machine and configuration as the monitor; empty settings are
    // left out so that it uses its own defaults.
    if (!settings_.machine.empty()) {
        all.insert(all.end(), {"--machine", settings_.machine});
    }
    if (!settings_.configPath.empty()) {
        all.insert(all.end(), {"--config", settings_.configPath});
    }
    all.insert(all.end(), {"--controller", std::to_string(controller)});
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto process = start_child(own_program(), all, {}, true);
    if (!process) {
        fmt::print(stderr, "tkraid monitor: cannot start {}.\n", what);
        return;
    }
    Work w{controller, event_array(array), what, task_prefix(taskKind), announce,
           false,      std::move(process)};
    const bool resumed = announce == "TaskResumed";
    Event e = make_event(now_seconds(), announce, controller,
                         fmt::format("array {} \"{}\" {} {}.", array.index, array.name,
                                     resumed ? "continues" : "started", what));
    e.array = w.array;
    deliver(e);
    work_.push_back(std::move(w));
}

void Watcher::carry_out(const CareAction &action) {
    const ArrayState &a = action.array;
    switch (action.kind) {
    case CareAction::Kind::rebuild:
        start_work(
            action.controller, a,
            {"rebuild", array_argument(a), "--disk", std::to_string(action.disk), "--use-spare"},
            fmt::format("rebuilding onto disk {}", action.disk), TKRAID_TASK_REBUILD,
            "RebuildStarted");
        return;
    case CareAction::Kind::resync:
        start_work(action.controller, a, {"resync", array_argument(a)}, "resynchronising",
                   TKRAID_TASK_RESYNC, "ResyncStarted");
        return;
    case CareAction::Kind::resume:
        // A resume action must carry a task, since its kind is read below. Without resume
        // arguments for the array nothing is started.
        if (const auto arguments = resume_arguments(a)) {
            start_work(action.controller, a, *arguments, task_word(a.task->kind), a.task->kind,
                       "TaskResumed");
        }
        return;
    }
}

// Runs the resync check when it is due and reports the arrays it lists. It runs on the first call,
// then once checkEvery has passed: with 3600 and a last check at 1000, a snapshot at 4599 skips it
// and one at 4600 runs it. Without checkEvery it does nothing.
std::vector<Event> Watcher::scheduled_check(const Snapshot &snapshot) {
    std::vector<Event> events;
    if (!settings_.checkEvery ||
        (lastCheck_ && snapshot.time - *lastCheck_ < *settings_.checkEvery)) {
        return events;
    }
    lastCheck_ = snapshot.time;
    Controllers controllers;
    for (const ControllerState &c : snapshot.controllers) {
        // The controllers are opened anew here, and there may be fewer than when the snapshot was
        // taken.
        if (static_cast<std::size_t>(c.index) >= controllers.handles().size()) {
            continue;
        }
        for (std::size_t index : resync_check(controllers.handles()[c.index])) {
            const auto a = std::find_if(c.arrays.begin(), c.arrays.end(),
                                        [index](const ArrayState &s) { return s.index == index; });
            // An array that is being worked on may be listed just because the work is not done
            // yet.
            if (a == c.arrays.end() || a->busy || a->task) {
                continue;
            }
            Event e = make_event(snapshot.time, "ArrayNeedsResync", c.index,
                                 fmt::format("array {} \"{}\" needs a resync: the scheduled "
                                             "check found its mirror copies out of step.",
                                             a->index, a->name));
            e.severity = Severity::warning;
            e.array = event_array(*a);
            events.push_back(e);
            if (settings_.autoResync) {
                // Queued rather than started: round() carries these out after it has delivered the
                // warning. The disk number 0 is a filler that a resync does not use.
                checkActions_.push_back({CareAction::Kind::resync, c.index, *a, 0});
            }
        }
    }
    return events;
}

std::vector<Event> Watcher::restart_questions(const std::vector<Event> &events) {
    std::vector<Event> out;
    // The controllers are opened only if a rebuild finished in this round, which spares most
    // rounds the cost.
    if (std::none_of(events.begin(), events.end(),
                     [](const Event &e) { return e.name == "RebuildFinished"; })) {
        return out;
    }
    Controllers controllers;
    for (const Event &e : events) {
        if (e.name != "RebuildFinished" || !e.array || e.controller < 0 ||
            static_cast<std::size_t>(e.controller) >= controllers.handles().size()) {
            continue;
        }
        if (!IsRebootRequiredAfterRaidRebuilding(controllers.handles()[e.controller],
                                                 e.array->id)) {
            continue;
        }
        Event r = make_event(e.time, "RestartRequired", e.controller,
                             fmt::format("restart the machine to finish the rebuild of array {} "
                                         "\"{}\".",
                                         e.array->index, e.array->name));
        r.severity = Severity::warning;
        r.array = e.array;
        out.push_back(r);
    }
    return out;
}

// A spare that a rebuild made a member of a whole array is a spare no more.
void Watcher::retire_used_spares(const Snapshot &snapshot) {
    SpareList list = spares();
    // Spares are matched by model and serial, not by disk id. A spare in an array that is not yet
    // normal stays listed, so it is retired only after the rebuild has made the array whole.
    const auto used = std::erase_if(list.spares, [&](const Spare &spare) {
        for (const ControllerState &c : snapshot.controllers) {
            for (const DiskState &d : c.disks) {
                const ArrayState *a = c.array_of(d.id);
                if (d.model == spare.model && d.serial == spare.serial && a &&
                    a->state == kStateNormal) {
                    return true;
                }
            }
        }
        return false;
    });
    if (used == 0) {
        return;
    }
    try {
        // The file is saved first. If that fails, spares_ keeps the spare, in step with the file,
        // and the next round tries again.
        save_spares(settings_.configPath, list);
        std::lock_guard lock(mutex_);
        spares_ = list;
    } catch (const Failure &failure) {
        fmt::print(stderr, "tkraid monitor: {}\n", failure.what());
    }
}

// Does one round, in an order that matters: ended children are reaped before arrays are marked
// busy, events are complete before they are delivered, and actions start after that, so that a
// start is announced after the finding that led to it. The new snapshot replaces latest_ at the
// very end, because the detection needs the previous one.
std::vector<Event> Watcher::round() {
    std::vector<Event> events = reap_work();
    Snapshot snapshot = read_snapshot();
    mark_busy(snapshot);
    const std::optional<Snapshot> before = latest();
    if (before) {
        carry_task_ages(*before, snapshot);
    } else {
        carry_task_ages(Snapshot{}, snapshot);
    }
    try {
        // Read afresh each round, so changes made by other commands are picked up. The lock is
        // taken after the file has been read, which keeps the getters from waiting on the disk.
        SpareList spares = load_spares(settings_.configPath);
        std::lock_guard lock(mutex_);
        spares_ = std::move(spares);
    } catch (const Failure &failure) {
        fmt::print(stderr, "tkraid monitor: {} (keeping the spares read before)\n", failure.what());
    }
    for (const Event &e :
         without_repeats(detect_events(before, snapshot, {settings_.care.stalledAfter}))) {
        events.push_back(e);
    }
    // Works on the filtered list, so a rebuild that was reported once asks for one restart.
    const std::vector<Event> restarts = restart_questions(events);
    events.insert(events.end(), restarts.begin(), restarts.end());
    CarePlanner::Plan plan = planner_.plan(snapshot, spares());
    events.insert(events.end(), plan.events.begin(), plan.events.end());
    // The check's own report replaces the one the state change gave this round.
    for (const Event &e : scheduled_check(snapshot)) {
        // Dropped are events with the same name, controller and array id. With an ArrayNeedsResync
        // already found for array 3 on controller 0, the check's ArrayNeedsResync for it takes
        // that place. The check sets an array on each event it returns, so e.array can be read
        // here.
        std::erase_if(events, [&](const Event &x) {
            return x.name == e.name && x.controller == e.controller && x.array &&
                   x.array->id == e.array->id;
        });
        events.push_back(e);
    }
    retire_used_spares(snapshot);
    for (const Event &e : events) {
        deliver(e);
    }
    for (const CareAction &action : plan.actions) {
        carry_out(action);
    }
    for (const CareAction &action : checkActions_) {
        carry_out(action);
    }
    // Left in place, the same resyncs would be started again in the next round.
    checkActions_.clear();
    // Kept as read: work started just now shows as busy from the next round on,
    // so that a stalled task that moves again reads as resumed.
    std::lock_guard lock(mutex_);
    latest_ = std::move(snapshot);
    return events;
}

std::optional<Snapshot> Watcher::latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::map<std::string, unsigned long> Watcher::event_counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

SpareList Watcher::spares() const {
    std::lock_guard lock(mutex_);
    return spares_;
}

// Asks all children to stop before waiting for the first, so that they close down side by side.
// The entries are then dropped without passing through reap_work, so no Finished events come from
// here.
void Watcher::stop_work(double seconds) {
    for (Work &w : work_) {
        w.process->stop();
    }
    for (Work &w : work_) {
        w.process->wait(seconds);
    }
    work_.clear();
}

// work_ is not covered by the mutex, so call this from the thread that runs round().
std::size_t Watcher::work_running() const {
    return work_.size();
}

} // namespace tkraid
