/*
 * Runs a blocking piece of work while the percentages posted to a progress window go to a display,
 * then closes the window, finishes the display and returns the work's result unchanged.
 */
#include "commands.h"

#include "progress_display.h"
#include "progress_window.h"

namespace tkraid {

int run_with_progress(const Context &context, unsigned phase, std::uint64_t totalBytes,
                      const std::function<int(const char *windowTitle)> &work,
                      std::uint32_t *lastPercent) {
    // Declared before the window because the window's callback holds a reference to it.
    ProgressDisplay display(context.out, context.terminal, phase, totalBytes);
    auto window = ProgressWindow::open(
        context.windowTitle,
        [&display](std::uint32_t percent, std::uint32_t ph) { display.update(percent, ph); });
    const int result = work(context.windowTitle.c_str());
    window.reset(); // handles what was posted before the call returned
    // A result of 1 is what the display counts as success.
    display.finish(result == 1);
    if (lastPercent)
        *lastPercent = display.last_percent();
    return result;
}

} // namespace tkraid
