/*
 * Compares two snapshots of the controllers and turns the differences into events, then converts
 * events to and from JSON and to text. DetectEvents() pairs up the controllers and drives a
 * Detector, which pairs disks by identity and arrays by id and appends what it finds to one shared
 * vector. Most checks report a change between the two rounds rather than a condition, so a state
 * that lasts is not repeated each round. The order of the calls is the order in which the events
 * are delivered to the reader of that vector.
 */
#include "events.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <map>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "TKRaidAPI.h"
#include "format.h"

namespace tkraid {

// The first part of task event names, such as "Rebuild" in "RebuildStarted". Any kind other than 1
// to 3 counts as a resync.
const char *TaskPrefix(unsigned kind) {
    switch (kind) {
    case 1:
        return "Migration";
    case 2:
        return "Initialisation";
    case 3:
        return "Rebuild";
    default:
        return "Resync";
    }
}

namespace {

std::string ArrayLabel(const ArrayState &a) {
    return fmt::format("array {} \"{}\"", a.index, EscapeForDisplay(a.name));
}

std::string DiskLabel(const DiskState &d) {
    return fmt::format("disk {} ({}{}{})", d.id, d.model, d.serial.empty() ? "" : ", serial ",
                       d.serial);
}

// Lives for one DetectEvents() call: it holds references to the later snapshot, the options and
// the output vector, which must all outlive it. Events about something that is gone are built from
// the earlier snapshot's records, passed in as arguments.
class Detector {
public:
    Detector(double beforeTime, const Snapshot &after, const DetectOptions &options,
             std::vector<Event> &out)
        : beforeTime_(beforeTime), after_(after), options_(options), out_(out) {}

    void ControllerAppeared(const ControllerState &c) {
        Add("ControllerAppeared", Severity::Info, c.index,
            fmt::format("controller {} appeared with {} disks and {} arrays.", c.index,
                        c.disks.size(), c.arrays.size()));
    }
    void ControllerDisappeared(const ControllerState &c) {
        Add("ControllerDisappeared", Severity::Critical, c.index,
            fmt::format("controller {} no longer answers.", c.index));
    }
    void Bus(const ControllerState &c) {
        if (c.busChanged) {
            Add("BusChanged", Severity::Info, c.index,
                fmt::format("the disks on controller {} changed.", c.index));
        }
    }

    // What needs attention without an earlier round to compare with.
    void Attention(const ControllerState &c) {
        for (const ArrayState &a : c.arrays) {
            StateEntered(c.index, a);
        }
    }

    void Disks(const ControllerState &before, const ControllerState &after);
    void Arrays(const ControllerState &before, const ControllerState &after);

private:
    // The returned reference points into out_ and is good only until the next event is added,
    // which may move the vector's storage. Callers fill in the array or disk at once.
    Event &Add(const char *name, Severity severity, int controller, std::string text) {
        out_.push_back(MakeEvent(after_.time, name, controller, std::move(text)));
        out_.back().severity = severity;
        return out_.back();
    }
    Event &AddArray(const char *name, Severity severity, int controller, const ArrayState &a,
                    const std::string &what) {
        Event &e = Add(name, severity, controller, ArrayLabel(a) + " " + what);
        e.array = ToEventArray(a);
        return e;
    }
    void StateEntered(int controller, const ArrayState &a);
    void MembersStale(const ControllerState &c, const ArrayState &was, const ArrayState &now);
    void StateChanged(int controller, const ArrayState &was, const ArrayState &now);
    void TaskChanged(int controller, const ArrayState &was, const ArrayState &now);
    // "RebuildStarted", "ResyncFinished", ...: a rebuild names the disk it writes.
    void TaskEdge(int controller, const ArrayState &was, const ArrayState &now, unsigned kind,
                  bool started);
    void Milestones(int controller, const ArrayState &a, unsigned kind, std::uint32_t from,
                    std::uint32_t to);

