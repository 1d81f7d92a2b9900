/*
 * Adds the `init` command, which makes the parity of a RAID 5 array. Parsed options reach the
 * handler through a shared struct; the handler picks the controller, takes the array's guard, and
 * turns down an array that is not RAID 5, has no pending initialisation task or meets a refusal.
 * The driver work then runs under the progress display, and failures leave as a Failure exception.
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

int init_array(const Context &given, const InitOptions &o) {
    Context context = given;
    Controllers controllers;
    ControllerHandle h = controllers.pick_for_array(context, o.array);
    const GuardedArray guarded = guard_array(context, h, o.array, "initialising");
    const std::size_t index = guarded.index;
    // A private copy that is passed to the library by address, apart from the guarded record.
    DiskArrayInfo array = guarded.array();
    if (array.RaidType != TKRAID_TYPE_RAID5) {
        throw Failure(fmt::format("array {} is {}: only RAID 5 arrays have parity to initialise.",
                                  index, level_word(array.RaidType)));
    }
    // The driver keeps the task until the parity is complete.
    if (array.TaskKind != TKRAID_TASK_RAID5_INIT) {
        throw Failure(
            fmt::format("array {} has no initialisation to do: its parity is in place.", index));
    }
    if (auto why = raid5_work_refusal()) {
        throw Failure(fmt::format("array {} stays uninitialised: {}", index, *why));
    }
    const int done = run_with_progress(
        context, TKRAID_TASK_RAID5_INIT, member_length(array) * 512, [&](const char *title) {
            return CreateNewRaid_FurtherWork(h, &array, title, o.resume ? 1 : 0) == 1;
        });
    // A zero result is not yet an error: check_finished decides, and the success line prints if it
    // returns without throwing.
    if (!done) {
        check_finished(context, h, array_name(array), "parity initialisation");
    }
    fmt::print(context.out, "Initialised the parity of array {}.\n", index);
    return 0;
}

} // namespace

void register_init(CommandTable &table) {
    auto o = std::make_shared<InitOptions>();
    CLI::App *i = table.add("init", "Initialise the parity of a RAID 5 array",
                            [o](const Context &context) { return init_array(context, *o); });
    i->add_option("ARRAY", o->array, "Array number or name")->required();
    i->add_flag("--resume", o->resume, "Continue an interrupted initialisation");
}

} // namespace tkraid
