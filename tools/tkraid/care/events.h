// What the watch loop reports: events found by comparing two snapshots, their
// texts, and their form in the event log (one JSON object per line).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "snapshot.h"

namespace tkraid {

enum class Severity { Info, Warning, Critical };

struct EventArray {
    std::size_t index = 0;
    unsigned id = 0;
    std::string name;
};

struct EventDisk {
    unsigned id = 0;
    std::string model;
    std::string serial;
};

struct Event {
    double time = 0;  // seconds since the epoch
    std::string name; // "DegradedArray", "Rebuild40", ...
    Severity severity = Severity::Info;
    int controller = -1; // -1: not about one controller
    std::optional<EventArray> array;
    std::optional<EventDisk> disk;
    std::string text; // a sentence for a person
};

struct DetectOptions {
    double stalledAfter = 30; // seconds a task's position may stand still with nobody working
};

// The events between two rounds. Without an earlier round (the first one),
// only what needs attention already: degraded arrays and arrays that need a
// resync. Events keep the order: controllers, disks, arrays.
std::vector<Event> DetectEvents(const std::optional<Snapshot> &before, const Snapshot &after,
                                const DetectOptions &options = {});

// The word that starts a task kind's events: "Rebuild" (Rebuild20,
// RebuildFinished), "Migration", "Initialisation", "Resync".
const char *TaskPrefix(unsigned kind);

// True when a task counts as stalled in this snapshot: its positions have not
// moved for `stalledAfter` seconds and no process works on the array.
bool TaskStalled(const ArrayState &array, double now, double stalledAfter);

// The progress marks reported once each while a task runs: Rebuild20 ... Rebuild80.
inline constexpr unsigned kMilestones[] = {20, 40, 60, 80};

// Builders for the events that the watch loop raises itself.
EventArray ToEventArray(const ArrayState &array);
EventDisk ToEventDisk(const DiskState &disk);
Event MakeEvent(double time, std::string name, int controller, std::string text);
// "Rebuild40": the task of `kind` on `array` has passed `mark` percent.
Event MilestoneEvent(double time, int controller, const EventArray &array, unsigned kind,
                     unsigned mark);

const char *SeverityWord(Severity severity);
std::optional<Severity> ParseSeverity(const std::string &word);

// "2026-12-23T23:59:01.250Z"
std::string IsoTime(double seconds);

// The event log's line (schema in docs/TKRAID.md) and back. from_json throws
// nlohmann::json::exception on a line that is not an event.
nlohmann::ordered_json ToJson(const Event &event);
Event EventFromJson(const nlohmann::json &line);

// "DegradedArray 0 \"mirror\": ..." as one line for a person.
std::string EventLine(const Event &event);

} // namespace tkraid
