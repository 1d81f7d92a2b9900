// The watch loop's event detection: pairs of snapshots and the events they
// must give, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <map>

#include "events.h"

namespace tkraid::testing {
namespace {

// The model follows from the number, "MODEL 1" for disk 1, while the serial is the caller's.
// Building a disk under a new number therefore changes its model too.
DiskState Disk(unsigned id, const char *serial) {
    return DiskState{id, "MODEL " + std::to_string(id), serial, 131072, false};
}

// Members are disk numbers in slot order, and -1 is a slot without a disk, so {0, -1} is a mirror
// that lost its second half. Number and index are both 0, so the table cases that put a second
// array beside this one set its arrayId afterwards.
ArrayState Mirror(std::vector<int> members, unsigned state) {
    ArrayState a;
    a.arrayId = 0;
    a.index = 0;
    a.name = "m";
    a.raidType = 1;
    a.state = state;
    a.sizeSectors = 130000;
    a.members = std::move(members);
    return a;
}

// Kind 3 gives the Rebuild events, 4 the Resync ones and 1 the Migration ones. The last value is
// the time at which the position last moved: its default of 100 fits the earlier snapshot, and
// table cases whose task moved pass 105 for the later one.
TaskState Task(unsigned kind, std::uint32_t percent, std::uint32_t position, double since = 100) {
    return TaskState{kind, percent, position, 0, since};
}

// A controller with four disks, two of them in a healthy mirror.
Snapshot Healthy(double time = 100) {
    // Two calls differ in nothing but the time, so the events of a pair come from the edits made
    // to it.
    Snapshot s;
    s.time = time;
    ControllerState c;
    c.disks = {Disk(0, "S0"), Disk(1, "S1"), Disk(2, "S2"), Disk(3, "S3")};
    c.arrays = {Mirror({0, 1}, kStateNormal)};
    s.controllers.push_back(c);
    return s;
}

using Edit = std::function<void(Snapshot &)>;

// The reference points into the arrays vector. A push_back there may move the elements, so callers
// fetch it anew for each statement instead of holding on to it.
ArrayState &Array0(Snapshot &s) {
    return s.controllers[0].arrays[0];
}
// Takes the disk out of the controller's list only. The array's members still name it until the
// caller replaces the mirror as well.
void DropDisk(Snapshot &s, unsigned id) {
    auto &d = s.controllers[0].disks;
    std::erase_if(d, [id](const DiskState &x) { return x.id == id; });
}

// The two edits work on separate healthy snapshots; the second doesn't build on the first.
// Whatever should last through both rounds, such as a second array or a task, has to be set in
// both.
struct Case {
    const char *what;
    Edit before; // applied to healthy(100)
    Edit after;  // applied to healthy(105)
    std::vector<std::string> events;
};

// Keeps order and repeats, so comparing the result checks the sequence and the number of events,
// not just which ones occurred.
std::vector<std::string> Names(const std::vector<Event> &events) {
    std::vector<std::string> out;
    for (const Event &e : events) {
        out.push_back(e.name);
    }
    return out;
}

// What each event is worth to an operator: lost redundancy or a lost
// controller is critical, work that needs a hand a warning, the rest news.
Severity ExpectedSeverity(const Event &e) {
    // Only names that are not plain news are listed. An event missing here is expected to be Info,
    // so a new kind with a higher severity needs its entry.
    static const std::map<std::string, Severity> kSeverity{
        {"DiskFailed", Severity::Critical},      {"DegradedArray", Severity::Critical},
        {"ArrayFailed", Severity::Critical},     {"ControllerDisappeared", Severity::Critical},
        {"ArrayNeedsResync", Severity::Warning}, {"TaskStalled", Severity::Warning},
        {"MemberStale", Severity::Warning},
    };
    // One name with two severities, told apart by whether the event carries an array, so it can't
    // sit in the map.
    if (e.name == "DiskRemoved") {
        return e.array ? Severity::Critical : Severity::Info; // a member, or a free disk
    }
    const auto it = kSeverity.find(e.name);
    return it == kSeverity.end() ? Severity::Info : it->second;
}

const Edit same = [](Snapshot &) {};

TEST(MonitorEvents, SnapshotPairsGiveTheirEventsInOrder) {
    const std::vector<Case> cases{
        {"nothing changed", same, same, {}},
        {"member unplugged",
         same,
         [](Snapshot &s) {
             // Disk and slot go together: the disk leaves the list and its slot empties, which
             // makes this a removal and not a failure.
             DropDisk(s, 1);
             Array0(s) = Mirror({0, -1}, kStateCritical);
         },
         {"DiskRemoved", "DegradedArray"}},
        {"member failed: still listed, out of the array",
         same,
         [](Snapshot &s) {
             // Disk 1 stays in the controller's list and only its slot empties. That difference
             // from the case above is what turns DiskRemoved into DiskFailed.
             Array0(s) = Mirror({0, -1}, kStateCritical);
         },
         {"DiskFailed", "DegradedArray"}},
        {"free disk unplugged and another plugged",
         same,
         [](Snapshot &s) {
             // The new disk takes the same number 3 with another serial. Matching disks by number
             // would see no change here.
             DropDisk(s, 3);
             s.controllers[0].disks.push_back(Disk(3, "NEW"));
         },
         {"DiskRemoved", "DiskAdded"}},
        {"disk renumbered keeps its identity",
         same,
         [](Snapshot &s) {
             // Built as disk 3 so that model and serial stay "MODEL 3" and "S3", then renumbered
             // to 5. Calling Disk(5, "S3") would change the model and blur what is tested.
             DropDisk(s, 3);
             DiskState moved = Disk(3, "S3");
             moved.id = 5;
             s.controllers[0].disks.push_back(moved);
         },
         {}},
        {"rebuild starts and passes 40%",
         [](Snapshot &s) {
             // No task before and 45 percent after: the start and the marks 20 and 40 fall into
             // one round, lowest first. 60 is still ahead.
             Array0(s) = Mirror({0, -1}, kStateCritical);
         },
         [](Snapshot &s) {
             Array0(s) = Mirror({0, 2}, 4);
             Array0(s).task = Task(3, 45, 1000, 105);
         },
         {"RebuildStarted", "Rebuild20", "Rebuild40"}},
        {"rebuild passes 60% and 80% in one round",
         [](Snapshot &s) {
             // The task was already running, so there is no start event. From 50 to 85 the marks
             // 60 and 80 are new; 20 and 40 lie behind.
             Array0(s) = Mirror({0, 2}, 4);
             Array0(s).task = Task(3, 50, 1000);
         },
         [](Snapshot &s) {
             Array0(s) = Mirror({0, 2}, 4);
             Array0(s).task = Task(3, 85, 2000, 105);
         },
         {"Rebuild60", "Rebuild80"}},
        {"rebuild finishes: finished before normal",
         [](Snapshot &s) {
             Array0(s) = Mirror({0, 2}, 4);
             Array0(s).task = Task(3, 90, 1000);
         },
         [](Snapshot &s) {
             Array0(s) = Mirror({0, 2}, kStateNormal);
         },
         {"RebuildFinished", "ArrayNormal"}},
        {"rebuild done between two rounds: the marks it passed, once, before finished",
         [](Snapshot &s) {
             // The last percentage seen was 30, so the marks still owed are 40, 60 and 80. Mark 20
             // belongs to an earlier round.
             Array0(s) = Mirror({0, 2}, 4);
             Array0(s).task = Task(3, 30, 1000);
         },
         [](Snapshot &s) {
             Array0(s) = Mirror({0, 2}, kStateNormal);
         },
         {"Rebuild40", "Rebuild60", "Rebuild80", "RebuildFinished", "ArrayNormal"}},
        {"rebuild broken off by a failure is not finished",
         [](Snapshot &s) {
             // The task vanishes here as it does when a rebuild finishes, but the array ends up
             // critical with an empty slot. So neither the remaining marks nor RebuildFinished may
             // appear.
             Array0(s) = Mirror({0, 2}, 4);
             Array0(s).task = Task(3, 30, 1000);
         },
         [](Snapshot &s) {
             Array0(s) = Mirror({0, -1}, kStateCritical);
         },
         {"DiskFailed", "DegradedArray"}},
        {"rebuild landing exactly on a mark reports it",
         [](Snapshot &s) {
             // 39 to 40: a mark counts as passed once the percentage equals it.
             Array0(s) = Mirror({0, 2}, 4);
             Array0(s).task = Task(3, 39, 1000);
         },
         [](Snapshot &s) {
             Array0(s) = Mirror({0, 2}, 4);
             Array0(s).task = Task(3, 40, 2000, 105);
         },
         {"Rebuild40"}},
        {"a mark reported last round is not reported again",
         [](Snapshot &s) {
             // The other side of the same boundary: starting at 40, that mark is already behind,
             // and 59 falls one short of the next.
             Array0(s) = Mirror({0, 2}, 4);
             Array0(s).task = Task(3, 40, 1000);
         },
         [](Snapshot &s) {
             Array0(s) = Mirror({0, 2}, 4);
             Array0(s).task = Task(3, 59, 2000, 105);
         },
         {}},
        {"member replaced without the array losing one is no failure",
         same,
         [](Snapshot &s) {
             // Disk 1 gives way to disk 2, but both slots are filled and the state stays normal,
             // so disk 1 is not reported as failed though it left the array.
             Array0(s) = Mirror({0, 2}, kStateNormal);
         },
         {}},
        {"controller appearing with a degraded and a dirty array",
         same,
         [](Snapshot &s) {
             // The copy brings four disks along, and none of them gives a DiskAdded: the
             // controller's own event stands for them. Its arrays are still looked at for trouble,
             // in their order.
             ControllerState c = s.controllers[0];
             c.index = 1;
             c.arrays = {Mirror({0, -1}, kStateCritical), Mirror({2, 3}, kStateNeedsResync)};
             c.arrays[1].arrayId = 1;
             s.controllers.push_back(c);
         },
         {"ControllerAppeared", "DegradedArray", "ArrayNeedsResync"}},
        {"migration, resync and initialisation have their own names",
         [](Snapshot &s) {
             // Two arrays at once. Array 0 goes from 10 to 25 percent and passes one mark; array 1
             // has a resync at 0 that is gone by the next round, so it owes the four marks, the
             // finish and the return to normal.
             Array0(s).task = Task(1, 10, 10);
             s.controllers[0].arrays.push_back(Mirror({2, 3}, kStateNeedsResync));
             s.controllers[0].arrays[1].arrayId = 1;
             s.controllers[0].arrays[1].task = Task(4, 0, 0);
         },
         [](Snapshot &s) {
             Array0(s).task = Task(1, 25, 20, 105);
             s.controllers[0].arrays.push_back(Mirror({2, 3}, kStateNormal));
             s.controllers[0].arrays[1].arrayId = 1;
         },
         {"Migration20", "Resync20", "Resync40", "Resync60", "Resync80", "ResyncFinished",
          "ArrayNormal"}},
        {"mirror becomes dirty",
         same,
         [](Snapshot &s) { Array0(s).state = kStateNeedsResync; },
         {"ArrayNeedsResync"}},
        {"array made and array removed",
         [](Snapshot &s) {
             // Arrays are matched by arrayId. The one left at the end has the name and members of
             // the former array 1 but the number 2, so both old arrays count as removed and it as
             // new.
             s.controllers[0].arrays.push_back(Mirror({2, 3}, kStateNormal));
             s.controllers[0].arrays[1].arrayId = 1;
         },
         [](Snapshot &s) {
             s.controllers[0].arrays.clear();
             s.controllers[0].arrays.push_back(Mirror({2, 3}, kStateNormal));
             s.controllers[0].arrays[0].arrayId = 2;
         },
         {"ArrayRemoved", "ArrayRemoved", "NewArray"}},
        {"task that stopped moving with nobody working on it",
         [](Snapshot &s) { Array0(s).task = Task(3, 50, 1000, 84); },
         [](Snapshot &s) { Array0(s).task = Task(3, 50, 1000, 84); },
         {"TaskStalled"}},
        {"task stalled exactly at the limit",
         [](Snapshot &s) { Array0(s).task = Task(3, 50, 1000, 85); },
         [](Snapshot &s) { Array0(s).task = Task(3, 50, 1000, 85); },
         {"TaskStalled"}},
        {"a stall is reported once, not every round",
         [](Snapshot &s) { Array0(s).task = Task(3, 50, 1000, 10); },
         [](Snapshot &s) { Array0(s).task = Task(3, 50, 1000, 10); },
         {}},
        {"task standing still while a process holds it is not stalled",
         [](Snapshot &s) { Array0(s).task = Task(3, 50, 1000, 80); },
         [](Snapshot &s) {
             Array0(s).task = Task(3, 50, 1000, 80);
             Array0(s).busy = true;
         },
         {}},
        {"stalled task moves again",
         [](Snapshot &s) { Array0(s).task = Task(3, 50, 1000, 10); },
         [](Snapshot &s) { Array0(s).task = Task(3, 51, 1100, 105); },
         {"TaskResumed"}},
        {"controller gone and another come",
         same,
         [](Snapshot &s) { s.controllers[0].index = 1; },
         {"ControllerDisappeared", "ControllerAppeared"}},
        {"bus change reported",
         same,
         [](Snapshot &s) { s.controllers[0].busChanged = true; },
         {"BusChanged"}},
    };
    for (const Case &c : cases) {
        Snapshot before = Healthy(100), after = Healthy(105);
        c.before(before);
        c.after(after);
        // 20 is the stall limit, on the same clock as the snapshots. A task unmoved since 84 has
        // stood 16 at time 100 and 21 at 105, so it crosses the limit in this round; since 85
        // gives exactly 20, which counts. Since 10 it had stood 90 already at time 100, so the
        // report belongs to an earlier round.
        const std::vector<Event> events = DetectEvents(before, after, {20});
        EXPECT_EQ(Names(events), c.events) << c.what;
        for (const Event &e : events) {
            EXPECT_EQ(e.severity, ExpectedSeverity(e)) << c.what << ": " << e.name;
        }
    }
}

// Without an earlier snapshot there is nothing to compare with, so states that need a hand are
// reported as they stand. The healthy array gives nothing.
TEST(MonitorEvents, FirstRoundReportsOnlyWhatNeedsAttention) {
    Snapshot s = Healthy();
    s.controllers[0].arrays.push_back(Mirror({2, -1}, kStateCritical));
    s.controllers[0].arrays.push_back(Mirror({3, 0}, kStateNeedsResync));
    // At 30 percent the task is past mark 20, yet neither its start nor that mark is reported:
    // nobody saw them happen.
    s.controllers[0].arrays.back().task = Task(4, 30, 10);
    const auto events = DetectEvents(std::nullopt, s);
    EXPECT_EQ(Names(events), (std::vector<std::string>{"DegradedArray", "ArrayNeedsResync"}));
    EXPECT_EQ(events[0].severity, Severity::Critical);
}

TEST(MonitorEvents, EventsCarryTheirArrayAndDisk) {
    Snapshot before = Healthy(100), after = Healthy(105);
    DropDisk(after, 1);
    Array0(after) = Mirror({0, -1}, kStateCritical);
    const auto events = DetectEvents(before, after);
    // ASSERT and not EXPECT, since the lines below index the vector and then dereference the
    // optionals.
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(events[0].disk && events[0].array);
    // Disk 1 is gone from the later snapshot, so its number, model and serial have to come from
    // the earlier one. The event's time, in contrast, is that of the later round.
    EXPECT_EQ(events[0].disk->id, 1u);
    EXPECT_EQ(events[0].disk->serial, "S1");
    EXPECT_EQ(events[0].array->name, "m");
    EXPECT_EQ(events[0].controller, 0);
    EXPECT_EQ(events[0].time, 105);
    EXPECT_EQ(events[0].text, "disk 1 (MODEL 1, serial S1) was removed from array 0 \"m\".");
    EXPECT_EQ(events[1].text, "array 0 \"m\" is degraded: 1 of 2 members missing.");
}

// A rebuild's start and end name the disk it writes: the member that is out
// of date while it runs, or the one that joined the array with it.
TEST(MonitorEvents, RebuildEventsNameTheDiskWritten) {
    // The disk is empty where the event must name none. Other events may come with the one looked
    // for, so it is found by name and not by position.
    struct Edge {
        const char *what;
        Edit before, after;
        const char *event;
        std::optional<unsigned> disk;
    };
    const std::vector<Edge> edges{
        {"started onto a disk that joined",
         [](Snapshot &s) {
             Array0(s) = Mirror({0, -1}, kStateCritical);
         },
         [](Snapshot &s) {
             Array0(s) = Mirror({0, 2}, 4);
             Array0(s).task = Task(3, 5, 10);
         },
         "RebuildStarted", 2},
        {"started onto a stale member already there",
         [](Snapshot &s) {
             // Disk 3 is a member on both sides, so comparing members shows no newcomer; the stale
             // list is what points to it.
             Array0(s) = Mirror({0, 3}, kStateCritical);
             Array0(s).stale = {3};
         },
         [](Snapshot &s) {
             Array0(s) = Mirror({0, 3}, 4);
             Array0(s).stale = {3};
             Array0(s).task = Task(3, 5, 10);
         },
         "RebuildStarted", 3},
        {"finished: the member that was out of date",
         [](Snapshot &s) {
             // The later snapshot has no stale member any more, so the disk must come from the
             // earlier one. It is disk 0 in the second slot, which keeps slot and number apart and
             // shows that number 0 counts as a disk.
             Array0(s) = Mirror({2, 0}, 4);
             Array0(s).stale = {0};
             Array0(s).task = Task(3, 90, 10);
         },
         [](Snapshot &s) {
             Array0(s) = Mirror({2, 0}, kStateNormal);
         },
         "RebuildFinished", 0},
        {"a resync names no disk", [](Snapshot &) {},
         [](Snapshot &s) {
             Array0(s) = Mirror({0, 1}, kStateNeedsResync);
             Array0(s).task = Task(4, 5, 10);
         },
         "ResyncStarted", std::nullopt},
    };
    for (const Edge &edge : edges) {
        Snapshot before = Healthy(100), after = Healthy(105);
        edge.before(before);
        edge.after(after);
        const auto events = DetectEvents(before, after);
        const auto it = std::find_if(events.begin(), events.end(),
                                     [&](const Event &e) { return e.name == edge.event; });
        ASSERT_NE(it, events.end()) << edge.what;
        ASSERT_TRUE(it->array) << edge.what;
        if (!edge.disk) {
            EXPECT_FALSE(it->disk) << edge.what;
            continue;
        }
        ASSERT_TRUE(it->disk) << edge.what;
        EXPECT_EQ(it->disk->id, *edge.disk) << edge.what;
        EXPECT_NE(it->text.find(fmt::format("onto disk {} (MODEL", *edge.disk)), std::string::npos)
            << edge.what << ": " << it->text;
    }
}

TEST(MonitorEvents, TaskAgesCarryOverWhilePositionsStandStill) {
    Snapshot a = Healthy(100), b = Healthy(110), c = Healthy(120);
    Array0(a).task = Task(3, 10, 500);
    // An empty snapshot stands in for the round before the first, where no task has an age to hand
    // on.
    CarryTaskAges(Snapshot{}, a);
    Array0(b).task = Task(3, 10, 500);
    CarryTaskAges(a, b);
    // Position 500 in both rounds, so the age stays that of the first, 100, and does not become
    // the 110 of this one.
    EXPECT_EQ(Array0(b).task->unchangedSince, 100);
    Array0(c).task = Task(3, 11, 600);
    CarryTaskAges(b, c);
    // The position went from 500 to 600, so counting starts over at this round's time, replacing
    // the 100 that Task put there.
    EXPECT_EQ(Array0(c).task->unchangedSince, 120);
}

} // namespace
} // namespace tkraid::testing