    double beforeTime_;
    const Snapshot &after_;
    const DetectOptions &options_;
    std::vector<Event> &out_;
};

// Reports the condition an array is in now, whether it has just changed or is seen for the first
// time. Failed is tested first because a failed array can still carry the critical state and would
// otherwise be announced as merely degraded. An array that matches none of the three cases gives
// no event.
void Detector::StateEntered(int controller, const ArrayState &a) {
    if (a.health.health == Health::Failed) {
        AddArray("ArrayFailed", Severity::Critical, controller, a,
                 fmt::format("has failed ({}): {}.", a.health.why, FailedAdvice(a.health)));
    } else if (a.state == kStateCritical) {
        // Without a reason from the health check the text falls back to counts, such as "1 of 4
        // members missing".
        AddArray("DegradedArray", Severity::Critical, controller, a,
                 fmt::format("is degraded: {}.", a.health.why.empty()
                                                     ? fmt::format("{} of {} members missing",
                                                                   a.Missing(), a.members.size())
                                                     : a.health.why));
    } else if (a.state == kStateNeedsResync) {
        AddArray("ArrayNeedsResync", Severity::Warning, controller, a,
                 "needs a resync: its mirror copies may differ.");
    }
}

void Detector::StateChanged(int controller, const ArrayState &was, const ArrayState &now) {
    if (was.state == now.state) {
        // A degraded array that loses one more member may keep its state.
        if (now.health.health == Health::Failed && was.health.health != Health::Failed) {
            StateEntered(controller, now);
        }
        return;
    }
    // A change to normal is good news and is said here; any other new state goes through
    // StateEntered(), so critical to needs-resync gives ArrayNeedsResync and not ArrayNormal.
    if (now.state == kStateNormal) {
        AddArray("ArrayNormal", Severity::Info, controller, now, "is normal again.");
    } else {
        StateEntered(controller, now);
    }
}

void Detector::Milestones(int controller, const ArrayState &a, unsigned kind, std::uint32_t from,
                          std::uint32_t to) {
    for (unsigned mark : kMilestones) {
        // `from` is excluded and `to` included, so a mark is reported in the round that reaches it
        // and not again in the next. If there were a mark at 40, going from 35 to 40 would report
        // it and 40 to 45 would not. A jump can pass several marks and gives one event for each; a
        // percentage that falls gives none.
        if (from < mark && mark <= to) {
            out_.push_back(MilestoneEvent(after_.time, controller, ToEventArray(a), kind, mark));
        }
    }
}

// The disk a rebuild writes: the member it brings up to date, which stays
// out of date while it runs, or else the member that joined with it.
std::optional<unsigned> RebuildTarget(const ArrayState &was, const ArrayState &now) {
    // With several stale members the first one listed is taken.
    if (!now.stale.empty()) {
        return now.stale.front();
    }
    // For a rebuild that has ended: a disk that was stale before, is no longer, and is still a
    // member.
    for (unsigned disk : was.stale) {
        if (now.HasMember(disk)) {
            return disk;
        }
    }
    // Negative entries stand for no disk and are skipped. If neither round has stale members and
    // the list goes from 0, -1, 2 to 0, 3, 2, the answer is disk 3.
    for (int disk : now.members) {
        if (disk >= 0 && !was.HasMember(static_cast<unsigned>(disk))) {
            return static_cast<unsigned>(disk);
        }
    }
    return std::nullopt;
}

// Builds the event for the start or the end of a task. Only a rebuild has its target looked up, by
// comparing the members of both rounds.
void Detector::TaskEdge(int controller, const ArrayState &was, const ArrayState &now, unsigned kind,
                        bool started) {
    const std::string name =
        fmt::format("{}{}", TaskPrefix(kind), started ? "Started" : "Finished");
    const ControllerState *c = after_.FindController(controller);
    const std::optional<unsigned> target =
        kind == TKRAID_TASK_REBUILD ? RebuildTarget(was, now) : std::nullopt;
    // The target's number may be known while the controller no longer lists the disk. The text
    // then says just "disk N" and the event carries no disk record.
    const DiskState *disk = c && target ? c->FindDisk(*target) : nullptr;
    std::string what = fmt::format("{} {}", started ? "started" : "finished", TaskWord(kind));
    if (target) {
        what += fmt::format(" onto {}", disk ? DiskLabel(*disk) : fmt::format("disk {}", *target));
    }
    Event &e = AddArray(name.c_str(), Severity::Info, controller, now, what + ".");
    if (disk) {
        e.disk = ToEventDisk(*disk);
    }
}

// Follows an array's task from one round to the next, with 0 meaning no task. A changed kind ends
// the old task and starts the new one, so both can be reported in one call; the same kind in both
// rounds is taken as the same task, checked for marks, stalling and resuming.
void Detector::TaskChanged(int controller, const ArrayState &was, const ArrayState &now) {
    const unsigned before = was.task ? was.task->kind : 0;
    const unsigned after = now.task ? now.task->kind : 0;
    // A task that vanishes while the array is critical is not called finished, since a rebuild
    // that gave up leaves the array degraded.
    if (before != 0 && before != after && now.state != kStateCritical) {
        // Done between two rounds: the marks it passed since the last one, once.
        Milestones(controller, now, before, was.task->percent.value_or(0), 100);
        TaskEdge(controller, was, now, before, false);
    }
    if (after == 0) {
        return;
    }
    const std::uint32_t percent = now.task->percent.value_or(0);
    if (before != after) {
        TaskEdge(controller, was, now, after, true);
        // Counted from 0, so a task first seen at 30% also reports the marks it has already
        // passed.
        Milestones(controller, now, after, 0, percent);
        return;
    }
    // Both rounds have a task from here on, as the kinds are equal and not 0, so was.task can be
    // read without a test.
    Milestones(controller, now, after, was.task->percent.value_or(0), percent);
    // Each round is judged by its own time, so the stall is reported once, when it crosses the
    // limit. With a limit of 600 s and no movement since 1000, rounds at 1590 and 1605 give 590
    // and 605 s: the second reports the stall. A round at 1620 finds it stalled both times and
    // stays silent.
    const bool stalledBefore = TaskStalled(was, beforeTime_, options_.stalledAfter);
    const bool stalledNow = TaskStalled(now, after_.time, options_.stalledAfter);
    const bool moved =
        was.task->position != now.task->position || was.task->position2 != now.task->position2;
    if (!stalledBefore && stalledNow) {
        AddArray("TaskStalled", Severity::Warning, controller, now,
                 fmt::format("has stopped {} at {}%: nothing moved for {:.0f} s and no process "
                             "works on it.",
                             TaskWord(after), percent, options_.stalledAfter));
    } else if (stalledBefore && moved) {
        // Needs a changed position: a process that has merely taken up the task does not count as
        // progress.
        AddArray("TaskResumed", Severity::Info, controller, now,
                 fmt::format("is {} again ({}%).", TaskWord(after), percent));
    }
}

void Detector::Arrays(const ControllerState &before, const ControllerState &after) {
    for (const ArrayState &was : before.arrays) {
        // Arrays are matched by their id, not by their index, so one that merely moved in the list
        // is neither removed nor new.
        if (!after.FindArray(was.arrayId)) {
            AddArray("ArrayRemoved", Severity::Info, after.index, was, "was removed.");
        }
    }
    for (const ArrayState &now : after.arrays) {
        const ArrayState *was = before.FindArray(now.arrayId);
        if (!was) {
            AddArray("NewArray", Severity::Info, after.index, now,
                     fmt::format("appeared: {}, {}.", LevelWord(now.raidType),
                                 HumanSize(now.sizeSectors)));
            continue;
        }
        // The task comes before the state, so a rebuild that ends is reported as finished before
        // the array is reported as normal.
        TaskChanged(after.index, *was, now);
        StateChanged(after.index, *was, now);
        MembersStale(after, *was, now);
    }
}

// A member that is back, or still there, but out of date: the array stays
// degraded without a change of its state, so this is said on its own.
void Detector::MembersStale(const ControllerState &c, const ArrayState &was,
                            const ArrayState &now) {
    if (now.task) {
        return; // the disk a rebuild or resync writes is out of date until it ends
    }
    for (unsigned disk : now.stale) {
        // Already stale in the earlier round, so not news.
        if (std::find(was.stale.begin(), was.stale.end(), disk) != was.stale.end()) {
            continue;
        }
        const DiskState *d = c.FindDisk(disk);
        Event &e =
            AddArray("MemberStale", Severity::Warning, c.index, now,
                     fmt::format("has {} as a stale member: it holds out-of-date data "
                                 "until it is resynchronised or rebuilt ({}).",
                                 d ? DiskLabel(*d) : fmt::format("disk {}", disk), now.health.why));
        if (d) {
            e.disk = ToEventDisk(*d);
        }
    }
}

// Compares the disks of one controller by identity instead of id, so a disk that came back under
// another number is neither removed nor added. Array membership is still looked up by id, each
// time with the id from the same round as the array.
void Detector::Disks(const ControllerState &before, const ControllerState &after) {
    std::map<std::string, const DiskState *> now;
    for (const DiskState &d : after.disks) {
        now[DiskIdentity(d)] = &d;
    }
    std::map<std::string, const DiskState *> was;
    for (const DiskState &d : before.disks) {
        was[DiskIdentity(d)] = &d;
    }
    for (const DiskState &d : before.disks) {
        const auto it = now.find(DiskIdentity(d));
        const ArrayState *array = before.ArrayOf(d.id);
        // Points into the output vector. At most one event is added per disk, and it is completed
        // before the loop goes on.
        Event *e = nullptr;
        if (it == now.end()) {
            // Losing a disk that belonged to an array is critical; losing one that belonged to
            // none is only information.
            e = &Add("DiskRemoved", array ? Severity::Critical : Severity::Info, after.index,
                     array
                         ? fmt::format("{} was removed from {}.", DiskLabel(d), ArrayLabel(*array))
                         : DiskLabel(d) + " was removed.");
        } else if (array) {
            const ArrayState *still = after.FindArray(array->arrayId);
            // The disk still answers, so leaving the array counts as a failure only if the array
            // now misses more members than before. Going from 0 to 1 missing reports it; a disk
            // swapped for another, with 0 missing in both rounds, does not. If the array itself is
            // gone, Arrays() reports that instead.
            if (still && !still->HasMember(it->second->id) && still->Missing() > array->Missing()) {
                e = &Add("DiskFailed", Severity::Critical, after.index,
                         fmt::format("{} failed and left {}.", DiskLabel(*it->second),
                                     ArrayLabel(*array)));
            }
        }
        if (!e) {
            continue;
        }
        // Taken from the earlier round, when the disk was still present and in its array, so the
        // event tells where it belonged.
        e->disk = ToEventDisk(d);
        if (array) {
            e->array = ToEventArray(*array);
        }
    }
    for (const DiskState &d : after.disks) {
        if (!was.count(DiskIdentity(d))) {
            Add("DiskAdded", Severity::Info, after.index,
                fmt::format("{} was added: {}.", DiskLabel(d), HumanSize(d.capacitySectors)))
                .disk = ToEventDisk(d);
        }
    }
}

} // namespace

bool TaskStalled(const ArrayState &array, double now, double stalledAfter) {
    // A task that a process works on is never stalled, however long its position stands still.
    // Reaching the limit exactly counts as stalled.
    return array.task && !array.busy && now - array.task->unchangedSince >= stalledAfter;
}

// Returns the events between two rounds. Without an earlier snapshot nothing can have changed, so
// the first round yields only bus changes and arrays that already need attention.
std::vector<Event> DetectEvents(const std::optional<Snapshot> &before, const Snapshot &after,
                                const DetectOptions &options) {
    std::vector<Event> out;
    Detector detect(before ? before->time : after.time, after, options, out);
    if (before) {
        for (const ControllerState &c : before->controllers) {
            if (!after.FindController(c.index)) {
                // One event stands for the whole controller: its disks and arrays are not reported
                // one by one.
                detect.ControllerDisappeared(c);
            }
        }
    }
    for (const ControllerState &c : after.controllers) {
        const ControllerState *old = before ? before->FindController(c.index) : nullptr;
        if (before && !old) {
            detect.ControllerAppeared(c);
        }
        detect.Bus(c);
        if (!old) {
            // Also covers a controller that has just appeared, so an array that is already
            // degraded on it is not missed.
            detect.Attention(c);
            continue;
        }
        // Disks go first, so that the lost disk is reported ahead of the degraded array it causes.
        detect.Disks(*old, c);
        detect.Arrays(*old, c);
    }
    return out;
}

EventArray ToEventArray(const ArrayState &array) {
    return EventArray{array.index, array.arrayId, array.name};
}

EventDisk ToEventDisk(const DiskState &disk) {
    return EventDisk{disk.id, disk.model, disk.serial};
}

Event MilestoneEvent(double time, int controller, const EventArray &array, unsigned kind,
                     unsigned mark) {
    // The mark is part of the name: kind 3 at mark 40 would give "Rebuild40".
    Event e = MakeEvent(time, fmt::format("{}{}", TaskPrefix(kind), mark), controller,
                        fmt::format("array {} \"{}\" {}: {}% done.", array.index, array.name,
                                    TaskWord(kind), mark));
    e.array = array;
    return e;
}

// Fills the common fields; the severity, array and disk keep their defaults until the caller sets
// them. A negative controller means that the event is about none.
Event MakeEvent(double time, std::string name, int controller, std::string text) {
    Event e;
    e.time = time;
    e.name = std::move(name);
    e.controller = controller;
    e.text = std::move(text);
    return e;
}

const char *SeverityWord(Severity severity) {
    switch (severity) {
    case Severity::Critical:
        return "critical";
    case Severity::Warning:
        return "warning";
    default:
        return "info";
    }
}

std::optional<Severity> ParseSeverity(const std::string &word) {
    // Goes through SeverityWord(), so both directions share one spelling. A new severity has to be
    // added to this list as well as to the switch there. The match is exact, including case.
    for (Severity s : {Severity::Info, Severity::Warning, Severity::Critical}) {
        if (word == SeverityWord(s)) {
            return s;
        }
    }
    return std::nullopt;
}

std::string IsoTime(double seconds) {
    // Rounds down, also below zero, so that the fraction is not negative: -0.5 becomes second -1
    // plus 500 ms, which is 23:59:59.500 on the day before the epoch.
    const double whole = std::floor(seconds);
    const auto t = static_cast<std::time_t>(whole);
    const std::tm utc = fmt::gmtime(t); // the thread-safe form of each system
    // Cut off, not rounded: 1.9996 gives .999. The cap is for fractions that come out as a full
    // second in floating point: for -1e-20, `seconds - whole` is 1.0 and would print as 1000.
    const int millis = std::min(999, static_cast<int>((seconds - whole) * 1000));
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

nlohmann::ordered_json ToJson(const Event &e) {
    using Json = nlohmann::ordered_json;
    // Every key is written even when there is no value, with null for a missing controller, array
    // or disk, because EventFromJson() looks each of those up with at(), which throws for an
    // absent key. "unix_time" is the number that is read back; "time" is the same moment for
    // people.
    Json line{{"schema", 1},
              {"time", IsoTime(e.time)},
              {"unix_time", e.time},
              {"event", e.name},
              {"severity", SeverityWord(e.severity)},
              {"controller", e.controller < 0 ? Json() : Json(e.controller)},
              {"array", nullptr},
              {"disk", nullptr},
              {"text", e.text}};
    if (e.array) {
        line["array"] =
            Json{{"index", e.array->index}, {"id", e.array->id}, {"name", e.array->name}};
    }
    if (e.disk) {
        line["disk"] =
            Json{{"id", e.disk->id}, {"model", e.disk->model}, {"serial", e.disk->serial}};
    }
    return line;
}

// The reverse of ToJson(). A missing key or a wrong type throws a JSON exception, which
// ReadEvents() turns into a damaged line.
Event EventFromJson(const nlohmann::json &line) {
    Event e;
    e.time = line.at("unix_time").get<double>();
    e.name = line.at("event").get<std::string>();
    // An unknown severity word is read as info, so the event itself is not lost.
    e.severity = ParseSeverity(line.at("severity").get<std::string>()).value_or(Severity::Info);
    e.controller = line.at("controller").is_null() ? -1 : line.at("controller").get<int>();
    if (const auto &a = line.at("array"); !a.is_null()) {
        e.array = EventArray{a.at("index").get<std::size_t>(), a.at("id").get<unsigned>(),
                             a.at("name").get<std::string>()};
    }
    if (const auto &d = line.at("disk"); !d.is_null()) {
        e.disk = EventDisk{d.at("id").get<unsigned>(), d.at("model").get<std::string>(),
                           d.at("serial").get<std::string>()};
    }
    e.text = line.at("text").get<std::string>();
    return e;
}

std::string EventLine(const Event &e) {
    // Controller 0 is a real one, so only a negative number leaves the part out.
    const std::string where = e.controller < 0 ? "" : fmt::format(" controller {}", e.controller);
    return fmt::format("{} {}{}: {}", IsoTime(e.time), e.name, where, e.text);
}

} // namespace tkraid
