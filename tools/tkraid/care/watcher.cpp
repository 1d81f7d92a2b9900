#include "watcher.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "console.h"
#include "format.h"
#include "members.h"
#include "session.h"
#include "views.h"
#include "work_guard.h"

namespace tkraid {

namespace {

std::optional<TaskState> MakeTaskState(const DiskArrayInfo &a,
                                       const std::optional<TaskView> &view) {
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

ArrayState ReadArrayState(ControllerHandle h, const Inventory &inventory, std::size_t index,
                          const std::optional<TaskView> &task, const FreeDisks &free) {
    const DiskArrayInfo &a = inventory.arrays[index];
    ArrayState s;
    s.arrayId = a.ArrayId;
    s.index = a.ArrayId;
    s.position = index;
    s.name = RealName(a);
    s.health = ArrayHealth(inventory, a);
    s.raidType = a.RaidType;
    s.state = a.State;
    s.sizeSectors = a.SizeSectors;
    s.members = MemberSlots(a);
    s.present = a.PresentMemberCount;
    for (std::size_t slot = 0; slot < s.members.size(); ++slot) {
        if (s.members[slot] >= 0 && SlotIsStale(inventory, a, static_cast<unsigned>(slot))) {
            s.stale.push_back(static_cast<unsigned>(s.members[slot]));
        }
    }
    s.task = MakeTaskState(a, task);
    if (s.state != kStateCritical) {
        return s;
    }
    for (const FreeSpaceInfo &f : free.freeNonSystem) {
        if (f.DiskId < inventory.disks.size() &&
            IsDiskSpaceMatchForRebuild(h, &inventory.disks[f.DiskId], &a) == 1) {
            s.fitting.push_back(f.DiskId);
        }
    }
    return s;
}

ControllerState ReadControllerState(ControllerHandle h, int index) {
    ControllerState c;
    c.index = index;
    const Inventory inventory = ReadInventory(h);
    const FreeDisks free = FindFreeDisks(h, inventory);
    for (const PhysicalDiskInfo &d : inventory.disks) {
        if (IsValidPhysicalDisk(d)) {
            c.disks.push_back(ReadDiskState(h, d, free));
        }
    }
    const auto tasks = ArrayTasks(inventory);
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        if (IsListedArray(inventory.arrays[i])) {
            c.arrays.push_back(ReadArrayState(h, inventory, i, tasks[i], free));
        }
    }
    std::uint8_t changed = 0;
    c.busChanged = CheckDiskBusChange(h, &changed) == 1 && changed != 0;
    return c;
}

// The arrays that the resync check lists on one controller (by index).
std::vector<std::size_t> ResyncCheck(ControllerHandle h) {
    std::vector<std::size_t> found;
    for (int mode : {0, 1}) {
        std::array<int, 14 * 7> indexes{}, sources{}, targets{};
        std::uint8_t count = 0;
        if (!CheckRaidResyncNeeded(h, indexes.data(), sources.data(), targets.data(), &count,
                                   mode)) {
            continue;
        }
        for (std::size_t k = 0; k < count && k < indexes.size(); ++k) {
            const auto index = static_cast<std::size_t>(indexes[k]);
            if (indexes[k] >= 0 && std::find(found.begin(), found.end(), index) == found.end()) {
                found.push_back(index);
            }
        }
    }
    return found;
}

} // namespace

std::string DiskSerial(const PhysicalDiskInfo &disk) {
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

std::string DiskModel(ControllerHandle h, const PhysicalDiskInfo &disk) {
    char model[64] = {};
    GetDiskModelName(h, disk.DiskId, model, &disk);
    return model;
}

DiskState ReadDiskState(ControllerHandle h, const PhysicalDiskInfo &disk, const FreeDisks &free) {
    DiskState d;
    d.id = disk.DiskId;
    d.model = DiskModel(h, disk);
    d.serial = DiskSerial(disk);
    d.capacitySectors = disk.CapacitySectors;
    d.available = free.IsFreeNonSystem(disk.DiskId);
    d.failed = (DiskStatusBits(disk) & kDiskFailed) != 0;
    return d;
}

Watcher::Watcher(WatcherSettings settings)
    : settings_(std::move(settings)), planner_(settings_.care) {}

Watcher::~Watcher() {
    StopWork(10);
}

void Watcher::AddSink(EventSink sink) {
    sinks_.push_back(std::move(sink));
}

void Watcher::Deliver(const Event &event) {
    {
        std::lock_guard lock(mutex_);
        ++counts_[event.name];
    }
    for (const EventSink &sink : sinks_) {
        sink(event);
    }
}

namespace {

// Kept controllers are looked for again at least this often (seconds), in
// case a change of the set shows in no stamp.
constexpr double kControllersKeptFor = 60;

} // namespace

// Keeps the controllers found before unless the machine changed, none was
// found, or they are old; true when they were kept rather than found now.
bool Watcher::KeepControllers(double now) {
    // The stamp is taken before looking: a change in between shows next round.
    std::string stamp = ControllerSetStamp();
    if (controllers_ && !controllers_->Handles().empty() && stamp == controllersStamp_ &&
        now - controllersFound_ < kControllersKeptFor && now >= controllersFound_) {
        return true;
    }
    controllers_.reset(); // closed before they are opened again
    controllers_ = std::make_unique<Controllers>();
    controllersStamp_ = std::move(stamp);
    controllersFound_ = now;
    return false;
}

const Controllers &Watcher::KeptControllers() {
    if (!controllers_) {
        KeepControllers(NowSeconds());
    }
    return *controllers_;
}

// False when a controller did not answer; it is left out and shows as gone.
bool Watcher::ReadControllers(Snapshot &s) {
    bool all = true;
    const std::vector<ControllerHandle> &handles = controllers_->Handles();
    for (std::size_t i = 0; i < handles.size(); ++i) {
        try {
            s.controllers.push_back(ReadControllerState(handles[i], static_cast<int>(i)));
        } catch (const Failure &) {
            all = false;
        }
    }
    return all;
}

Snapshot Watcher::ReadSnapshot() {
    Snapshot s;
    s.time = NowSeconds();
    const bool kept = KeepControllers(s.time);
    if (ReadControllers(s) || !kept) {
        return s;
    }
    // A kept handle failed: look for the controllers again, as a round that
    // found them afresh would, so that one gone or renumbered shows as such.
    controllers_.reset();
    KeepControllers(s.time);
    s.controllers.clear();
    ReadControllers(s);
    return s;
}

// Busy: a child of ours works on the array, or some process holds its work guard.
void Watcher::MarkBusy(Snapshot &snapshot) const {
    for (ControllerState &c : snapshot.controllers) {
        for (ArrayState &a : c.arrays) {
            for (const Work &w : work_) {
                a.busy = a.busy || (w.controller == c.index && w.array.id == a.arrayId);
            }
            try {
                a.busy = a.busy || ReadWorkHolder({c.index, a.name}).has_value();
            } catch (const Failure &) {
                a.busy = true; // the guard cannot be read: start nothing on the array
            }
        }
    }
}

namespace {

// The last line a child wrote to its standard error, without the "tkraid: "
// that starts the tool's messages.
std::string LastErrorLine(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string line, last;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \r\t") != std::string::npos) {
            last = line;
        }
    }
    if (!last.empty() && last.back() == '\r') {
        last.pop_back();
    }
    const std::string prefix = "tkraid: ";
    return last.starts_with(prefix) ? last.substr(prefix.size()) : last;
}

} // namespace

