#include <fmt/format.h>

#include "format.h"
#include "monitor_os.h"
#include "service.h"

namespace tkraid::serve {

Json SnapshotJson(const Context &context) {
    return Json{{"schema", 1},
                {"disks", Listing("disks", GatherAllDisks(context))["disks"]},
                {"arrays", Listing("arrays", GatherAllArrays(context))["arrays"]}};
}

Event TaskEvent(const Task &t) {
    const std::string what = fmt::format("{} \"{}\"", t.action, EscapeForDisplay(t.array));
    Event e = MakeEvent(NowSeconds(), "TaskStarted", -1, "Started: " + what + ".");
    if (t.state == "done") {
        e.name = "TaskFinished";
        e.text = "Finished: " + what + ".";
    } else if (t.state == "failed") {
        e.name = "TaskFailed";
        e.severity = Severity::Warning;
        e.text = fmt::format("Refused or failed: {}: {}", what, t.message);
    }
    return e;
}

} // namespace tkraid::serve
