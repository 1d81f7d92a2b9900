/*
 * Creates an array, or with --resume finishes one whose creation was interrupted. The command line
 * fills one CreateOptions; create_array turns it into a Plan, checks that first by itself and then
 * against the controller, asks the user, and only then sends the definition. RAID 5 and
 * --from-disk need long work after the definition, which follow_up runs for new and resumed
 * creations alike. Refusals are thrown as Failure, and the checks come before the definition
 * because from there on the array exists on the disks.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "array_guard.h"
#include "commands.h"
#include "format.h"
#include "request_check.h"
#include "spare_check.h"

namespace tkraid {

namespace {

// An empty level or disks means the option was not given; create_usage relies on that. blockGiven
// is separate because block has a default and cannot show by itself whether the user chose it.
struct CreateOptions {
    std::string name;
    std::string level;
    std::string disks;
    std::string block = "64K";
    std::optional<unsigned> fromDisk;
    bool yes = false;
    bool resume = false;
    bool blockGiven = false; // --block was on the command line
};

struct Plan {
    std::uint32_t raidType = 0;
    std::uint32_t blockCode = 6;
    std::vector<std::uint32_t> disks;
};

// Joins numbers for a sentence: {0, 1, 2} gives "0, 1 and 2", {4} gives "4", and an empty list
// gives an empty string.
std::string list_text(const std::vector<std::uint32_t> &ids) {
    std::string s;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        s += (i == 0 ? "" : i + 1 == ids.size() ? " and " : ", ") + std::to_string(ids[i]);
    }
    return s;
}

// Checks what can be judged without a controller and throws at the first problem. The disk list
// has to be parsed before the count and --from-disk are checked, since both look at plan.disks.
Plan check_offline(const CreateOptions &o) {
    Plan plan;
    const auto type = parse_level(o.level);
    if (!type) {
        throw Failure(fmt::format("unknown level \"{}\".", o.level));
    }
    plan.raidType = *type;
    const auto block = parse_block_size(o.block);
    if (!block) {
        throw Failure(fmt::format("\"{}\" is not a block size (4K to 128K).", o.block));
    }
    plan.blockCode = *block;
    if (auto why = check_array_name(o.name)) {
        throw Failure(*why);
    }
    if (auto why = parse_disk_list(o.disks, plan.disks)) {
        throw Failure(*why);
    }
    if (auto why = check_disk_count(plan.raidType, plan.disks.size())) {
        throw Failure(*why);
    }
    if (o.fromDisk &&
        std::find(plan.disks.begin(), plan.disks.end(), *o.fromDisk) == plan.disks.end()) {
        throw Failure(fmt::format("disk {} (--from-disk) is not among the disks {}.", *o.fromDisk,
                                  list_text(plan.disks)));
    }
    return plan;
}

void check_supported(ControllerHandle h, const Inventory &inventory, std::uint32_t raidType) {
    if (raidType == TKRAID_TYPE_RAID5) {
        return; // never offered, yet accepted by the library
    }
    std::array<std::uint8_t, 8> types{};
    std::uint8_t count = static_cast<std::uint8_t>(inventory.disks.size());
    const int n = GetSupportedRaidType(h, 1, types.data(), inventory.disks.data(), &count);
    // The bound of 8 keeps the loop inside the array whatever count comes back; zero or a negative
    // result skips the loop and ends in the refusal below.
    for (int i = 0; i < n && i < 8; ++i) {
        if (types[static_cast<std::size_t>(i)] == raidType) {
            return;
        }
    }
    throw Failure(fmt::format("{} is not offered with the free disks of this controller.",
                              level_word(raidType)));
}

// Compares the plan with what the controller holds now. The inventory must come from the same
// handle, as both are passed on together. Only listed arrays block a name, and one unusable disk
// refuses the whole plan.
void check_online(ControllerHandle h, const Inventory &inventory, const CreateOptions &o,
                  const Plan &plan) {
    for (const auto &a : inventory.arrays) {
        if (is_listed_array(a) && array_name(a) == o.name) {
            throw Failure(fmt::format("an array named \"{}\" exists already.", o.name));
        }
    }
    const FreeDisks free = free_disks(h, inventory);
    for (std::uint32_t id : plan.disks) {
        if (auto why = disk_refusal(inventory, free, id)) {
            throw Failure(*why);
        }
    }
    check_supported(h, inventory, plan.raidType);
    // Checked before the definition is sent: a RAID 5 array whose parity the
    // library will not make would be left half made, with a disk's data in it.
    if (plan.raidType == TKRAID_TYPE_RAID5) {
        if (auto why = raid5_work_refusal()) {
            throw Failure(*why);
        }
    }
}

// "slot 0: disk 2, slot 1: disk 0", and for RAID 10 which slots mirror each
// other: RAID 10 and --from-disk put the disks in another order than given.
std::string slots_text(const Plan &plan, const std::vector<std::uint32_t> &slots) {
    std::string text;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        text += fmt::format("{}slot {}: disk {}", i ? ", " : "", i, slots[i]);
    }
    if (plan.raidType != TKRAID_TYPE_RAID10) {
        return text;
    }
    text += "; slots ";
    // Neighbouring slots form the pairs: four slots give "0+1 and 2+3", six give "0+1, 2+3 and
    // 4+5". The test q + 1 < size keeps the second slot of a pair in range.
    for (std::size_t q = 0; q + 1 < slots.size(); q += 2) {
        text += fmt::format("{}{}+{}",
                            q == 0                 ? ""
                            : q + 2 < slots.size() ? ", "
                                                   : " and ",
                            q, q + 1);
    }
    return text + " mirror each other";
}

// Builds the warning the user must agree to. The slots are worked out here only to be shown;
// define sends plan.disks as given, so slot_order has to agree with the arrangement the library
// makes.
std::string question(const CreateOptions &o, const Plan &plan, const Inventory &inventory) {
    std::vector<std::uint8_t> channelOf;
    for (const PhysicalDiskInfo &d : inventory.disks) {
        channelOf.push_back(d.Channel);
    }
    const std::vector<std::uint32_t> slots =
        slot_order(plan.raidType, plan.disks, o.fromDisk, channelOf);
    std::string q =
        fmt::format("Create {} array \"{}\" on disks {} ({})", level_word(plan.raidType), o.name,
                    list_text(plan.disks), slots_text(plan, slots));
    if (!o.fromDisk) {
        return q + "? Everything on these disks will be lost.";
    }
    // The disk whose data is kept must not be listed as lost: disks 0,1,2 with --from-disk 1 warn
    // about "disks 0 and 2".
    std::vector<std::uint32_t> others;
    for (auto id : plan.disks) {
        if (id != *o.fromDisk) {
            others.push_back(id);
        }
    }
    return q + fmt::format(", keeping the data of disk {} in slot 0? Everything on disk{} {} will "
                           "be lost.",
                           *o.fromDisk, others.size() > 1 ? "s" : "", list_text(others));
}

// The array of that name and level in the inventory, to tell a lost lookup from a refusal.
int find_created(ControllerHandle h, const std::string &name, std::uint32_t raidType,
                 DiskArrayInfo &array) {
    // Reads the inventory afresh, since one read before the definition cannot show the new array.
    // When nothing matches, `array` is left untouched.
    const Inventory inventory = read_inventory(h);
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        const DiskArrayInfo &a = inventory.arrays[i];
        if (is_listed_array(a) && array_name(a) == name && a.RaidType == raidType) {
            array = a;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Sends the definition and returns the new array's index, or throws. The request must arrive
// zeroed, because only the name's own bytes and the used disk entries are written; the name has
// already passed check_array_name. The filled request and array are what follow_up works on.
int define(ControllerHandle h, const CreateOptions &o, const Plan &plan, RaidRequest &request,
           DiskArrayInfo &array) {
    std::memcpy(request.Name, o.name.data(), o.name.size());
    request.RaidType = plan.raidType;
    request.BlockSizeCode = plan.blockCode;
    for (std::size_t i = 0; i < plan.disks.size(); ++i) {
        request.DiskIds[i] = plan.disks[i];
    }
    request.DiskCount = static_cast<std::int32_t>(plan.disks.size());
    const int index = o.fromDisk
                          ? CreateRaidFromExistingNonRaidDisk(h, &request, *o.fromDisk, &array)
                          : CreateNewRaid(h, &request, &array);
    if (index >= 0) {
        return index;
    }
    if (index == -2) {
        throw Failure("the library refused the request.");
    }
    // Other negative results are ambiguous, so the inventory decides: if the array is there, the
    // disks have been changed and the user must not be told that the definition was rejected.
    if (find_created(h, o.name, plan.raidType, array) >= 0) {
        throw Failure(fmt::format("the array \"{}\" was defined, but the library did not find "
                                  "it afterwards; see `tkraid arrays`.",
                                  o.name));
    }
    throw Failure("the controller did not accept the array definition.");
}

// Runs the long second stage and returns whether it completed. `resume` is 0 straight after define
// and 1 when continuing an interrupted creation.
int follow_up(const Context &context, ControllerHandle h, bool fromDisk, RaidRequest &request,
              DiskArrayInfo &array, int resume) {
    // Converts 512-byte sectors to bytes for the progress display: 2097152 sectors make 1 GiB.
    const std::uint64_t bytes = member_length(array) * 512;
    if (fromDisk) {
        return run_with_progress(context, TKRAID_TASK_CREATE_FROM_DISK, bytes,
                                 [&](const char *title) {
                                     return CreateRaidFromExistingNonRaidDisk_FurtherWork(
                                                h, &request, &array, title, resume) == 1;
                                 });
    }
    return run_with_progress(context, TKRAID_TASK_RAID5_INIT, bytes, [&](const char *title) {
        return CreateNewRaid_FurtherWork(h, &array, title, resume) == 1;
    });
}

// Called when follow_up reports no success. If check_finished returns instead of throwing, the
// callers go on to say that the array is ready, so it must throw for work that is still
// unfinished.
void report_stop(const Context &context, ControllerHandle h, const std::string &name,
                 bool fromDisk) {
    check_finished(context, h, name, fromDisk ? "migration of the data" : "parity initialisation");
}

// Takes only the name from the options; level, disks and the kind of work come from the array
// itself. `guarded` stays in scope until the work has ended.
int resume_create(const Context &given, const CreateOptions &o) {
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.pick_for_array(context, o.name);
    const GuardedArray guarded = guard_array(context, h, o.name, "creating");
    DiskArrayInfo array = guarded.array();
    const unsigned kind = array.TaskKind;
    // Only the two kinds of work that creation starts may be continued here. An array busy with
    // something else is refused, with the command that does continue it.
    if (kind != TKRAID_TASK_CREATE_FROM_DISK && kind != TKRAID_TASK_RAID5_INIT) {
        if (kind == 0) {
            throw Failure(fmt::format("the array \"{}\" has no unfinished creation.", o.name));
        }
        throw Failure(fmt::format("the array \"{}\" is {}, not being created; `{}` continues that.",
                                  o.name, task_word(kind),
                                  resume_command(context, array, guarded.index)));
    }
    // Tested by level, not by task, so it also covers a RAID 5 array being built over an existing
    // disk.
    if (array.RaidType == TKRAID_TYPE_RAID5) {
        if (auto why = raid5_work_refusal()) {
            throw Failure(fmt::format("array \"{}\" stays unfinished: {}", o.name, *why));
        }
    }
    // The request of the first run ended with its process, so it is rebuilt from the array.
    RaidRequest request = request_for(array);
    fmt::print(context.out, "Continuing the creation of array \"{}\".\n", o.name);
    const bool fromDisk = kind == TKRAID_TASK_CREATE_FROM_DISK;
    if (!follow_up(context, h, fromDisk, request, array, 1)) {
        report_stop(context, h, array_name(array), fromDisk);
    }
    fmt::print(context.out, "Array \"{}\" is ready.\n", o.name);
    return 0;
}

int create_array(const Context &given, const CreateOptions &o) {
    if (o.resume) {
        return resume_create(given, o);
    }
    // Done before any controller is opened, so a mistyped option fails without touching the
    // hardware.
    const Plan plan = check_offline(o);
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.pick_for_array(context, o.name);
    const Inventory inventory = read_inventory(h);
    check_online(h, inventory, o, plan);
    for (std::uint32_t id : plan.disks) {
        refuse_spare(context, h, inventory, id);
    }
    if (!confirm(context, question(o, plan, inventory), o.yes)) {
        throw Failure("nothing was changed.");
    }

    // Taken after the question, so that it is not held while the user thinks, and kept until
    // return to cover both the definition and the follow-up work.
    const WorkGuard guard =
        guard_work(ArrayRef{context.controller < 0 ? 0 : context.controller, o.name}, "creating",
                   fmt::format("array \"{}\"", o.name));
    RaidRequest request{};
    DiskArrayInfo array{};
    const int index = define(h, o, plan, request, array);
    fmt::print(context.out, "Created array {} \"{}\": {}, {}.\n", index, o.name,
               level_text(array.RaidType), human_size(array.SizeSectors));
    // Shows the line before the long work starts, even when the output is buffered.
    std::fflush(context.out);
    const bool fromDisk = o.fromDisk.has_value();
    // The other levels are complete once defined. RAID 5 still needs its parity, and --from-disk
    // its data moved.
    if (!fromDisk && plan.raidType != TKRAID_TYPE_RAID5) {
        return 0;
    }
    if (!follow_up(context, h, fromDisk, request, array, 0)) {
        report_stop(context, h, array_name(array), fromDisk);
    }
    fmt::print(context.out, "Array \"{}\" is ready.\n", o.name);
    return 0;
}

// Returns an empty string when the options fit together. An unknown level passes here and is
// refused in check_offline. `--level raid1 --block 64K` is refused although 64K is the default,
// because the option was given at all.
std::string create_usage(const CreateOptions &o) {
    if (!o.resume && (o.level.empty() || o.disks.empty())) {
        return "create: --level and --disks are needed (or --resume to continue a creation)";
    }
    const auto type = parse_level(o.level);
    if (o.blockGiven && type && (*type == TKRAID_TYPE_RAID1 || *type == TKRAID_TYPE_JBOD)) {
        return "create: --block goes with the striped levels (raid0, raid10, raid5)";
    }
    return "";
}

} // namespace

void register_create(CommandTable &table) {
    // Shared because the parser writes into these fields and the callbacks read them after this
    // function has returned; the captured copies keep the object alive.
    auto o = std::make_shared<CreateOptions>();
    CLI::App *c = table.add(
        "create", "Create an array (--resume: finish one)",
        [o](const Context &context) { return create_array(context, *o); },
        [o] { return create_usage(*o); });
    c->add_option("NAME", o->name, "Name of the new array (at most 16 characters)")->required();
    // Accepts any letter case. The empty description keeps the check from repeating in the help
    // the levels that the option's text already names.
    c->add_option("--level", o->level, "raid0, raid1, raid10, jbod or raid5")
        ->type_name("LEVEL")
        ->check(CLI::IsMember({"raid0", "raid1", "raid10", "jbod", "raid5"}, CLI::ignore_case)
                    .description(""));
    c->add_option("--disks", o->disks,
                  "Member disks, e.g. 0,1: slot order, except that RAID 10 may pair them "
                  "otherwise and --from-disk takes slot 0 (the question before creating shows "
                  "the slots)")
        ->type_name("LIST");
    CLI::Option *block =
        c->add_option("--block", o->block, "Stripe block size, 4K to 128K (default 64K)")
            ->type_name("SIZE");
    // Runs only for a value from the command line, not for the default.
    block->each([o](const std::string &) { o->blockGiven = true; });
    c->add_option("--from-disk", o->fromDisk, "Build the array over this disk, keeping its data")
        ->type_name("N");
    c->add_flag("-y,--yes", o->yes, "Do not ask before destroying data");
    c->add_flag("--resume", o->resume, "Continue the interrupted creation of array NAME");
}

} // namespace tkraid