// A child has ended: its Finished event, its error on our standard error, and
// the outcome of the care decision it carried out for the next plan.
void Watcher::Ended(Work &w, int code) {
    std::string reason;
    if (!w.errorFile.empty()) {
        reason = LastErrorLine(w.errorFile);
        std::error_code ignored;
        std::filesystem::remove(w.errorFile, ignored);
    }
    if (code != 0) {
        fmt::print(stderr, "tkraid monitor: {} ended with exit code {}{}{}\n", w.what, code,
                   reason.empty() ? "." : ": ", reason);
    }
    if (!w.action) {
        return;
    }
    if (code != 0) {
        try {
            if (ReadWorkHolder({w.controller, w.array.name})) {
                return; // another process took the array first: not a failed attempt
            }
        } catch (const Failure &) {
            // The guard cannot be read: count it as the failure it looks like.
        }
    }
    if (reason.empty() && code != 0) {
        reason = code < 0 ? "it was ended by a signal." : fmt::format("exit code {}.", code);
    }
    outcomes_.push_back({*w.action, code == 0, reason});
}

std::vector<Event> Watcher::ReapWork() {
    std::vector<Event> events;
    done_.clear();
    for (auto it = work_.begin(); it != work_.end();) {
        const std::optional<int> code = it->process->Poll();
        if (!code) {
            ++it;
            continue;
        }
        Ended(*it, *code);
        if (*code == 0 && !it->prefix.empty() && !it->finishedSent) {
            Finish(*it, NowSeconds(), events);
        }
        done_.push_back(std::move(*it));
        it = work_.erase(it);
    }
    return events;
}

