// tkraid events: the monitor's event log, as lines for a person or as JSON
// Lines, and with --follow what is appended while it runs.
#include <filesystem>

#include <fmt/format.h>

#include "commands.h"
#include "event_log.h"
#include "help_text.h"
#include "monitor_os.h"

namespace tkraid {

namespace {

struct EventsOptions {
    bool follow = false;
    bool json = false;
    std::string eventLog;
};

void Show(const Context &context, const std::vector<Event> &events, bool json) {
    for (const Event &e : events) {
        fmt::print(context.out, "{}\n", json ? EventJsonLine(e) : EventLine(e));
    }
    std::fflush(context.out);
}

int RunEvents(const Context &context, EventsOptions o) {
    o.json = context.json;
    const std::string path = o.eventLog.empty() ? context.stateDir + "/events.jsonl" : o.eventLog;
    EventLogRead read = ReadEvents(path);
    if (read.events.empty() && !o.follow && !o.json) {
        fmt::print(context.out, "No events in {}.\n", path);
    }
    Show(context, read.events, o.json);
    if (!o.follow) {
        return 0;
    }
    CatchStopRequests();
    while (!StopRequested()) {
        SleepUnlessStopped(0.5);
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        // A log shorter than what was read has been replaced: read it from its top.
        EventLogRead more = ReadEvents(path, !error && size < read.end ? 0 : read.end);
        Show(context, more.events, o.json);
        read.end = more.end;
    }
    return 0;
}

} // namespace

void RegisterEvents(CommandTable &table) {
    auto o = std::make_shared<EventsOptions>();
    CLI::App *e = table.Add("events", "Show the monitor's event log",
                            [o](const Context &context) { return RunEvents(context, *o); });
    e->add_flag("-f,--follow", o->follow, "Keep showing events as they are logged");
    table.AddJsonFlag(e, "One JSON object per line (schema in " + ManualPath() + ")");
    e->add_option("--event-log", o->eventLog,
                  "The event log (default: events.jsonl in the state directory)")
        ->type_name("FILE");
}

} // namespace tkraid
