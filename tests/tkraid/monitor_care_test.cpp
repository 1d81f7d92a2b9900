// The monitor's care decisions: which spare a degraded array gets, when no
// spare fits, and when interrupted work is continued.
#include <gtest/gtest.h>

#include "care.h"
#include "support/tool_process.h"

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
        {"of several fitting global spares, the first on the controller",
         {Degraded(0, "a", {2, 3, 4})},
         Spares({{4, ""}, {3, ""}, {2, ""}}),
         {{0, 2}},
         {"SpareActive"}},
        {"of several dedicated spares, the first on the controller, before any global one",
         {Degraded(0, "a", {2, 3, 4, 5})},
         Spares({{2, ""}, {5, "a"}, {4, "a"}, {3, ""}}),
         {{0, 4}},
         {"SpareActive"}},
        {"a spare in use is not free",
         {Degraded(0, "a", {1})},
         Spares({{1, ""}}),
         {},
         {"SparesMissing"}},
    };
    for (const Case &c : cases) {
        CarePlanner planner({});
        const auto plan = planner.MakePlan(Machine(c.arrays), c.spares);
        std::vector<std::pair<unsigned, unsigned>> rebuilds;
        for (const CareAction &a : plan.actions) {
            if (a.kind == CareAction::Kind::Rebuild) {
                rebuilds.emplace_back(a.array.arrayId, a.disk);
            }
        }
        EXPECT_EQ(rebuilds, c.rebuilds) << c.what;
        EXPECT_EQ(Names(plan.events), c.events) << c.what;
    }
}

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
    // The missing member's data is held by no current member.
    ArrayState staleParity = Degraded(5, "f", {2});
    staleParity.raidType = 4;
    staleParity.members = {0, -1, 1};
    staleParity.stale = {1};
    ArrayState staleMirror = Degraded(6, "g", {2});
    staleMirror.raidType = 2;
    staleMirror.members = {0, -1, 1, 3};
    staleMirror.stale = {0};
    for (const ArrayState &a : {busy, twoMissing, stripe, working, staleParity, staleMirror}) {
        EXPECT_FALSE(Rebuildable(a)) << a.name;
    }
    EXPECT_TRUE(Rebuildable(Degraded(4, "e", {2})));
}

TEST(MonitorCare, SparesMissingOncePerDegradedSpell) {
    CarePlanner planner({});
    const SpareList none;
    const auto first = planner.MakePlan(Machine({Degraded(0, "a", {})}, 1000), none).events;
    EXPECT_EQ(Names(first), std::vector<std::string>{"SparesMissing"});
    EXPECT_EQ(first[0].severity, Severity::Warning);
    EXPECT_TRUE(planner.MakePlan(Machine({Degraded(0, "a", {})}, 1005), none).events.empty());
    // A spare comes and is taken, then goes before the array is whole: news again.
    EXPECT_EQ(
        Names(planner.MakePlan(Machine({Degraded(0, "a", {2})}, 1006), Spares({{2, ""}})).events),
        std::vector<std::string>{"SpareActive"});
    EXPECT_EQ(Names(planner.MakePlan(Machine({Degraded(0, "a", {})}, 1007), none).events),
              std::vector<std::string>{"SparesMissing"});
    ArrayState healed = Degraded(0, "a", {});
    healed.state = kStateNormal;
    planner.MakePlan(Machine({healed}, 1010), none);
    EXPECT_EQ(Names(planner.MakePlan(Machine({Degraded(0, "a", {})}, 1015), none).events),
              std::vector<std::string>{"SparesMissing"});
}