// The end of the monitor's own work: the progress marks no round saw (work
// done between two rounds), then its Finished event.
void Watcher::Finish(Work &w, double time, std::vector<Event> &out) {
    for (unsigned mark : kMilestones) {
        if (mark > w.milestone) {
            out.push_back(MilestoneEvent(time, w.controller, w.array, w.taskKind, mark));
        }
    }
    w.milestone = 100;
    Event done = MakeEvent(time, w.prefix + "Finished", w.controller,
                           fmt::format("array {} \"{}\" finished {}.", w.array.index,
                                       EscapeForDisplay(w.array.name), w.what));
    done.array = w.array;
    out.push_back(done);
    w.finishedSent = true;
}

// True for a progress mark of own work reported already; notes a new one.
bool Watcher::RepeatedMilestone(Work &w, const Event &e) {
    for (unsigned mark : kMilestones) {
        if (e.name == w.prefix + std::to_string(mark)) {
            if (mark <= w.milestone) {
                return true;
            }
            w.milestone = mark;
        }
    }
    return false;
}

// Drops what a round found that the monitor already reported about its own
// work: the start it announced, the progress marks and the end it saw the
// child reach.
std::vector<Event> Watcher::WithoutRepeats(std::vector<Event> detected) {
    std::vector<Event> out;
    for (const Event &e : detected) {
        Work *own = nullptr;
        for (std::vector<Work> *list : {&work_, &done_}) {
            for (Work &w : *list) {
                if (e.array && w.controller == e.controller && w.array.id == e.array->id &&
                    !w.prefix.empty()) {
                    own = &w;
                }
            }
        }
        if (own && (e.name == own->announced || RepeatedMilestone(*own, e))) {
            continue;
        }
        if (own && e.name == "ArrayNormal" && !own->finishedSent) {
            // The array is whole again: the work is done, the child only closing.
            Finish(*own, e.time, out);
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

void Watcher::StartWork(const CareAction &action, std::vector<std::string> arguments,
                        const std::string &what, unsigned taskKind, const std::string &announce,
                        const DiskState *target) {
    const int controller = action.controller;
    const ArrayState &array = action.array;
    std::vector<std::string> all;
    if (!settings_.machine.empty()) {
        all.insert(all.end(), {"--machine", settings_.machine});
    }
    if (!settings_.configPath.empty()) {
        all.insert(all.end(), {"--config", settings_.configPath});
    }
    all.insert(all.end(), {"--controller", std::to_string(controller)});
    all.insert(all.end(), arguments.begin(), arguments.end());
    ChildOptions options;
    options.errorFile = (std::filesystem::temp_directory_path() /
                         fmt::format("tkraid-care-{}-{}.err", ProcessId(), ++errorFiles_))
                            .string();
    auto process = StartChild(OwnProgram(), all, options);
    if (!process) {
        fmt::print(stderr, "tkraid monitor: cannot start {}.\n", what);
        outcomes_.push_back({action, false, "the monitor could not start tkraid for it."});
        return;
    }
    Work w;
    w.controller = controller;
    w.array = ToEventArray(array);
    w.what = what;
    w.prefix = TaskPrefix(taskKind);
    w.announced = announce;
    w.process = std::move(process);
    w.taskKind = taskKind;
    if (array.task && array.task->kind == taskKind) {
        // Resumed: the marks it passed before were reported when it got there.
        w.milestone = array.task->percent.value_or(0);
    }
    w.action = action;
    w.errorFile = options.errorFile;
    const bool resumed = announce == "TaskResumed";
    Event e =
        MakeEvent(NowSeconds(), announce, controller,
                  fmt::format("array {} \"{}\" {} {}.", array.index, EscapeForDisplay(array.name),
                              resumed ? "continues" : "started", what));
    e.array = w.array;
    if (target) {
        e.disk = ToEventDisk(*target);
    }
    Deliver(e);
    work_.push_back(std::move(w));
}

void Watcher::CarryOut(const CareAction &action, const Snapshot &snapshot) {
    const ArrayState &a = action.array;
    switch (action.kind) {
    case CareAction::Kind::Rebuild: {
        const ControllerState *c = snapshot.FindController(action.controller);
        StartWork(
            action,
            {"rebuild", ArrayArgument(a), "--disk", std::to_string(action.disk), "--use-spare"},
            action.inPlace ? fmt::format("recomputing stale disk {}", action.disk)
                           : fmt::format("rebuilding onto disk {}", action.disk),
            TKRAID_TASK_REBUILD, "RebuildStarted", c ? c->FindDisk(action.disk) : nullptr);
        return;
    }
    case CareAction::Kind::Resync:
        StartWork(action, {"resync", ArrayArgument(a)},
                  action.checked ? std::string("resynchronising")
                                 : fmt::format("resynchronising stale disk {}", action.disk),
                  TKRAID_TASK_RESYNC, "ResyncStarted");
        return;
    case CareAction::Kind::Resume:
        if (const auto arguments = ResumeArguments(a)) {
            StartWork(action, *arguments, TaskWord(a.task->kind), a.task->kind, "TaskResumed");
        }
        return;
    }
}

std::vector<Event> Watcher::ScheduledCheck(const Snapshot &snapshot) {
    std::vector<Event> events;
    if (!settings_.checkEvery ||
        (lastCheck_ && snapshot.time - *lastCheck_ < *settings_.checkEvery)) {
        return events;
    }
    lastCheck_ = snapshot.time;
    const Controllers &controllers = KeptControllers();
    for (const ControllerState &c : snapshot.controllers) {
        if (static_cast<std::size_t>(c.index) >= controllers.Handles().size()) {
            continue;
        }
        for (std::size_t index : ResyncCheck(controllers.Handles()[c.index])) {
            const auto a =
                std::find_if(c.arrays.begin(), c.arrays.end(),
                             [index](const ArrayState &s) { return s.position == index; });
            if (a == c.arrays.end() || a->busy || a->task) {
                continue;
            }
            Event e = MakeEvent(snapshot.time, "ArrayNeedsResync", c.index,
                                fmt::format("array {} \"{}\" needs a resync: the scheduled "
                                            "check found its mirror copies out of step.",
                                            a->index, EscapeForDisplay(a->name)));
            e.severity = Severity::Warning;
            e.array = ToEventArray(*a);
            events.push_back(e);
            if (settings_.autoResync) {
                checked_.emplace_back(c.index, a->arrayId);
            }
        }
    }
    return events;
}

std::vector<Event> Watcher::RestartQuestions(const std::vector<Event> &events) {
    std::vector<Event> out;
    if (std::none_of(events.begin(), events.end(),
                     [](const Event &e) { return e.name == "RebuildFinished"; })) {
        return out;
    }
    const Controllers &controllers = KeptControllers();
    for (const Event &e : events) {
        if (e.name != "RebuildFinished" || !e.array || e.controller < 0 ||
            static_cast<std::size_t>(e.controller) >= controllers.Handles().size()) {
            continue;
        }
        if (!IsRebootRequiredAfterRaidRebuilding(controllers.Handles()[e.controller],
                                                 e.array->id)) {
            continue;
        }
        Event r = MakeEvent(e.time, "RestartRequired", e.controller,
                            fmt::format("restart the machine to finish the rebuild of array {} "
                                        "\"{}\".",
                                        e.array->index, e.array->name));
        r.severity = Severity::Warning;
        r.array = e.array;
        out.push_back(r);
    }
    return out;
}

// A spare that a rebuild made a member of a whole array while we watched is a
// spare no more: it is dropped from the configuration (changed as it now
// stands, so entries and comments added meanwhile stay), with an event. One
// found as a member already (at start, or put there by someone else) is only
// reported, once: the entry may be meant for another disk of the same model
// and serial, and only its owner should remove it.
std::vector<Event> Watcher::RetireUsedSpares(const std::optional<Snapshot> &before,
                                             const Snapshot &snapshot) {
    std::vector<Event> events;
    SpareList list = Spares();
    std::vector<Spare> retired;
    for (const Spare &spare : list.spares) {
        for (const ControllerState &c : snapshot.controllers) {
            for (const DiskState &d : c.disks) {
                const ArrayState *a = c.ArrayOf(d.id);
                if (d.model != spare.model || d.serial != spare.serial || !a ||
                    a->state != kStateNormal) {
                    continue;
                }
                const ControllerState *was = before ? before->FindController(c.index) : nullptr;
                const DiskState *old = was ? was->FindDisk(d.id) : nullptr;
                const ArrayState *wasIn = old ? was->ArrayOf(d.id) : nullptr;
                const bool became = old && DiskIdentity(*old) == DiskIdentity(d) &&
                                    !(wasIn && wasIn->state == kStateNormal);
                Event e =
                    MakeEvent(snapshot.time, became ? "SpareRetired" : "SpareInUse", c.index, "");
                e.array = ToEventArray(*a);
                e.disk = ToEventDisk(d);
                if (became) {
                    retired.push_back(spare);
                    e.text = fmt::format("hot spare disk {} is now a member of array {} \"{}\" "
                                         "and no longer kept as a spare.",
                                         d.id, a->index, EscapeForDisplay(a->name));
                    events.push_back(e);
                } else if (std::find(inUseWarned_.begin(), inUseWarned_.end(), DiskIdentity(d)) ==
                           inUseWarned_.end()) {
                    inUseWarned_.push_back(DiskIdentity(d));
                    e.severity = Severity::Warning;
                    e.text = fmt::format("hot spare disk {} ({}, serial {}) is a member of array "
                                         "{} \"{}\": it is not used as a spare; `tkraid spare "
                                         "remove {}` drops the entry.",
                                         d.id, d.model, d.serial, a->index,
                                         EscapeForDisplay(a->name), d.id);
                    events.push_back(e);
                }
            }
        }
    }
    if (retired.empty()) {
        return events;
    }
    const auto used = [&](const Spare &s) {
        return std::any_of(retired.begin(), retired.end(), [&](const Spare &r) {
            return r.model == s.model && r.serial == s.serial;
        });
    };
    try {
        SpareList changed = ChangeSpares(settings_.configPath,
                                         [&](SpareList &now) { std::erase_if(now.spares, used); });
        changed.unusable = marks_;
        std::lock_guard lock(mutex_);
        spares_ = std::move(changed);
    } catch (const Failure &failure) {
        fmt::print(stderr,
                   "tkraid monitor: {} (a hot spare that has become a member is still listed)\n",
                   failure.what());
    }
    return events;
}

// The spares of the configuration file with the marks of those set aside.
// A file that cannot be read keeps the spares read before; its error is said
// once, not every round.
SpareList Watcher::ReadSpares(const Snapshot &snapshot) {
    SpareList spares = Spares();
    try {
        spares = LoadSpares(settings_.configPath);
        configError_.clear();
    } catch (const Failure &failure) {
        if (configError_ != failure.what()) {
            configError_ = failure.what();
            fmt::print(stderr, "tkraid monitor: {} (keeping the spares read before)\n",
                       configError_);
        }
    }
    if (!settings_.stateDir.empty()) {
        marks_ = LoadSpareMarks(SpareMarksPath(settings_.stateDir));
    }
    if (settings_.caring) {
        const std::vector<SpareMark> kept = MarksStillTrue(marks_, snapshot);
        if (kept.size() != marks_.size()) {
            marks_ = kept;
            KeepMarks({});
        }
    }
    spares.unusable = marks_;
    return spares;
}

// Adds marks and writes them where `spare list` and other watchers read them.
void Watcher::KeepMarks(const std::vector<SpareMark> &added) {
    for (const SpareMark &m : added) {
        marks_ = WithoutMark(marks_, m.model, m.serial);
        marks_.push_back(m);
    }
    if (settings_.stateDir.empty()) {
        return;
    }
    try {
        SaveSpareMarks(SpareMarksPath(settings_.stateDir), marks_);
    } catch (const Failure &failure) {
        fmt::print(stderr, "tkraid monitor: {}\n", failure.what());
    }
}

std::vector<Event> Watcher::Round() {
    std::vector<Event> events = ReapWork();
    Snapshot snapshot = ReadSnapshot();
    MarkBusy(snapshot);
    const std::optional<Snapshot> before = Latest();
    CarryTaskAges(before ? *before : Snapshot{}, snapshot);
    {
        SpareList spares = ReadSpares(snapshot);
        std::lock_guard lock(mutex_);
        spares_ = std::move(spares);
    }
    for (const Event &e :
         WithoutRepeats(DetectEvents(before, snapshot, {settings_.care.stalledAfter}))) {
        events.push_back(e);
    }
    const std::vector<Event> restarts = RestartQuestions(events);
    events.insert(events.end(), restarts.begin(), restarts.end());
    // The check's own report replaces the one the state change gave this round.
    for (const Event &e : ScheduledCheck(snapshot)) {
        std::erase_if(events, [&](const Event &x) {
            return x.name == e.name && x.controller == e.controller && x.array &&
                   x.array->id == e.array->id;
        });
        events.push_back(e);
    }
    CarePlanner::Plan plan;
    if (settings_.caring) {
        plan = planner_.MakePlan(snapshot, Spares(), outcomes_, checked_);
        events.insert(events.end(), plan.events.begin(), plan.events.end());
        for (const Event &e : RetireUsedSpares(before, snapshot)) {
            events.push_back(e);
        }
        if (!plan.unusable.empty()) {
            KeepMarks(plan.unusable);
            std::lock_guard lock(mutex_);
            spares_.unusable = marks_;
        }
    }
    outcomes_.clear();
    checked_.clear();
    for (const Event &e : events) {
        Deliver(e);
    }
    for (const CareAction &action : plan.actions) {
        CarryOut(action, snapshot);
    }
    // Kept as read: work started just now shows as busy from the next round on,
    // so that a stalled task that moves again reads as resumed.
    std::lock_guard lock(mutex_);
    latest_ = std::move(snapshot);
    return events;
}

void Watcher::StartCaring(const CareSettings &care) {
    settings_.caring = true;
    settings_.care = care;
    planner_ = CarePlanner(care);
    outcomes_.clear();
}

std::optional<Snapshot> Watcher::Latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::map<std::string, unsigned long> Watcher::EventCounts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

SpareList Watcher::Spares() const {
    std::lock_guard lock(mutex_);
    return spares_;
}

void Watcher::StopWork(double seconds) {
    for (Work &w : work_) {
        w.process->Stop();
    }
    for (Work &w : work_) {
        w.process->Wait(seconds);
        std::error_code ignored;
        std::filesystem::remove(w.errorFile, ignored);
    }
    work_.clear();
}

std::size_t Watcher::WorkRunning() const {
    return work_.size();
}

} // namespace tkraid
