// tkraid monitor: watches the controllers, delivers events, and takes care of
// degraded and interrupted arrays until it is stopped.
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "commands.h"
#include "console.h"
#include "delivery.h"
#include "format.h"
#include "lock_file.h"
#include "metrics.h"
#include "metrics_server.h"
#include "watcher.h"
#include "work_guard.h"

namespace tkraid {

namespace {

// Command-line values, filled by the parser before run_monitor reads them; the initialisers are
// the defaults for options not given.
struct MonitorOptions {
    double interval = 5;
    double stalledAfter = 30;
    bool noAutoResume = false;
    bool noAutoRebuild = false;
    // Kept as text; when empty, settings_for leaves the watcher's own setting alone.
    std::string checkEvery;
    bool autoResync = false;
    std::string program;
    std::string textfile;
    std::string listen;
    std::string tokenFile;
    std::string eventLog;
    bool noSyslog = false;
    bool once = false;
    bool foreground = false;
    bool test = false;
};

// CLI11 takes an empty string from a validator as acceptance and other text as the error, so a bad
// duration stops at parsing and settings_for can parse the text again.
CLI::Validator duration_validator() {
    return CLI::Validator(
        [](std::string &text) {
            return parse_duration(text) ? std::string() : std::string("not a duration");
        },
        "", "DURATION");
}

// Takes the first line as the token. A file that cannot be opened, an empty file and an empty
// first line end in the same Failure, so the server is not started with a blank token from a file.
std::string read_token(const std::string &path) {
    std::ifstream in(path);
    std::string token;
    if (!in || !std::getline(in, token) || token.empty()) {
        throw Failure(
            fmt::format("--listen-token-file: {} holds no token on its first line.", path));
    }
    return token;
}

// Everything the monitor runs besides the watch loop itself.
struct Outputs {
    std::unique_ptr<MetricsServer> server;
    std::string textfile;

