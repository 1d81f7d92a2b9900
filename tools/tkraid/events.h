// What the watch loop reports: events found by comparing two snapshots, their
// texts, and their form in the event log (one JSON object per line).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "snapshot.h"

namespace tkraid {

enum class Severity { info, warning, critical };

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
    Severity severity = Severity::info;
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
std::vector<Event> detect_events(const std::optional<Snapshot> &before, const Snapshot &after,
                                 const DetectOptions &options = {});

// The word that starts a task kind's events: "Rebuild" (Rebuild20,
// RebuildFinished), "Migration", "Initialisation", "Resync".
const char *task_prefix(unsigned kind);

// True when a task counts as stalled in this snapshot: its positions have not
// moved for `stalledAfter` seconds and no process works on the array.
bool task_stalled(const ArrayState &array, double now, double stalledAfter);

// Builders for the events that the watch loop raises itself.
EventArray event_array(const ArrayState &array);
EventDisk event_disk(const DiskState &disk);
Event make_event(double time, std::string name, int controller, std::string text);

const char *severity_word(Severity severity);
std::optional<Severity> parse_severity(const std::string &word);

// "2026-12-23T23:59:01.250Z"
std::string iso_time(double seconds);

// The event log's line (schema in docs/TKRAID.md) and back. from_json throws
// nlohmann::json::exception on a line that is not an event.
nlohmann::ordered_json to_json(const Event &event);
Event event_from_json(const nlohmann::json &line);

// "DegradedArray 0 \"mirror\": ..." as one line for a person.
std::string event_line(const Event &event);

} // namespace tkraid