TEST(MonitorCare, InterruptedWorkIsResumedAtStartAndWhenStalled) {
    CareSettings settings;
    settings.stalledAfter = 30;
    ArrayState a = Degraded(0, "a", {});
    a.state = 4;
    a.task = TaskState{3, 40, 700, 0, 1000};
    const auto kinds = [](CarePlanner &planner, double now, const ArrayState &array) {
        std::vector<CareAction::Kind> out;
        for (const CareAction &x : planner.MakePlan(Machine({array}, now), {}).actions) {
            out.push_back(x.kind);
        }
        return out;
    };
    const std::vector<CareAction::Kind> resume{CareAction::Kind::Resume};
    CarePlanner planner(settings);
    EXPECT_TRUE(kinds(planner, 1000, a).empty()) << "first round: not yet seen standing still";
    EXPECT_EQ(kinds(planner, 1005, a), resume) << "at start, not moved since the first round";
    EXPECT_TRUE(kinds(planner, 1010, a).empty()) << "not stalled yet";
    EXPECT_TRUE(kinds(planner, 1034, a).empty()) << "stalled, but the last attempt had 29 s";
    EXPECT_EQ(kinds(planner, 1035, a), resume) << "stalled, and the last attempt had its 30 s";
    EXPECT_TRUE(kinds(planner, 1050, a).empty()) << "the last attempt is given time";

    // Work that moves between the first two rounds has a worker, guard or not.
    CarePlanner moving(settings);
    EXPECT_TRUE(kinds(moving, 1000, a).empty());
    ArrayState moved = a;
    moved.task->unchangedSince = 1005;
    EXPECT_TRUE(kinds(moving, 1005, moved).empty());
    EXPECT_TRUE(kinds(moving, 1020, moved).empty()) << "not stalled yet";

    ArrayState guarded = a;
    guarded.busy = true;
    CarePlanner other(settings);
    EXPECT_TRUE(kinds(other, 1000, guarded).empty());
    EXPECT_TRUE(kinds(other, 1005, guarded).empty()) << "another process works on it";
    EXPECT_TRUE(kinds(other, 2000, guarded).empty());

    CareSettings off = settings;
    off.autoResume = false;
    CarePlanner quiet(off);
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

CareOutcome Failed(CareAction::Kind kind, const ArrayState &a, unsigned disk,
                   std::string reason = "the controller refused the disk.") {
    return {{kind, 0, a, disk, false}, false, std::move(reason)};
}

std::vector<std::pair<CareAction::Kind, unsigned>> Actions(const CarePlanner::Plan &plan) {
    std::vector<std::pair<CareAction::Kind, unsigned>> out;
    for (const CareAction &a : plan.actions) {
        out.emplace_back(a.kind, a.disk);
    }
    return out;
}

TEST(MonitorCare, RetryDelayDoublesUpToTheLimit) {
    const std::vector<std::pair<unsigned, double>> cases{
        {0, 0}, {1, 30}, {2, 60}, {3, 120}, {7, 1920}, {8, 3600}, {9, 3600}, {1000, 3600}};
    for (const auto &[failures, delay] : cases) {
        EXPECT_DOUBLE_EQ(RetryDelay(failures, 30, 3600), delay) << failures;
    }
}

// A rebuild onto a spare fails: RebuildFailed with the child's reason, the
// spare is set aside, the next fitting spare is taken at once; the failed
// attempt is held back until its back-off passes or something changes.
TEST(MonitorCare, FailedRebuildTriesTheNextSpareAndBacksOff) {
    CareSettings settings;
    settings.retryFirst = 30;
    CarePlanner planner(settings);
    const ArrayState a = Degraded(0, "a", {2, 3});
    const SpareList spares = Spares({{2, "a"}, {3, ""}});
    using K = CareAction::Kind;
    EXPECT_EQ(Actions(planner.MakePlan(Machine({a}, 1000), spares)),
              (std::vector<std::pair<K, unsigned>>{{K::Rebuild, 2}}));

    const auto plan = planner.MakePlan(Machine({a}, 1001), spares,
                                       {Failed(K::Rebuild, a, 2, "disk 2 has failed.")});
    EXPECT_EQ(Names(plan.events), (std::vector<std::string>{"RebuildFailed", "SpareActive"}));
    EXPECT_EQ(plan.events[0].severity, Severity::Critical);
    EXPECT_TRUE(Contains(plan.events[0].text, "disk 2 has failed.")) << plan.events[0].text;
    EXPECT_TRUE(Contains(plan.events[0].text, "30 s")) << plan.events[0].text;
    ASSERT_EQ(plan.unusable.size(), 1u);
    EXPECT_EQ(plan.unusable[0].serial, "S2");
    EXPECT_EQ(Actions(plan), (std::vector<std::pair<K, unsigned>>{{K::Rebuild, 3}}));
    EXPECT_EQ(planner.HeldUntil(0, 0, 2, K::Rebuild), 1031);

    // The second spare fails too; both are held back, so nothing is started
    // and the lack of a spare is said once.
    const auto none = planner.MakePlan(Machine({a}, 1002), spares, {Failed(K::Rebuild, a, 3)});
    EXPECT_EQ(Names(none.events), (std::vector<std::string>{"RebuildFailed", "SparesMissing"}));
    EXPECT_TRUE(none.actions.empty());
    EXPECT_TRUE(planner.MakePlan(Machine({a}, 1030.9), spares).actions.empty())
        << "disk 2 is held until 1031";
    // Disk 2's back-off has passed: tried again (its mark is the watcher's to
    // keep; here it is not set, so the disk counts as usable).
    EXPECT_EQ(Actions(planner.MakePlan(Machine({a}, 1031), spares)),
              (std::vector<std::pair<K, unsigned>>{{K::Rebuild, 2}}));
    planner.MakePlan(Machine({a}, 1033), spares, {Failed(K::Rebuild, a, 2)});
    EXPECT_EQ(planner.HeldUntil(0, 0, 2, K::Rebuild), 1033 + 60) << "doubled";

    // Something relevant changes (a disk is plugged in): tried again at once.
    Snapshot plugged = Machine({a}, 1040);
    plugged.controllers[0].disks.push_back(Disk(9));
    EXPECT_EQ(Actions(planner.MakePlan(plugged, spares)),
              (std::vector<std::pair<K, unsigned>>{{K::Rebuild, 2}}));
}

// An interrupted rebuild whose target is gone: the resume fails, is held
// back, and meanwhile the array is rebuilt onto a spare.
TEST(MonitorCare, TaskThatCannotBeContinuedGivesWayToASpare) {
    using K = CareAction::Kind;
    CarePlanner planner({});
    ArrayState a = Degraded(0, "a", {2});
    a.task = TaskState{3, 27, 500, 0, 900};
    const SpareList spares = Spares({{2, ""}});
    planner.MakePlan(Machine({a}, 1000), spares);
    EXPECT_EQ(Actions(planner.MakePlan(Machine({a}, 1005), spares)),
              (std::vector<std::pair<K, unsigned>>{{K::Resume, 0}}));
    const auto plan = planner.MakePlan(
        Machine({a}, 1006), spares,
        {Failed(K::Resume, a, 0, "cannot tell which disk of array 0 \"a\" is being rebuilt.")});
    EXPECT_EQ(Names(plan.events), (std::vector<std::string>{"ResumeFailed", "SpareActive"}));
    EXPECT_EQ(Actions(plan), (std::vector<std::pair<K, unsigned>>{{K::Rebuild, 2}}));
    EXPECT_TRUE(plan.unusable.empty()) << "a failed resume sets no spare aside";

    // A resync left off that cannot be continued: while it is held back, the
    // scheduled check starts no new resync over it, nor does the stale member.
    ArrayState r = Degraded(1, "r", {});
    r.state = kStateNormal;
    r.members = {0, 1};
    r.stale = {1};
    r.task = TaskState{4, 27, 500, 0, 900};
    CarePlanner checker({});
    checker.MakePlan(Machine({r}, 1000), {});
    EXPECT_EQ(Actions(checker.MakePlan(Machine({r}, 1005), {})),
              (std::vector<std::pair<K, unsigned>>{{K::Resume, 0}}));
    EXPECT_TRUE(checker.MakePlan(Machine({r}, 1006), {}, {Failed(K::Resume, r, 0)}, {{0, 1}})
                    .actions.empty());
}

TEST(MonitorCare, StaleMembersAreResynchronisedOneActionPerArray) {
    using K = CareAction::Kind;
    ArrayState mirror = Degraded(0, "m", {2});
    mirror.members = {0, 1};
    mirror.stale = {1};
    // RAID 10 with a member missing in one pair and a stale one in the other:
    // one action per round, the resync first (it needs no spare).
    ArrayState ten = Degraded(1, "t", {2});
    ten.raidType = 2;
    ten.members = {0, -1, 1, 3};
    ten.stale = {3};
    // The only member left is stale: its data is lost, nothing to copy from.
    ArrayState lost = Degraded(2, "l", {2});
    lost.members = {-1, 1};
    lost.stale = {1};
    lost.health.health = Health::Failed;
    const SpareList spares = Spares({{2, ""}});
    CarePlanner planner({});
    const auto plan = planner.MakePlan(Machine({mirror, ten, lost}), spares, {}, {{0, 1}});
    EXPECT_EQ(Actions(plan), (std::vector<std::pair<K, unsigned>>{{K::Resync, 1}, {K::Resync, 3}}));
    EXPECT_TRUE(plan.events.empty()) << "no spare is spent on a failed array";

    // The resync of the RAID 10 failed: the missing member is rebuilt instead.
    // The scheduled check asks for a resync too: the rebuild planned, nothing more.
    // The stale member is listed as a spare as well: a failed resync sets no disk aside.
    const auto next = planner.MakePlan(Machine({ten}, 1011), Spares({{2, ""}, {3, ""}}),
                                       {Failed(K::Resync, ten, 3)}, {{0, 1}});
    EXPECT_EQ(Actions(next), (std::vector<std::pair<K, unsigned>>{{K::Rebuild, 2}}));
    EXPECT_TRUE(next.unusable.empty());
    EXPECT_EQ(Names(next.events), (std::vector<std::string>{"ResyncFailed", "SpareActive"}));

    // A stale RAID 5 member is recomputed in place from the others.
    ArrayState parity = Degraded(3, "p", {});
    parity.raidType = 4;
    parity.members = {0, 1, 3};
    parity.stale = {1};
    EXPECT_EQ(Actions(planner.MakePlan(Machine({parity}, 1012), spares, {}, {{0, 3}})),
              (std::vector<std::pair<K, unsigned>>{{K::Rebuild, 1}}))
        << "the recompute planned, not the check's resync as well";
    parity.stale = {1, 3};
    EXPECT_TRUE(RecomputableMember(parity) == std::nullopt) << "two stale: nothing to compute from";
    ArrayState pairStale = ten;
    pairStale.members = {0, 1, 2, 3};
    pairStale.stale = {2, 3};
    EXPECT_TRUE(ResyncableMember(pairStale) == std::nullopt) << "a pair with no current half";

    CareSettings manual;
    manual.autoResync = false;
    CarePlanner person(manual);
    EXPECT_TRUE(person.MakePlan(Machine({mirror}), spares).actions.empty())
        << "--no-auto-resync leaves it to a person";
}

TEST(MonitorCare, FailedAndSetAsideSparesAreNotChosen) {
    Snapshot s = Machine({Degraded(0, "a", {2, 3, 4})});
    s.controllers[0].disks[2].failed = true;
    SpareList spares = Spares({{2, ""}, {3, ""}, {4, ""}});
    spares.unusable.push_back({"MODEL", "S3", "refused", 900, 3, 131072, false});
    const DiskState *chosen = ChooseSpare(s.controllers[0], s.controllers[0].arrays[0], spares, {});
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->id, 4u);
    // A disk that tells no serial is no one disk: an entry without a serial
    // would name every such disk of the model.
    s.controllers[0].disks[4].serial.clear();
    spares.spares.push_back({"MODEL", "", ""});
    EXPECT_EQ(ChooseSpare(s.controllers[0], s.controllers[0].arrays[0], spares, {}), nullptr);

    // A mark holds while its disk is as it was; a disk that went or changed
    // clears it.
    const SpareMark same{"MODEL", "S3", "refused", 900, 3, 131072, false};
    SpareMark moved = same, gone = same;
    moved.disk = 5;
    gone.serial = "S99";
    const auto kept = MarksStillTrue({same, moved, gone}, s);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].disk, 3u);
}

} // namespace
} // namespace tkraid::testing
