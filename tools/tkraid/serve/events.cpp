#include <fmt/format.h>

#include "monitor_os.h"
#include "service.h"

namespace tkraid::serve {

Json snapshot(const Context &context) {
    return Json{{"schema", 1},
                {"disks", listing("disks", gather_all_disks(context))["disks"]},
                {"arrays", listing("arrays", gather_all_arrays(context))["arrays"]}};
}

Event task_event(const Task &t) {
    const std::string what = fmt::format("{} \"{}\"", t.action, t.array);
    Event e = make_event(now_seconds(), "TaskStarted", -1, "Started: " + what + ".");
    if (t.state == "done") {
        e.name = "TaskFinished";
        e.text = "Finished: " + what + ".";
    } else if (t.state == "failed") {
        e.name = "TaskFailed";
        e.severity = Severity::warning;
        e.text = fmt::format("Refused or failed: {}: {}", what, t.message);
    }
    return e;
}

} // namespace tkraid::serve
