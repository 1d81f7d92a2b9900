/*
 * Rebuilds a degraded array onto another disk, either from the start or by continuing an
 * interrupted rebuild. Both paths pick the controller, take the array's guard and end in
 * run_rebuild, which runs the copy and reports. A fresh rebuild first checks the array and the
 * target disk, then has the library prepare the request; a continued one fills the request here
 * from the recorded state.
 */
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "array_guard.h"
#include "commands.h"
#include "format.h"
#include "resume_pair.h"
#include "spare_check.h"

namespace tkraid {

namespace {

struct RebuildOptions {
    std::string array;
    // Optional, so that disk 0 can be told from no disk given.
    std::optional<unsigned> disk;
    bool resume = false;
    bool useSpare = false; // --disk may be a hot spare (the monitor's own rebuilds)
};

std::string label(std::size_t index, const DiskArrayInfo &array) {
    return fmt::format("array {} \"{}\"", index, array_name(array));
}

// Returns quietly when the rebuild may go on and otherwise throws the most telling reason. For
// mirrors the library's answer comes first; the tests after it only explain a no, from full
// membership to a missing free disk.
void explain_no_rebuild(ControllerHandle h, std::size_t index, const DiskArrayInfo &array) {
    const unsigned type = array.RaidType;
    if (type == TKRAID_TYPE_RAID5) {
        return; // the planner finds the stale member itself
    }
    if (type != TKRAID_TYPE_RAID1 && type != TKRAID_TYPE_RAID10) {
        throw Failure(
            fmt::format("{} is {}: only RAID 1, RAID 10 and RAID 5 arrays can be rebuilt.",
                        label(index, array), level_word(type)));
    }
    if (IsDiskArrayNeedRebuild(h, static_cast<int>(index), &array) == 1) {
        return;
    }
    // With 4 members and 3 present, missing is 1 and the state is looked at next; with 2 present
    // the rebuild is refused.
    const int missing = array.MemberCount - array.PresentMemberCount;
    if (missing == 0) {
        throw Failure(fmt::format(
            "{} has all its members; there is nothing to rebuild{}.", label(index, array),
            array.State == TKRAID_STATE_NEEDS_RESYNC ? " (it needs a resync: `tkraid resync`)"
                                                     : ""));
    }
    if (missing > 1) {
        throw Failure(fmt::format("{} misses {} members; a rebuild replaces one.",
                                  label(index, array), missing));
    }
    if (array.State != TKRAID_STATE_CRITICAL) {
        throw Failure(
            fmt::format("{} is {}, not critical.", label(index, array), state_word(array.State)));
    }
    // Reached with one member missing and a critical state, so what is left to blame is the lack
    // of a usable disk.
    throw Failure("there is no free disk that does not hold the running system to rebuild onto.");
}

void check_target(ControllerHandle h, const Inventory &inventory, std::size_t index,
                  const DiskArrayInfo &array, unsigned disk) {
    const FreeDisks free = free_disks(h, inventory);
    // Has to precede the size test, which uses the number as an index into inventory.disks.
    if (auto why = disk_refusal(inventory, free, disk)) {
        throw Failure(*why);
    }
    if (IsDiskSpaceMatchForRebuild(h, &inventory.disks[disk], &array) != 1) {
        throw Failure(fmt::format("disk {} is too small for {}: each member holds {}.", disk,
                                  label(index, array), human_size(member_length(array))));
    }
}

void report_reboot(const Context &context, ControllerHandle h, const DiskArrayInfo &array) {
    if (IsRebootRequiredAfterRaidRebuilding(h, array.ArrayId)) {
        fmt::print(context.out, "Restart the machine to finish the rebuild.\n");
    } else {
        fmt::print(context.out, "No restart is needed.\n");
    }
}

// Common end of both paths: resume is 0 for a new rebuild and 1 for a continued one. Array and
// request are passed on by address and must stay alive until run_with_progress returns.
int run_rebuild(const Context &context, ControllerHandle h, std::size_t index, DiskArrayInfo &array,
                RaidRequest &request, int resume) {
    const int done = run_with_progress(
        context, TKRAID_TASK_REBUILD, member_length(array) * 512, [&](const char *title) {
            return RebuildRaid_FurtherWork(h, &array, &request, title, resume) == 1;
        });
    if (!done) {
        check_finished(context, h, array_name(array), "rebuild");
    }
    fmt::print(context.out, "Rebuilt {}.\n", label(index, array));
    report_reboot(context, h, array);
    return 0;
}

int resume_rebuild(const Context &given, const RebuildOptions &o) {
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.pick_for_array(context, o.array);
    const GuardedArray guarded = guard_array(context, h, o.array, "rebuilding");
    const Inventory &inventory = guarded.inventory;
    const std::size_t index = guarded.index;
    DiskArrayInfo array = guarded.array();
    if (array.TaskKind != TKRAID_TASK_REBUILD) {
        throw Failure(fmt::format("{} has no unfinished rebuild.", label(index, array)));
    }
    const auto pair = resume_pair(inventory, array, o.disk);
    if (!pair) {
        throw Failure(
            fmt::format("cannot tell which disk of {} is being rebuilt; name it with --disk N.",
                        label(index, array)));
    }
    // The planner is not run again here, so the request comes from the array's record, with the
    // source in slot 0 and the target in slot 1.
    RaidRequest request = request_for(array);
    request.DiskIds[0] = pair->source;
    request.DiskIds[1] = pair->target;
    // A mirror rebuild is a copy between two disks whatever the array's size, so a RAID 10 of 4
    // members also gets 2; RAID 5 keeps the count from request_for.
    if (array.RaidType != TKRAID_TYPE_RAID5) {
        request.DiskCount = 2;
    }
    fmt::print(context.out, "Continuing the rebuild of {} onto disk {}.\n", label(index, array),
               pair->target);
    return run_rebuild(context, h, index, array, request, 1);
}

int rebuild_array(const Context &given, const RebuildOptions &o) {
    // Handled before the --disk test, because a continued rebuild may find its disk without the
    // option.
    if (o.resume) {
        return resume_rebuild(given, o);
    }
    if (!o.disk) {
        throw Failure("name the disk to rebuild onto with --disk N.");
    }
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.pick_for_array(context, o.array);
    const GuardedArray guarded = guard_array(context, h, o.array, "rebuilding");
    const Inventory &inventory = guarded.inventory;
    std::size_t index = guarded.index;
    DiskArrayInfo array = guarded.array();
    explain_no_rebuild(h, index, array);
    check_target(h, inventory, index, array, *o.disk);
    if (!o.useSpare) {
        refuse_spare(context, h, inventory, *o.disk);
    }

    RaidRequest request{};
    // -2 means no way to rebuild was found, other negative values a refusal, and the rest the
    // array's index from here on: a result of 3 makes the later messages say array 3.
    const int result = RebuildRaid(h, &array, static_cast<int>(*o.disk), &request);
    if (result == -2) {
        throw Failure(fmt::format("the library found no way to rebuild {}.", label(index, array)));
    }
    if (result < 0) {
        throw Failure(fmt::format("the controller did not take disk {} into {}.", *o.disk,
                                  label(index, array)));
    }
    index = static_cast<std::size_t>(result);
    fmt::print(context.out, "Rebuilding {} onto disk {}.\n", label(index, array), *o.disk);
    std::fflush(context.out);
    return run_rebuild(context, h, index, array, request, 0);
}

} // namespace

void register_rebuild(CommandTable &table) {
    auto o = std::make_shared<RebuildOptions>();
    CLI::App *r = table.add(
        "rebuild", "Rebuild a degraded array onto a free disk",
        [o](const Context &context) { return rebuild_array(context, *o); },
        [o] {
            return !o->resume && !o->disk ? "rebuild: --disk N names the disk to rebuild onto" : "";
        });
    r->add_option("ARRAY", o->array, "Array number or name (see `tkraid arrays`)")->required();
    r->add_option("--disk", o->disk, "The free disk to rebuild onto")->type_name("N");
    r->add_flag("--resume", o->resume, "Continue an interrupted rebuild");
    r->add_flag("--use-spare", o->useSpare, "Let --disk be a hot spare");
}

} // namespace tkraid
