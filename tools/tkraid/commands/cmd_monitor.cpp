// tkraid monitor: watches the controllers, delivers events, and takes care of
// degraded and interrupted arrays until it is stopped.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "commands.h"
#include "console.h"
#include "delivery.h"
#include "event_log.h"
#include "format.h"
#include "lock_file.h"
#include "metrics.h"
#include "metrics_server.h"
#include "monitor_os.h"
#include "watcher.h"
#include "work_guard.h"

namespace tkraid {

namespace {

// Filled by the parser in RegisterMonitor and only read afterwards. The defaults 5, 30 and 60 are
// repeated by hand in the option help texts, so change both together.
struct MonitorOptions {
    double interval = 5;
    double stalledAfter = 30;
    bool noAutoResume = false;
    bool noAutoRebuild = false;
    bool noAutoResync = false;
    std::string checkEvery;
    // Not the opposite of noAutoResync: that flag governs the care of stale mirror members, this
    // one what the periodic check finds. Both can be set at once.
    bool autoResync = false;
    std::string program;
    double programTimeout = 60;
    bool standby = false;
    std::string textfile;
    std::string listen;
    std::string tokenFile;
    std::string eventLog;
    bool noSyslog = false;
    bool once = false;
    bool foreground = false;
    bool test = false;
    bool service = false;
};

// CLI11 takes an empty string from a validator as acceptance and any other text as the error
// message. Refusing bad text during parsing means SettingsFor can hand the result of ParseDuration
// on without a check of its own.
CLI::Validator DurationValidator() {
    return CLI::Validator(
        [](std::string &text) {
            return ParseDuration(text) ? std::string() : std::string("not a duration");
        },
        "", "DURATION");
}

// Returns the first line of the token file. A file that everyone can read stops the start with a
// Failure, while one readable by its group only draws a warning, so the stricter test has to come
// first.
std::string ReadToken(const std::string &path) {
    if (const std::string everyone = ReadableByOthers(path, false); !everyone.empty()) {
        throw Failure("--listen-token-file: " + everyone);
    }
    if (const std::string group = ReadableByOthers(path, true); !group.empty()) {
        fmt::print(stderr, "tkraid: warning: --listen-token-file: {}\n", group);
    }
    std::ifstream in(path);
    std::string token;
    // Covers a file that cannot be opened, an empty file and an empty first line alike. Text on
    // later lines is not looked at.
    if (!in || !std::getline(in, token) || token.empty()) {
        throw Failure(
            fmt::format("--listen-token-file: {} holds no token on its first line.", path));
    }
    return token;
}

// Everything the monitor runs besides the watch loop itself.
struct Outputs {
    // Null unless --listen was given; Publish and RunMonitor rely on that.
    std::unique_ptr<MetricsServer> server;
    std::string textfile;
    // Shared with the sink made in AddSinks, so that Publish can read how many events the queue
    // has dropped. Null without --program.
    std::shared_ptr<ProgramQueue> program;

