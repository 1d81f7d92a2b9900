/*
 * Turns the difference between two snapshots of the controllers into a list of events, and
 * converts events to and from JSON and to a log line. detect_events drives one Detector per
 * comparison: vanished controllers come first, then for each present controller its own events,
 * its disks and its arrays. Nothing is remembered between calls. What was known before is read
 * from the earlier snapshot alone, so a degraded array or a stalled task is not reported again in
 * the rounds where it lasts.
 */
#include "events.h"

#include <array>
#include <cmath>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "format.h"

namespace tkraid {

namespace {} // namespace

// Forms event names such as Rebuild40 or RebuildFinished. Any kind but 1, 2 and 3 counts as a
// resync, so callers rule out 0, no task, beforehand.
const char *task_prefix(unsigned kind) {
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

std::string array_label(const ArrayState &a) {
    return fmt::format("array {} \"{}\"", a.index, a.name);
}

// Without a serial the comma goes too, giving `disk 2 (MODEL)`.
std::string disk_label(const DiskState &d) {
    return fmt::format("disk {} ({}{}{})", d.id, d.model, d.serial.empty() ? "" : ", serial ",
                       d.serial);
}

// Collects the events of one comparison. It keeps references to the later snapshot, the options
// and the output list, which must outlive it; of the earlier snapshot it keeps only the time,
// needed to judge whether a task had already stalled then.
class Detector {
public:
    Detector(double beforeTime, const Snapshot &after, const DetectOptions &options,
             std::vector<Event> &out)
        : beforeTime_(beforeTime), after_(after), options_(options), out_(out) {}

    void controller_appeared(const ControllerState &c) {
        add("ControllerAppeared", Severity::info, c.index,
            fmt::format("controller {} appeared with {} disks and {} arrays.", c.index,
                        c.disks.size(), c.arrays.size()));
    }
    void controller_disappeared(const ControllerState &c) {
        add("ControllerDisappeared", Severity::critical, c.index,
            fmt::format("controller {} no longer answers.", c.index));
    }
    void bus(const ControllerState &c) {
        if (c.busChanged) {
            add("BusChanged", Severity::info, c.index,
                fmt::format("the disks on controller {} changed.", c.index));
        }
    }

    // What needs attention without an earlier round to compare with.
    void attention(const ControllerState &c) {
        for (const ArrayState &a : c.arrays) {
            state_entered(c.index, a);
        }
    }

    void disks(const ControllerState &before, const ControllerState &after);
    void arrays(const ControllerState &before, const ControllerState &after);

private:
    // The returned reference points into the output list and holds only until the next add, which
    // may move the events. Callers use it at once to attach an array or a disk.
    Event &add(const char *name, Severity severity, int controller, std::string text) {
        out_.push_back(make_event(after_.time, name, controller, std::move(text)));
        out_.back().severity = severity;
        return out_.back();
    }
    Event &add_array(const char *name, Severity severity, int controller, const ArrayState &a,
                     const std::string &what) {
        Event &e = add(name, severity, controller, array_label(a) + " " + what);
        e.array = event_array(a);
        return e;
    }
    void state_entered(int controller, const ArrayState &a);
    void state_changed(int controller, const ArrayState &was, const ArrayState &now);
    void task_changed(int controller, const ArrayState &was, const ArrayState &now);
    void milestones(int controller, const ArrayState &a, std::uint32_t from, std::uint32_t to);

    double beforeTime_;
    const Snapshot &after_;
    const DetectOptions &options_;
    std::vector<Event> &out_;
};

void Detector::state_entered(int controller, const ArrayState &a) {
    // Only these two states raise an event on entry; the return to normal belongs to
    // state_changed.
    if (a.state == kStateCritical) {
        add_array(
            "DegradedArray", Severity::critical, controller, a,
            fmt::format("is degraded: {} of {} members missing.", a.missing(), a.members.size()));
    } else if (a.state == kStateNeedsResync) {
        add_array("ArrayNeedsResync", Severity::warning, controller, a,
                  "needs a resync: its mirror copies may differ.");
    }
}

void Detector::state_changed(int controller, const ArrayState &was, const ArrayState &now) {
    // A further member lost while the array is critical changes no state, so it shows only in the
    // disk events.
    if (was.state == now.state) {
        return;
    }
    if (now.state == kStateNormal) {
        add_array("ArrayNormal", Severity::info, controller, now, "is normal again.");
    } else {
        state_entered(controller, now);
    }
}

void Detector::milestones(int controller, const ArrayState &a, std::uint32_t from,
                          std::uint32_t to) {
    for (std::uint32_t mark : {20u, 40u, 60u, 80u}) {
        // The lower end is excluded and the upper included, so a rising percentage passes each
        // mark once: 35 to 62 gives 40 and 60, and the next round starts from 62. A falling one
        // gives none.
        if (from < mark && mark <= to) {
            const std::string name = fmt::format("{}{}", task_prefix(a.task->kind), mark);
            add_array(name.c_str(), Severity::info, controller, a,
                      fmt::format("{}: {}% done.", task_word(a.task->kind), mark));
        }
    }
}

void Detector::task_changed(int controller, const ArrayState &was, const ArrayState &now) {
    // With 0 for no task, a start, an end and a change of kind all show as before != after.
    const unsigned before = was.task ? was.task->kind : 0;
    const unsigned after = now.task ? now.task->kind : 0;
    // A task that ended or gave way to another counts as finished, except on a critical array,
    // where its end did not bring the array back.
    if (before != 0 && before != after && now.state != kStateCritical) {
        const std::string name = fmt::format("{}Finished", task_prefix(before));
        add_array(name.c_str(), Severity::info, controller, now,
                  fmt::format("finished {}.", task_word(before)));
    }
    if (after == 0) {
        return;
    }
    // A task without a percentage counts as 0%, which reaches no mark.
    const std::uint32_t percent = now.task->percent.value_or(0);
    if (before != after) {
        const std::string name = fmt::format("{}Started", task_prefix(after));
        add_array(name.c_str(), Severity::info, controller, now,
                  fmt::format("started {}.", task_word(after)));
        // A task first seen at 45% gets its Started event and then marks 20 and 40 in the same
        // round.
        milestones(controller, now, 0, percent);
        return;
    }
    milestones(controller, now, was.task->percent.value_or(0), percent);
    // Each snapshot is judged at its own time, which limits the warning to the round that crosses
    // the limit. With a limit of 60 s and no movement since 100, a snapshot at 150 is not stalled
    // and one at 165 is; the next round begins as stalled and stays quiet.
    const bool stalledBefore = task_stalled(was, beforeTime_, options_.stalledAfter);
    const bool stalledNow = task_stalled(now, after_.time, options_.stalledAfter);
    const bool moved =
        was.task->position != now.task->position || was.task->position2 != now.task->position2;
    if (!stalledBefore && stalledNow) {
        add_array("TaskStalled", Severity::warning, controller, now,
                  fmt::format("has stopped {} at {}%: nothing moved for {:.0f} s and no process "
                              "works on it.",
                              task_word(after), percent, options_.stalledAfter));
    } else if (stalledBefore && moved) {
        add_array("TaskResumed", Severity::info, controller, now,
                  fmt::format("is {} again ({}%).", task_word(after), percent));
    }
}

void Detector::arrays(const ControllerState &before, const ControllerState &after) {
    // Arrays are paired by arrayId, so a changed index or name alone is no event.
    for (const ArrayState &was : before.arrays) {
        if (!after.find_array(was.arrayId)) {
            add_array("ArrayRemoved", Severity::info, after.index, was, "was removed.");
        }
    }
    for (const ArrayState &now : after.arrays) {
        const ArrayState *was = before.find_array(now.arrayId);
        if (!was) {
            add_array("NewArray", Severity::info, after.index, now,
                      fmt::format("appeared: {}, {}.", level_word(now.raidType),
                                  human_size(now.sizeSectors)));
            continue;
        }
        // The task goes first, so a completed rebuild reads as RebuildFinished and then
        // ArrayNormal.
        task_changed(after.index, *was, now);
        state_changed(after.index, *was, now);
    }
}

void Detector::disks(const ControllerState &before, const ControllerState &after) {
    // Disks are paired by identity, and ids are used only within their own snapshot: d.id with the
    // earlier arrays, it->second->id with the later ones.
    std::map<std::string, const DiskState *> now;
    for (const DiskState &d : after.disks) {
        now[disk_identity(d)] = &d;
    }
    std::map<std::string, const DiskState *> was;
    for (const DiskState &d : before.disks) {
        was[disk_identity(d)] = &d;
    }
    for (const DiskState &d : before.disks) {
        const auto it = now.find(disk_identity(d));
        const ArrayState *array = before.array_of(d.id);
        Event *e = nullptr;
        if (it == now.end()) {
            // Losing a disk that belonged to an array is critical; losing an unused one is only
            // information.
            e = &add("DiskRemoved", array ? Severity::critical : Severity::info, after.index,
                     disk_label(d) + " was removed.");
        } else if (array) {
            const ArrayState *still = after.find_array(array->arrayId);
            // A disk that is still present counts as failed only if its array still exists, no
            // longer has it and misses more members than before, say 1 instead of 0.
            if (still && !still->has_member(it->second->id) &&
                still->missing() > array->missing()) {
                e = &add("DiskFailed", Severity::critical, after.index,
                         fmt::format("{} failed and left {}.", disk_label(*it->second),
                                     array_label(*array)));
            }
        }
        if (!e) {
            continue;
        }
        // The event carries the disk and array as the earlier snapshot had them, when they still
        // belonged together.
        e->disk = event_disk(d);
        if (array) {
            e->array = event_array(*array);
        }
    }
    for (const DiskState &d : after.disks) {
        if (!was.count(disk_identity(d))) {
            add("DiskAdded", Severity::info, after.index,
                fmt::format("{} was added: {}.", disk_label(d), human_size(d.capacitySectors)))
                .disk = event_disk(d);
        }
    }
}

} // namespace

bool task_stalled(const ArrayState &array, double now, double stalledAfter) {
    // Reaching the limit exactly already counts. A busy array is never stalled, however long its
    // position stands still.
    return array.task && !array.busy && now - array.task->unchangedSince >= stalledAfter;
}

std::vector<Event> detect_events(const std::optional<Snapshot> &before, const Snapshot &after,
                                 const DetectOptions &options) {
    std::vector<Event> out;
    // Without an earlier snapshot the time is only a filler, since the task comparison that uses
    // it needs an old controller.
    Detector detect(before ? before->time : after.time, after, options, out);
    if (before) {
        for (const ControllerState &c : before->controllers) {
            if (!after.find_controller(c.index)) {
                detect.controller_disappeared(c);
            }
        }
    }
    for (const ControllerState &c : after.controllers) {
        const ControllerState *old = before ? before->find_controller(c.index) : nullptr;
        // In the first round the controllers are the starting point; only later arrivals are
        // announced.
        if (before && !old) {
            detect.controller_appeared(c);
        }
        detect.bus(c);
        if (!old) {
            detect.attention(c);
            continue;
        }
        // Disks come before arrays, so a DiskFailed precedes the DegradedArray that goes with it.
        detect.disks(*old, c);
        detect.arrays(*old, c);
    }
    return out;
}

EventArray event_array(const ArrayState &array) {
    return EventArray{array.index, array.arrayId, array.name};
}

EventDisk event_disk(const DiskState &disk) {
    return EventDisk{disk.id, disk.model, disk.serial};
}

Event make_event(double time, std::string name, int controller, std::string text) {
    // Severity keeps the default of Event; a caller that needs another sets it afterwards, as
    // Detector::add does.
    Event e;
    e.time = time;
    e.name = std::move(name);
    e.controller = controller;
    e.text = std::move(text);
    return e;
}

const char *severity_word(Severity severity) {
    switch (severity) {
    case Severity::critical:
        return "critical";
    case Severity::warning:
        return "warning";
    default:
        return "info";
    }
}

std::optional<Severity> parse_severity(const std::string &word) {
    // Comparing with severity_word's own output keeps the two in step. Case matters, and an
    // unknown word gives nullopt.
    for (Severity s : {Severity::info, Severity::warning, Severity::critical}) {
        if (word == severity_word(s)) {
            return s;
        }
    }
    return std::nullopt;
}

std::string iso_time(double seconds) {
    // floor, unlike a plain cast, keeps the fraction from going negative before 1970: -0.25 splits
    // into -1 and 0.75.
    const double whole = std::floor(seconds);
    const auto t = static_cast<std::time_t>(whole);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    // Milliseconds are cut, not rounded. The cap covers a subtraction that itself rounds up to 1,
    // which would print four digits.
    const int millis = std::min(999, static_cast<int>((seconds - whole) * 1000));
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

nlohmann::ordered_json to_json(const Event &e) {
    using Json = nlohmann::ordered_json;
    // The controller, array and disk keys are written as null when there is no value, because
    // event_from_json reads them with at() and needs them present. It takes the time from
    // unix_time, not from the text form.
    Json line{{"schema", 1},
              {"time", iso_time(e.time)},
              {"unix_time", e.time},
              {"event", e.name},
              {"severity", severity_word(e.severity)},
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

Event event_from_json(const nlohmann::json &line) {
    // at() throws on a missing key and get() on a wrong type, so a malformed line gives no
    // half-filled event.
    Event e;
    e.time = line.at("unix_time").get<double>();
    e.name = line.at("event").get<std::string>();
    // An unknown severity word is read as info instead of failing the line.
    e.severity = parse_severity(line.at("severity").get<std::string>()).value_or(Severity::info);
    // Reverses the null of to_json; any negative controller therefore comes back as -1.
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

std::string event_line(const Event &e) {
    // An event without a controller leaves this part out. Otherwise a line reads
    // `1970-01-01T00:00:01.250Z BusChanged controller 0: the disks on controller 0 changed.`
    const std::string where = e.controller < 0 ? "" : fmt::format(" controller {}", e.controller);
    return fmt::format("{} {}{}: {}", iso_time(e.time), e.name, where, e.text);
}

} // namespace tkraid
