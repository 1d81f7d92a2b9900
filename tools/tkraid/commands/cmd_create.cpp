/*
 * Creates an array, or continues a creation that was interrupted. A new one goes from the command
 * line to a Plan, is checked first without and then with the controller, and is put to the user
 * before the definition is sent. Levels that need no more work end there; RAID 5 and arrays built
 * over an existing disk go on to a long follow-up call. The request and array records filled while
 * defining are the ones the follow-up uses. Resuming skips plan and question and rebuilds both
 * records from the array the controller already has.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "array_guard.h"
#include "commands.h"
#include "data_fit.h"
#include "format.h"
#include "members.h"
#include "request_check.h"
#include "spare_check.h"

namespace tkraid {

namespace {

// The raw command line. fromDisk is optional and not a number with a special value, since 0 is a
// valid disk.
struct CreateOptions {
    std::string name;
    std::string level;
    std::string disks;
    std::string block = "64K";
    std::optional<unsigned> fromDisk;
    bool yes = false;
    bool resume = false;
    bool truncate = false;   // --from-disk may cut off data past what the array keeps
    bool blockGiven = false; // --block was on the command line
};

// The checked form of the options. CheckOffline overwrites the defaults, and `disks` keeps the
// order the user typed, which may differ from the slot order.
struct Plan {
    std::uint32_t raidType = 0;
    std::uint32_t blockCode = 6;
    std::vector<std::uint32_t> disks;
};

// Joins for a sentence: 0 gives "0", 0 and 1 give "0 and 1", three give "0, 1 and 2".
std::string ListText(const std::vector<std::uint32_t> &ids) {
    std::string s;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        s += (i == 0 ? "" : i + 1 == ids.size() ? " and " : ", ") + std::to_string(ids[i]);
    }
    return s;
}

// Takes no controller handle, so a mistyped command fails before any hardware is opened. The
// helpers return a reason on refusal and nothing on success. The disk count comes after the level
// and the list because it needs both.
Plan CheckOffline(const CreateOptions &o) {
    Plan plan;
    const auto type = ParseLevel(o.level);
    if (!type) {
        throw Failure(fmt::format("unknown level \"{}\".", o.level));
    }
    plan.raidType = *type;
    const auto block = ParseBlockSize(o.block);
    if (!block) {
        throw Failure(fmt::format("\"{}\" is not a block size (4K to 128K).", o.block));
    }
    plan.blockCode = *block;
    if (auto why = CheckArrayName(o.name)) {
        throw Failure(*why);
    }
    if (auto why = ParseDiskList(o.disks, plan.disks)) {
        throw Failure(*why);
    }
    if (auto why = CheckDiskCount(plan.raidType, plan.disks.size())) {
        throw Failure(*why);
    }
    // The disk to keep must also be a member; it is not added to the list silently.
    if (o.fromDisk &&
        std::find(plan.disks.begin(), plan.disks.end(), *o.fromDisk) == plan.disks.end()) {
        throw Failure(fmt::format("disk {} (--from-disk) is not among the disks {}.", *o.fromDisk,
                                  ListText(plan.disks)));
    }
    return plan;
}

void CheckSupported(ControllerHandle h, const Inventory &inventory, std::uint32_t raidType) {
    if (raidType == TKRAID_TYPE_RAID5) {
        return; // never offered, yet accepted by the library
    }
    std::array<std::uint8_t, 8> types{};
    std::uint8_t count = static_cast<std::uint8_t>(inventory.disks.size());
    // The library fills `types` and returns how many it wrote. The loop is bounded by that and by
    // the buffer's 8 entries; a negative or zero result skips it and ends in the Failure below.
    const int n = GetSupportedRaidType(h, 1, types.data(), inventory.disks.data(), &count);
    for (int i = 0; i < n && i < 8; ++i) {
        if (types[static_cast<std::size_t>(i)] == raidType) {
            return;
        }
    }
    throw Failure(fmt::format("{} is not offered with the free disks of this controller.",
                              LevelWord(raidType)));
}

// Checks the plan against what the controller reports now. It changes nothing, and the first
// refusal ends it by exception.
void CheckOnline(ControllerHandle h, const Inventory &inventory, const CreateOptions &o,
                 const Plan &plan) {
    for (const auto &a : inventory.arrays) {
        // Names must be unique because FindCreated, the work guard and --resume all identify an
        // array by name.
        if (IsListedArray(a) && RealName(a) == o.name) {
            throw Failure(fmt::format("an array named \"{}\" exists already.", o.name));
        }
    }
    const FreeDisks free = FindFreeDisks(h, inventory);
    for (std::uint32_t id : plan.disks) {
        if (auto why = DiskRefusal(inventory, free, id)) {
            throw Failure(*why);
        }
    }
    CheckSupported(h, inventory, plan.raidType);
    // Checked before the definition is sent: a RAID 5 array whose parity the
    // library will not make would be left half made, with a disk's data in it.
    if (plan.raidType == TKRAID_TYPE_RAID5) {
        if (auto why = Raid5WorkRefusal()) {
            throw Failure(*why);
        }
    }
}

// "slot 0: disk 2, slot 1: disk 0", and for RAID 10 which slots mirror each
// other: RAID 10 and --from-disk put the disks in another order than given.
std::string SlotsText(const Plan &plan, const std::vector<std::uint32_t> &slots) {
    std::string text;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        text += fmt::format("{}slot {}: disk {}", i ? ", " : "", i, slots[i]);
    }
    if (plan.raidType != TKRAID_TYPE_RAID10) {
        return text;
    }
    text += "; slots ";
    // Lists the pairs with the same wording rule as ListText: 4 slots give "0+1 and 2+3", 6 give
    // "0+1, 2+3 and 4+5". The separator depends on whether another pair follows.
    for (std::size_t q = 0; q + 1 < slots.size(); q += 2) {
        text += fmt::format("{}{}+{}",
                            q == 0                 ? ""
                            : q + 2 < slots.size() ? ", "
                                                   : " and ",
                            q, q + 1);
    }
    return text + " mirror each other";
}

std::string Question(const CreateOptions &o, const Plan &plan, const Inventory &inventory) {
    // One channel for each disk in inventory order, so a disk id is the index; SlotOrder needs it
    // for RAID 10.
    std::vector<std::uint8_t> channelOf;
    for (const PhysicalDiskInfo &d : inventory.disks) {
        channelOf.push_back(d.Channel);
    }
    // Used for the text alone: Define sends plan.disks as typed. SlotOrder therefore has to follow
    // the library's own placement, or the user would confirm a wrong layout.
    const std::vector<std::uint32_t> slots =
        SlotOrder(plan.raidType, plan.disks, o.fromDisk, channelOf);
    std::string q = fmt::format("Create {} array \"{}\" on disks {} ({})", LevelWord(plan.raidType),
                                o.name, ListText(plan.disks), SlotsText(plan, slots));
    if (!o.fromDisk) {
        return q + "? Everything on these disks will be lost.";
    }
    // With --from-disk the warning must leave out the disk being kept: disks 0 and 1 with
    // --from-disk 0 warn about disk 1 alone.
    std::vector<std::uint32_t> others;
    for (auto id : plan.disks) {
        if (id != *o.fromDisk) {
            others.push_back(id);
        }
    }
    return q + fmt::format(", keeping the data of disk {} in slot 0? Everything on disk{} {} will "
                           "be lost.",
                           *o.fromDisk, others.size() > 1 ? "s" : "", ListText(others));
}

// The array of that name and level in the inventory, to tell a lost lookup from a refusal.
int FindCreated(ControllerHandle h, const std::string &name, std::uint32_t raidType,
                DiskArrayInfo &array) {
    // Read anew, since the caller's inventory dates from before the definition was sent.
    const Inventory inventory = ReadInventory(h);
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        const DiskArrayInfo &a = inventory.arrays[i];
        if (IsListedArray(a) && RealName(a) == name && a.RaidType == raidType) {
            // `array` is written on a match and left as it was otherwise. The level is compared as
            // well as the name.
            array = a;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Sends the definition, the first step that changes the disks. `request` must arrive zeroed, and
// name and disks must have passed CheckOffline. On success the index is returned and `array`
// describes the new array; a negative result always ends in a Failure.
int Define(ControllerHandle h, const CreateOptions &o, const Plan &plan, RaidRequest &request,
           DiskArrayInfo &array) {
    // Copies the name without a terminator, so the bytes after it are the zeros from the caller's
    // initialisation. The copy has no limit of its own and relies on CheckArrayName.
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
    // -2 is told apart first because it means a refused request; the other negative results need a
    // look at the controller.
    if (index == -2) {
        throw Failure("the library refused the request.");
    }
    // The lookup can fail although the definition went through. Saying so matters, because the
    // user would otherwise repeat a command whose disks are already in use.
    if (FindCreated(h, o.name, plan.raidType, array) >= 0) {
        throw Failure(fmt::format("the array \"{}\" was defined, but the library did not find "
                                  "it afterwards; see `tkraid arrays`.",
                                  o.name));
    }
    throw Failure("the controller did not accept the array definition.");
}

// Runs the long part, with `resume` 0 for a new array and 1 for a continued one. The result is
// nonzero when the library reports 1; any other answer counts as unfinished. `request` is needed
// for the from-disk work alone.
int FollowUp(const Context &context, ControllerHandle h, bool fromDisk, RaidRequest &request,
             DiskArrayInfo &array, int resume) {
    // Sectors of 512 bytes: a member length of 1,000,000 sectors makes the total 512,000,000
    // bytes.
    const std::uint64_t bytes = ArrayMemberLength(array) * 512;
    if (fromDisk) {
        return RunWithProgress(context, TKRAID_TASK_CREATE_FROM_DISK, bytes,
                               StopNoticeFor(context, array, TKRAID_TASK_CREATE_FROM_DISK),
                               [&](const char *title) {
                                   return CreateRaidFromExistingNonRaidDisk_FurtherWork(
                                              h, &request, &array, title, resume) == 1;
                               });
    }
    return RunWithProgress(context, TKRAID_TASK_RAID5_INIT, bytes,
                           StopNoticeFor(context, array, TKRAID_TASK_RAID5_INIT),
                           [&](const char *title) {
                               return CreateNewRaid_FurtherWork(h, &array, title, resume) == 1;
                           });
}

// Called when FollowUp reports no success. If CheckFinished returns, the caller goes on to print
// that the array is ready, so a real stop has to leave through an exception.
void ReportStop(const Context &context, ControllerHandle h, const std::string &name,
                bool fromDisk) {
    CheckFinished(context, h, name, fromDisk ? "migration of the data" : "parity initialisation");
}

int ResumeCreate(const Context &given, const CreateOptions &o) {
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.PickForArray(context, o.name);
    // Taken before the task is looked at, and the array record comes from the guard. The named
    // local keeps it until the function returns.
    const GuardedArray guarded = GuardArray(context, h, o.name, "creating");
    DiskArrayInfo array = guarded.Array();
    const unsigned kind = array.TaskKind;
    // Just the two creation tasks can be continued here. No task at all and some other task get
    // separate messages, the latter with the command that does continue it.
    if (kind != TKRAID_TASK_CREATE_FROM_DISK && kind != TKRAID_TASK_RAID5_INIT) {
        if (kind == 0) {
            throw Failure(fmt::format("the array \"{}\" has no unfinished creation.", o.name));
        }
        throw Failure(fmt::format("the array \"{}\" is {}, not being created; `{}` continues that.",
                                  o.name, TaskWord(kind), ResumeCommand(context, array)));
    }
    // Tests the level and not the task, so a RAID 5 array being built over an existing disk is
    // covered too.
    if (array.RaidType == TKRAID_TYPE_RAID5) {
        if (auto why = Raid5WorkRefusal()) {
            throw Failure(fmt::format("array \"{}\" stays unfinished: {}", o.name, *why));
        }
    }
    // The request of the interrupted run is gone, so it is derived from the array. Likewise the
    // kind of work comes from the recorded task and not from --from-disk, which need not be
    // repeated.
    RaidRequest request = RequestFor(array);
    fmt::print(context.out, "Continuing the creation of array \"{}\".\n", o.name);
    const bool fromDisk = kind == TKRAID_TASK_CREATE_FROM_DISK;
    if (!FollowUp(context, h, fromDisk, request, array, 1)) {
        ReportStop(context, h, ArrayName(array), fromDisk);
    }
    fmt::print(context.out, "Array \"{}\" is ready.\n", o.name);
    return 0;
}

// The order matters: everything that can refuse comes before the question, and the question before
// the first change. Up to Define, leaving by exception has left the disks as they were.
int CreateArray(const Context &given, const CreateOptions &o) {
    if (o.resume) {
        return ResumeCreate(given, o);
    }
    const Plan plan = CheckOffline(o);
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.PickForArray(context, o.name);
    const Inventory inventory = ReadInventory(h);
    CheckOnline(h, inventory, o, plan);
    for (std::uint32_t id : plan.disks) {
        RefuseSpare(context, h, inventory, id);
    }
    // Compares the data on the disk with the sectors the array would keep of it; --truncate skips
    // the test and accepts the loss.
    if (o.fromDisk && !o.truncate) {
        RefuseDataPastEnd(h, *o.fromDisk,
                          KeptSectors(h, inventory, plan.raidType, plan.disks, *o.fromDisk));
    }
    if (!Confirm(context, Question(o, plan, inventory), o.yes)) {
        throw Failure("nothing was changed.");
    }

    // Must be a named variable: a temporary would end with this statement, while the guard has to
    // last through Define and the follow-up. A negative controller number is entered as 0.
    const WorkGuard guard =
        GuardWork(ArrayRef{context.controller < 0 ? 0 : context.controller, o.name}, "creating",
                  fmt::format("array \"{}\"", o.name));
    // The braces zero both records; Define depends on this for the unused part of the name and of
    // the disk list.
    RaidRequest request{};
    DiskArrayInfo array{};
    Define(h, o, plan, request, array);
    fmt::print(context.out, "Created array {} \"{}\": {}, {}.\n", array.ArrayId, o.name,
               LevelText(array.RaidType), HumanSize(array.SizeSectors));
    // Puts the line out before the follow-up starts, which may run for long.
    std::fflush(context.out);
    const bool fromDisk = o.fromDisk.has_value();
    // RAID 0, 1, 10 and JBOD on emptied disks are complete once defined.
    if (!fromDisk && plan.raidType != TKRAID_TYPE_RAID5) {
        return 0;
    }
    if (!FollowUp(context, h, fromDisk, request, array, 0)) {
        ReportStop(context, h, ArrayName(array), fromDisk);
    }
    fmt::print(context.out, "Array \"{}\" is ready.\n", o.name);
    return 0;
}

// Checks how options combine, which the separate option checks cannot see. An empty result means
// the usage is fine.
std::string CreateUsage(const CreateOptions &o) {
    if (!o.resume && (o.level.empty() || o.disks.empty())) {
        return "create: --level and --disks are needed (or --resume to continue a creation)";
    }
    if (o.truncate && !o.fromDisk) {
        return "create: --truncate goes with --from-disk";
    }
    const auto type = ParseLevel(o.level);
    // An explicit --block is refused for RAID 1 and JBOD even if it equals the default. An unknown
    // level passes here and is left to CheckOffline.
    if (o.blockGiven && type && (*type == TKRAID_TYPE_RAID1 || *type == TKRAID_TYPE_JBOD)) {
        return "create: --block goes with the striped levels (raid0, raid10, raid5)";
    }
    return "";
}

} // namespace

void RegisterCreate(CommandTable &table) {
    // One options object shared by the parser and both callbacks, which run after this function
    // has returned.
    auto o = std::make_shared<CreateOptions>();
    CLI::App *c = table.Add(
        "create", "Create an array (--resume: finish one)",
        [o](const Context &context) { return CreateArray(context, *o); },
        [o] { return CreateUsage(*o); });
    c->add_option("NAME", o->name, "Name of the new array (at most 16 characters)")->required();
    // Case is ignored here, so RAID5 gets through and ParseLevel receives it as typed.
    c->add_option("--level", o->level, "raid0, raid1, raid10, jbod or raid5")
        ->type_name("LEVEL")
        ->check(CLI::IsMember({"raid0", "raid1", "raid10", "jbod", "raid5"}, CLI::ignore_case)
                    .description(""));
    c->add_option(
         "--disks", o->disks,
         "Member disks, e.g. 0,1, in slot order, except: RAID 10 puts the disks on "
         "channels 0 and 1 in the even (striped) slots and the others in the odd "
         "(mirror) slots, so that --disks 0,1,2,3 (disk N on channel N) fills slots 0-3 with "
         "disks 0,2,1,3; --from-disk takes slot 0. The question before creating shows "
         "the slots")
        ->type_name("LIST");
    CLI::Option *block =
        c->add_option("--block", o->block, "Stripe block size, 4K to 128K (default 64K)")
            ->type_name("SIZE");
    // A typed 64K looks the same as the default in o->block, so its presence is recorded
    // separately for CreateUsage.
    block->each([o](const std::string &) { o->blockGiven = true; });
    c->add_option("--from-disk", o->fromDisk, "Build the array over this disk, keeping its data")
        ->type_name("N");
    c->add_flag("--truncate", o->truncate,
                "With --from-disk: create even when the disk's data reaches past what the array "
                "keeps, cutting it off");
    c->add_flag("-y,--yes", o->yes, "Do not ask before destroying data");
    c->add_flag("--resume", o->resume, "Continue the interrupted creation of array NAME");
}

} // namespace tkraid
