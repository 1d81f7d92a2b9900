/*
 * Implements the `rebuild` command: it puts a disk into a degraded array, or continues a rebuild
 * that was interrupted. RebuildArray runs every check before RebuildRaid hands the disk to the
 * controller, while ResumeRebuild works out the disks from the unfinished task and skips that
 * step. Both fill a RaidRequest and end in RunRebuild, which copies the data, shows progress and
 * says whether a restart is needed. Refusals are thrown as Failure with advice for the person at
 * the terminal.
 */
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "array_guard.h"
#include "commands.h"
#include "format.h"
#include "members.h"
#include "spare_check.h"

namespace tkraid {

namespace {

struct RebuildOptions {
    std::string array;
    // Optional because 0 is a valid disk number and must differ from "not named". A new rebuild
    // requires it; --resume uses it only to settle which disk is meant.
    std::optional<unsigned> disk;
    bool resume = false;
    bool useSpare = false; // --disk may be a hot spare (the monitor's own rebuilds)
};

std::string Label(const DiskArrayInfo &array) {
    return fmt::format("array {} \"{}\"", array.ArrayId, ArrayName(array));
}

// Returns quietly when a rebuild may go ahead and otherwise throws the most telling reason. The
// tests go from the general to the particular: a failed array, then the level, then the library's
// own answer, then missing members, state and the named disk. Moving the later ones up would give
// a less useful message.
void ExplainNoRebuild(ControllerHandle h, const Inventory &inventory, std::size_t index,
                      const DiskArrayInfo &array, unsigned disk) {
    const HealthReading health = ArrayHealth(inventory, array);
    if (health.health == Health::Failed) {
        throw Failure(
            fmt::format("{} has failed ({}): {}.", Label(array), health.why, FailedAdvice(health)));
    }
    const unsigned type = array.RaidType;
    if (type == TKRAID_TYPE_RAID5) {
        return; // the planner finds the stale member itself
    }
    if (type != TKRAID_TYPE_RAID1 && type != TKRAID_TYPE_RAID10) {
        throw Failure(
            fmt::format("{} is {}: only RAID 1, RAID 10 and RAID 5 arrays can be rebuilt.",
                        Label(array), LevelWord(type)));
    }
    // An answer of 1 ends the search for a reason. Everything below only explains why the library
    // said something else.
    if (IsDiskArrayNeedRebuild(h, static_cast<int>(index), &array) == 1) {
        return;
    }
    // For example, 4 members with 2 present gives 2, which is refused below, as one rebuild
    // replaces one member. A result of 0 means that no member is missing, and a resync may be what
    // is needed instead.
    const int missing = array.MemberCount - array.PresentMemberCount;
    if (missing == 0) {
        throw Failure(fmt::format(
            "{} has all its members; there is nothing to rebuild{}.", Label(array),
            array.State == TKRAID_STATE_NEEDS_RESYNC ? " (it needs a resync: `tkraid resync`)"
                                                     : ""));
    }
    if (missing > 1) {
        throw Failure(
            fmt::format("{} misses {} members; a rebuild replaces one.", Label(array), missing));
    }
    if (array.State != TKRAID_STATE_CRITICAL) {
        throw Failure(fmt::format("{} is {}, not critical.", Label(array), StateWord(array.State)));
    }
    // The library's answer also covers the disk named: say what is wrong with it.
    if (auto why = DiskRefusal(inventory, FindFreeDisks(h, inventory), disk)) {
        throw Failure(*why);
    }
    throw Failure("there is no free disk that does not hold the running system to rebuild onto.");
}

// Decides whether the named disk can take the rebuild: it must be a stale member of this RAID 5
// array, or a free disk that is large enough.
void CheckTarget(ControllerHandle h, const Inventory &inventory, const DiskArrayInfo &array,
                 unsigned disk) {
    const std::vector<int> slots = MemberSlots(array);
    // The level is part of the loop condition, so for mirrors the loop body never runs and the
    // free disk checks below decide.
    for (std::size_t s = 0; array.RaidType == TKRAID_TYPE_RAID5 && s < slots.size(); ++s) {
        if (slots[s] == static_cast<int>(disk) &&
            SlotIsStale(inventory, array, static_cast<unsigned>(s))) {
            return; // a stale member of its own is recomputed in place
        }
    }
    const FreeDisks free = FindFreeDisks(h, inventory);
    if (auto why = DiskRefusal(inventory, free, disk)) {
        throw Failure(*why);
    }
    // Reached only when DiskRefusal had no objection to the number, which is then used as an index
    // into the inventory.
    if (IsDiskSpaceMatchForRebuild(h, &inventory.disks[disk], &array) != 1) {
        throw Failure(fmt::format("disk {} is too small for {}: each member holds {}.", disk,
                                  Label(array), HumanSize(ArrayMemberLength(array))));
    }
}

void ReportReboot(const Context &context, ControllerHandle h, const DiskArrayInfo &array) {
    if (IsRebootRequiredAfterRaidRebuilding(h, array.ArrayId)) {
        fmt::print(context.out, "Restart the machine to finish the rebuild.\n");
    } else {
        fmt::print(context.out, "No restart is needed.\n");
    }
}

// The common end of a new and a resumed rebuild; `resume` is 0 or 1 and goes to the library as it
// is. The request must be filled by the caller, by RebuildRaid or from ResumePair.
int RunRebuild(const Context &context, ControllerHandle h, DiskArrayInfo &array,
               RaidRequest &request, int resume) {
    const int done =
        RunWithProgress(context, TKRAID_TASK_REBUILD, ArrayMemberLength(array) * 512,
                        StopNoticeFor(context, array, TKRAID_TASK_REBUILD), [&](const char *title) {
                            return RebuildRaid_FurtherWork(h, &array, &request, title, resume) == 1;
                        });
    // CheckFinished decides what an incomplete run means. If it returns without throwing, the
    // rebuild is reported as done.
    if (!done) {
        CheckFinished(context, h, ArrayName(array), "rebuild");
    }
    fmt::print(context.out, "Rebuilt {}.\n", Label(array));
    ReportReboot(context, h, array);
    return 0;
}

int ResumeRebuild(const Context &given, const RebuildOptions &o) {
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.PickForArray(context, o.array);
    const GuardedArray guarded = GuardArray(context, h, o.array, "rebuilding");
    // A reference into `guarded`, which therefore has to stay alive for as long as the inventory
    // is used.
    const Inventory &inventory = guarded.inventory;
    DiskArrayInfo array = guarded.Array();
    if (array.TaskKind != TKRAID_TASK_REBUILD) {
        throw Failure(fmt::format("{} has no unfinished rebuild.", Label(array)));
    }
    // Finds the disk to copy from and the one being written. The two failures below differ because
    // a named disk that does not fit needs other advice than a pair that cannot be worked out
    // without a name.
    const auto pair = ResumePair(inventory, array, o.disk);
    if (!pair && o.disk) {
        throw Failure(fmt::format("disk {} is not the member of {} being rebuilt, or its partner "
                                  "to copy from is missing; `tkraid show {}` shows the members. "
                                  "If the disk being rebuilt is gone, rebuild onto another one "
                                  "with `tkraid rebuild {} --disk N`.",
                                  *o.disk, Label(array), array.ArrayId, array.ArrayId));
    }
    if (!pair) {
        throw Failure(fmt::format("cannot tell which disk of {} is being rebuilt: name it with "
                                  "--resume --disk N, or, if it is gone, rebuild onto another "
                                  "disk with `tkraid rebuild {} --disk N`.",
                                  Label(array), array.ArrayId));
    }
    RaidRequest request = RequestFor(array);
    // The source goes first and the target second. A mirror rebuild concerns just these two disks,
    // so its count is set to 2; RAID 5 keeps the count from RequestFor.
    request.DiskIds[0] = pair->source;
    request.DiskIds[1] = pair->target;
    if (array.RaidType != TKRAID_TYPE_RAID5) {
        request.DiskCount = 2;
    }
    fmt::print(context.out, "Continuing the rebuild of {} onto disk {}.\n", Label(array),
               pair->target);
    return RunRebuild(context, h, array, request, 1);
}

int RebuildArray(const Context &given, const RebuildOptions &o) {
    if (o.resume) {
        return ResumeRebuild(given, o);
    }
    if (!o.disk) {
        throw Failure("name the disk to rebuild onto with --disk N.");
    }
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.PickForArray(context, o.array);
    const GuardedArray guarded = GuardArray(context, h, o.array, "rebuilding");
    const Inventory &inventory = guarded.inventory;
    const std::size_t index = guarded.index;
    DiskArrayInfo array = guarded.Array();
    // This check, CheckTarget and RefuseSpare must all pass before RebuildRaid. They throw while
    // the disk has not yet been offered to the controller.
    ExplainNoRebuild(h, inventory, index, array, *o.disk);
    CheckTarget(h, inventory, array, *o.disk);
    // Keeps a person from using up a hot spare by accident; --use-spare lifts this one check and
    // leaves the others in force.
    if (!o.useSpare) {
        RefuseSpare(context, h, inventory, *o.disk);
    }

    RaidRequest request{};
    // Also fills `request`, which RunRebuild needs. The result -2 means that no plan was found and
    // is tested first, as the general test for negative results would otherwise swallow it.
    const int result = RebuildRaid(h, &array, static_cast<int>(*o.disk), &request);
    if (result == -2) {
        throw Failure(fmt::format("the library found no way to rebuild {}.", Label(array)));
    }
    if (result < 0) {
        throw Failure(
            fmt::format("the controller did not take disk {} into {}.", *o.disk, Label(array)));
    }
    fmt::print(context.out, "Rebuilding {} onto disk {}.\n", Label(array), *o.disk);
    // Pushes the line out before the long work starts, so it is seen at once even when the output
    // is buffered.
    std::fflush(context.out);
    return RunRebuild(context, h, array, request, 0);
}

} // namespace

void RegisterRebuild(CommandTable &table) {
    auto o = std::make_shared<RebuildOptions>();
    CLI::App *r = table.Add(
        "rebuild", "Rebuild a degraded array onto a free disk",
        [o](const Context &context) { return RebuildArray(context, *o); },
        [o] {
            // Gives an error text when neither --resume nor --disk is present, and an empty string
            // otherwise. Disk 0 passes, because the test asks whether the optional is set and not
            // for its value.
            return !o->resume && !o->disk ? "rebuild: --disk N names the disk to rebuild onto" : "";
        });
    r->add_option("ARRAY", o->array, "Array number or name (see `tkraid arrays`)")->required();
    r->add_option("--disk", o->disk, "The free disk to rebuild onto")->type_name("N");
    r->add_flag("--resume", o->resume, "Continue an interrupted rebuild");
    r->add_flag("--use-spare", o->useSpare, "Let --disk be a hot spare");
}

} // namespace tkraid
