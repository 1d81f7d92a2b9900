#include "delivery.h"

#include <cstdio>

#include <fmt/format.h>

#include "event_log.h"
#include "session.h"

namespace tkraid {

std::vector<std::string> ProgramArguments(const Event &e) {
    std::vector<std::string> out{e.name, e.array ? std::to_string(e.array->index) : "-"};
    if (e.disk) {
        out.push_back(std::to_string(e.disk->id));
    }
    return out;
}

Environment ProgramEnvironment(const Event &e) {
    Environment env{{"TKRAID_EVENT", e.name},
                    {"TKRAID_SEVERITY", SeverityWord(e.severity)},
                    {"TKRAID_TIME", IsoTime(e.time)},
                    {"TKRAID_CONTROLLER", e.controller < 0 ? "" : std::to_string(e.controller)},
                    {"TKRAID_TEXT", e.text}};
    if (e.array) {
        env.insert(env.end(), {{"TKRAID_ARRAY_INDEX", std::to_string(e.array->index)},
                               {"TKRAID_ARRAY_ID", std::to_string(e.array->id)},
                               {"TKRAID_ARRAY_NAME", e.array->name}});
    }
    if (e.disk) {
        env.insert(env.end(), {{"TKRAID_DISK_ID", std::to_string(e.disk->id)},
                               {"TKRAID_DISK_MODEL", e.disk->model},
                               {"TKRAID_DISK_SERIAL", e.disk->serial}});
    }
    return env;
}

EventSink ProgramSink(const std::string &program, double timeout) {
    return [program, timeout](const Event &e) {
        auto child = StartChild(program, ProgramArguments(e), ProgramEnvironment(e), true);
        if (!child) {
            fmt::print(stderr, "tkraid monitor: cannot run {} for {}.\n", program, e.name);
            return;
        }
        const int code = child->Wait(timeout);
        if (code != 0) {
            fmt::print(stderr, "tkraid monitor: {} {} ended with exit code {}.\n", program, e.name,
                       code);
        }
    };
}

EventSink LogSink(const std::string &path) {
    return [path](const Event &e) {
        try {
            AppendEvent(path, e);
        } catch (const Failure &failure) {
            fmt::print(stderr, "tkraid monitor: {}\n", failure.what());
        }
    };
}

EventSink MailSink(const MailSettings &settings, const std::string &sendmail, double timeout) {
    return [settings, sendmail, timeout, host = HostName()](const Event &e) {
        if (!WantsMail(e)) {
            return;
        }
        auto child = StartChildReading(sendmail, SendmailArguments(settings),
                                       MailMessage(settings, e, host));
        if (!child) {
            fmt::print(stderr, "tkraid monitor: cannot run {} to mail {}.\n", sendmail, e.name);
            return;
        }
        const int code = child->Wait(timeout);
        if (code != 0) {
            fmt::print(stderr,
                       "tkraid monitor: {} did not take the mail about {} (exit code {}).\n",
                       sendmail, e.name, code);
        }
    };
}

EventSink SystemLogSink() {
    return [](const Event &e) { SystemLog(e); };
}

EventSink StderrSink() {
    return [](const Event &e) {
        fmt::print(stderr, "{}\n", EventLine(e));
        std::fflush(stderr);
    };
}

} // namespace tkraid
