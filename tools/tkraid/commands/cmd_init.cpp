/*
 * Implements the `init` command, which works out the parity of an existing RAID 5 array while
 * showing progress. RegisterInit binds the command line to a shared InitOptions; when the command
 * runs, InitArray reads it, picks the controller, guards the array, goes through the refusals and
 * only then starts the library's work. A refusal is a thrown Failure, so the success line is
 * reached only when none was raised.
 */
#include <memory>

#include <fmt/format.h>

#include "array_guard.h"
#include "commands.h"
#include "format.h"

namespace tkraid {

namespace {

struct InitOptions {
    std::string array;
    bool resume = false;
};

int InitArray(const Context &given, const InitOptions &o) {
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.PickForArray(context, o.array);
    const GuardedArray guarded = GuardArray(context, h, o.array, "initialising");
    DiskArrayInfo array = guarded.Array();
    const unsigned number = array.ArrayId;
    if (array.RaidType != TKRAID_TYPE_RAID5) {
        throw Failure(fmt::format("array {} is {}: only RAID 5 arrays have parity to initialise.",
                                  number, LevelWord(array.RaidType)));
    }
    // The driver keeps the task until the parity is complete.
    if (array.TaskKind != TKRAID_TASK_RAID5_INIT) {
        throw Failure(
            fmt::format("array {} has no initialisation to do: its parity is in place.", number));
    }
    // Comes after the level and task checks, so a RAID 1 array is told about its level and not
    // about whatever Raid5WorkRefusal finds.
    if (auto why = Raid5WorkRefusal()) {
        throw Failure(fmt::format("array {} stays uninitialised: {}", number, *why));
    }
    const int done = RunWithProgress(
        context, TKRAID_TASK_RAID5_INIT, ArrayMemberLength(array) * 512,
        StopNoticeFor(context, array, TKRAID_TASK_RAID5_INIT), [&](const char *title) {
            // Only a return of 1 counts as finished. A fresh start and --resume take the same path
            // and differ in the last argument alone.
            return CreateNewRaid_FurtherWork(h, &array, title, o.resume ? 1 : 0) == 1;
        });
    if (!done) {
        CheckFinished(context, h, ArrayName(array), "parity initialisation");
    }
    fmt::print(context.out, "Initialised the parity of array {}.\n", number);
    return 0;
}

} // namespace

void RegisterInit(CommandTable &table) {
    // The parser writes into *o and the callback reads it after this function has returned, so the
    // callback shares ownership.
    auto o = std::make_shared<InitOptions>();
    CLI::App *i = table.Add("init", "Initialise the parity of a RAID 5 array",
                            [o](const Context &context) { return InitArray(context, *o); });
    i->add_option("ARRAY", o->array, "Array number or name")->required();
    i->add_flag("--resume", o->resume, "Continue an interrupted initialisation");
}

} // namespace tkraid
