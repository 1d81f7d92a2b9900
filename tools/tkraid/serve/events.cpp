#include <ctime>

#include <fmt/format.h>

#include "service.h"

namespace tkraid::serve {

namespace {

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

Json event(const std::string &type, const Json &array, const std::string &text) {
    Json where;
    if (!array.is_null())
        where = Json{{"index", array["index"]}, {"name", array["name"]}};
    return Json{{"time", utc_now()},
                {"type", type},
                {"controller", array.is_null() ? Json() : array["controller"]},
                {"array", where},
                {"text", text}};
}

bool same_array(const Json &a, const Json &b) {
    return a["controller"] == b["controller"] && a["array_id"] == b["array_id"] &&
           a["name"] == b["name"];
}

const Json *find_same(const Json &list, const Json &array) {
    for (const Json &a : list)
        if (same_array(a, array))
            return &a;
    return nullptr;
}

std::string state_event(const std::string &state) {
    if (state == "critical")
        return "DegradedArray";
    if (state == "normal")
        return "ArrayNormal";
    if (state == "needs resync")
        return "ArrayNeedsResync";
    return "ArrayState";
}

} // namespace

Json snapshot(const Context &context) {
    return Json{{"schema", 1},
                {"disks", listing("disks", gather_all_disks(context))["disks"]},
                {"arrays", listing("arrays", gather_all_arrays(context))["arrays"]}};
}

void publish_array_changes(Hub &hub, const Json &before, const Json &after) {
    for (const Json &a : after) {
        const std::string name = a["name"].get<std::string>();
        const Json *old = find_same(before, a);
        if (!old) {
            hub.publish("event", event("NewArray", a,
                                       fmt::format("Array \"{}\" ({}) is there.", name,
                                                   a["level"].get<std::string>())));
        } else if ((*old)["state_name"] != a["state_name"]) {
            const std::string state = a["state_name"].get<std::string>();
            hub.publish("event", event(state_event(state), a,
                                       fmt::format("Array \"{}\" is {} (was {}).", name, state,
                                                   (*old)["state_name"].get<std::string>())));
        }
    }
    for (const Json &a : before)
        if (!find_same(after, a))
            hub.publish("event",
                        event("ArrayRemoved", a,
                              fmt::format("Array \"{}\" is gone.", a["name"].get<std::string>())));
}

void publish_task_event(Hub &hub, const Task &t) {
    const std::string what = fmt::format("{} \"{}\"", t.action, t.array);
    std::string type = "TaskStarted", text = "Started: " + what + ".";
    if (t.state == "done") {
        type = "TaskFinished";
        text = "Finished: " + what + ".";
    } else if (t.state == "failed") {
        type = "TaskFailed";
        text = fmt::format("Refused or failed: {}: {}", what, t.message);
    }
    Json e{{"time", utc_now()},    {"type", type},
           {"controller", Json()}, {"array", Json{{"index", Json()}, {"name", t.array}}},
           {"text", text},         {"task", t.id}};
    hub.publish("event", e);
}

} // namespace tkraid::serve
