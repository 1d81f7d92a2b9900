// The care room: the watch loop and what it feeds (snapshots, events, care
// decisions, hot spares, delivery, the event log, metrics). It works on
// snapshots read through the views and knows nothing of the command line;
// `tkraid monitor` and `tkraid serve` both drive it.
//
// The watch loop shared by `tkraid monitor` and `tkraid serve`: one round
// reads every controller (inventory and progress queries) into a snapshot,
// compares it with the last one to find events, delivers them, and carries
// out the care decisions (rebuilds onto hot spares, resumed work, scheduled
// checks) in child tkraid processes, so that the loop never blocks on work.
//
// Use: make a Watcher, add sinks, call round() every few seconds from one
// thread (the thread must outlive the children, which end with it), read
// latest() from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "care.h"
#include "events.h"
#include "monitor_os.h"
#include "session.h"
#include "snapshot.h"
#include "spares.h"

namespace tkraid {

struct WatcherSettings {
    CareSettings care;
    bool caring = true;               // takes care of the arrays (holds the care lock)
    std::optional<double> checkEvery; // seconds between resync checks; none: no check
    bool autoResync = false;          // resynchronise what the check finds
    std::string configPath;           // the spares
    std::string stateDir;             // the spares set aside; empty: kept in memory only
    std::string machine;              // --machine for the children; empty: none
};

// Takes one event; called in order, from the thread that calls round().
using EventSink = std::function<void(const Event &)>;

class Watcher {
public:
    explicit Watcher(WatcherSettings settings);
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    void AddSink(EventSink sink);
    // Delivers an event that did not come from a round (e.g. TestMessage).
    void Deliver(const Event &event);

    // One round; returns its events (already delivered to every sink).
    std::vector<Event> Round();

    // The snapshot of the last round, if there was one.
    std::optional<Snapshot> Latest() const;
    // Events delivered since start, by name.
    std::map<std::string, unsigned long> EventCounts() const;
    // The spares as last read from the configuration file.
    SpareList Spares() const;

    // From now on this watcher takes care of the arrays as `care` says (it
    // has taken the care lock), starting afresh as a monitor does at start.
    void StartCaring(const CareSettings &care);
    bool Caring() const { return settings_.caring; }

    // Asks the children to stop and waits up to `seconds` for them.
    void StopWork(double seconds);
    // Number of children working right now.
    std::size_t WorkRunning() const;

private:
    // A child doing work on an array. The monitor reports the start and the
    // end of the work it starts itself, also when a round is too slow to see
    // the task under way; `prefix` names its events ("Rebuild", ...).
    struct Work {
        int controller = 0;
        EventArray array;
        std::string what; // for messages
        std::string prefix;
        std::string announced;     // the event delivered when it started
        bool finishedSent = false; // its Finished event was delivered
        std::unique_ptr<ChildProcess> process;
        unsigned taskKind = 0;
        unsigned milestone = 0;           // the highest progress mark reported (Rebuild40: 40)
        std::optional<CareAction> action; // the care decision it carries out
        std::string errorFile;            // its standard error, for the reason it failed
    };

    Snapshot ReadSnapshot();
    bool ReadControllers(Snapshot &snapshot);
    bool KeepControllers(double now);
    const Controllers &KeptControllers();
    void MarkBusy(Snapshot &snapshot) const;
    std::vector<Event> ReapWork();
    std::vector<Event> WithoutRepeats(std::vector<Event> detected);
    void Finish(Work &work, double time, std::vector<Event> &out);
    bool RepeatedMilestone(Work &work, const Event &event);
    void Ended(Work &work, int code);
    void CarryOut(const CareAction &action, const Snapshot &snapshot);
    void StartWork(const CareAction &action, std::vector<std::string> arguments,
                   const std::string &what, unsigned taskKind, const std::string &announce,
                   const DiskState *target = nullptr);
    std::vector<Event> ScheduledCheck(const Snapshot &snapshot);
    std::vector<Event> RestartQuestions(const std::vector<Event> &events);
    std::vector<Event> RetireUsedSpares(const std::optional<Snapshot> &before,
                                        const Snapshot &snapshot);
    SpareList ReadSpares(const Snapshot &snapshot);
    void KeepMarks(const std::vector<SpareMark> &added);

    WatcherSettings settings_;
    // The controllers' handles, kept from round to round while the machine
    // stays as it was: opening them again reopens and maps every disk image.
    std::unique_ptr<Controllers> controllers_;
    std::string controllersStamp_; // ControllerSetStamp() when they were found
    double controllersFound_ = 0;  // NowSeconds() then
    CarePlanner planner_;
    std::vector<EventSink> sinks_;
    std::vector<Work> work_;
    std::vector<Work> done_; // ended during this round
    std::optional<double> lastCheck_;
    std::vector<std::pair<int, unsigned>> checked_; // arrays the check wants resynchronised
    std::vector<CareOutcome> outcomes_;             // care work ended since the last plan
    std::vector<SpareMark> marks_;                  // spares set aside, as last read or written
    std::string configError_;                       // the last error reading the spares, said once
    std::vector<std::string> inUseWarned_;          // spares reported as array members
    unsigned long errorFiles_ = 0;
    mutable std::mutex mutex_; // guards the three below
    std::optional<Snapshot> latest_;
    std::map<std::string, unsigned long> counts_;
    SpareList spares_;
};

// A disk as the snapshot holds it: model, serial (printable, unpadded) and
// whether it is free for new work.
std::string DiskSerial(const PhysicalDiskInfo &disk);
std::string DiskModel(ControllerHandle handle, const PhysicalDiskInfo &disk);
DiskState ReadDiskState(ControllerHandle handle, const PhysicalDiskInfo &disk,
                        const FreeDisks &free);

} // namespace tkraid
