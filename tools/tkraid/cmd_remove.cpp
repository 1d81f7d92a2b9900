/*
 * Removes an array after a chain of checks and a confirmation. The order runs from the
 * machine-wide switch through the running-system tests to unfinished work and the question, and a
 * refusal along the way throws before Removeraid is called. The inventory is then read again to
 * see whether the array is gone, with same_array as the measure of identity both for the library's
 * offer and for this last look.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "array_guard.h"
#include "commands.h"
#include "format.h"
#include "views.h"

namespace tkraid {

namespace {

struct RemoveOptions {
    std::string array;
    bool yes = false;
    bool force = false;
};

// What removing an array with unfinished work gives up, beyond the array itself.
std::string what_is_lost(const DiskArrayInfo &array) {
    // The text completes a sentence about what removal loses. check_unfinished calls this with a
    // nonzero TaskKind, so the default speaks of a resync and also takes kinds not named above.
    switch (array.TaskKind) {
    case TKRAID_TASK_CREATE_FROM_DISK:
        return "the data of the disk it was built over, part of which is already spread over the "
               "other members";
    case TKRAID_TASK_RAID5_INIT:
        return "the unfinished parity, so the data is not protected against a failed disk";
    case TKRAID_TASK_REBUILD:
        return "the unfinished copy onto the new member, which holds only part of the data";
    default:
        return "the members' agreement: they hold different data where the resync has not "
               "reached";
    }
}

// Refuses an array whose record shows unfinished work unless forced.
void check_unfinished(const Context &context, const Inventory &inventory, std::size_t index,
                      const RemoveOptions &o) {
    const DiskArrayInfo &array = inventory.arrays[index];
    // Zero means no task is recorded, so neither the refusal nor the warning applies.
    if (array.TaskKind == 0) {
        return;
    }
    const std::string task = task_text(array_tasks(inventory)[index]);
    if (!o.force) {
        throw Failure(fmt::format("array {} \"{}\" has unfinished work ({}); finish it with `{}`, "
                                  "or remove it anyway with --force --yes, which loses {}.",
                                  index, array_name(array), task,
                                  resume_command(context, array, index), what_is_lost(array)));
    }
    // With --force the loss is still printed, ahead of the question, and the removal goes on.
    fmt::print(context.out, "Array {} \"{}\" has unfinished work ({}); removing it loses {}.\n",
               index, array_name(array), task, what_is_lost(array));
}

// Compares id, name, level and member tags but not the index, which can differ between two lists
// of arrays.
bool same_array(const DiskArrayInfo &a, const DiskArrayInfo &b) {
    return a.ArrayId == b.ArrayId && array_name(a) == array_name(b) && a.RaidType == b.RaidType &&
           std::memcmp(a.MemberTags, b.MemberTags, sizeof a.MemberTags) == 0;
}

bool offered(ControllerHandle h, const Inventory &inventory, const DiskArrayInfo &array) {
    std::array<DiskArrayInfo, TKRAID_MAX_RECORDS> out{};
    const auto count = static_cast<std::uint8_t>(inventory.arrays.size());
    if (count == 0) {
        return false;
    }
    const int n = GetAvailableDiskArraysForRemoval(h, out.data(), inventory.arrays.data(), count);
    // The clamp keeps the range valid: -1 becomes 0 and nothing matches, 20 becomes 14.
    return std::any_of(out.begin(), out.begin() + std::clamp(n, 0, 14),
                       [&](const DiskArrayInfo &a) { return same_array(a, array); });
}

std::string question(std::size_t index, const DiskArrayInfo &array) {
    std::string disks;
    for (int id : member_slots(array)) {
        // A negative slot has no disk to name, so slots 2, -1 and 5 read "2, 5".
        if (id >= 0) {
            disks += (disks.empty() ? "" : ", ") + std::to_string(id);
        }
    }
    const std::string head =
        fmt::format("Remove {} array {} \"{}\" (disks {})?", level_word(array.RaidType), index,
                    array_name(array), disks);
    if (array.RaidType == TKRAID_TYPE_RAID1) {
        return head + " Each disk becomes a plain disk with its own copy of the data.";
    }
    return head + " The data on the array will be lost.";
}

int remove_array(const Context &given, const RemoveOptions &o) {
    if (SupportRemoveRaid() != 1) {
        throw Failure("removing arrays is switched off on this machine (DisableRemoveRaid).");
    }
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.pick_for_array(context, o.array);
    const GuardedArray guarded = guard_array(context, h, o.array, "removing");
    const Inventory &inventory = guarded.inventory;
    const std::size_t index = guarded.index;
    // Copied before the removal, because it is compared with the new inventory afterwards.
    const DiskArrayInfo array = guarded.array();
    if (IsOSInstalledDisk(h, &array) == 1) {
        throw Failure(
            fmt::format("array {} holds the running system; it cannot be removed.", index));
    }
    // A second, separate test: the first asks whether the array holds the system, this one whether
    // the library lists it as removable.
    if (!offered(h, inventory, array)) {
        throw Failure(
            fmt::format("array {} is not offered for removal: the library cannot rule out "
                        "that it holds the running system.",
                        index));
    }
    check_unfinished(context, inventory, index, o);
    // Declining ends in a Failure too, so a script does not take it for a removal.
    if (!confirm(context, question(index, array), o.yes)) {
        throw Failure("nothing was changed.");
    }

    Removeraid(h, static_cast<std::uint8_t>(index), &array);
    // The library reports success whatever the driver did: look for ourselves.
    const Inventory after = read_inventory(h);
    // Looks through the whole list, as the remaining arrays may have moved to other indexes.
    for (const DiskArrayInfo &a : after.arrays) {
        if (is_listed_array(a) && same_array(a, array)) {
            throw Failure(fmt::format("the controller did not remove array {}.", index));
        }
    }
    fmt::print(context.out, "Removed array {} \"{}\".\n", index, array_name(array));
    return 0;
}

} // namespace

void register_remove(CommandTable &table) {
    auto o = std::make_shared<RemoveOptions>();
    CLI::App *m = table.add(
        "remove", "Remove an array; its disks become plain disks",
        [o](const Context &context) { return remove_array(context, *o); },
        [o] { return o->force && !o->yes ? "remove: --force goes with --yes" : ""; });
    m->add_option("ARRAY", o->array, "Array number or name")->required();
    m->add_flag("-y,--yes", o->yes, "Do not ask before destroying data");
    // The check above refuses --force without --yes, so a forced removal does not wait for an
    // answer.
    m->add_flag("--force", o->force,
                "Remove it even with unfinished work (with --yes; loses that work)");
}

} // namespace tkraid
