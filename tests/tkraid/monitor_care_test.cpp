// The monitor's care decisions: which spare a degraded array gets, when no
// spare fits, and when interrupted work is continued.
#include <gtest/gtest.h>

#include "care.h"

namespace tkraid::testing {
namespace {

// The serial is built from the id just as Spares() does it, so spare 3 and disk 3 are matched as
// "S3" of the same model.
DiskState Disk(unsigned id, bool available = true) {
    return DiskState{id, "MODEL", "S" + std::to_string(id), 131072, available};
}

// Builds a RAID 1 with disk 0 in its first slot and the second slot empty, written as -1. The
// fitting list holds the disks that could take the empty slot, and the id serves as both arrayId
// and index.
ArrayState Degraded(unsigned id, const char *name, std::vector<unsigned> fitting) {
    ArrayState a;
    a.arrayId = id;
    a.index = id;
    a.name = name;
    a.raidType = 1;
    a.state = kStateCritical;
    a.members = {0, -1};
    a.fitting = std::move(fitting);
    return a;
}

// Gives one controller six disks, of which 0 and 1 are not available and 2 to 5 are. The time is
// handed in, so tests can move the planner's clock without waiting.
Snapshot Machine(std::vector<ArrayState> arrays, double time = 1000) {
    Snapshot s;
    s.time = time;
    ControllerState c;
    for (unsigned id = 0; id < 6; ++id) {
        c.disks.push_back(Disk(id, id >= 2));
    }
    c.arrays = std::move(arrays);
    s.controllers.push_back(c);
    return s;
}

// Each entry pairs a disk id with an array name. An empty name makes a global spare, usable for
// whichever array needs it.
SpareList Spares(std::vector<std::pair<unsigned, std::string>> entries) {
    SpareList list;
    for (const auto &[id, array] : entries) {
        list.spares.push_back({"MODEL", "S" + std::to_string(id), array});
    }
    return list;
}

std::vector<std::string> Names(const std::vector<Event> &events) {
    std::vector<std::string> out;
    for (const Event &e : events) {
        out.push_back(e.name);
    }
    return out;
}

TEST(MonitorCare, SpareChoice) {
    struct Case {
        const char *what;
        std::vector<ArrayState> arrays;
        SpareList spares;
        std::vector<std::pair<unsigned, unsigned>> rebuilds; // ArrayId, disk
        std::vector<std::string> events;
    };
    // In the first case disks 2 and 3 both fit and 2 comes first in both lists, yet 3 is chosen
    // because it is dedicated to "a". In the fifth, "a" takes disk 2 and leaves nothing for "b".
    // In the last, disk 1 is listed and fits, but Machine() marks it as not available.
    const std::vector<Case> cases{
        {"dedicated spare before a global one",
         {Degraded(0, "a", {2, 3})},
         Spares({{2, ""}, {3, "a"}}),
         {{0, 3}},
         {"SpareActive"}},
        {"a spare dedicated to another array is not taken",
         {Degraded(0, "a", {2})},
         Spares({{2, "b"}}),
         {},
         {"SparesMissing"}},
        {"a spare too small is not taken",
         {Degraded(0, "a", {3})},
         Spares({{2, ""}}),
         {},
         {"SparesMissing"}},
        {"a free disk that is no spare is not taken",
         {Degraded(0, "a", {2, 3})},
         Spares({}),
         {},
         {"SparesMissing"}},
        {"one spare, two degraded arrays: the second has none",
         {Degraded(0, "a", {2}), Degraded(1, "b", {2})},
         Spares({{2, ""}}),
         {{0, 2}},
         {"SpareActive", "SparesMissing"}},
        {"a spare in use is not free",
         {Degraded(0, "a", {1})},
         Spares({{1, ""}}),
         {},
         {"SparesMissing"}},
    };
    for (const Case &c : cases) {
        // A planner remembers what it has already reported, so each case starts with a new one.
        CarePlanner planner({});
        const auto plan = planner.MakePlan(Machine(c.arrays), c.spares);
        std::vector<std::pair<unsigned, unsigned>> rebuilds;
        // Only rebuilds are collected; an action of another kind would not show up in this
        // comparison.
        for (const CareAction &a : plan.actions) {
            if (a.kind == CareAction::Kind::Rebuild) {
                rebuilds.emplace_back(a.array.arrayId, a.disk);
            }
        }
        EXPECT_EQ(rebuilds, c.rebuilds) << c.what;
        EXPECT_EQ(Names(plan.events), c.events) << c.what;
    }
}

// Four arrays each have one reason against a rebuild: another worker, two empty slots, a level
// without redundancy, or a task already recorded. The plain degraded array at the end is the
// counterexample.
TEST(MonitorCare, WhatIsNotRebuilt) {
    ArrayState busy = Degraded(0, "a", {2});
    busy.busy = true;
    ArrayState twoMissing = Degraded(1, "b", {2});
    twoMissing.raidType = 2;
    twoMissing.members = {0, -1, -1, 1};
    ArrayState stripe = Degraded(2, "c", {2});
    stripe.raidType = 0;
    ArrayState working = Degraded(3, "d", {2});
    working.task = TaskState{3, 10, 5, 0, 1000};
    for (const ArrayState &a : {busy, twoMissing, stripe, working}) {
        EXPECT_FALSE(Rebuildable(a)) << a.name;
    }
    EXPECT_TRUE(Rebuildable(Degraded(4, "e", {2})));
}

TEST(MonitorCare, SparesMissingOncePerDegradedSpell) {
    // One planner is used throughout, because its memory between rounds is what this test is
    // about.
    CarePlanner planner({});
    const SpareList none;
    EXPECT_EQ(Names(planner.MakePlan(Machine({Degraded(0, "a", {})}, 1000), none).events),
              std::vector<std::string>{"SparesMissing"});
    // Five seconds later the array is still degraded for the same reason, so nothing new is
    // reported.
    EXPECT_TRUE(planner.MakePlan(Machine({Degraded(0, "a", {})}, 1005), none).events.empty());
    ArrayState healed = Degraded(0, "a", {});
    healed.state = kStateNormal;
    // The plan itself is not needed. The call lets the planner see the array healthy, which ends
    // the spell and allows a new report at 1015.
    planner.MakePlan(Machine({healed}, 1010), none);
    EXPECT_EQ(Names(planner.MakePlan(Machine({Degraded(0, "a", {})}, 1015), none).events),
              std::vector<std::string>{"SparesMissing"});
}

TEST(MonitorCare, InterruptedWorkIsResumedAtStartAndWhenStalled) {
    CareSettings settings;
    settings.stalledAfter = 30;
    ArrayState a = Degraded(0, "a", {});
    a.state = 4;
    // Kind 3 is a rebuild, as the resume commands below show, and its progress has not changed
    // since time 1000.
    a.task = TaskState{3, 40, 700, 0, 1000};
    // The planner is passed by reference, since each call is one round and must build on what the
    // rounds before it left behind.
    const auto kinds = [](CarePlanner &planner, double now, const ArrayState &array) {
        std::vector<CareAction::Kind> out;
        for (const CareAction &x : planner.MakePlan(Machine({array}, now), {}).actions) {
            out.push_back(x.kind);
        }
        return out;
    };
    // With a stall time of 30, the first resume at 1005 follows from the start rule. At 1010 the
    // last attempt is 5 seconds old, so nothing happens. At 1040 it is 35 seconds old and the work
    // is resumed again, and at 1050 the attempt of 1040 is only 10 seconds old.
    const std::vector<CareAction::Kind> resume{CareAction::Kind::Resume};
    CarePlanner planner(settings);
    EXPECT_TRUE(kinds(planner, 1000, a).empty()) << "first round: not yet seen standing still";
    EXPECT_EQ(kinds(planner, 1005, a), resume) << "at start, not moved since the first round";
    EXPECT_TRUE(kinds(planner, 1010, a).empty()) << "not stalled yet";
    EXPECT_EQ(kinds(planner, 1040, a), resume) << "stalled";
    EXPECT_TRUE(kinds(planner, 1050, a).empty()) << "the last attempt is given time";

    // Work that moves between the first two rounds has a worker, guard or not.
    CarePlanner moving(settings);
    EXPECT_TRUE(kinds(moving, 1000, a).empty());
    ArrayState moved = a;
    // Progress at 1005 rules out the resume at start. At 1020 the work has stood still for 15
    // seconds, which is less than 30.
    moved.task->unchangedSince = 1005;
    EXPECT_TRUE(kinds(moving, 1005, moved).empty());
    EXPECT_TRUE(kinds(moving, 1020, moved).empty()) << "not stalled yet";

    ArrayState guarded = a;
    guarded.busy = true;
    CarePlanner other(settings);
    EXPECT_TRUE(kinds(other, 1000, guarded).empty());
    EXPECT_TRUE(kinds(other, 1005, guarded).empty()) << "another process works on it";
    // Even 1000 seconds without progress is no reason to step in while another process holds the
    // guard.
    EXPECT_TRUE(kinds(other, 2000, guarded).empty());

    CareSettings off = settings;
    off.autoResume = false;
    CarePlanner quiet(off);
    // The three times cover the first round, the resume at start and the stall, and none of them
    // may act when autoResume is off.
    for (double now : {1000.0, 1005.0, 2000.0}) {
        EXPECT_TRUE(kinds(quiet, now, a).empty());
    }
}

// Each kind of task is continued by the command that began it, with --resume added.
TEST(MonitorCare, ResumeCommandPerTaskKind) {
    ArrayState a = Degraded(0, "data", {});
    using Args = std::vector<std::string>;
    const std::vector<std::pair<unsigned, std::optional<Args>>> cases{
        {1, Args{"create", "data", "--resume"}},
        {2, Args{"init", "data", "--resume"}},
        {3, Args{"rebuild", "data", "--resume"}},
        {4, Args{"resync", "data", "--resume"}},
        {7, std::nullopt},
    };
    // A kind without a command, here 7, gives no arguments at all, so nothing is run on a guess.
    for (const auto &[kind, expected] : cases) {
        a.task = TaskState{kind, 0, 0, 0, 0};
        EXPECT_EQ(ResumeArguments(a), expected) << kind;
    }
    a.task.reset();
    EXPECT_EQ(ResumeArguments(a), std::nullopt);
    // Names that would read as a number or split are given as the index.
    a.index = 3;
    // The array's id is still 0 while its index is 3, so the expected "3" also shows that the
    // index is used and not the id.
    for (const char *name : {"12", "two words", ""}) {
        a.name = name;
        EXPECT_EQ(ArrayArgument(a), "3") << name;
    }
}

} // namespace
} // namespace tkraid::testing
