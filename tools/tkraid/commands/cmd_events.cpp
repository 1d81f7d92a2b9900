// tkraid events: the monitor's event log, as lines for a person or as JSON
// Lines, and with --follow what is appended while it runs.
#include <filesystem>

#include <fmt/format.h>

#include "commands.h"
#include "event_log.h"
#include "format.h"
#include "help_text.h"
#include "monitor_os.h"

namespace tkraid {

namespace {

struct EventsOptions {
    bool follow = false;
    bool json = false;
    std::string eventLog;
};

// Shows the events read and reports each damaged line on standard error;
// returns whether there was one.
bool Show(const Context &context, const std::string &path, const EventLogRead &read, bool json) {
    for (const Event &e : read.events) {
        fmt::print(context.out, "{}\n", json ? EventJsonLine(e) : EventLine(e));
    }
    std::fflush(context.out);
    for (const DamagedLine &d : read.damaged) {
        fmt::print(stderr, "tkraid: {} line {} is damaged, not an event: {}\n", path, d.line,
                   DisplayText(d.start));
    }
    return !read.damaged.empty();
}

int RunEvents(const Context &context, EventsOptions o) {
    o.json = context.json;
    const std::string path = o.eventLog.empty() ? context.stateDir + "/events.jsonl" : o.eventLog;
    EventLogRead read = ReadEvents(path);
    if (read.events.empty() && read.damaged.empty() && !read.unended && !o.follow && !o.json) {
        fmt::print(context.out, "No events in {}.\n", path);
    }
    bool damaged = Show(context, path, read, o.json);
    if (!o.follow) {
        if (read.unended) {
            fmt::print(stderr, "tkraid: {} line {} has no end (cut off, or being written).\n", path,
                       read.position.line + 1);
        }
        return damaged || read.unended ? 1 : 0;
    }
    CatchStopRequests();
    EventLogPosition at = read.position;
    while (!StopRequested()) {
        SleepUnlessStopped(0.5);
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        // A log shorter than what was read has been replaced: read it from its top.
        const EventLogRead more =
            ReadEvents(path, !error && size < at.end ? EventLogPosition{} : at);
        damaged = Show(context, path, more, o.json) || damaged;
        at = more.position;
    }
    return damaged ? 1 : 0;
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
