/*
 * Removes one array on request, and turns doubt into a refusal before the controller is asked to
 * change anything. The named array is found and guarded first, then tested for holding the running
 * system, for being offered by the library and for unfinished work, and after that the user is
 * asked. Each of these steps throws Failure to stop, so the removal call is reached only when they
 * have all passed. Success is judged from a fresh inventory read after the call.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "array_guard.h"
#include "commands.h"
#include "format.h"
#include "members.h"
#include "views.h"

namespace tkraid {

namespace {

struct RemoveOptions {
    std::string array;
    bool yes = false;
    // Accepts the loss of unfinished work. The command line takes it only together with yes.
    bool force = false;
};

// What removing an array with unfinished work gives up, beyond the array itself.
std::string WhatIsLost(const DiskArrayInfo &array) {
    switch (array.TaskKind) {
    case TKRAID_TASK_CREATE_FROM_DISK:
        return "the data of the disk it was built over, part of which is already spread over the "
               "other members";
    case TKRAID_TASK_RAID5_INIT:
        return "the unfinished parity, so the data is not protected against a failed disk";
    case TKRAID_TASK_REBUILD:
        return "the unfinished copy onto the new member, which holds only part of the data";
    // Any task kind not named above gets the wording of a resync, so a new kind with other
    // consequences needs its own case.
    default:
        return "the members' agreement: they hold different data where the resync has not "
               "reached";
    }
}

// Refuses an array whose record shows unfinished work unless forced.
void CheckUnfinished(const Context &context, const Inventory &inventory, std::size_t index,
                     const RemoveOptions &o) {
    const DiskArrayInfo &array = inventory.arrays[index];
    if (array.TaskKind == 0) {
        return;
    }
    // The tasks are looked up by the array's position in the inventory, not by its ArrayId.
    const std::string task = TaskText(ArrayTasks(inventory)[index]);
    if (!o.force) {
        throw Failure(fmt::format("array {} \"{}\" has unfinished work ({}); finish it with `{}`, "
                                  "or remove it anyway with --force --yes, which loses {}.",
                                  array.ArrayId, ArrayName(array), task,
                                  ResumeCommand(context, array), WhatIsLost(array)));
    }
    // Even when forced, the loss is spelled out before the caller goes on to the confirmation.
    fmt::print(context.out, "Array {} \"{}\" has unfinished work ({}); removing it loses {}.\n",
               array.ArrayId, ArrayName(array), task, WhatIsLost(array));
}

// Tells whether two records from separate reads mean the same array. Position is left out, since
// it can shift when an array goes. The tags are compared as raw bytes over the whole field, so
// unused slots count too.
bool SameArray(const DiskArrayInfo &a, const DiskArrayInfo &b) {
    return a.ArrayId == b.ArrayId && RealName(a) == RealName(b) && a.RaidType == b.RaidType &&
           std::memcmp(a.MemberTags, b.MemberTags, sizeof a.MemberTags) == 0;
}

// Refuses an array the library does not offer for removal. The library offers
// none at all when it cannot find the disk that holds the running system:
// then the refusal says how to proceed.
void CheckOffered(ControllerHandle h, const Inventory &inventory, const DiskArrayInfo &array) {
    std::array<DiskArrayInfo, TKRAID_MAX_RECORDS> out{};
    const auto count = static_cast<std::uint8_t>(inventory.arrays.size());
    // An empty inventory skips the library call. The result is clamped because it becomes an end
    // offset into out: a return of -1 turns into 0, and the search below then covers nothing.
    const int n = count == 0 ? 0
                             : std::clamp(GetAvailableDiskArraysForRemoval(
                                              h, out.data(), inventory.arrays.data(), count),
                                          0, 14);
    if (std::any_of(out.begin(), out.begin() + n,
                    [&](const DiskArrayInfo &a) { return SameArray(a, array); })) {
        return;
    }
    // Other arrays were offered, so the refusal concerns this one alone; an empty offer gets the
    // advice about the system disk instead.
    if (n > 0) {
        throw Failure(fmt::format("array {} is not offered for removal: the library cannot rule "
                                  "out that it holds the running system.",
                                  array.ArrayId));
    }
    throw Failure(fmt::format("array {} is not offered for removal: the library recognises no "
                              "disk as the one holding the running system, so it cannot rule out "
                              "that this array holds it; {}",
                              array.ArrayId, NoSystemDiskAdvice()));
}

std::string Question(const DiskArrayInfo &array) {
    std::string disks;
    for (int id : MemberSlots(array)) {
        // A negative slot names no disk and is left out: slots 2, -1, 5 read as "2, 5".
        if (id >= 0) {
            disks += (disks.empty() ? "" : ", ") + std::to_string(id);
        }
    }
    const std::string head =
        fmt::format("Remove {} array {} \"{}\" (disks {})?", LevelWord(array.RaidType),
                    array.ArrayId, ArrayName(array), disks);
    if (array.RaidType == TKRAID_TYPE_RAID1) {
        return head + " Each disk becomes a plain disk with its own copy of the data.";
    }
    return head + " The data on the array will be lost.";
}

int RemoveArray(const Context &given, const RemoveOptions &o) {
    // Asked before a controller is picked; any answer other than 1 counts as switched off.
    if (SupportRemoveRaid() != 1) {
        throw Failure("removing arrays is switched off on this machine (DisableRemoveRaid).");
    }
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.PickForArray(context, o.array);
    // guarded lives to the end of the function, so it spans the checks, the question and the
    // removal. inventory refers into it, and index counts in that same inventory.
    const GuardedArray guarded = GuardArray(context, h, o.array, "removing");
    const Inventory &inventory = guarded.inventory;
    const std::size_t index = guarded.index;
    // This record from before the removal is what the later inventory is compared with and what
    // the final message names.
    const DiskArrayInfo array = guarded.Array();
    if (IsOSInstalledDisk(h, &array) == 1) {
        throw Failure(
            fmt::format("array {} holds the running system; it cannot be removed.", array.ArrayId));
    }
    CheckOffered(h, inventory, array);
    CheckUnfinished(context, inventory, index, o);
    if (!Confirm(context, Question(array), o.yes)) {
        throw Failure("nothing was changed.");
    }

    // The library gets the position in the guarded inventory together with the record, not the
    // array's number.
    Removeraid(h, static_cast<std::uint8_t>(index), &array);
    // The library reports success whatever the driver did: look for ourselves.
    const Inventory after = ReadInventory(h);
    // An array that now carries the same number but differs in name, level or tags does not count
    // as the old one still being there.
    for (const DiskArrayInfo &a : after.arrays) {
        if (IsListedArray(a) && SameArray(a, array)) {
            throw Failure(fmt::format("the controller did not remove array {}.", array.ArrayId));
        }
    }
    fmt::print(context.out, "Removed array {} \"{}\".\n", array.ArrayId, ArrayName(array));
    return 0;
}

} // namespace

void RegisterRemove(CommandTable &table) {
    // Shared ownership keeps the options alive after this function returns: the parser writes into
    // them, and both callbacks read them later.
    auto o = std::make_shared<RemoveOptions>();
    CLI::App *m = table.Add(
        "remove", "Remove an array; its disks become plain disks",
        [o](const Context &context) { return RemoveArray(context, *o); },
        [o] { return o->force && !o->yes ? "remove: --force goes with --yes" : ""; });
    m->add_option("ARRAY", o->array, "Array number or name")->required();
    m->add_flag("-y,--yes", o->yes, "Do not ask before destroying data");
    m->add_flag("--force", o->force,
                "Remove it even with unfinished work (with --yes; loses that work)");
}

} // namespace tkraid
