// `tkraid status`: one line per array and an exit code for monitoring
// programs: 0 all ok, 1 something degraded or at work, 2 something failed or
// a controller that does not answer.
#include <memory>

#include <fmt/format.h>

#include "commands.h"
#include "format.h"
#include "help_text.h"
#include "views.h"

namespace tkraid {

namespace {

// The codes rise with severity, because Status combines them with std::max. A new code must keep
// that order.
constexpr int kAllOk = 0;
constexpr int kWarning = 1;
constexpr int kCritical = 2;

// Failure is tested first, so a failed array with a task running still gives 2. A healthy array
// gives 1 while a task runs or a resync is due.
int ExitCodeOf(const ArrayView &a) {
    if (a.health.health == Health::Failed) {
        return kCritical;
    }
    const bool atWork = a.task.has_value() || a.state == TKRAID_STATE_NEEDS_RESYNC;
    return a.health.health == Health::Degraded || atWork ? kWarning : kAllOk;
}

std::string StatusLine(const ArrayView &a, bool several) {
    const std::string where = several ? fmt::format("controller {} ", a.controller) : "";
    std::string line = fmt::format("{}array {} \"{}\": {} ({}{})", where, a.index,
                                   DisplayText(a.name), HealthWord(a.health.health),
                                   StateWord(a.state), a.task ? ", " + TaskText(a.task) : "");
    if (!a.health.why.empty()) {
        line += ": " + a.health.why;
    }
    if (const std::string advice = HealthAdvice(a, several); !advice.empty()) {
        line += "; " + advice;
    }
    return line + ".";
}

// Holds the arrays of the controllers that answered beside the errors of those that did not, so
// one run can report both.
struct Reading {
    std::vector<ArrayView> arrays;
    std::vector<std::pair<int, std::string>> unanswered; // controller, why
};

Reading ReadAll(const Context &context) {
    Reading r;
    Controllers controllers;
    for (int c : controllers.Covered(context)) {
        const ControllerHandle h = controllers.Handles()[static_cast<std::size_t>(c)];
        // Caught per controller, so one that fails does not hide the arrays of the others. A
        // Failure from opening or choosing the controllers is outside this block and reaches
        // Status, which returns 2.
        try {
            auto more = GatherArrays(h, c, ReadInventory(h));
            r.arrays.insert(r.arrays.end(), more.begin(), more.end());
        } catch (const Failure &failure) {
            r.unanswered.emplace_back(c, failure.what());
        }
    }
    return r;
}

int Status(const Context &context) {
    Reading r;
    try {
        r = ReadAll(context);
    } catch (const Failure &failure) {
        // No controller at all: as critical as an array that failed.
        fmt::print(stderr, "tkraid: {}\n", failure.what());
        return kCritical;
    }
    // One unanswered controller makes the result 2 from the start, and the loop can only raise the
    // code: arrays giving 0 and 1 end in 1 if every controller answered.
    int code = r.unanswered.empty() ? kAllOk : kCritical;
    for (const ArrayView &a : r.arrays) {
        code = std::max(code, ExitCodeOf(a));
    }
    if (context.json) {
        Json arrays = Json::array(), unanswered = Json::array();
        for (const ArrayView &a : r.arrays) {
            Json j = ToJson(a);
            const std::string advice = HealthAdvice(a, false);
            j["advice"] = advice.empty() ? Json() : Json(advice);
            arrays.push_back(j);
        }
        for (const auto &[c, why] : r.unanswered) {
            unanswered.push_back(Json{{"controller", c}, {"error", why}});
        }
        // Derived from the final code, so the word and the exit code cannot disagree.
        const char *word = code == kCritical ? "critical" : code == kWarning ? "warning" : "ok";
        fmt::print(context.out, "{}\n",
                   Json{{"schema", 1},
                        {"status", word},
                        {"exit_code", code},
                        {"arrays", arrays},
                        {"unanswered_controllers", unanswered}}
                       .dump(2));
        return code;
    }
    // The Controllers object in ReadAll is gone by now, so a new one is made. It counts all
    // controllers, not just the covered ones, so lines name their controller even when only one
    // was asked for.
    const bool several = Controllers().Handles().size() > 1;
    for (const auto &[c, why] : r.unanswered) {
        fmt::print(context.out, "controller {}: does not answer: {}\n", c, why);
    }
    for (const ArrayView &a : r.arrays) {
        fmt::print(context.out, "{}\n", StatusLine(a, several));
    }
    // Not said when a controller failed to answer, since it may have arrays that could not be
    // read.
    if (r.arrays.empty() && r.unanswered.empty()) {
        fmt::print(context.out, "No arrays.\n");
    }
    return code;
}

} // namespace

void RegisterStatus(CommandTable &table) {
    table.AddJsonFlag(
        table.Add("status",
                  "One line per array; exit code 0 all ok, 1 degraded or at work, 2 failed",
                  Status),
        "Print JSON (schema in " + ManualPath() + ")");
}

} // namespace tkraid
