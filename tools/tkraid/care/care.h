// What the monitor does about a snapshot: rebuild degraded arrays onto free
// hot spares, resynchronise stale mirror members, continue interrupted work,
// and say when nothing can be done. The decisions only; the watch loop
// carries them out in child processes and reports back how each one ended.
//
// Every attempt has an outcome. A failed attempt (array, disk, kind) is not
// tried again until something it depends on changes (the array's state or
// members, the disks on the controller, the spares) or its back-off passes:
// `retryFirst` seconds after the first failure, twice that after the second,
// and so on up to `retryLimit`. A spare that a rebuild failed on is set aside
// as unusable (until the disk changes) and the next fitting spare is tried.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events.h"
#include "snapshot.h"
#include "spares.h"

namespace tkraid {

struct CareSettings {
    bool autoRebuild = true;  // onto hot spares
    bool autoResume = true;   // interrupted rebuilds, resyncs, initialisations and creations
    bool autoResync = true;   // stale mirror members, from the current ones
    double stalledAfter = 30; // a task that has not moved this long is continued
    double retryFirst = 30;   // seconds before a failed attempt is tried again
    double retryLimit = 3600; // the longest wait between two tries of one attempt
};

struct CareAction {
    enum class Kind { Rebuild, Resume, Resync };
    Kind kind = Kind::Rebuild;
    int controller = 0;
    ArrayState array;
    unsigned disk = 0;    // rebuild: the spare taken; resync: the stale member (0: the check's)
    bool checked = false; // resync: what the scheduled check found
    bool inPlace = false; // rebuild: a stale RAID 5 member recomputed where it is
};

// How a care action ended, as the watch loop saw its child end.
struct CareOutcome {
    CareAction action;
    bool ok = false;
    std::string reason; // why it failed: the child's last error line
};

// The seconds a failed attempt waits after its `failures`-th failure in a row.
double RetryDelay(unsigned failures, double first, double limit);

class CarePlanner {
public:
    explicit CarePlanner(CareSettings settings) : settings_(settings) {}

    struct Plan {
        std::vector<CareAction> actions; // at most one per array
        std::vector<Event> events;       // SpareActive, SparesMissing, RebuildFailed, ...
        std::vector<SpareMark> unusable; // spares to set aside from now on
    };
    // `ended`: the care actions that ended since the last plan. `checked`:
    // arrays (controller, ArrayId) the scheduled check wants resynchronised.
    Plan MakePlan(const Snapshot &snapshot, const SpareList &spares,
                  const std::vector<CareOutcome> &ended = {},
                  const std::vector<std::pair<int, unsigned>> &checked = {});

    // When the attempt may be tried again; nothing when it is not held back.
    std::optional<double> HeldUntil(int controller, unsigned arrayId, unsigned disk,
                                    CareAction::Kind kind) const;

private:
    struct Attempt {
        int controller = 0;
        unsigned arrayId = 0;
        unsigned disk = 0;
        CareAction::Kind kind = CareAction::Kind::Rebuild;
        auto operator<=>(const Attempt &) const = default;
    };
    struct Backoff {
        unsigned failures = 0;
        double until = 0;
        std::string context; // what the attempt depended on when it failed
    };
    using Key = std::pair<int, unsigned>; // controller, ArrayId

    void Record(const Snapshot &snapshot, const SpareList &spares, const CareOutcome &outcome,
                Plan &plan);
    bool Held(const Attempt &attempt, const std::string &context, double now);
    void Care(const ControllerState &c, const ArrayState &a, const SpareList &spares, bool checked,
              double now, Plan &plan);
    bool Rebuild(const ControllerState &c, const ArrayState &a, const SpareList &spares,
                 const std::string &context, double now, Plan &plan);
    bool ResumeNow(const Key &key, const ArrayState &a, double now);
    void ReportOnce(std::map<Key, bool> &reported, const Key &key, Event event, Plan &plan);

    CareSettings settings_;
    std::map<Attempt, Backoff> failed_;
    std::map<Key, double> lastResume_;    // when work on the array was last continued
    std::map<Key, bool> missingReported_; // SparesMissing raised for this degraded spell
    std::vector<unsigned> taken_;         // spares chosen in this plan
    std::vector<SpareMark> marked_;       // spares set aside in this plan
    // Tasks found by the first plan: continued at the next round when they
    // have not moved in between and nobody holds them, without waiting for a
    // stall (a process that takes no guard still shows by moving).
    std::map<Key, bool> startTasks_;
    bool firstPlan_ = true;
};

// A redundant level: RAID 1, 10 or 5.
bool Redundant(const ArrayState &array);

// An array the monitor may rebuild onto a spare: a redundant level degraded
// by exactly one missing member whose data the present current members still
// hold, with nobody working on it and no task recorded (unless
// `taskGivenUp`: its interrupted task cannot be continued).
bool Rebuildable(const ArrayState &array, bool taskGivenUp = false);

// The stale mirror member the monitor may resynchronise from its current
// partner, if any: RAID 1 or 10, no task, nobody working on it.
std::optional<unsigned> ResyncableMember(const ArrayState &array);

// The stale RAID 5 member the monitor may recompute in place from the other
// members, all current; no task, nobody working on it.
std::optional<unsigned> RecomputableMember(const ArrayState &array);

// Whether the array still has a current copy of all its data to rebuild or
// resynchronise from: its health is not failed.
bool HasCurrentSource(const ArrayState &array);

// The free spare that fits an array (its `fitting` list): a dedicated one
// first, then a global one; none of `taken`, none failed or set aside as
// unusable, and none for which `held` says no.
const DiskState *ChooseSpare(const ControllerState &c, const ArrayState &a, const SpareList &spares,
                             const std::vector<unsigned> &taken,
                             const std::function<bool(unsigned disk)> &held = {});

// The marks that still hold in this snapshot: their disk is present as it
// was when it was set aside (same place, size and health).
std::vector<SpareMark> MarksStillTrue(const std::vector<SpareMark> &marks,
                                      const Snapshot &snapshot);

// The command line that continues an interrupted task of an array, as the
// arguments after `tkraid`: rebuild, resync and init take --resume, and a
// creation from a disk (TaskKind 1) `create NAME --resume`. Nothing for any
// other task.
std::optional<std::vector<std::string>> ResumeArguments(const ArrayState &array);

// How tkraid names an array on its command line: its name when that cannot be
// mistaken for a number and has no space, else its index.
std::string ArrayArgument(const ArrayState &array);

} // namespace tkraid
