// What the monitor does about a snapshot: rebuild degraded arrays onto free
// hot spares, continue interrupted work, and say when no spare fits. The
// decisions only; the watch loop carries them out in child processes.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "events.h"
#include "snapshot.h"
#include "spares.h"

namespace tkraid {

struct CareSettings {
    bool autoRebuild = true; // onto hot spares
    bool autoResume = true;  // interrupted rebuilds, resyncs, initialisations and creations
    double stalledAfter = 30;
};

struct CareAction {
    enum class Kind { Rebuild, Resume, Resync };
    Kind kind = Kind::Rebuild;
    int controller = 0;
    ArrayState array;
    unsigned disk = 0; // rebuild: the spare taken
};

class CarePlanner {
public:
    explicit CarePlanner(CareSettings settings) : settings_(settings) {}

    struct Plan {
        std::vector<CareAction> actions;
        std::vector<Event> events; // SpareActive, SparesMissing
    };
    // Work is started on an array at most once per `stalledAfter` seconds, so
    // that work that fails at once is not retried every round.
    Plan MakePlan(const Snapshot &snapshot, const SpareList &spares);

private:
    using Key = std::pair<int, unsigned>; // controller, ArrayId

    void Rebuild(const ControllerState &c, const ArrayState &a, const SpareList &spares, double now,
                 Plan &plan);
    void Resume(const ControllerState &c, const ArrayState &a, double now, Plan &plan);
    bool TriedLately(const Key &key, double now) const;
    bool ResumeNow(const Key &key, const ArrayState &a, double now);

    CareSettings settings_;
    std::map<Key, bool> missingReported_; // SparesMissing raised for this degraded spell
    std::map<Key, double> lastAttempt_;   // when work was last started on the array
    std::vector<unsigned> taken_;         // spares chosen in this plan
    // Tasks found by the first plan: continued at the next round when they
    // have not moved in between and nobody holds them, without waiting for a
    // stall (a process that takes no guard still shows by moving).
    std::map<Key, bool> startTasks_;
    bool firstPlan_ = true;
};

// An array the monitor may rebuild: degraded by exactly one missing member of
// a redundant level, with no task recorded and nobody working on it.
bool Rebuildable(const ArrayState &array);

// The free spare that fits an array (its `fitting` list): a dedicated one
// first, then a global one; none of `taken`.
const DiskState *ChooseSpare(const ControllerState &c, const ArrayState &a, const SpareList &spares,
                             const std::vector<unsigned> &taken);

// The command line that continues an interrupted task of an array, as the
// arguments after `tkraid`: rebuild, resync and init take --resume, and a
// creation from a disk (TaskKind 1) `create NAME --resume`. Nothing for any
// other task.
std::optional<std::vector<std::string>> ResumeArguments(const ArrayState &array);

// How tkraid names an array on its command line: its name when that cannot be
// mistaken for a number and has no space, else its index.
std::string ArrayArgument(const ArrayState &array);

} // namespace tkraid
