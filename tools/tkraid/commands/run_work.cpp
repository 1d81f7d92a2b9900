/*
 * Runs a long library call with live progress, and words what the user is told when it is
 * interrupted or ends early. StopNoticeFor prepares the Ctrl-C message, RunWithProgress holds it
 * ready during the call, and CheckFinished rereads the inventory afterwards to tell a finished
 * array from one that is pending, broken or gone. Progress reaches the display through a window
 * whose title is handed to the work.
 */
#include <fmt/format.h>

#include "commands.h"
#include "format.h"
#include "views.h"

#include "interrupt.h"
#include "progress_display.h"
#include "progress_window.h"

namespace tkraid {

StopNotice StopNoticeFor(const Context &context, const DiskArrayInfo &array, unsigned taskKind) {
    // Any kind other than the three named is worded as a resync.
    const char *work = taskKind == TKRAID_TASK_CREATE_FROM_DISK ? "migration of the data"
                       : taskKind == TKRAID_TASK_RAID5_INIT     ? "parity initialisation"
                       : taskKind == TKRAID_TASK_REBUILD        ? "rebuild"
                                                                : "resync";
    // The controller number is passed on only where there are several; otherwise -1 goes in its
    // place.
    return {fmt::format("the {} of array {} \"{}\"", work, array.ArrayId, ArrayName(array)),
            ContinueCommand(array, context.severalControllers ? context.controller : -1, taskKind)};
}

int RunWithProgress(const Context &context, unsigned phase, std::uint64_t totalBytes,
                    const StopNotice &stop, const std::function<int(const char *windowTitle)> &work,
                    std::uint32_t *lastPercent) {
    // Declared first and so destroyed last, because the interrupt notice and the window both refer
    // to it.
    ProgressDisplay display(context.out, context.terminal, phase, totalBytes);
    // Before the progress window's thread, which must not take Ctrl-C itself.
    const InterruptNotice notice(
        [&] {
            // The process ends after this message, so output still buffered has to come out first.
            std::fflush(context.out);
            return fmt::format("interrupted: {} stopped at {}%; what was done is kept on the "
                               "disks. Continue it with `{}`.",
                               stop.work, display.LastPercent(), stop.resume);
        },
        context.terminal);
    auto window = ProgressWindow::Open(
        context.windowTitle,
        [&display](std::uint32_t percent, std::uint32_t ph) { display.Update(percent, ph); });
    const int result = work(context.windowTitle.c_str());
    window.reset(); // handles what was posted before the call returned
    // Only a result of 1 counts as success for the display; the caller gets the result unchanged.
    display.Finish(result == 1);
    // Read after the window is closed, so that the last posted update is included.
    if (lastPercent) {
        *lastPercent = display.LastPercent();
    }
    return result;
}

void CheckFinished(const Context &context, ControllerHandle handle, const std::string &name,
                   const std::string &work) {
    const Inventory inventory = ReadInventory(handle);
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        const DiskArrayInfo &a = inventory.arrays[i];
        // The array is looked up by name, and the first listed match decides: every path below it
        // returns or throws.
        if (!IsListedArray(a) || ArrayName(a) != name) {
            continue;
        }
        if (a.TaskKind == 0 && a.State == TKRAID_STATE_NORMAL) {
            fmt::print(context.out, "The {} of array {} \"{}\" was finished meanwhile.\n", work,
                       a.ArrayId, name);
            return;
        }
        // No task is left although the state is not normal, so there is nothing to continue and
        // the message gives the state instead.
        if (a.TaskKind == 0) {
            throw Failure(fmt::format("the {} of array {} \"{}\" did not finish; the array is {}; "
                                      "`tkraid arrays` shows it.",
                                      work, a.ArrayId, name, StateWord(a.State)));
        }
        // ArrayTasks is indexed like inventory.arrays, so `i` picks this array's task.
        throw Failure(fmt::format("the {} of array {} \"{}\" did not finish ({}); continue it with "
                                  "`{}`.",
                                  work, a.ArrayId, name, TaskText(ArrayTasks(inventory)[i]),
                                  ResumeCommand(context, a)));
    }
    throw Failure(fmt::format("the {} of array \"{}\" stopped: the array is gone (removed by "
                              "another process?); `tkraid arrays` lists what is left.",
                              work, name));
}

} // namespace tkraid