    // Renders the watcher's present state once and hands the same text to the HTTP server and the
    // textfile, so both show the same figures. Called after rounds, and once more with `stopped`
    // set when a continuous monitor ends.
    void Publish(const Watcher &w, bool stopped = false) const {
        if (!server && textfile.empty()) {
            return;
        }
        const std::optional<Snapshot> snapshot = w.Latest();
        const SpareList spares = w.Spares();
        const auto counts = w.EventCounts();
        // The input holds pointers to the locals above, so it must not outlive this call. Before
        // there is a snapshot its pointer is null.
        MetricsInput input{
            snapshot ? &*snapshot : nullptr, &spares, &counts, w.WorkRunning(), stopped, {}};
        if (program) {
            input.programDropped = program->Dropped();
        }
        const std::string text = RenderMetrics(input);
        if (server) {
            server->Publish(text);
        }
        if (!textfile.empty()) {
            // A full disk or a missing directory must not end the watching: the failure is
            // reported and the next call tries again.
            try {
                WriteTextfile(textfile, text);
            } catch (const Failure &failure) {
                fmt::print(stderr, "tkraid monitor: {}\n", failure.what());
            }
        }
    }
};

// The mail settings of the configuration file. Watching matters more than
// mail: settings that cannot be used are reported and the monitor goes on
// without mail.
MailSettings MailFor(const Context &context) {
    try {
        MailSettings mail = LoadMailSettings(context.config);
        std::error_code error;
        // Checked at start, so that a missing mail program shows up now and not when the first
        // event has to be sent.
        if (!mail.to.empty() && !std::filesystem::exists(kSendmail, error)) {
            throw Failure(fmt::format("{} asks for mail, but there is no {} to send it: install a "
                                      "mail transfer agent (e.g. the package msmtp-mta).",
                                      context.config, kSendmail));
        }
        return mail;
    } catch (const Failure &failure) {
        fmt::print(stderr,
                   "tkraid monitor: {} No mail is sent until this is mended and the "
                   "monitor started again.\n",
                   failure.what());
        // AddSinks adds the mail sink only when there is a recipient, so default settings switch
        // mail off.
        return {};
    }
}

// Connects the watcher to every output the options ask for. It must run before the first Deliver
// or Round, or the events of those calls would miss the sinks. The event log is not optional; the
// system log is on unless refused, the others only on request.
void AddSinks(Watcher &w, const MonitorOptions &o, const std::string &eventLog,
              const MailSettings &mail, Outputs &outputs) {
    w.AddSink(LogSink(eventLog));
    if (!mail.to.empty()) {
        w.AddSink(MailSink(mail));
    }
    if (!o.noSyslog) {
        w.AddSink(SystemLogSink());
    }
    if (o.foreground) {
        w.AddSink(StderrSink());
    }
    if (!o.program.empty()) {
        // Kept in `outputs` as well as in the sink, because the metrics report the queue's dropped
        // count.
        outputs.program = std::make_shared<ProgramQueue>(o.program, o.programTimeout);
        w.AddSink(ProgramSink(outputs.program));
    }
}

// Sends one TestMessage per array through the normal sinks, so the test takes the path real events
// take. It reads the latest snapshot, which is why RunMonitor calls it after the first round.
void SendTestMessages(Watcher &w) {
    const std::optional<Snapshot> s = w.Latest();
    bool any = false;
    // Without a snapshot the loop runs over an empty list and falls through to the "no array
    // found" message. The conditional yields a temporary vector, which the range-for keeps alive
    // for the whole loop.
    for (const ControllerState &c : s ? s->controllers : std::vector<ControllerState>{}) {
        for (const ArrayState &a : c.arrays) {
            Event e = MakeEvent(NowSeconds(), "TestMessage", c.index,
                                fmt::format("test message for array {} \"{}\".", a.index,
                                            EscapeForDisplay(a.name)));
            e.array = ToEventArray(a);
            w.Deliver(e);
            any = true;
        }
    }
    if (!any) {
        // A message goes out even without arrays, so the delivery can still be tested. The -1
        // stands where a controller index would be, as no controller is concerned.
        w.Deliver(MakeEvent(NowSeconds(), "TestMessage", -1, "test message: no array found."));
    }
}

// The process that holds the monitor's lock, as it wrote itself there
// ("PID WHO"): "process 42 (serve)".
std::string LockHolder(const std::string &path) {
    std::istringstream holder(ReadLockText(path));
    std::string process, who;
    holder >> process >> who;
    // An empty or unreadable text leaves both words empty and gives "process unknown"; a PID alone
    // gives "process 42" without brackets.
    return fmt::format("process {}{}", process.empty() ? "unknown" : process,
                       who.empty() ? "" : " (" + who + ")");
}

// One carer per machine: the lock is held until the process ends. Nothing
// when another process holds it and `standby` says to wait for it.
std::unique_ptr<LockFile> TakeMonitorLock(bool standby) {
    const std::string path = MonitorLockPath();
    std::unique_ptr<LockFile> lock;
    std::string error;
    switch (TryLockFile(path, &lock, &error)) {
    case LockResult::Taken:
        // LockHolder and the Busy branch below read this text back as two words, so its "PID WHO"
        // form must stay in step with them.
        lock->WriteText(fmt::format("{} monitor\n", ProcessId()));
        return lock;
    case LockResult::Busy: {
        // With `standby` a busy lock is an expected answer and not a failure; WaitForCare uses the
        // null to keep waiting.
        if (standby) {
            return nullptr;
        }
        // "PID WHO": the process and which command it runs (serve or monitor).
        std::istringstream holder(ReadLockText(path));
        std::string process, who;
        holder >> process >> who;
        if (process.empty()) {
            process = "unknown";
        }
        if (who == "serve") {
            throw Failure(fmt::format("`tkraid serve` (process {}) watches this machine and takes "
                                      "care of its arrays; stop it before starting a monitor, or "
                                      "give --standby to take over when it ends.",
                                      process));
        }
        throw Failure(fmt::format("another monitor is running on this machine (process {}); "
                                  "stop it before starting another, or give --standby to take "
                                  "over when it ends.",
                                  process));
    }
    // Failed leaves the switch for the throw below. It is thrown with `standby` too, since waiting
    // is meant for a lock that is held, not for one that cannot be used.
    case LockResult::Failed:
        break;
    }
    throw Failure(fmt::format("cannot keep the monitor's lock {}: {}.", path, error));
}

// --standby: waits until the care lock is free and takes it; nothing when a
// stop is requested first.
std::unique_ptr<LockFile> WaitForCare(const Context &context, const MonitorOptions &o) {
    std::unique_ptr<LockFile> lock = TakeMonitorLock(o.standby);
    // Without --standby a busy lock has already thrown, so this returns a held lock. With it, a
    // lock that was free at once skips the waiting message.
    if (lock || !o.standby) {
        return lock;
    }
    fmt::print(context.out,
               "Standing by: {} takes care of the arrays; this monitor "
               "takes over when it ends.\n",
               LockHolder(MonitorLockPath()));
    std::fflush(context.out);
    // Tries again once per --interval, so a takeover can come up to one interval after the lock is
    // freed. The loop ends with a null lock only when a stop was requested.
    while (!lock && !StopRequested()) {
        SleepUnlessStopped(o.interval);
        lock = TakeMonitorLock(true);
    }
    return lock;
}

Event CareTakenEvent(const char *who) {
    return MakeEvent(NowSeconds(), "CareTakenOver", -1,
                     fmt::format("{} (process {}) takes care of the arrays: the care lock was "
                                 "free.",
                                 who, ProcessId()));
}

// Translates the command line into the watcher's settings. The --no-auto flags are negated here,
// so care is on unless it is switched off.
WatcherSettings SettingsFor(const Context &context, const MonitorOptions &o) {
    WatcherSettings s;
    s.care.autoResume = !o.noAutoResume;
    s.care.autoRebuild = !o.noAutoRebuild;
    s.care.autoResync = !o.noAutoResync;
    s.care.stalledAfter = o.stalledAfter;
    // --stalled-after also sets the first retry delay: with 30, both values are 30.
    s.care.retryFirst = o.stalledAfter;
    s.stateDir = context.stateDir;
    // Left at its own default when the option is absent, which the help text describes as never
    // checking.
    if (!o.checkEvery.empty()) {
        s.checkEvery = ParseDuration(o.checkEvery);
    }
    s.autoResync = o.autoResync;
    s.configPath = context.config;
    s.machine = context.machine;
    return s;
}

// Care that failed in this run: the exit code of --once says so.
bool CareFailed(const Watcher &w) {
    const auto counts = w.EventCounts();
    return std::any_of(counts.begin(), counts.end(), [](const auto &entry) {
        // The presence of one of these names is enough; the number counted with it is not looked
        // at.
        return entry.first == "RebuildFailed" || entry.first == "ResumeFailed" ||
               entry.first == "ResyncFailed";
    });
}

// Runs the monitor from its checks to its exit code. The order matters: refusals that need no lock
// come first, then the care lock, the outputs, the sinks, a first round and the loop. Failures
// thrown on the way release the lock through its owner.
int RunMonitor(const Context &context, const MonitorOptions &o) {
    if (!o.program.empty()) {
        if (const auto why = ProgramRefusal(o.program)) {
            throw Failure("--program: " + *why);
        }
    }
    if (o.standby && o.once) {
        throw Failure("--standby and --once do not go together.");
    }
    // Must come before WaitForCare, whose loop ends on StopRequested; this lets a stop end the
    // standing by as well.
    CatchStopRequests();
    const std::unique_ptr<LockFile> lock = WaitForCare(context, o);
    if (!lock) {
        return 0; // stopped while standing by
    }
    const MailSettings mail = MailFor(context);
    Outputs outputs;
    outputs.textfile = o.textfile;
    if (!o.listen.empty()) {
        const auto address = ParseListenAddress(o.listen);
        if (!address) {
            throw Failure(fmt::format("--listen: \"{}\" is not HOST:PORT or PORT.", o.listen));
        }
        outputs.server =
            StartMetricsServer(*address, o.tokenFile.empty() ? "" : ReadToken(o.tokenFile));
        const bool v6 = address->host.find(':') != std::string::npos;
        fmt::print(context.out, "Serving /metrics on http://{}{}{}:{}/metrics\n", v6 ? "[" : "",
                   address->host, v6 ? "]" : "", outputs.server->Port());
        std::fflush(context.out);
    }
    // Declared after the lock and the outputs, so it is destroyed before them and the care lock is
    // still held while the watcher is taken down.
    Watcher w(SettingsFor(context, o));
    const std::string eventLog =
        o.eventLog.empty() ? context.stateDir + "/events.jsonl" : o.eventLog;
    // Only a warning: the watching goes on, and the log sink is added all the same.
    if (const auto refusal = EventLogRefusal(eventLog)) {
        fmt::print(stderr, "tkraid monitor: {}\n", *refusal);
    }
    AddSinks(w, o, eventLog, mail, outputs);
    // Sent whenever --standby was given, also when the lock was free at the first try and nothing
    // was waited for. The sinks are in place by now, so they receive it.
    if (o.standby) {
        w.Deliver(CareTakenEvent("tkraid monitor"));
    }
    // The first round runs without waiting for an interval and gives the test messages and the
    // first metrics a state to read.
    w.Round();
    if (o.test) {
        SendTestMessages(w);
    }
    outputs.Publish(w);
    while (!o.once && !StopRequested()) {
        SleepUnlessStopped(o.interval);
        // The sleep ends early on a stop. Without this second test one more round would run, and
        // could start new work, just as the monitor is asked to end.
        if (StopRequested()) {
            break;
        }
        w.Round();
        outputs.Publish(w);
    }
    // With --once the main loop above is skipped, so this loop keeps calling Round while work is
    // running. It looks every 0.2 seconds instead of using --interval, so that the command ends
    // soon after the work does.
    if (o.once && w.WorkRunning() > 0) {
        // Work the round started runs to its end; a last round reports it.
        while (w.WorkRunning() > 0 && !StopRequested()) {
            SleepUnlessStopped(0.2);
            w.Round();
        }
        outputs.Publish(w);
    }
    // Comes before the last Publish, so the final metrics are rendered after the work has been
    // told to stop.
    w.StopWork(30);
    if (!o.once) {
        // A collector that reads the textfile later sees that nobody watches
        // any more; a single --once round leaves what it read.
        outputs.Publish(w, true);
    }
    // A continuous monitor returns 0 even if care failed during its run; only --once turns such
    // failures into exit code 1.
    return o.once && CareFailed(w) ? 1 : 0;
}

} // namespace

void RegisterMonitor(CommandTable &table) {
    // The options are bound by reference and read when the command runs, after this function has
    // returned. The callback's copy of the pointer keeps them alive until then.
    auto o = std::make_shared<MonitorOptions>();
    CLI::App *m =
        table.Add("monitor", "Watch the arrays, report events, rebuild onto spares, resume work",
                  [o](const Context &context) {
                      if (o->service) {
                          return RunAsService([&] { return RunMonitor(context, *o); });
                      }
                      return RunMonitor(context, *o);
                  });
    m->add_option("--interval", o->interval, "Seconds between rounds (default 5)")
        ->check(CLI::PositiveNumber)
        ->type_name("SECONDS");
    m->add_option("--stalled-after", o->stalledAfter,
                  "A task is stalled when it has not moved this long (default 30)")
        ->check(CLI::PositiveNumber)
        ->type_name("SECONDS");
    m->add_flag("--no-auto-resume", o->noAutoResume, "Do not continue interrupted work");
    m->add_flag("--no-auto-rebuild", o->noAutoRebuild, "Do not rebuild onto hot spares");
    m->add_flag("--no-auto-resync", o->noAutoResync,
                "Leave stale mirror members to a person instead of resynchronising them");
    m->add_option("--check-every", o->checkEvery,
                  "Run the resync check this often, e.g. 7d, 12h (default: never)")
        ->check(DurationValidator());
    m->add_flag("--auto-resync", o->autoResync, "Resynchronise what the check finds");
    m->add_option("--program", o->program, "Run PATH EVENT ARRAY [DISK] for every event")
        ->type_name("PATH");
    m->add_option("--program-timeout", o->programTimeout,
                  "End a --program run whole after this long (default 60)")
        ->check(CLI::PositiveNumber)
        ->type_name("SECONDS");
    m->add_flag("--standby", o->standby,
                "When another monitor runs, wait and take over the care when it ends");
    m->add_option("--textfile", o->textfile, "Write DIR/tkraid.prom for node_exporter")
        ->type_name("DIR");
    // Where there is no metrics server the two options are not registered at all, so the parser
    // rejects them instead of accepting them without effect.
    if (HasMetricsServer()) {
        m->add_option("--listen", o->listen, "Serve /metrics on HOST:PORT (default host 127.0.0.1)")
            ->type_name("ADDRESS");
        m->add_option("--listen-token-file", o->tokenFile,
                      "Want `Authorization: Bearer` with the token in FILE")
            ->type_name("FILE");
    }
    m->add_option("--event-log", o->eventLog,
                  "The event log (default: events.jsonl in the state directory)")
        ->type_name("FILE");
    m->add_flag("--no-syslog", o->noSyslog, "Do not write events to the system log");
    m->add_flag("--once", o->once, "One round, then wait for the work it started, and exit");
    m->add_flag("--foreground", o->foreground, "Also write events to standard error");
    m->add_flag("--test", o->test,
                "Send a TestMessage event for every array at start (also by mail)");
    // Offered only where a service entry exists; the callback above then runs the same RunMonitor
    // inside RunAsService.
    if (HasServiceEntry()) {
        m->add_flag("--service", o->service,
                    "Run as the system service (how `tkraid service install` starts it)");
    }
}

} // namespace tkraid