    // Renders the watcher's state once and hands the same text to both outputs; returns early when
    // neither is set up.
    void publish(const Watcher &w) const {
        if (!server && textfile.empty()) {
            return;
        }
        const std::optional<Snapshot> snapshot = w.latest();
        const SpareList spares = w.spares();
        const auto counts = w.event_counts();
        // Before a snapshot exists the renderer gets a null pointer. The pointers refer to locals
        // of this call, so they are good only until it returns.
        const std::string text =
            render_metrics({snapshot ? &*snapshot : nullptr, &spares, &counts, w.work_running()});
        if (server) {
            server->publish(text);
        }
        if (!textfile.empty()) {
            // A textfile that cannot be written is reported and the watch goes on; letting the
            // Failure out would end the monitor.
            try {
                write_textfile(textfile, text);
            } catch (const Failure &failure) {
                fmt::print(stderr, "tkraid monitor: {}\n", failure.what());
            }
        }
    }
};

// Called before the first round so that its events reach the sinks. The event log is always added;
// the others depend on the options.
void add_sinks(Watcher &w, const MonitorOptions &o, const std::string &eventLog) {
    w.add_sink(log_sink(eventLog));
    if (!o.noSyslog) {
        w.add_sink(system_log_sink());
    }
    if (o.foreground) {
        w.add_sink(stderr_sink());
    }
    if (!o.program.empty()) {
        w.add_sink(program_sink(o.program));
    }
}

void send_test_messages(Watcher &w) {
    const std::optional<Snapshot> s = w.latest();
    bool any = false;
    // Without a snapshot this loops over an empty list. The conditional yields a temporary vector,
    // which the range-for keeps alive for the whole loop.
    for (const ControllerState &c : s ? s->controllers : std::vector<ControllerState>{}) {
        for (const ArrayState &a : c.arrays) {
            Event e = make_event(now_seconds(), "TestMessage", c.index,
                                 fmt::format("test message for array {} \"{}\".", a.index, a.name));
            e.array = event_array(a);
            w.deliver(e);
            any = true;
        }
    }
    // One message still goes out when there is no array, so delivery can be tried on a bare
    // machine; -1 takes the place of a controller number.
    if (!any) {
        w.deliver(make_event(now_seconds(), "TestMessage", -1, "test message: no array found."));
    }
}

// One monitor per machine: the lock is held until the process ends.
std::unique_ptr<LockFile> take_monitor_lock() {
    const std::string path = monitor_lock_path();
    std::unique_ptr<LockFile> lock;
    std::string error;
    switch (try_lock_file(path, &lock, &error)) {
    case LockResult::Taken:
        // The process number goes on the first line, which is what a second monitor reads back in
        // the Busy case to name the holder.
        lock->write_text(fmt::format("{}\n", process_id()));
        return lock;
    case LockResult::Busy: {
        std::string holder = read_lock_text(path);
        holder = holder.substr(0, holder.find('\n'));
        throw Failure(fmt::format("another monitor is running on this machine (process {}); "
                                  "stop it before starting another.",
                                  holder.empty() ? "unknown" : holder));
    }
    case LockResult::Failed:
        break;
    }
    throw Failure(fmt::format("cannot keep the monitor's lock {}: {}.", path, error));
}

WatcherSettings settings_for(const Context &context, const MonitorOptions &o) {
    WatcherSettings s;
    s.care.autoResume = !o.noAutoResume;
    s.care.autoRebuild = !o.noAutoRebuild;
    s.care.stalledAfter = o.stalledAfter;
    if (!o.checkEvery.empty()) {
        s.checkEvery = parse_duration(o.checkEvery);
    }
    s.autoResync = o.autoResync;
    s.configPath = context.config;
    s.machine = context.machine;
    return s;
}

// Runs in a fixed order: lock, server, stop handling, watcher and sinks, first round, then the
// loop. The lock is declared first and so is released last, after the watcher is gone.
int run_monitor(const Context &context, const MonitorOptions &o) {
    const std::unique_ptr<LockFile> lock = take_monitor_lock();
    Outputs outputs;
    outputs.textfile = o.textfile;
    if (!o.listen.empty()) {
        const auto address = parse_listen_address(o.listen);
        if (!address) {
            throw Failure(fmt::format("--listen: \"{}\" is not HOST:PORT or PORT.", o.listen));
        }
        outputs.server =
            start_metrics_server(*address, o.tokenFile.empty() ? "" : read_token(o.tokenFile));
        // A colon in the host marks an IPv6 address, which a URL needs in brackets: host ::1 is
        // printed as [::1].
        const bool v6 = address->host.find(':') != std::string::npos;
        fmt::print(context.out, "Serving /metrics on http://{}{}{}:{}/metrics\n", v6 ? "[" : "",
                   address->host, v6 ? "]" : "", outputs.server->port());
        // Flush now, since the process may run on for long and buffered output would not reach a
        // pipe or file.
        std::fflush(context.out);
    }
    catch_stop_requests();
    Watcher w(settings_for(context, o));
    add_sinks(w, o, o.eventLog.empty() ? context.stateDir + "/events.jsonl" : o.eventLog);
    w.round();
    // Test messages name arrays from the latest snapshot, so a round has to come first.
    if (o.test) {
        send_test_messages(w);
    }
    outputs.publish(w);
    while (!o.once && !stop_requested()) {
        sleep_unless_stopped(o.interval);
        if (stop_requested()) {
            break;
        }
        w.round();
        outputs.publish(w);
    }
    if (o.once && w.work_running() > 0) {
        // Work the round started runs to its end; a last round reports it.
        while (w.work_running() > 0 && !stop_requested()) {
            sleep_unless_stopped(0.2);
            w.round();
        }
        outputs.publish(w);
    }
    w.stop_work(30);
    return 0;
}

} // namespace

// The callback holds the shared options, so they outlive this function and carry the parsed values
// when the command runs.
void register_monitor(CommandTable &table) {
    auto o = std::make_shared<MonitorOptions>();
    CLI::App *m =
        table.add("monitor", "Watch the arrays, report events, rebuild onto spares, resume work",
                  [o](const Context &context) { return run_monitor(context, *o); });
    m->add_option("--interval", o->interval, "Seconds between rounds (default 5)")
        ->check(CLI::PositiveNumber)
        ->type_name("SECONDS");
    m->add_option("--stalled-after", o->stalledAfter,
                  "A task is stalled when it has not moved this long (default 30)")
        ->check(CLI::PositiveNumber)
        ->type_name("SECONDS");
    m->add_flag("--no-auto-resume", o->noAutoResume, "Do not continue interrupted work");
    m->add_flag("--no-auto-rebuild", o->noAutoRebuild, "Do not rebuild onto hot spares");
    m->add_option("--check-every", o->checkEvery,
                  "Run the resync check this often, e.g. 7d, 12h (default: never)")
        ->check(duration_validator());
    m->add_flag("--auto-resync", o->autoResync, "Resynchronise what the check finds");
    m->add_option("--program", o->program, "Run PATH EVENT ARRAY [DISK] for every event")
        ->type_name("PATH");
    m->add_option("--textfile", o->textfile, "Write DIR/tkraid.prom for node_exporter")
        ->type_name("DIR");
    m->add_option("--listen", o->listen, "Serve /metrics on HOST:PORT (default host 127.0.0.1)")
        ->type_name("ADDRESS");
    m->add_option("--listen-token-file", o->tokenFile,
                  "Want `Authorization: Bearer` with the token in FILE")
        ->type_name("FILE");
    m->add_option("--event-log", o->eventLog, "The event log (default STATE_DIR/events.jsonl)")
        ->type_name("FILE");
    m->add_flag("--no-syslog", o->noSyslog, "Do not write events to the system log");
    m->add_flag("--once", o->once, "One round, then wait for the work it started, and exit");
    m->add_flag("--foreground", o->foreground, "Also write events to standard error");
    m->add_flag("--test", o->test, "Send a TestMessage event for every array at start");
}

} // namespace tkraid
